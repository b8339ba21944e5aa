# shellcheck shell=bash
# End-to-end scenarios of the real nodeswap binary on a sandboxed server:
# the real configuration and status files under /etc/opt/ardane/vyr, the
# real TLS ZooKeeper on port 2282 of the sandbox hosts.
#
#   sandbox.sh --script nodeswap_e2e.sh GROUP...
#
# Groups: changes (add, replace, status file not an object), refusals (bad
# node entries, old node not in the list, store down), cli (usage, help,
# rejected command lines). NODESWAP and E2E_STORE name the binaries.
#
# Sandbox hosts (sandbox.sh's default): infra1..3.vyr.test serve the store,
# infra4 and infra5.vyr.test are down.

# shellcheck source=e2e_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"

: "${NODESWAP:?NODESWAP must name the nodeswap binary}"
: "${E2E_STORE:?E2E_STORE must name the e2e_store helper}"

readonly CONFIG=$SANDBOX_CONFIG_FILE
readonly STATUS=$SANDBOX_STATUS_FILE
readonly ESURI=/quorlane/vyr/config/esuri
readonly KAFKAURI=/quorlane/vyr/config/kafkauri

# Always read through infra1, whatever the files name.
store() { "$E2E_STORE" --server infra1.vyr.test:2282 "$@"; }
store_value() { store get "$1" || echo "<absent>"; }

# The configuration file around a given store line.
config_text() {
  printf '# VYR server settings\nNODE_NAME = vyr-server-1\n%s\nLOG_DIR = /var/opt/ardane/vyr/log\n' "$1"
}

# Config (0640) and status (0600) files as a server might have them.
lay_files() {
  printf '%s' "$1" >"$CONFIG"
  chmod 0640 "$CONFIG"
  printf '%s' "$2" >"$STATUS"
  chmod 0600 "$STATUS"
}

expect_no_leftovers() {
  expect_eq "files in /etc/opt/ardane/vyr" "certs config configurationStatus.json" \
    "$(cd /etc/opt/ardane/vyr && echo *)"
}

uris() {  # uris PORT HOST... -> "h1:PORT,h2:PORT"
  local port=$1 out="" h
  shift
  for h in "$@"; do out="$out${out:+,}$h:$port"; done
  printf '%s' "$out"
}

# --- changes ---------------------------------------------------------------

scenario_add() {
  e2e_scenario "add a third node"
  local status_before='{"vyrConfigSuccess":true,"configType":"standalone","zkURI":"stale","notes":{"z":1,"a":"<b>&"}}'
  # With a line end at the end of the config file: it stays.
  lay_files "$(config_text "ZK_URI = infra1.vyr.test:2282,infra2.vyr.test:2282")"$'\n' "$status_before"

  e2e_run "$NODESWAP" -add -infra infra3.vyr.test

  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" $'Infra nodes added successfully\n' "$E2E_STDOUT"
  expect_eq "stderr" "" "$E2E_STDERR"
  local hosts=(infra1.vyr.test infra2.vyr.test infra3.vyr.test)
  local zk es kafka
  zk=$(uris 2282 "${hosts[@]}")
  es=$(uris 9400 "${hosts[@]}")
  kafka=$(uris 9094 "${hosts[@]}")
  expect_eq "store esuri" "$es" "$(store_value $ESURI)"
  expect_eq "store kafkauri" "$kafka" "$(store_value $KAFKAURI)"
  expect_file "config file" "$CONFIG" "$(config_text "ZK_URI = $zk")"$'\n'
  expect_file "status file" "$STATUS" \
    "{\"configType\":\"standalone\",\"esURI\":\"$es\",\"kafkaURI\":\"$kafka\",\"notes\":{\"a\":\"\\u003cb\\u003e\\u0026\",\"z\":1},\"vyrConfigSuccess\":true,\"zkURI\":\"$zk\"}"
  expect_mode "config file mode" "$CONFIG" 640
  expect_mode "status file mode" "$STATUS" 600
  expect_no_leftovers
  e2e_end
}

# The old list names only dead nodes: the change can only reach the store
# through the new one.
scenario_replace() {
  e2e_scenario "replace a dead node"
  store set $ESURI "infra4.vyr.test:9400,infra5.vyr.test:9400"
  store set $KAFKAURI "infra4.vyr.test:9094,infra5.vyr.test:9094"
  # No line end at the end of the config file: none is added.
  local config
  config=$(config_text "ZK_URI = infra4.vyr.test:2282,infra5.vyr.test:2282")
  lay_files "$config" '{"configType":"cluster","esURI":"old","kafkaURI":"old","zkURI":"old"}'

  e2e_run "$NODESWAP" -replace -old infra5.vyr.test -new infra3.vyr.test

  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "" "$E2E_STDOUT"
  expect_eq "stderr" "" "$E2E_STDERR"
  local hosts=(infra4.vyr.test infra3.vyr.test)
  local zk es kafka
  zk=$(uris 2282 "${hosts[@]}")
  es=$(uris 9400 "${hosts[@]}")
  kafka=$(uris 9094 "${hosts[@]}")
  expect_eq "store esuri" "$es" "$(store_value $ESURI)"
  expect_eq "store kafkauri" "$kafka" "$(store_value $KAFKAURI)"
  expect_file "config file" "$CONFIG" "$(config_text "ZK_URI = $zk")"
  expect_file "status file" "$STATUS" \
    "{\"configType\":\"cluster\",\"esURI\":\"$es\",\"kafkaURI\":\"$kafka\",\"zkURI\":\"$zk\"}"
  expect_mode "config file mode" "$CONFIG" 640
  expect_mode "status file mode" "$STATUS" 600
  expect_no_leftovers
  e2e_end
}

# The status file is the last step: the store and the config file are
# already changed when it turns out not to hold a JSON object, and it is
# left as it was.
scenario_status_not_object() {
  local content
  for content in '[1,2]' 'null' '' '{"configType":'; do
    e2e_scenario "status file $(printf '%q' "$content") is not an object"
    store set $ESURI "old-es"
    store set $KAFKAURI "old-kafka"
    lay_files "$(config_text "ZK_URI = infra1.vyr.test:2282")" "$content"
    e2e_snapshot "$STATUS"

    e2e_run "$NODESWAP" -add -infra infra2.vyr.test

    expect_eq "exit status" 1 "$E2E_RC"
    expect_prefix "stdout" "Failed to add new infra nodes " "$E2E_STDOUT"
    expect_lines "stdout" 1 "$E2E_STDOUT"
    expect_eq "store esuri" "infra1.vyr.test:9400,infra2.vyr.test:9400" "$(store_value $ESURI)"
    expect_eq "store kafkauri" "infra1.vyr.test:9094,infra2.vyr.test:9094" "$(store_value $KAFKAURI)"
    expect_file "config file" "$CONFIG" \
      "$(config_text "ZK_URI = infra1.vyr.test:2282,infra2.vyr.test:2282")"
    expect_untouched "$STATUS"
    expect_no_leftovers
    e2e_end
  done
}

# --- refusals --------------------------------------------------------------

# Files and store as they were before a refused run.
seed_for_refusal() {
  store set $ESURI "infra1.vyr.test:9400,infra2.vyr.test:9400"
  store set $KAFKAURI "infra1.vyr.test:9094,infra2.vyr.test:9094"
  lay_files "$(config_text "ZK_URI = $1")" '{"configType":"standalone","zkURI":"kept"}'
  e2e_snapshot "$CONFIG" "$STATUS"
  store dump /quorlane >"$E2E_TMP/store-before"
}

expect_nothing_changed() {
  expect_untouched "$CONFIG" "$STATUS"
  store dump /quorlane >"$E2E_TMP/store-after"
  expect_same_file "store tree" "$E2E_TMP/store-after" "$E2E_TMP/store-before"
  expect_no_leftovers
}

scenario_bad_input() {
  # option|value|the rest of the command line
  local cases=(
    "infra|infra3.vyr.test,|-add"
    "infra|,|-add"
    "infra|infra3.vyr.test,,infra4.vyr.test|-add"
    "infra|infra 3.vyr.test|-add"
    "infra|infra3.vyr.test=x|-add"
    "infra|ZK_URI=evil:2282|-add"
    "infra|"$'infra3.vyr.test\nZK_URI = evil'"|-add"
    "new|bad host|-replace -old infra2.vyr.test"
    "old|"$'infra2.vyr.test\t'"|-replace -new infra3.vyr.test"
  )
  local c option value rest
  for c in "${cases[@]}"; do
    IFS='|' read -r -d '' option value rest < <(printf '%s' "$c") || true
    e2e_scenario "refuse -$option $(printf '%q' "$value")"
    seed_for_refusal "infra1.vyr.test:2282,infra2.vyr.test:2282"
    # shellcheck disable=SC2086
    e2e_run "$NODESWAP" $rest "-$option" "$value"

    expect_eq "exit status" 1 "$E2E_RC"
    expect_eq "stdout" "" "$E2E_STDOUT"
    expect_contains "stderr" "for -$option" "$E2E_STDERR"
    # Control characters are shown escaped: the report stays one line.
    expect_lines "stderr" 1 "$E2E_STDERR"
    expect_nothing_changed
    e2e_end
  done
}

scenario_old_not_listed() {
  e2e_scenario "replace a node that is not listed"
  seed_for_refusal "infra1.vyr.test:2282,infra2.vyr.test:2282"
  e2e_run "$NODESWAP" -replace -old infra3.vyr.test -new infra4.vyr.test
  expect_eq "exit status" 1 "$E2E_RC"
  expect_eq "stdout" $'Old infra node not found in config file\n' "$E2E_STDOUT"
  expect_nothing_changed
  e2e_end
}

# The config file and the new node name only dead hosts: the store cannot
# be opened and nothing is written anywhere.
scenario_store_down() {
  e2e_scenario "add with the store down"
  seed_for_refusal "infra4.vyr.test:2282"
  local started=$SECONDS
  e2e_run "$NODESWAP" -add -infra infra5.vyr.test
  expect_eq "exit status" 1 "$E2E_RC"
  expect_lines "stdout" 2 "$E2E_STDOUT"
  expect_prefix "stdout line 1" "Error initialising zk client " "$(sed -n 1p <<<"$E2E_STDOUT")"
  expect_prefix "stdout line 2" "Failed to add new infra nodes " "$(sed -n 2p <<<"$E2E_STDOUT")"
  expect_nothing_changed
  ((SECONDS - started < 15)) || e2e_fail "took $((SECONDS - started)) s to give up"
  e2e_end

  e2e_scenario "replace with the store down"
  seed_for_refusal "infra4.vyr.test:2282,infra1.vyr.test:2282"
  e2e_run "$NODESWAP" -replace -old infra1.vyr.test -new infra5.vyr.test
  expect_eq "exit status" 1 "$E2E_RC"
  expect_lines "stdout" 2 "$E2E_STDOUT"
  local first second
  first=$(sed -n 1p <<<"$E2E_STDOUT")
  second=$(sed -n 2p <<<"$E2E_STDOUT")
  expect_prefix "stdout line 1" "Error initialising zk client " "$first"
  # For a replacement the closing line is the error alone.
  expect_eq "stdout line 2" "${first#Error initialising zk client }" "$second"
  expect_nothing_changed
  e2e_end
}

# --- cli -------------------------------------------------------------------

readonly USAGE="Adds new nodes to the existing infrastructure server. This utility must be run on the VYR server.
Usage of nodeswap:
    nodeswap -add -infra <FQDN of new infra node> -infra <FQDN of new infra node> ...
    nodeswap -replace -new <FQDN of new infra node> -old <FQDN of old infra node>
"

expect_option_list() {
  local line
  for line in "-add" "Adds new nodes to the existing infrastructure server." \
    "-replace" "Replaces the old ip/dns with the specified one." \
    "-infra string" "Enter the new server which need to be added as part of infra" \
    "-old string" "Enter the dns which you want to replace" \
    "-new string" "Enter the new dns which you want to replace"; do
    expect_contains "option list on stderr" "$line" "$E2E_STDERR"
  done
}

scenario_cli() {
  lay_files "$(config_text "ZK_URI = infra1.vyr.test:2282")" '{"configType":"standalone"}'
  e2e_snapshot "$CONFIG" "$STATUS"

  e2e_scenario "no options: usage"
  e2e_run "$NODESWAP"
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" "$USAGE" "$E2E_STDOUT"
  expect_option_list
  e2e_end

  local args rc
  # exit status|arguments
  for args in "2|-h" "2|-help" "2|--help" "2|-bogus" "2|-infra" "2|-add=maybe" \
    "1|-add" "1|-add -infra=" "1|-replace -old infra1.vyr.test" "1|-replace -new infra2.vyr.test"; do
    rc=${args%%|*}
    args=${args#*|}
    e2e_scenario "nodeswap $args: usage, exit $rc"
    # shellcheck disable=SC2086
    e2e_run "$NODESWAP" $args
    expect_eq "exit status" "$rc" "$E2E_RC"
    expect_eq "stdout" "$USAGE" "$E2E_STDOUT"
    expect_option_list
    expect_untouched "$CONFIG" "$STATUS"
    e2e_end
  done
}

# ---------------------------------------------------------------------------

e2e_main() {
  local group need_zk=0
  for group in "$@"; do
    case "$group" in
      changes | refusals) need_zk=1 ;;
      cli) ;;
      *)
        echo "unknown group $group (changes, refusals, cli)" >&2
        return 2
        ;;
    esac
  done
  ((need_zk == 0)) || sandbox_start_zk
  for group in "$@"; do
    case "$group" in
      changes)
        scenario_add
        scenario_replace
        scenario_status_not_object
        ;;
      refusals)
        scenario_bad_input
        scenario_old_not_listed
        scenario_store_down
        ;;
      cli) scenario_cli ;;
    esac
  done
  e2e_summary "nodeswap e2e ($*)"
}

e2e_main "$@"
