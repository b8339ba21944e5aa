# shellcheck shell=bash
# End-to-end scenarios of the real vyrdashboard binary on a sandboxed
# server (the fake product server, product_server.sh): the real
# configuration, configuration status and certificate files under
# /etc/opt/ardane/vyr, the status file it writes there, the product's
# services faked on their real addresses, fake host programs, the real
# openssl and ps.
#
#   sandbox.sh --script vyrdashboard_e2e.sh GROUP...
#
# Groups:
#   startup  the configuration status file missing or no object, the server
#            certificate unreadable or without a common name, both
#   roles    the whole file of each role, the scale-out units, up-times
#   config   the Configuration category of a core or standalone server:
#            healthy, failing host checks, no default zone
#   infra    the Infrastructure categories: healthy, the search engine
#            read-only, the node quorum lost (a partial category leaves the
#            root healthy), an infraHA server whose own infrastructure does
#            not answer
#   services the Gateway and Core categories: a gateway cluster that
#            answers 503, the reporting collector down (the root partially
#            healthy), a required core service down too, a core service
#            that writes a status line alone; each group's probes at once,
#            the Core group after the Gateway group
#   failures what fails on the way: Kafka down with the search engine
#            read-only and the node quorum lost, a node reply that is no
#            JSON, no configuration file (and masquerading off), a store
#            line without "=", the store down, the server's TLS key missing
#   infraha  an infraHA server whose infrastructure answers on its own
#            address; needs the server as the one infrastructure host:
#            SANDBOX_HOSTS="vyr-server.test=127.0.0.2"
#   file     the status file: new (mode from the umask), an older longer
#            one (mode kept), a read-only folder with and without a file,
#            a file mounted into a read-only folder, links (in a loop, to a
#            file elsewhere, to nothing, into a missing folder)
# VYRDASHBOARD names the binary; product_server.sh lists the helpers it
# needs.
#
# The expected status files (golden/vyrdashboard) are written by hand from
# what the program must write, never copied from its output. Where the
# order is fixed they are compared byte for byte; otherwise through dd_json
# (children that come in arrival order sorted, measured start times
# checked against the process's own and written "<since>").

# shellcheck source=e2e_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
# shellcheck source=product_server.sh
source "$(dirname "${BASH_SOURCE[0]}")/product_server.sh"

: "${VYRDASHBOARD:?VYRDASHBOARD must name the vyrdashboard binary}"

GOLDEN=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/golden/vyrdashboard
readonly GOLDEN
readonly STATUS=$PS_DASHBOARD_FILE
readonly CERT=$SANDBOX_CERT_DIR/servercert.pem
readonly KEY=$SANDBOX_CERT_DIR/serverkey.pem
readonly MASQUERADE_YES=$'Mosqurade option -  yes\n\n'

dd_run() { e2e_run "$VYRDASHBOARD" "$@"; }

# dd_run_with_umask MASK: one run under MASK; the script's own mask is kept.
dd_run_with_umask() {
  local mask
  mask=$(umask)
  umask "$1"
  dd_run
  umask "$mask"
}

dd_reset() {
  ps_reset
  # The certificate and its key as the sandbox made them (a scenario may
  # replace or remove them, or leave a FIFO that cp would wait on).
  rm -f "$CERT"
  cp -p "$SANDBOX_DIR/servercert.pem.orig" "$CERT"
  cp -p "$SANDBOX_DIR/serverkey.pem.orig" "$KEY"
  DD_SINCE=""
}

# The status file holds exactly the golden file NAME (which ends with a
# line end that the status file does not have).
expect_status_golden() {  # NAME
  expect_file "status file against golden/vyrdashboard/$1" "$STATUS" "$(cat "$GOLDEN/$1")"
}

# dd_json FILE [CATEGORY]: FILE (or the one category of it so named) as
# JSON, with the children of the categories whose children come in arrival
# order sorted by name, and every "runningSince" within 2 s of $DD_SINCE
# (when set) written "<since>".
dd_json() {
  python3 - "$1" "${2:-}" "${DD_SINCE:-}" <<'PY'
import json, sys
path, category, since = sys.argv[1], sys.argv[2], sys.argv[3]
ARRIVAL = {"VYR-Gateway", "VYR Core", "VYR-Infrastructure", "VYR Infrastructure Connections"}
with open(path, encoding="utf-8") as f:
    doc = json.load(f)
def walk(node):
    value = node.get("runningSince")
    if since and isinstance(value, int) and value != 0 and abs(value - int(since)) <= 2:
        node["runningSince"] = "<since>"
    children = node.get("children")
    if isinstance(children, list):
        for child in children:
            walk(child)
        if node.get("serviceName") in ARRIVAL:
            children.sort(key=lambda c: c.get("serviceName", ""))
walk(doc)
if category:
    doc = next(c for c in doc["children"] if c["serviceName"] == category)
json.dump(doc, sys.stdout, indent=2)
PY
}

# The status file (or its CATEGORY) against the golden file NAME, through
# dd_json.
expect_status_json() {  # NAME [CATEGORY]
  local normal=$E2E_TMP/status-normal.json
  if ! dd_json "$STATUS" "${2:-}" >"$normal" 2>"$E2E_TMP/dd_json.err"; then
    e2e_fail "status file: $(cat "$E2E_TMP/dd_json.err")"
    return 0
  fi
  expect_json "status file${2:+ ($2)} against golden/vyrdashboard/$1" "$normal" "$GOLDEN/$1"
}

# The main process the scenarios give their units: the sandbox's first
# process, which has run for seconds already, so that its start cannot be
# mistaken for the time of the run. dd_since, after the run, sets DD_SINCE
# to its start in Unix seconds as ps tells it.
readonly DD_PID=1
dd_since() {
  local elapsed
  elapsed=$(ps -p "$DD_PID" -o etimes= | tr -d ' ')
  ((elapsed > 4)) || e2e_fail "process $DD_PID has run $elapsed s only: too young to tell"
  DD_SINCE=$(($(date +%s) - elapsed))
}

# The host programs a run of a role other than "core" and "standalone"
# starts (the fakes' record: ps and openssl are real).
readonly DOCKER_CALLS='systemctl is-active docker
systemctl show docker --property MainPID'

# Every unit runs as DD_PID.
dd_all_processes() {
  local unit
  for unit in $(ps_all_units); do ps_main_process "$unit" "$DD_PID"; done
}

# --- startup ---------------------------------------------------------------

# Without its start-up inputs no category runs: no host program, no
# request; the file holds the root alone and the run ends with 0.
expect_no_probe() {
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "" "$E2E_STDOUT"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_eq "host programs" "" "$(ps_calls)"
  expect_eq "requests" "" "$(ps_requests)"
}

# A certificate without a common name (a subject of other attributes).
dd_cert_without_cn() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/C=US/O=Ardane/OU=CN = not a name" \
    -keyout "$E2E_TMP/nocn.key" -out "$CERT" 2>/dev/null
}

scenario_startup() {
  e2e_scenario "configuration status file missing"
  dd_reset
  rm -f "$SANDBOX_STATUS_FILE"
  dd_run
  expect_no_probe
  expect_status_golden startup-no-status.json
  e2e_end

  e2e_scenario "configuration status file holds no object"
  dd_reset
  sandbox_write_status '["standalone"]'
  dd_run
  expect_no_probe
  expect_status_golden startup-no-status.json
  e2e_end

  e2e_scenario "server certificate unreadable"
  dd_reset
  printf 'not a certificate\n' >"$CERT"
  dd_run
  expect_no_probe
  expect_status_golden startup-cert.json
  e2e_end

  # openssl would wait on a FIFO without a writer until the run's 300 s
  # bound; the run refuses it at once (the outer bound only keeps a
  # regression from holding the suite).
  e2e_scenario "server certificate is a FIFO: refused at once"
  dd_reset
  rm -f "$CERT"
  mkfifo -m 0644 "$CERT"
  e2e_run timeout -s KILL 100 "$VYRDASHBOARD"
  expect_no_probe
  expect_status_golden startup-cert.json
  e2e_end

  e2e_scenario "server certificate without a common name"
  dd_reset
  dd_cert_without_cn
  dd_run
  expect_no_probe
  expect_status_golden startup-cert.json
  e2e_end

  e2e_scenario "status file and certificate both failing"
  dd_reset
  sandbox_write_status '{"configType":'
  rm -f "$CERT"
  dd_run
  expect_no_probe
  expect_status_golden startup-both.json
  e2e_end
}

# --- roles -----------------------------------------------------------------

# Roles are compared exactly: "Core" is no role, and neither is a missing
# "configType"; both run the Configuration category with docker alone.
scenario_other_roles() {
  local status
  for status in '{"configType":"Core","services":"both","vyrConfigSuccess":true}' \
    '{"services":"both","vyrConfigSuccess":true}'; do
    e2e_scenario "configuration status $status"
    dd_reset
    sandbox_write_status "$status"
    dd_run
    expect_eq "exit status" 0 "$E2E_RC"
    expect_eq "stdout" "" "$E2E_STDOUT"
    expect_eq "stderr" "" "$E2E_STDERR"
    expect_status_golden docker-only.json
    expect_eq "host programs" "$DOCKER_CALLS" "$(ps_calls)"
    expect_eq "requests" "" "$(ps_requests)"
    e2e_end
  done
}

# The whole file of a healthy standalone and a healthy core server; one
# probe per service, each on its own listener.
scenario_main_roles() {
  local role
  for role in standalone core; do
    e2e_scenario "$role, healthy"
    dd_reset
    sandbox_write_status "{\"configType\":\"$role\",\"services\":\"both\",\"vyrConfigSuccess\":true}"
    dd_all_processes
    dd_run
    dd_since
    expect_eq "exit status" 0 "$E2E_RC"
    expect_eq "stdout" "$MASQUERADE_YES" "$E2E_STDOUT"
    expect_eq "stderr" "" "$E2E_STDERR"
    expect_status_json "role-$role.json"
    ps_expect_service_probes_once
    expect_eq "requests no rule answers" "" "$(ps_unmatched_requests)"
    e2e_end
  done
}

scenario_scale() {
  e2e_scenario "scale, both units"
  dd_reset
  sandbox_write_status '{"configType":"scale","services":"both","vyrConfigSuccess":true}'
  dd_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "" "$E2E_STDOUT"
  expect_status_golden scale-both.json
  expect_eq "host programs" "$DOCKER_CALLS
systemctl is-active vaq-vyr-dataatscale
systemctl show vaq-vyr-dataatscale --property MainPID
systemctl is-active vaq-vyr-gatewayforscale
systemctl show vaq-vyr-gatewayforscale --property MainPID" "$(ps_calls)"
  expect_eq "requests" "" "$(ps_requests)"
  e2e_end

  e2e_scenario "scale, the gateway unit inactive"
  dd_reset
  sandbox_write_status '{"configType":"scale","services":"gateway","vyrConfigSuccess":true}'
  ps_reply --rc 3 --out $'inactive\n' -- systemctl is-active vaq-vyr-gatewayforscale
  dd_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_status_golden scale-gateway-down.json
  expect_eq "host programs" "$DOCKER_CALLS
systemctl is-active vaq-vyr-gatewayforscale" "$(ps_calls)"
  e2e_end

  # The start times are those of the units' main processes.
  e2e_scenario "scale, up-times of docker and the data unit"
  dd_reset
  sandbox_write_status '{"configType":"scale","services":"data","vyrConfigSuccess":true}'
  ps_main_process docker "$DD_PID"
  ps_main_process vaq-vyr-dataatscale "$DD_PID"
  dd_run
  dd_since
  expect_eq "exit status" 0 "$E2E_RC"
  expect_status_json scale-data-uptime.json
  e2e_end
}

# --- config ----------------------------------------------------------------

# The Configuration category's host programs of a core or standalone
# server, in order (the fakes' record).
readonly CONFIG_CALLS='systemctl is-active docker
systemctl show docker --property MainPID
docker network ls --format "{{.Name}}"
docker network inspect -f '"'"'"{{(index (.IPAM.Config) 0).Subnet}}"'"'"' vyrnet
iptables -L FORWARD -n
/usr/bin/firewall-cmd --get-default-zone
/usr/bin/firewall-cmd --zone=public --list-ports
/usr/bin/firewall-cmd --zone=public --query-masquerade
systemctl show vaq-vyr-fluentbit --property MainPID'

scenario_config_healthy() {
  local role
  for role in standalone core; do
    e2e_scenario "$role: the Configuration category, healthy"
    dd_reset
    sandbox_write_status "{\"configType\":\"$role\",\"vyrConfigSuccess\":true}"
      ps_main_process docker "$DD_PID"
    ps_main_process vaq-vyr-fluentbit "$DD_PID"
    dd_run
    dd_since
    expect_eq "exit status" 0 "$E2E_RC"
    expect_prefix "stdout" "$MASQUERADE_YES" "$E2E_STDOUT"
    expect_status_json config-healthy.json VYR-Configuration
    expect_eq "host programs" "$CONFIG_CALLS" "$(ps_calls | head -n 9)"
    # The service status call: the body alone, no header of its own.
    expect_eq "service status call" \
      $'POST\t/api/v1/config/checkservicestatus\t-\t{"service":"vaq-vyr-fluentbit","action":""}' \
      "$(ps_requests "$SANDBOX_SERVER_NAME:8105" | awk -F'\t' '{ print $2 "\t" $3 "\t" $6 "\t" $7 }')"
    e2e_end
  done
}

# Every check fails; a failed masquerade query prints its message and
# standard error first, then its output after the label and a blank.
scenario_config_failing() {
  e2e_scenario "the Configuration category, every check failing"
  dd_reset
  ps_reply --rc 3 --out $'inactive\n' -- systemctl is-active docker
  ps_reply --rc 1 --err $'Cannot connect to the Docker daemon\n' -- docker network ls --format '"{{.Name}}"'
  ps_reply --out $'Chain FORWARD (policy DROP)\nACCEPT     all  --  10.9.0.0/16  0.0.0.0/0\n' -- iptables -L FORWARD -n
  # 8344 is open, 8105 is not.
  ps_reply --out $'8343/tcp 8344/tcp 24224/tcp\n' -- /usr/bin/firewall-cmd --zone=public --list-ports
  ps_reply --rc 1 --out $'no\n' --err $'Warning: NOT_ENABLED\n' -- /usr/bin/firewall-cmd --zone=public --query-masquerade
  ps_rule "POST $SANDBOX_SERVER_NAME:8105 /api/v1/config/checkservicestatus 503 body {\"status\":\"stopped\"}"
  dd_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_prefix "stdout" $'Error occured fetching masqurade information1 : Warning: NOT_ENABLED\nMosqurade option -  no\n\n' \
    "$E2E_STDOUT"
  expect_status_json config-failing.json VYR-Configuration
  expect_eq "root status" '"Unhealthy"' "$(python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["status"]))' "$STATUS")"
  # Docker inactive: no up-time asked for.
  expect_eq "host programs" "$(grep -v 'show docker' <<<"$CONFIG_CALLS" | head -n 7)" \
    "$(ps_calls | head -n 7)"
  e2e_end

  e2e_scenario "the Configuration category, no default zone"
  dd_reset
  ps_reply --rc 252 --err $'FirewallD is not running\n' -- /usr/bin/firewall-cmd --get-default-zone
  dd_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_prefix "stdout" 'Error occured while getting default firewall zone : FirewallD is not running
' "$E2E_STDOUT"
  expect_status_json config-no-zone.json VYR-Configuration
  expect_eq "host programs" "$(grep -v -- '--zone=' <<<"$CONFIG_CALLS")" "$(ps_calls | head -n 7)"
  e2e_end
}

# --- infra -----------------------------------------------------------------

# Every infrastructure unit runs as DD_PID.
dd_infra_processes() {
  local unit
  for unit in vaq-vyr-zk vaq-vyr-es vaq-vyr-kafka; do ps_main_process "$unit" "$DD_PID"; done
}

# dd_root_status: the status of the file's root.
dd_root_status() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["status"])' "$STATUS"
}

readonly ES1=infra1.vyr.test:9400

scenario_infra() {
  e2e_scenario "standalone: the Infrastructure category, healthy"
  dd_reset
  dd_infra_processes
  dd_run
  dd_since
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$MASQUERADE_YES" "$E2E_STDOUT"
  expect_status_json infra-healthy.json VYR-Infrastructure
  expect_eq "search engine requests" $'GET /\nGET /_all/_settings' "$(ps_requests_of "$ES1")"
  expect_eq "infrastructure node calls (standalone: none)" "" \
    "$(ps_requests_of infra1.vyr.test:8105)"
  e2e_end

  # The block is reported for the address and once more for the engine;
  # a partial infrastructure leaves the root as it is.
  e2e_scenario "standalone: the search engine read-only"
  dd_reset
  dd_infra_processes
  ps_rule "GET $ES1 /_all/_settings 200 body $(ps_settings_body yes)"
  dd_run
  dd_since
  expect_eq "exit status" 0 "$E2E_RC"
  expect_status_json infra-es-read-only.json VYR-Infrastructure
  expect_eq "root status" Healthy "$(dd_root_status)"
  expect_eq "search engine requests (no write)" $'GET /\nGET /_all/_settings' \
    "$(ps_requests_of "$ES1")"
  e2e_end

  # Three nodes: the first does not answer the node call, the second
  # reports two of three ready (three need three).
  e2e_scenario "core: the node quorum lost"
  dd_reset
  dd_infra_processes
  sandbox_write_status '{"configType":"core","vyrConfigSuccess":true}'
  ps_write_config infra1.vyr.test infra2.vyr.test infra3.vyr.test
  ps_rule "POST infra1.vyr.test:8105 /api/v1/config/checkinfranodes 503 body {}" \
    "POST infra2.vyr.test:8105 /api/v1/config/checkinfranodes 200 body {\"nodescount\":3,\"nodesready\":2,\"nodesdown\":[\"infra3.vyr.test\"]}"
  dd_run
  dd_since
  expect_eq "exit status" 0 "$E2E_RC"
  expect_status_json infra-connections-quorum-lost.json "VYR Infrastructure Connections"
  expect_eq "root status" Healthy "$(dd_root_status)"
  expect_eq "node calls" $'infra1.vyr.test:8105 POST\ninfra2.vyr.test:8105 POST' \
    "$(awk -F'\t' '$3 == "/api/v1/config/checkinfranodes" { print $1, $2 }' "$PS_SERVICES/requests.log")"
  e2e_end

  # An infraHA server checks its own host: nothing of the infrastructure
  # listens on the product server's address here. No database is checked.
  e2e_scenario "infraHA: its own infrastructure does not answer"
  dd_reset
  sandbox_write_status '{"configType":"infraHA","vyrConfigSuccess":true}'
  local started=$SECONDS
  dd_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_prefix "stdout" "Error accessing zk " "$E2E_STDOUT"
  expect_status_json infraha-unreachable.json
  expect_eq "requests" "" "$(ps_requests)"
  ((SECONDS - started < 60)) || e2e_fail "took $((SECONDS - started)) s"
  e2e_end
}

# --- services --------------------------------------------------------------

readonly CORE_SERVER='{"configType":"core","vyrConfigSuccess":true}'

scenario_services() {
  e2e_scenario "core: a gateway cluster answers 503"
  dd_reset
  sandbox_write_status "$CORE_SERVER"
  dd_all_processes
  ps_gateway_answers data 503
  dd_run
  dd_since
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$MASQUERADE_YES" "$E2E_STDOUT"
  expect_status_json gateway-data-503.json VYR-Gateway
  expect_eq "root status" Unhealthy "$(dd_root_status)"
  e2e_end

  # The reporting services alone leave the Core category, and so the root,
  # partially healthy.
  e2e_scenario "core: the reporting collector down"
  dd_reset
  sandbox_write_status "$CORE_SERVER"
  dd_all_processes
  ps_core_answers repcollector 503
  dd_run
  dd_since
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$MASQUERADE_YES" "$E2E_STDOUT"
  expect_status_json core-repcollector-down.json "VYR Core"
  expect_eq "root status" "Partially Healthy" "$(dd_root_status)"
  expect_eq "repcollector probes (plain HTTP, once)" "POST /api/v1/repcollector/isalive" \
    "$(ps_requests_of 127.0.0.1:18088)"
  e2e_end

  e2e_scenario "core: the reporting collector and the management service down"
  dd_reset
  sandbox_write_status "$CORE_SERVER"
  dd_all_processes
  ps_core_answers repcollector 503
  ps_core_answers mgmt 500
  dd_run
  dd_since
  expect_eq "exit status" 0 "$E2E_RC"
  expect_status_json core-repcollector-mgmt-down.json "VYR Core"
  expect_eq "root status" Unhealthy "$(dd_root_status)"
  expect_eq "host programs (no restart)" "" "$(ps_calls | grep restart || true)"
  e2e_end

  # A status line without the rest of its headers is no answer.
  e2e_scenario "core: the aggregator writes a status line alone"
  dd_reset
  sandbox_write_status "$CORE_SERVER"
  dd_all_processes
  ps_status_line_only 127.0.0.1:18087
  dd_run
  dd_since
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$MASQUERADE_YES" "$E2E_STDOUT"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_status_json core-aggregator-status-line.json "VYR Core"
  expect_eq "root status" Unhealthy "$(dd_root_status)"
  e2e_end
}

# The probes of a group go out at once and the Core group starts only
# when the Gateway group has its answers. The fake services hold each
# probe DD_PROBE_DELAY ms; their request log tells when each request came
# in and when its answer went out. The hold is long enough that a loaded
# machine still gets every probe of a group in before the first answer.
readonly DD_PROBE_DELAY=2000

# dd_probe_timing: for each group, whether its probes overlapped (the last
# one came in before the first answer went out), and whether every core
# probe came in after the last gateway answer; with the times when not.
dd_probe_timing() {
  awk -F'\t' '
    function group(path) {
      if (path ~ /^\/v1\/health\/node\//) return "gateway"
      if (path ~ /\/isalive$/) return "core"
      return ""
    }
    {
      g = group($3)
      if (g == "") next
      n[g]++
      if (!(g in last_in) || $8 > last_in[g]) last_in[g] = $8
      if (!(g in first_in) || $8 < first_in[g]) first_in[g] = $8
      if (!(g in first_out) || $9 < first_out[g]) first_out[g] = $9
      if (!(g in last_out) || $9 > last_out[g]) last_out[g] = $9
    }
    END {
      for (i = 1; i <= 2; i++) {
        g = i == 1 ? "gateway" : "core"
        if (last_in[g] < first_out[g]) print g, n[g], "together"
        else print g, n[g], "apart: last in at " last_in[g] " ms, first answer at " first_out[g] " ms"
      }
      if (first_in["core"] >= last_out["gateway"]) print "core after gateway"
      else print "core at " first_in["core"] " ms, before the last gateway answer at " last_out["gateway"] " ms"
    }' "$PS_SERVICES/requests.log"
}

scenario_probe_timing() {
  e2e_scenario "core: each group's probes at once, the Core group after the Gateway group"
  dd_reset
  sandbox_write_status "$CORE_SERVER"
  local name
  for name in "${PS_GATEWAY[@]}"; do
    ps_rule "GET $SANDBOX_SERVER_NAME:8343 /v1/health/node/vyr-$name 200 delay=$DD_PROBE_DELAY body [{\"Node\":{\"Node\":\"vyr-$name\"},\"Checks\":[{\"Status\":\"passing\"}]}]"
  done
  for name in "${PS_CORE[@]}"; do
    ps_rule "POST $(ps_core_target "$name") $(ps_core_path "$name") 200 delay=$DD_PROBE_DELAY body {\"status\":\"alive\"}"
  done
  dd_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "root status" Healthy "$(dd_root_status)"
  expect_eq "probe timing" "gateway 7 together
core 10 together
core after gateway" "$(dd_probe_timing)"
  # A probe carries neither a body nor a Content-Type.
  expect_eq "probes with a body or a Content-Type" "" \
    "$(awk -F'\t' '($3 ~ /^\/v1\/health\/node\// || $3 ~ /\/isalive$/) && ($6 != "-" || $7 != "")' \
      "$PS_SERVICES/requests.log")"
  e2e_end
}

# --- failures --------------------------------------------------------------

# dd_categories: "NAME: STATUS" of each category of the file, in order.
dd_categories() {
  python3 -c 'import json, sys
for c in json.load(open(sys.argv[1]))["children"] or []:
    print(c["serviceName"] + ": " + c["status"])' "$STATUS"
}

# dd_infra_messages: the lines the Infrastructure categories print with
# an error, the error written "<error>" (the text ends with a blank and
# one more joins it to the error).
dd_infra_messages() {
  grep -E '^(Error accessing zk|Unable to get|Error validate db) ' <<<"$E2E_STDOUT" |
    awk '{ print substr($0, 1, index($0, "  ") + 1) "<error>" }'
}

scenario_kafka_down_nodes_short() {
  # One host in the store line: Kafka on its 9092, where nothing listens.
  # The worst child decides; the nodes verdict adds its code but does not
  # lower the category to partially healthy.
  e2e_scenario "core: Kafka down, the search engine read-only, two of three nodes ready"
  dd_reset
  sandbox_write_status "$CORE_SERVER"
  dd_infra_processes
  ps_write_config infra2.vyr.test
  ps_rule "GET infra2.vyr.test:9400 /_all/_settings 200 body $(ps_settings_body yes)" \
    "POST infra2.vyr.test:8105 /api/v1/config/checkinfranodes 200 body {\"nodescount\":3,\"nodesready\":2,\"nodesdown\":[\"infra3.vyr.test\"]}"
  dd_run
  dd_since
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$MASQUERADE_YES" "$E2E_STDOUT"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_status_json infra-connections-kafka-down.json "VYR Infrastructure Connections"
  expect_eq "categories" "VYR-Configuration: Healthy
VYR Infrastructure Connections: Unhealthy
VYR-Gateway: Healthy
VYR Core: Healthy" "$(dd_categories)"
  expect_eq "root status" Unhealthy "$(dd_root_status)"
  expect_eq "search engine requests" $'GET /\nGET /_all/_settings' \
    "$(ps_requests_of infra2.vyr.test:9400)"
  # The node call: a POST with neither a body nor a Content-Type.
  expect_eq "node call" $'POST\t/api/v1/config/checkinfranodes\t-\t' \
    "$(ps_requests infra2.vyr.test:8105 | awk -F'\t' '{ print $2 "\t" $3 "\t" $6 "\t" $7 }')"
  e2e_end
}

# A node reply that cannot be read counts as the quorum lost; the partial
# category leaves the root healthy.
scenario_nodes_reply_no_json() {
  e2e_scenario "core: the node reply is no JSON"
  dd_reset
  sandbox_write_status "$CORE_SERVER"
  dd_infra_processes
  ps_rule "POST infra1.vyr.test:8105 /api/v1/config/checkinfranodes 200 body nodes ready: 3 of 3"
  dd_run
  dd_since
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$MASQUERADE_YES" "$E2E_STDOUT"
  expect_status_json infra-connections-quorum-lost.json "VYR Infrastructure Connections"
  expect_eq "root status" Healthy "$(dd_root_status)"
  expect_eq "node calls" "POST /api/v1/config/checkinfranodes" \
    "$(ps_requests_of infra1.vyr.test:8105)"
  e2e_end
}

# Without the infrastructure addresses the category stands alone with its
# code; nothing of the infrastructure is asked, the other categories run.
scenario_infra_addresses_unreadable() {
  local role category golden config_status stdout
  for role in standalone core; do
    dd_reset
    sandbox_write_status "{\"configType\":\"$role\",\"vyrConfigSuccess\":true}"
    if [[ "$role" == standalone ]]; then
      # Masquerading off as well: the line with the label, a blank and
      # the output as it is, then the line end.
      e2e_scenario "standalone: no configuration file; masquerading off"
      rm -f "$SANDBOX_CONFIG_FILE"
      ps_reply --out $'no\n' -- /usr/bin/firewall-cmd --zone=public --query-masquerade
      category=VYR-Infrastructure golden=infra-no-addresses.json
      config_status=Unhealthy stdout=$'Mosqurade option -  no\n\n'
    else
      e2e_scenario "core: a store line without \"=\""
      printf '%s\n' '# VYR server settings' 'NODE_NAME = vyr-server-1' \
        'ZK_URI infra1.vyr.test:2282' 'LOG_DIR = /var/opt/ardane/vyr/log' >"$SANDBOX_CONFIG_FILE"
      category="VYR Infrastructure Connections" golden=infra-connections-no-addresses.json
      config_status=Healthy stdout=$MASQUERADE_YES
    fi
    dd_run
    expect_eq "exit status" 0 "$E2E_RC"
    expect_eq "stdout" "$stdout" "$E2E_STDOUT"
    expect_eq "stderr" "" "$E2E_STDERR"
    expect_status_json "$golden" "$category"
    [[ "$role" != standalone ]] || expect_status_json config-masquerade-off.json VYR-Configuration
    expect_eq "categories" "VYR-Configuration: $config_status
$category: Unhealthy
VYR-Gateway: Healthy
VYR Core: Healthy" "$(dd_categories)"
    expect_eq "root status" Unhealthy "$(dd_root_status)"
    expect_eq "requests to infrastructure hosts" "" \
      "$(awk -F'\t' '$1 ~ /^infra/' "$PS_SERVICES/requests.log")"
    e2e_end
  done
}

# The store stops answering on the two hosts of the store line while Kafka
# (their 9094) and the search engine stay: the store and the database fail,
# the rest does not.
scenario_store_down() {
  e2e_scenario "standalone: the store down, Kafka and the search engine up"
  dd_reset
  dd_infra_processes
  ps_write_config infra2.vyr.test infra3.vyr.test
  local host
  for host in infra2.vyr.test infra3.vyr.test; do
    sandbox_stop_store_relay "$(sandbox_host_address "$host")"
  done
  dd_run
  for host in infra2.vyr.test infra3.vyr.test; do
    sandbox_start_store_relay "$(sandbox_host_address "$host")"
  done
  dd_since
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_prefix "stdout" "${MASQUERADE_YES}Error accessing zk  " "$E2E_STDOUT"
  # No value read from the store: each database setting fails, the
  # password passes through empty, the database check fails.
  expect_eq "messages" "Error accessing zk  <error>
Unable to get dbuser  <error>
Unable to get enc db pass  <error>
Unable to get dbsecure  <error>
Unable to get db client ca  <error>
Unable to get db client cert  <error>
Unable to get db client key  <error>
Error validate db  <error>" "$(dd_infra_messages)"
  expect_status_json infra-store-down.json VYR-Infrastructure
  expect_eq "root status" Unhealthy "$(dd_root_status)"
  expect_eq "search engine requests" "infra2.vyr.test:9400 GET /
infra2.vyr.test:9400 GET /_all/_settings
infra3.vyr.test:9400 GET /_all/_settings" \
    "$(awk -F'\t' '$1 ~ /:9400$/ { print $1, $2, $3 }' "$PS_SERVICES/requests.log")"
  e2e_end
}

# Without the key no TLS connection is made: every HTTPS probe, the store,
# Kafka and the search engine fail before they reach anyone, while the
# three plain-HTTP core services are still probed and healthy.
scenario_tls_key_missing() {
  e2e_scenario "core: the server's TLS key missing"
  dd_reset
  sandbox_write_status "$CORE_SERVER"
  dd_all_processes
  rm -f "$KEY"
  local kafka
  kafka=$(ps_kafka_connections infra1.vyr.test 9092)
  dd_run
  dd_since
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_prefix "stdout" "${MASQUERADE_YES}Error accessing zk  " "$E2E_STDOUT"
  expect_status_json tls-key-missing.json
  expect_eq "requests" "127.0.0.1:18087 POST /api/v1/aggregator/isalive
127.0.0.1:18088 POST /api/v1/repcollector/isalive
127.0.0.1:18089 POST /api/v1/repaggregator/isalive" \
    "$(awk -F'\t' '{ print $1, $2, $3 }' "$PS_SERVICES/requests.log" | sort)"
  expect_eq "Kafka connections" "$kafka" "$(ps_kafka_connections infra1.vyr.test 9092)"
  e2e_end
}

# --- infraha ---------------------------------------------------------------

# The server is its own infrastructure host: the store on its 2282, Kafka
# on its 9094 (not the 9092 a store line of one host gives), the search
# engine on its 9400. No database, no node call.
scenario_infraha_healthy() {
  e2e_scenario "infraHA: its own infrastructure healthy"
  dd_reset
  sandbox_write_status '{"configType":"infraHA","vyrConfigSuccess":true}'
  dd_infra_processes
  local s=$SANDBOX_SERVER_NAME k9092 k9094
  k9092=$(ps_kafka_connections "$s" 9092)
  k9094=$(ps_kafka_connections "$s" 9094)
  dd_run
  dd_since
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "" "$E2E_STDOUT"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_status_json infraha-healthy.json
  expect_eq "search engine requests" $'GET /\nGET /_all/_settings' "$(ps_requests_of "$s:9400")"
  expect_eq "other requests" "" "$(awk -F'\t' -v es="$s:9400" '$1 != es' "$PS_SERVICES/requests.log")"
  expect_eq "Kafka connections on $s:9092" "$k9092" "$(ps_kafka_connections "$s" 9092)"
  (($(ps_kafka_connections "$s" 9094) > k9094)) || e2e_fail "no Kafka connection on $s:9094"
  e2e_end
}

# --- file ------------------------------------------------------------------

# A run whose file is known byte for byte: docker alone.
readonly CORE_CASE='{"configType":"Core","vyrConfigSuccess":true}'

scenario_file_new_and_replaced() {
  e2e_scenario "status file: new, mode from the umask"
  dd_reset
  sandbox_write_status "$CORE_CASE"
  dd_run_with_umask 027
  expect_eq "exit status" 0 "$E2E_RC"
  expect_status_golden docker-only.json
  expect_mode "status file mode" "$STATUS" 640
  e2e_end

  e2e_scenario "status file: an older, longer one"
  dd_reset
  sandbox_write_status "$CORE_CASE"
  { cat "$GOLDEN/scale-both.json"; echo "second document"; } >"$STATUS"
  chmod 0604 "$STATUS"
  dd_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_status_golden docker-only.json
  expect_mode "status file mode (kept)" "$STATUS" 604
  expect_eq "temporary files left" "" "$(ls -A "$(dirname "$STATUS")" | grep '\.tmp' || true)"
  e2e_end
}

# dd_run_mounted FILE: a run with FILE mounted on the status file.
dd_run_mounted() {
  mount --bind "$1" "$STATUS"
  dd_run
  umount "$STATUS"
}

scenario_file_read_only() {
  e2e_scenario "status file: read-only folder, no file"
  dd_reset
  sandbox_write_status "$CORE_CASE"
  ps_with_read_only_product_folder dd_run
  expect_eq "exit status" 1 "$E2E_RC"
  expect_eq "stdout" "Error Creating $STATUS" "$E2E_STDOUT"
  [[ ! -e "$STATUS" ]] || e2e_fail "a status file was made"
  e2e_end

  e2e_scenario "status file: read-only folder, an older file"
  dd_reset
  sandbox_write_status "$CORE_CASE"
  printf 'old\n' >"$STATUS"
  ps_with_read_only_product_folder dd_run
  expect_eq "exit status" 1 "$E2E_RC"
  expect_eq "stdout" \
    "Unable to Write Health to file $STATUS with error create temporary file for $STATUS: read-only file system" \
    "$E2E_STDOUT"
  expect_file "status file (untouched)" "$STATUS" $'old\n'
  e2e_end

  # A file mounted on its own into a read-only folder (as into a
  # container) is written in place.
  e2e_scenario "status file: mounted into a read-only folder"
  dd_reset
  sandbox_write_status "$CORE_CASE"
  local outside=$SANDBOX_DIR/mounted-status.json
  { cat "$GOLDEN/scale-both.json"; echo "second document"; } >"$outside"
  chmod 0644 "$outside"
  : >"$STATUS"
  ps_with_read_only_product_folder dd_run_mounted "$outside"
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "" "$E2E_STDOUT"
  expect_file "the mounted file" "$outside" "$(cat "$GOLDEN/docker-only.json")"
  e2e_end
}

scenario_file_links() {
  e2e_scenario "status file: links in a loop"
  dd_reset
  sandbox_write_status "$CORE_CASE"
  local other=/etc/opt/ardane/vyr/status-loop.json
  ln -s "$other" "$STATUS"
  ln -s "$STATUS" "$other"
  dd_run
  expect_eq "exit status" 1 "$E2E_RC"
  expect_eq "stdout" "Error getting file info for $STATUS" "$E2E_STDOUT"
  expect_eq "the links" "$other $STATUS" "$(readlink "$STATUS") $(readlink "$other")"
  rm -f "$other"
  e2e_end

  # The file a link names is replaced, with its mode; the link stays.
  e2e_scenario "status file: a link to a file elsewhere"
  dd_reset
  sandbox_write_status "$CORE_CASE"
  local target=/var/opt/ardane/vyrserver_health.json
  printf 'old\n' >"$target"
  chmod 0640 "$target"
  ln -s "$target" "$STATUS"
  dd_run
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "the link" "$target" "$(readlink "$STATUS")"
  expect_file "the file it names" "$target" "$(cat "$GOLDEN/docker-only.json")"
  expect_mode "its mode (kept)" "$target" 640
  rm -f "$target"
  e2e_end

  # A link that leads nowhere: the file it names is made (0666 less the
  # umask) and the link stays.
  e2e_scenario "status file: a link that leads nowhere"
  dd_reset
  sandbox_write_status "$CORE_CASE"
  rm -f "$target"
  ln -s "$target" "$STATUS"
  dd_run_with_umask 027
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "the link" "$target" "$(readlink "$STATUS")"
  expect_file "the file it names" "$target" "$(cat "$GOLDEN/docker-only.json")"
  expect_mode "its mode" "$target" 640
  rm -f "$target"
  e2e_end

  # ... and into a folder that does not exist: nothing can be made.
  e2e_scenario "status file: a link into a missing folder"
  dd_reset
  sandbox_write_status "$CORE_CASE"
  ln -s /var/opt/ardane/none/vyrserver_health.json "$STATUS"
  dd_run
  expect_eq "exit status" 1 "$E2E_RC"
  expect_eq "stdout" "Error Creating $STATUS" "$E2E_STDOUT"
  expect_eq "the link" /var/opt/ardane/none/vyrserver_health.json "$(readlink "$STATUS")"
  [[ ! -e /var/opt/ardane/none ]] || e2e_fail "the missing folder was made"
  e2e_end
}

# ---------------------------------------------------------------------------

readonly DD_GROUPS="startup roles config infra services failures infraha file"

e2e_main() {
  local group
  for group in "$@"; do
    [[ " $DD_GROUPS " == *" $group "* ]] || {
      echo "unknown group $group ($DD_GROUPS)" >&2
      return 2
    }
  done
  if [[ " $* " == *" infraha "* && "$(ps_up_hosts)" != "$SANDBOX_SERVER_NAME" ]]; then
    echo "group infraha needs the server as the one infrastructure host:" \
      "SANDBOX_HOSTS=\"$SANDBOX_SERVER_HOST\"" >&2
    return 2
  fi
  ps_start
  # The units' main process must be older than a run takes (dd_since): on a
  # quick start, give it the few seconds it still lacks.
  local age
  age=$(ps -p "$DD_PID" -o etimes= | tr -d ' ')
  ((age >= 6)) || sleep $((6 - age))
  cp -p "$CERT" "$SANDBOX_DIR/servercert.pem.orig"
  cp -p "$KEY" "$SANDBOX_DIR/serverkey.pem.orig"
  for group in "$@"; do
    case "$group" in
      startup)
        scenario_startup
        ;;
      roles)
        scenario_main_roles
        scenario_other_roles
        scenario_scale
        ;;
      config)
        scenario_config_healthy
        scenario_config_failing
        ;;
      infra)
        scenario_infra
        ;;
      services)
        scenario_services
        scenario_probe_timing
        ;;
      failures)
        scenario_kafka_down_nodes_short
        scenario_nodes_reply_no_json
        scenario_infra_addresses_unreadable
        scenario_store_down
        scenario_tls_key_missing
        ;;
      infraha)
        scenario_infraha_healthy
        ;;
      file)
        scenario_file_new_and_replaced
        scenario_file_read_only
        scenario_file_links
        ;;
    esac
  done
  e2e_summary "vyrdashboard e2e ($*)"
}

e2e_main "$@"
