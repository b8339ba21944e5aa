# shellcheck shell=bash
# End-to-end scenarios of the real vyrhealth binary on a sandboxed server
# (the fake product server, product_server.sh): the real configuration,
# status and health files under /etc/opt/ardane/vyr, the real TLS
# ZooKeeper, MariaDB and a Kafka mock, the product's services faked on
# their real addresses, fake host programs.
#
#   sandbox.sh --script vyrhealth_e2e.sh GROUP...
#
# Groups:
#   probes  all healthy (verbose and not), a core service down without and
#           with -autofix, a restart that does not help or warns, a core
#           service that writes a status line alone or one in lower case
#           and closes, a gateway cluster
#           down, failing host checks, a docker that never ends
#   infra   read-only search engine without and with -autofix, a blocked
#           engine and one whose reply tells nothing, no store line,
#           configuration file missing or unreadable, a database that
#           accepts and never answers
#   web     -web health file (standalone; three nodes all ready or with the
#           quorum lost), its mode, a health file that cannot be created,
#           the option parser
# VYRHEALTH names the binary; VYRHEALTH_SHORT_WAITS the same program with
# its waits bounded by VH_WAIT_BOUND seconds (default 2) instead of 300,
# which the scenarios of a docker that never ends and a silent database run
# so as not to wait 300 s (run them with VYRHEALTH_SHORT_WAITS=$VYRHEALTH
# VH_WAIT_BOUND=300 to see the real bound); product_server.sh lists the
# helpers it needs.
#
# The expected console text and health files are written from what the
# program must print, never copied from its output. Lines of the gateway
# and core groups (and of concurrent tasks) come in no fixed order: those
# sections are compared sorted (vh_sort_sections).

# shellcheck source=e2e_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
# shellcheck source=product_server.sh
source "$(dirname "${BASH_SOURCE[0]}")/product_server.sh"

: "${VYRHEALTH:?VYRHEALTH must name the vyrhealth binary}"
: "${VYRHEALTH_SHORT_WAITS:?VYRHEALTH_SHORT_WAITS must name vyrhealth_short_waits}"
# The bound of VYRHEALTH_SHORT_WAITS, in seconds.
readonly VH_WAIT_BOUND=${VH_WAIT_BOUND:-2}

GOLDEN=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/golden/vyrhealth
readonly GOLDEN
readonly CONFIG=$SANDBOX_CONFIG_FILE
readonly SERVER=$SANDBOX_SERVER_NAME
readonly ES1=infra1.vyr.test:9400

# What every run prints first, and the verdict block without -web.
readonly FETCH_HEADER=$'\nFetching Information from ZooKeeper\n-----------------------------------\n'
readonly VERDICT=$'\nVYR Health\n------------------\nStatus : '
readonly HEALTHY=$VERDICT$'Healthy\n'
readonly PARTIALLY_HEALTHY=$VERDICT$'Partially Healthy\n'
readonly NOT_HEALTHY=$VERDICT$'Not Healthy\n'

# The lines a core service that does not answer gets without -autofix
# (the second of the four pieces has no line end, the fourth starts with
# one).
not_reachable_advice() {  # VAR NAME UNIT
  printf -v "$1" '%s%s%s%s%s' "Service $2 : Failed"$'\n' \
    "Service $3 is Not Reachable.Please try one of the following" \
    $'\n1. Check logs in /var/opt/ardane/log/vyr/microservices\n' \
    "2. Check systemctl service log using command journalctl -fu $3 " \
    $'\n3. Run vyrhealth tool with autofix option to automatically restart the service e.g. vyrhealth -autofix\n'
}

# The host command lines a passing host check runs, in order.
vh_host_check_calls() {
  cat <<'EOF'
systemctl is-active docker
docker network ls --format "{{.Name}}"
docker network inspect -f '"{{(index (.IPAM.Config) 0).Subnet}}"' vyrnet
iptables -L FORWARD -n
/usr/bin/firewall-cmd --get-default-zone
/usr/bin/firewall-cmd --zone=public --list-ports
/usr/bin/firewall-cmd --zone=public --query-masquerade
EOF
}

vh_run() { e2e_run "$VYRHEALTH" "$@"; }
vh_run_short_waits() { e2e_run "$VYRHEALTH_SHORT_WAITS" "$@"; }

# expect_took WHAT SECONDS FROM: the run took at least SECONDS (the bound
# was waited for) and not much more; FROM is $SECONDS before the run.
expect_took() {
  local took=$((SECONDS - $3))
  ((took >= $2)) || e2e_fail "$1: ended after $took s, before $2 s"
  ((took < $2 + 60)) || e2e_fail "$1: took $took s (bound $2 s)"
}

# The gateway and core sections sorted: each heading's dashes line is
# followed by lines in arrival order, up to the next empty line.
vh_sort_sections() {
  awk '
    function flush() { if (n) { cmd = "LC_ALL=C sort"; for (i = 1; i <= n; i++) print buf[i] | cmd; close(cmd); n = 0 } }
    collecting && $0 == "" { flush(); collecting = 0 }
    collecting { buf[++n] = $0; next }
    { print; fflush() }
    armed { collecting = 1; armed = 0 }
    $0 == "VYR Gateway Health" || $0 == "VYR Core Services" { armed = 1 }
    END { flush() }
  '
}

expect_stdout_golden() {  # NAME
  local want got
  e2e_slurp want "$GOLDEN/$1"
  got=$(printf '%s' "$E2E_STDOUT" | vh_sort_sections; printf x)
  expect_eq "stdout (sorted sections) against golden/vyrhealth/$1" "$want" "${got%x}"
}

# Every request was answered by a rule: the right method on the right path
# of the right listener.
expect_all_requests_matched() {
  expect_eq "requests no rule answers (method, listener, path)" "" "$(ps_unmatched_requests)"
}

# The requests a healthy standalone run makes, per listener.
expect_healthy_requests() {
  ps_expect_service_probes_once
  # The service status call: the body alone, no header of its own.
  expect_eq "service status call" \
    $'POST\t/api/v1/config/checkservicestatus\t-\t{"service":"vaq-vyr-fluentbit","action":""}' \
    "$(ps_requests "$SERVER:8105" | awk -F'\t' '{ print $2 "\t" $3 "\t" $6 "\t" $7 }')"
  expect_eq "search engine requests" $'GET /\nGET /_all/_settings' "$(ps_requests_of "$ES1")"
  expect_eq "infrastructure node calls (standalone: none)" "" "$(ps_requests_of infra1.vyr.test:8105)"
  # Only the settings write declares a content type; probes carry no body.
  expect_eq "requests with a Content-Type" "" \
    "$(awk -F'\t' '$6 != "-" { print $1, $2, $3, $6 }' "$PS_SERVICES/requests.log")"
  expect_all_requests_matched
}

# --- probes ----------------------------------------------------------------

scenario_healthy_verbose() {
  e2e_scenario "all healthy, -verbose"
  ps_reset
  vh_run -verbose
  expect_eq "exit status" 0 "$E2E_RC"
  expect_stdout_golden healthy-verbose.txt
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_eq "host commands" "$(vh_host_check_calls)" "$(ps_calls)"
  expect_healthy_requests
  [[ ! -e "$PS_HEALTH_FILE" ]] || e2e_fail "a health file was written without -web"
  e2e_end
}

scenario_healthy_quiet() {
  e2e_scenario "all healthy, no options"
  ps_reset
  vh_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$FETCH_HEADER$HEALTHY" "$E2E_STDOUT"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_healthy_requests
  e2e_end
}

# The dashboard's unit is vaq-dashboard, not vaq-vyr-dashboard.
scenario_core_down() {
  e2e_scenario "core service down, no -autofix"
  ps_reset
  ps_core_answers dashboard 503
  ps_restart_brings_back dashboard
  vh_run
  expect_eq "exit status" 0 "$E2E_RC"
  local advice
  not_reachable_advice advice dashboard vaq-dashboard
  expect_eq "stdout" "$FETCH_HEADER$advice$NOT_HEALTHY" "$E2E_STDOUT"
  expect_eq "host commands (no restart)" "$(vh_host_check_calls)" "$(ps_calls)"
  expect_eq "dashboard probes" 1 "$(ps_count_requests "$SERVER:8343" POST /api/v1/dashboard/isalive)"
  e2e_end
}

# Repcollector is not among the services a "Not Healthy" verdict needs.
scenario_repcollector_down() {
  e2e_scenario "repcollector down, everything else healthy"
  ps_reset
  ps_core_answers repcollector 503
  vh_run
  expect_eq "exit status" 0 "$E2E_RC"
  local advice
  not_reachable_advice advice repcollector vaq-vyr-repcollector
  expect_eq "stdout" "$FETCH_HEADER$advice$PARTIALLY_HEALTHY" "$E2E_STDOUT"
  e2e_end
}

# A reply counts only once the header section of a final reply ended: a
# status line without the rest of its headers, or one in lower case (which
# libcurl alone reads as a 200), is no answer: the probe fails as one that
# got no reply.
scenario_no_whole_reply() {
  # title | what the service writes before it closes | the failure
  local rows=(
    "core service writes a status line alone|HTTP/1.1 200 OK\r\n|the reply broke off in its headers"
    "core service answers http/1.1 503 in lower case|http/1.1 503 Service Unavailable\r\n|the reply does not start with an HTTP status line"
  )
  local row title raw what address=127.0.0.1:18087/api/v1/aggregator/isalive advice
  not_reachable_advice advice aggregator vaq-vyr-aggregator
  for row in "${rows[@]}"; do
    IFS='|' read -r title raw what <<<"$row"
    e2e_scenario "$title"
    ps_reset
    ps_raw_reply 127.0.0.1:18087 "$raw"
    vh_run
    expect_eq "exit status" 0 "$E2E_RC"
    expect_eq "stdout" "$FETCH_HEADER""Error making HTTP request to $address due to POST \"http://$address\": $what $advice$NOT_HEALTHY" \
      "$E2E_STDOUT"
    expect_eq "stderr" "" "$E2E_STDERR"
    e2e_end
  done
}

# A failed run prints its message and its standard error with no line end;
# the check's fail line follows.
scenario_host_checks_fail() {
  e2e_scenario "host checks fail"
  ps_reset
  ps_reply --rc 3 --out $'inactive\n' -- systemctl is-active docker
  # 8344 is open, 8105 is not.
  ps_reply --out $'8343/tcp 8344/tcp 24224/tcp\n' -- /usr/bin/firewall-cmd --zone=public --list-ports
  ps_reply --rc 1 --out $'no\n' -- /usr/bin/firewall-cmd --zone=public --query-masquerade
  vh_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$FETCH_HEADER"'Error occured while Docker Daemon Status : Docker Daemon : Failed
VYR Ports: Failed
Error occured fetching masqurade information1 : VYR Network Masquerade: Failed
'"$NOT_HEALTHY" "$E2E_STDOUT"
  expect_eq "host commands" "$(vh_host_check_calls)" "$(ps_calls)"
  e2e_end

  # Without a default zone neither zone command runs; both checks fail.
  e2e_scenario "host checks: no default zone"
  ps_reset
  ps_reply --rc 252 --err $'FirewallD is not running\n' -- /usr/bin/firewall-cmd --get-default-zone
  vh_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$FETCH_HEADER"'Error occured while getting default firewall zone : FirewallD is not running
VYR Ports: Failed
VYR Network Masquerade: Failed
'"$NOT_HEALTHY" "$E2E_STDOUT"
  expect_eq "host commands" "$(vh_host_check_calls | head -n 5)" "$(ps_calls)"
  e2e_end
}

# A plain-HTTP service restarted successfully is probed again over plain
# HTTP and counts as healthy.
scenario_core_autofix() {
  e2e_scenario "core service down, -autofix brings it back"
  ps_reset
  ps_core_answers repcollector 503
  ps_restart_brings_back repcollector
  vh_run -autofix
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" \
    "$FETCH_HEADER"$'Service repcollector : Failed\nRestarting Service vaq-vyr-repcollector \n'"$HEALTHY" \
    "$E2E_STDOUT"
  expect_eq "host commands" "$(vh_host_check_calls; echo systemctl restart vaq-vyr-repcollector)" \
    "$(ps_calls)"
  expect_eq "repcollector probes" $'POST /api/v1/repcollector/isalive\nPOST /api/v1/repcollector/isalive' \
    "$(ps_requests_of 127.0.0.1:18088)"
  expect_eq "probe answers" $'503\n200' "$(ps_requests 127.0.0.1:18088 | cut -f4)"
  e2e_end
}

# A restart that fails is reported with its standard error and the second
# probe decides; a restart that only warns on standard error counts as
# failed too, and its second probe still makes the service healthy.
scenario_restart_failures() {
  e2e_scenario "-autofix, the restart fails"
  ps_reset
  ps_core_answers mgmt 500
  ps_reply --rc 1 --err $'Job for vaq-vyr-mgmt.service failed.\n' -- systemctl restart vaq-vyr-mgmt
  vh_run -autofix
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$FETCH_HEADER"'Service mgmt : Failed
Restarting Service vaq-vyr-mgmt 
Error occured while Restarting service mgmt : Job for vaq-vyr-mgmt.service failed.

Service mgmt : Failed after Restart
'"$NOT_HEALTHY" "$E2E_STDOUT"
  expect_eq "mgmt probes" 2 "$(ps_count_requests "$SERVER:8343" POST /api/v1/mgmt/isalive)"
  e2e_end

  e2e_scenario "-autofix, the restart warns and helps"
  ps_reset
  ps_core_answers aggregator 404
  ps_restart_brings_back aggregator --err $'Warning: The unit file changed on disk.\n'
  vh_run -autofix
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$FETCH_HEADER"'Service aggregator : Failed
Restarting Service vaq-vyr-aggregator 
Error occured while Restarting service aggregator : Warning: The unit file changed on disk.

'"$HEALTHY" "$E2E_STDOUT"
  expect_eq "probe answers" $'404\n200' "$(ps_requests 127.0.0.1:18087 | cut -f4)"
  e2e_end
}

# A docker that never ends (with a helper of its own): each of its two runs
# is killed, helper and all, once the bound has passed; the host checks
# report them as failed runs and the pass goes on to its verdict.
scenario_docker_hangs() {
  e2e_scenario "docker never ends"
  ps_reset
  ps_reply --hang -- docker network ls --format '"{{.Name}}"'
  ps_reply --hang -- docker network inspect -f '"{{(index (.IPAM.Config) 0).Subnet}}"' vyrnet
  local started=$SECONDS
  vh_run_short_waits
  expect_took "two docker runs" $((2 * VH_WAIT_BOUND)) "$started"
  expect_eq "exit status" 0 "$E2E_RC"
  # No subnet: the forward chain check passes on the empty text.
  expect_eq "stdout" "$FETCH_HEADER"'Error occured while Docker Network list : VYR docker Network : Failed
Error occured while Docker Network : '"$NOT_HEALTHY" "$E2E_STDOUT"
  expect_eq "host commands" "$(vh_host_check_calls)" "$(ps_calls)"
  expect_eq "docker runs that hung" 2 "$(grep -c '' "$PS_FAKES/hung.pids")"
  expect_eq "hung programs or helpers left running" "" "$(ps_hung_alive)"
  e2e_end
}

scenario_gateway_down() {
  e2e_scenario "gateway cluster down"
  ps_reset
  ps_gateway_answers data 500
  vh_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$FETCH_HEADER"$'Gateway Service data : Failed\n'"$NOT_HEALTHY" "$E2E_STDOUT"
  e2e_end

  # With -verbose the failure line takes the place of the OK line.
  e2e_scenario "gateway cluster down, -verbose"
  ps_reset
  ps_gateway_answers policy 503
  vh_run -verbose
  local want
  want=$(sed -e 's/^Gateway Cluster policy : OK$/Gateway Service policy : Failed/' \
    -e 's/^Status : Healthy$/Status : Not Healthy/' "$GOLDEN/healthy-verbose.txt")
  want=$(printf '%s\n' "$want" | vh_sort_sections)
  local got
  got=$(printf '%s' "$E2E_STDOUT" | vh_sort_sections)
  expect_eq "stdout (sorted sections)" "$want" "$got"
  e2e_end
}

# --- infra -----------------------------------------------------------------

readonly READONLY_NOTICE=$'\nElastic search is on Read only mode since disk space is almost full/full on server - '"$ES1"$' \n'

scenario_es_readonly() {
  e2e_scenario "search engine read-only, no -autofix"
  ps_reset
  ps_rule "GET $ES1 /_all/_settings 200 body $(ps_settings_body yes)"
  vh_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$FETCH_HEADER$READONLY_NOTICE"'Ensure that sufficient disk space is available and Run "vyrhealth -autofix" to fix the issue.
'"$PARTIALLY_HEALTHY" "$E2E_STDOUT"
  expect_eq "search engine requests (no write)" $'GET /\nGET /_all/_settings' "$(ps_requests_of "$ES1")"
  e2e_end

  e2e_scenario "search engine read-only, -autofix"
  ps_reset
  ps_rule "GET $ES1 /_all/_settings 200 body $(ps_settings_body yes)"
  vh_run -autofix
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$FETCH_HEADER$READONLY_NOTICE"$'Setting read_only_allow_delete to false\n'"$HEALTHY" \
    "$E2E_STDOUT"
  expect_eq "search engine requests" $'GET /\nGET /_all/_settings\nPUT /_all/_settings' \
    "$(ps_requests_of "$ES1")"
  expect_eq "the settings write: Content-Type and body" \
    $'application/json\t{"index":{"blocks":{"read_only_allow_delete":null}}}' \
    "$(ps_requests "$ES1" | awk -F'\t' '$2 == "PUT" { print $6 "\t" $7 }')"
  expect_all_requests_matched
  e2e_end

  # A write the engine refuses leaves the block in place.
  e2e_scenario "search engine read-only, -autofix, write refused"
  ps_reset
  ps_rule "GET $ES1 /_all/_settings 200 body $(ps_settings_body yes)" \
    "PUT $ES1 /_all/_settings 403 body {\"error\":\"forbidden\"}"
  vh_run -autofix
  expect_eq "stdout" "$FETCH_HEADER$READONLY_NOTICE"$'Setting read_only_allow_delete to false\n'"$PARTIALLY_HEALTHY" \
    "$E2E_STDOUT"
  e2e_end
}

# The first engine is blocked; the second answers 200 without the index's
# settings, which tells nothing: the block stands.
scenario_es_blocked_then_silent() {
  e2e_scenario "search engine: one blocked, the next says nothing of the index"
  ps_reset
  ps_write_config infra1.vyr.test infra2.vyr.test
  ps_rule "GET $ES1 /_all/_settings 200 body $(ps_settings_body yes)" \
    "GET infra2.vyr.test:9400 /_all/_settings 200 body {}"
  vh_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$FETCH_HEADER$READONLY_NOTICE"'Ensure that sufficient disk space is available and Run "vyrhealth -autofix" to fix the issue.
'"$PARTIALLY_HEALTHY" "$E2E_STDOUT"
  expect_eq "settings reads" $'1\n1' \
    "$(ps_count_requests "$ES1" GET /_all/_settings; ps_count_requests infra2.vyr.test:9400 GET /_all/_settings)"
  e2e_end
}

readonly SILENT_DB_PORT=3307

# A database port that accepts connections and never answers: the check
# gives up once the bound has passed and the pass ends with its verdict.
scenario_database_silent() {
  e2e_scenario "database accepts and never answers"
  ps_reset
  if ! sandbox_port_open 127.0.0.1 "$SILENT_DB_PORT"; then
    sandbox_spawn silent-db socat "TCP-LISTEN:$SILENT_DB_PORT,bind=127.0.0.1,reuseaddr,fork" \
      "EXEC:sleep 100000"
    ps_wait_port 127.0.0.1 "$SILENT_DB_PORT" "the silent database"
  fi
  ps_store_set dburi "127.0.0.1:$SILENT_DB_PORT"
  local started=$SECONDS
  vh_run_short_waits
  expect_took "the database check" "$VH_WAIT_BOUND" "$started"
  ps_store_set dburi "127.0.0.1:$PS_DB_PORT"
  expect_eq "exit status" 0 "$E2E_RC"
  # The check's own error line (the driver's words are not fixed here),
  # then its failure line and the verdict.
  expect_prefix "stdout" "$FETCH_HEADER"'level="error" msg="Unable to ping context - err:' "$E2E_STDOUT"
  local rest=$'"\nDatabase Not Reachable\n'"$NOT_HEALTHY"
  expect_eq "stdout ends with" "$rest" "${E2E_STDOUT: -${#rest}}"
  expect_lines "stdout" 9 "$E2E_STDOUT"
  e2e_end
}

# Without a store line every store read, the Kafka, search-engine and
# database checks fail with their messages; the run goes on to a verdict.
# (The store's and the checks' own error texts are not fixed here.)
scenario_no_store_line() {
  e2e_scenario "no store line"
  ps_reset
  printf '# VYR server settings\nNODE_NAME = vyr-server-1\nLOG_DIR = /var/opt/ardane/vyr/log\n' >"$CONFIG"
  local started=$SECONDS
  vh_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_prefix "stdout" "$FETCH_HEADER" "$E2E_STDOUT"
  local what
  for what in "Error getting Database Secure flag " "Error getting Database Client CA " \
    "Error getting Database Client cert " "Error getting Database Client key " \
    "Error getting Database User " "Error getting Database URI " "Error getting Database pass " \
    $'Error getting Database Info\n' $'ZooKeeper Not Reachable\n' $'Kafka Not Reachable\n' \
    $'Elastic Search Not Reachable\n' $'Database Not Reachable\n'; do
    expect_contains "stdout" "$what" "$E2E_STDOUT"
  done
  # The fetch passes the stored text through unchanged while no product
  # key is loaded: nothing to decrypt, nothing fails there.
  [[ "$E2E_STDOUT" != *"Error decrypting Database pass"* ]] ||
    e2e_fail "stdout reports a decryption failure"
  expect_eq "stdout ends with" "$NOT_HEALTHY" "${E2E_STDOUT: -${#NOT_HEALTHY}}"
  expect_eq "search engine requests" "" "$(ps_requests_of "$ES1")"
  expect_eq "host commands" "$(vh_host_check_calls)" "$(ps_calls)"
  ((SECONDS - started < 30)) || e2e_fail "took $((SECONDS - started)) s"
  e2e_end
}

scenario_config_unreadable() {
  e2e_scenario "configuration file missing"
  ps_reset
  rm -f "$CONFIG"
  vh_run -web
  expect_eq "exit status" 1 "$E2E_RC"
  expect_eq "stdout" "Could not open VYR Config file $CONFIG" "$E2E_STDOUT"
  expect_eq "host commands" "" "$(ps_calls)"
  expect_eq "requests" "" "$(ps_requests)"
  [[ ! -e "$PS_HEALTH_FILE" ]] || e2e_fail "a health file was written"
  e2e_end

  # Only a regular file is opened: a folder, or a FIFO without a writer
  # (which would hold a plain open for ever), cannot be opened.
  local kind
  for kind in folder FIFO; do
    e2e_scenario "configuration file is a $kind"
    ps_reset
    rm -f "$CONFIG"
    if [[ $kind == folder ]]; then mkdir "$CONFIG"; else mkfifo -m 0644 "$CONFIG"; fi
    e2e_run timeout -s KILL 100 "$VYRHEALTH"
    expect_eq "exit status" 1 "$E2E_RC"
    expect_eq "stdout" "Could not open VYR Config file $CONFIG" "$E2E_STDOUT"
    expect_eq "host commands" "" "$(ps_calls)"
    expect_eq "requests" "" "$(ps_requests)"
    rm -rf "$CONFIG"
    e2e_end
  done

  e2e_scenario "configuration file with a line over 64 KiB"
  ps_reset
  { echo "ZK_URI = infra1.vyr.test:2282"; printf '#%.0s' $(seq 70000); echo; } >"$CONFIG"
  vh_run
  expect_eq "exit status" 1 "$E2E_RC"
  expect_eq "stdout" "Error while scanning file $CONFIG" "$E2E_STDOUT"
  expect_eq "requests" "" "$(ps_requests)"
  e2e_end

  # Lines up to 64 KiB are read; the last of two store lines wins, even
  # commented out.
  e2e_scenario "configuration file: long line, two store lines"
  ps_reset
  { echo "ZK_URI = infra4.vyr.test:2282"; printf '#%.0s' $(seq 60000); echo
    echo "# ZK_URI =   infra1.vyr.test:2282   "; } >"$CONFIG"
  vh_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$FETCH_HEADER$HEALTHY" "$E2E_STDOUT"
  e2e_end
}

# --- web -------------------------------------------------------------------

scenario_web_standalone() {
  e2e_scenario "-web, standalone, no health file yet"
  ps_reset
  local mask
  mask=$(umask)
  umask 002
  vh_run -web
  umask "$mask"
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout (nothing of the verdict)" "$FETCH_HEADER" "$E2E_STDOUT"
  expect_file "health file" "$PS_HEALTH_FILE" "$(cat "$GOLDEN/health-standalone.json")"$'\n'
  # A new health file is 0666 less the mask.
  expect_mode "health file mode" "$PS_HEALTH_FILE" 664
  e2e_end

  e2e_scenario "-web, standalone, an older longer health file"
  ps_reset
  printf '%s\n%s\n' "$(cat "$GOLDEN/health-cluster-quorum-lost.json")" "second line" >"$PS_HEALTH_FILE"
  chmod 0600 "$PS_HEALTH_FILE"
  vh_run -web -verbose
  expect_eq "exit status" 0 "$E2E_RC"
  # The verbose sections, but not the verdict block.
  expect_eq "stdout (sorted sections)" "$(head -n -4 "$GOLDEN/healthy-verbose.txt")" \
    "$(printf '%s' "$E2E_STDOUT" | vh_sort_sections)"
  expect_file "health file" "$PS_HEALTH_FILE" "$(cat "$GOLDEN/health-standalone.json")"$'\n'
  expect_mode "health file mode (kept)" "$PS_HEALTH_FILE" 600
  e2e_end
}

# Three infrastructure nodes: Kafka on 9094 of each, the search engine on
# 9400 of each. The first engine fails its settings read and the others
# report no block; the first node answers 503 to the node call, the second
# reports the quorum lost, the third is never asked.
scenario_web_cluster() {
  e2e_scenario "-web, three nodes, quorum lost"
  ps_reset
  ps_write_config infra1.vyr.test infra2.vyr.test infra3.vyr.test
  sandbox_write_status '{"configType":"cluster","vyrConfigSuccess":true}'
  ps_rule "GET $ES1 /_all/_settings 503 body {\"error\":\"unavailable\"}" \
    "POST infra1.vyr.test:8105 /api/v1/config/checkinfranodes 503 body {}" \
    "POST infra2.vyr.test:8105 /api/v1/config/checkinfranodes 200 body {\"nodescount\":3,\"nodesready\":2,\"nodesdown\":[\"infra3.vyr.test\"],\"extra\":1}"
  vh_run -web
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$FETCH_HEADER"$'Getting data from Elastic Search Failed\n' "$E2E_STDOUT"
  expect_file "health file" "$PS_HEALTH_FILE" "$(cat "$GOLDEN/health-cluster-quorum-lost.json")"$'\n'
  local host
  for host in infra1.vyr.test infra2.vyr.test infra3.vyr.test; do
    expect_eq "settings read on $host" 1 "$(ps_count_requests "$host:9400" GET /_all/_settings)"
  done
  expect_eq "node calls" $'infra1.vyr.test:8105 POST\ninfra2.vyr.test:8105 POST' \
    "$(awk -F'\t' '$3 == "/api/v1/config/checkinfranodes" { print $1, $2 }' "$PS_SERVICES/requests.log")"
  expect_eq "node call body" "" "$(ps_requests infra2.vyr.test:8105 | cut -f7)"
  expect_all_requests_matched
  e2e_end
}

# Three nodes, all ready: the node reply's empty list of nodes down is
# written as an empty list, not as null.
scenario_web_cluster_ready() {
  e2e_scenario "-web, three nodes, all ready"
  ps_reset
  ps_write_config infra1.vyr.test infra2.vyr.test infra3.vyr.test
  sandbox_write_status '{"configType":"cluster","vyrConfigSuccess":true}'
  vh_run -web
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$FETCH_HEADER" "$E2E_STDOUT"
  expect_file "health file" "$PS_HEALTH_FILE" "$(cat "$GOLDEN/health-cluster-ready.json")"$'\n'
  expect_eq "node calls" "infra1.vyr.test:8105 POST" \
    "$(awk -F'\t' '$3 == "/api/v1/config/checkinfranodes" { print $1, $2 }' "$PS_SERVICES/requests.log")"
  e2e_end
}

# The product folder read-only: a missing health file cannot be created,
# an existing one cannot be replaced; both are failures of the run (exit
# 1), and the old file stays whole.

scenario_web_not_writable() {
  e2e_scenario "-web, the health file cannot be created"
  ps_reset
  ps_with_read_only_product_folder vh_run -web
  expect_eq "exit status" 1 "$E2E_RC"
  expect_eq "stdout" "$FETCH_HEADER""Error Creating $PS_HEALTH_FILE" "$E2E_STDOUT"
  e2e_end

  e2e_scenario "-web, the health file cannot be written"
  ps_reset
  printf 'old\n' >"$PS_HEALTH_FILE"
  ps_with_read_only_product_folder vh_run -web
  expect_eq "exit status" 1 "$E2E_RC"
  expect_eq "stdout" "$FETCH_HEADER""Unable to Write Healt Status to file $PS_HEALTH_FILE" "$E2E_STDOUT"
  expect_file "health file" "$PS_HEALTH_FILE" $'old\n'
  e2e_end
}

scenario_cli() {
  local args
  for args in "-h" "-help" "--help" "-bogus" "-web=maybe"; do
    e2e_scenario "vyrhealth $args: usage, exit 2"
    ps_reset
    # shellcheck disable=SC2086
    vh_run $args
    expect_eq "exit status" 2 "$E2E_RC"
    expect_eq "stdout" "" "$E2E_STDOUT"
    local line
    for line in "-autofix" "Auto Restarts the VYR services if not working" \
      "-verbose" " Displays detailed Health Status" \
      "-web" "Write VYR Health status in /etc/opt/ardane/vyr/health.json"; do
      expect_contains "usage on stderr" "$line" "$E2E_STDERR"
    done
    expect_eq "host commands" "" "$(ps_calls)"
    e2e_end
  done
}

# ---------------------------------------------------------------------------

e2e_main() {
  local group
  for group in "$@"; do
    case "$group" in
      probes | infra | web) ;;
      *)
        echo "unknown group $group (probes, infra, web)" >&2
        return 2
        ;;
    esac
  done
  ps_start
  for group in "$@"; do
    case "$group" in
      probes)
        scenario_healthy_verbose
        scenario_healthy_quiet
        scenario_core_down
        scenario_repcollector_down
        scenario_no_whole_reply
        scenario_host_checks_fail
        scenario_core_autofix
        scenario_restart_failures
        scenario_gateway_down
        scenario_docker_hangs
        ;;
      infra)
        scenario_es_readonly
        scenario_es_blocked_then_silent
        scenario_no_store_line
        scenario_config_unreadable
        scenario_database_silent
        ;;
      web)
        scenario_web_standalone
        scenario_web_cluster
        scenario_web_cluster_ready
        scenario_web_not_writable
        scenario_cli
        ;;
    esac
  done
  e2e_summary "vyrhealth e2e ($*)"
}

e2e_main "$@"
