# shellcheck shell=bash
# End-to-end scenarios of the real nodeswap binary on a sandboxed server:
# the real configuration and status files under /etc/opt/ardane/vyr, the
# real TLS ZooKeeper on port 2282 of the sandbox hosts.
#
#   sandbox.sh --script nodeswap_e2e.sh GROUP...
#
# Groups: changes (add, replace, repeated -infra, no store line, two runs
# at once, status file not an object alone), refusals (bad node entries,
# old node not in the list, a store line without "=", store down), cli (usage,
# help, rejected command lines), outage (the store stopped, or killed in
# the middle of a run). NODESWAP, E2E_STORE and E2E_TRIPWIRE name the
# binaries.
#
# Sandbox hosts (sandbox.sh's default): infra1..3.vyr.test serve the store,
# infra4 and infra5.vyr.test are down (the outage group puts a relay on
# infra4).

# shellcheck source=e2e_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
# shellcheck source=../fixture_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../fixture_lib.sh"

: "${NODESWAP:?NODESWAP must name the nodeswap binary}"
: "${E2E_STORE:?E2E_STORE must name the e2e_store helper}"
: "${E2E_TRIPWIRE:?E2E_TRIPWIRE must name the e2e_tripwire helper}"

readonly CONFIG=$SANDBOX_CONFIG_FILE
readonly LOCK=$SANDBOX_CONFIG_FILE.lock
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

# Config (0640) and status (0600) files as a server might have them, and
# no lock file yet.
lay_files() {
  rm -f "$LOCK"
  printf '%s' "$1" >"$CONFIG"
  chmod 0640 "$CONFIG"
  printf '%s' "$2" >"$STATUS"
  chmod 0600 "$STATUS"
}

# expect_no_leftovers [lock]: no file but the product's; with "lock", the
# run took the lock: its file stays, empty, mode 0600.
expect_no_leftovers() {
  if [[ "${1:-}" == lock ]]; then
    expect_eq "files in /etc/opt/ardane/vyr" "certs config config.lock configurationStatus.json" \
      "$(cd /etc/opt/ardane/vyr && echo *)"
    expect_mode "lock file mode" "$LOCK" 600
    expect_eq "lock file size" 0 "$(stat -c %s "$LOCK" 2>/dev/null)"
  else
    expect_eq "files in /etc/opt/ardane/vyr" "certs config configurationStatus.json" \
      "$(cd /etc/opt/ardane/vyr && echo *)"
  fi
}

uris() {  # uris PORT HOST... -> "h1:PORT,h2:PORT"
  local port=$1 out="" h
  shift
  for h in "$@"; do out="$out${out:+,}$h:$port"; done
  printf '%s' "$out"
}

# expect_store_lists HOST...: sets the caller's zk, es and kafka to the
# lists of HOST... and checks the store's "esuri" and "kafkauri" against
# them.
expect_store_lists() {
  zk=$(uris 2282 "$@")
  es=$(uris 9400 "$@")
  kafka=$(uris 9094 "$@")
  expect_eq "store esuri" "$es" "$(store_value $ESURI)"
  expect_eq "store kafkauri" "$kafka" "$(store_value $KAFKAURI)"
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
  expect_store_lists "${hosts[@]}"
  expect_file "config file" "$CONFIG" "$(config_text "ZK_URI = $zk")"$'\n'
  expect_file "status file" "$STATUS" \
    "{\"configType\":\"standalone\",\"esURI\":\"$es\",\"kafkaURI\":\"$kafka\",\"notes\":{\"a\":\"\\u003cb\\u003e\\u0026\",\"z\":1},\"vyrConfigSuccess\":true,\"zkURI\":\"$zk\"}"
  expect_mode "config file mode" "$CONFIG" 640
  expect_mode "status file mode" "$STATUS" 600
  expect_no_leftovers lock
  e2e_end
}

# The old list names only dead nodes: the change can only reach the store
# through the new one. -old is compared byte for byte with the list's
# entries, which keep any port but the store's own.
scenario_replace() {
  # store line|-old|-new|hosts of the new list
  local cases=(
    "infra4.vyr.test:2282,infra5.vyr.test:2282|infra5.vyr.test|infra3.vyr.test|infra4.vyr.test infra3.vyr.test"
    "infra1.vyr.test:2181,infra4.vyr.test:2282|infra1.vyr.test:2181|infra3.vyr.test|infra3.vyr.test infra4.vyr.test"
  )
  local c line old new hosts zk es kafka config
  for c in "${cases[@]}"; do
    IFS='|' read -r line old new hosts < <(printf '%s\n' "$c")
    read -r -a hosts <<<"$hosts"
    e2e_scenario "replace $old in $line"
    store set $ESURI "old-es"
    store set $KAFKAURI "old-kafka"
    # No line end at the end of the config file: none is added.
    config=$(config_text "ZK_URI = $line")
    lay_files "$config" '{"configType":"cluster","esURI":"old","kafkaURI":"old","zkURI":"old"}'

    e2e_run "$NODESWAP" -replace -old "$old" -new "$new"

    expect_eq "exit status" 0 "$E2E_RC"
    expect_eq "stdout" "" "$E2E_STDOUT"
    expect_eq "stderr" "" "$E2E_STDERR"
    expect_store_lists "${hosts[@]}"
    expect_file "config file" "$CONFIG" "$(config_text "ZK_URI = $zk")"
    expect_file "status file" "$STATUS" \
      "{\"configType\":\"cluster\",\"esURI\":\"$es\",\"kafkaURI\":\"$kafka\",\"zkURI\":\"$zk\"}"
    expect_mode "config file mode" "$CONFIG" 640
    expect_mode "status file mode" "$STATUS" 600
    expect_no_leftovers lock
    e2e_end
  done
}

# The status file is the last step: the store and the config file are
# already changed when it turns out not to hold a JSON object alone, and it
# is left as it was. Each content is a printf format ("\0" a NUL byte): an
# object followed by a NUL and more is refused, since the rewrite would
# drop what follows.
scenario_status_not_object() {
  local content
  for content in '[1,2]' 'null' '' '{"configType":' '{"configType":"core"}\0garbage'; do
    if [[ "$content" == *'\0'* ]]; then
      e2e_scenario "status file: an object, a NUL byte and garbage"
    else
      e2e_scenario "status file $(printf '%q' "$content") is not an object"
    fi
    store set $ESURI "old-es"
    store set $KAFKAURI "old-kafka"
    lay_files "$(config_text "ZK_URI = infra1.vyr.test:2282")" ""
    # shellcheck disable=SC2059
    printf "$content" >"$STATUS"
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
    expect_no_leftovers lock
    e2e_end
  done
}

# Every -infra is added, in the order given, as if the values were joined
# with ",".
scenario_repeated_infra() {
  # arguments after -add|hosts of the new list
  local cases=(
    "-infra infra2.vyr.test -infra infra3.vyr.test|infra1.vyr.test infra2.vyr.test infra3.vyr.test"
    "-infra infra3.vyr.test,infra2.vyr.test -infra infra3.vyr.test|infra1.vyr.test infra3.vyr.test infra2.vyr.test infra3.vyr.test"
  )
  local c args hosts zk es kafka
  for c in "${cases[@]}"; do
    args=${c%%|*}
    read -r -a hosts <<<"${c#*|}"
    e2e_scenario "add $args"
    lay_files "$(config_text "ZK_URI = infra1.vyr.test:2282")" '{"configType":"cluster"}'
    # shellcheck disable=SC2086
    e2e_run "$NODESWAP" -add $args
    expect_eq "exit status" 0 "$E2E_RC"
    expect_eq "stdout" $'Infra nodes added successfully\n' "$E2E_STDOUT"
    expect_store_lists "${hosts[@]}"
    expect_file "config file" "$CONFIG" "$(config_text "ZK_URI = $zk")"
    expect_file "status file" "$STATUS" \
      "{\"configType\":\"cluster\",\"esURI\":\"$es\",\"kafkaURI\":\"$kafka\",\"zkURI\":\"$zk\"}"
    expect_no_leftovers lock
    e2e_end
  done
}

# No store line: the new list is the added nodes alone (no empty first
# entry such as ":9400"), and the file keeps having no store line.
scenario_no_store_line() {
  e2e_scenario "add to a config file without a store line"
  local config
  config=$'# VYR server settings\nNODE_NAME = vyr-server-1\n'
  lay_files "$config" '{"configType":"standalone"}'
  e2e_run "$NODESWAP" -add -infra infra1.vyr.test,infra2.vyr.test
  expect_eq "exit status" 0 "$E2E_RC"
  expect_eq "stdout" $'Infra nodes added successfully\n' "$E2E_STDOUT"
  local hosts=(infra1.vyr.test infra2.vyr.test)
  local zk es kafka
  expect_store_lists "${hosts[@]}"
  expect_file "config file" "$CONFIG" "$config"
  expect_file "status file" "$STATUS" \
    "{\"configType\":\"standalone\",\"esURI\":\"$es\",\"kafkaURI\":\"$kafka\",\"zkURI\":\"$zk\"}"
  expect_no_leftovers lock
  e2e_end
}


# Two runs at once, each adding one node: one waits for the other, so both
# additions land, and the store, the config file and the status file all
# name the same list.
scenario_concurrent_adds() {
  e2e_scenario "two additions at once (10 rounds)"
  local round rc_a rc_b out_a out_b list zk
  for round in $(seq 10); do
    lay_files "$(config_text "ZK_URI = infra1.vyr.test:2282")" '{"configType":"cluster"}'
    (cd "$SANDBOX_WORK" && exec timeout 60 "$NODESWAP" -add -infra infra2.vyr.test) \
      >"$E2E_TMP/out-a" 2>&1 &
    local pid_a=$!
    (cd "$SANDBOX_WORK" && exec timeout 60 "$NODESWAP" -add -infra infra3.vyr.test) \
      >"$E2E_TMP/out-b" 2>&1 &
    local pid_b=$!
    rc_a=0
    rc_b=0
    wait "$pid_a" || rc_a=$?
    wait "$pid_b" || rc_b=$?
    out_a=$(cat "$E2E_TMP/out-a")
    out_b=$(cat "$E2E_TMP/out-b")
    expect_eq "round $round: run a" "0 Infra nodes added successfully" "$rc_a $out_a"
    expect_eq "round $round: run b" "0 Infra nodes added successfully" "$rc_b $out_b"
    list=$(sed -n 's/^ZK_URI = //p' "$CONFIG")
    case "$list" in
      "$(uris 2282 infra1.vyr.test infra2.vyr.test infra3.vyr.test)" | \
        "$(uris 2282 infra1.vyr.test infra3.vyr.test infra2.vyr.test)") ;;
      *) e2e_fail "round $round: config file list $list lacks an addition" ;;
    esac
    zk=$list
    expect_eq "round $round: status file" \
      "{\"configType\":\"cluster\",\"esURI\":\"${zk//2282/9400}\",\"kafkaURI\":\"${zk//2282/9094}\",\"zkURI\":\"$zk\"}" \
      "$(cat "$STATUS")"
    expect_eq "round $round: store esuri" "${zk//2282/9400}" "$(store_value $ESURI)"
    expect_eq "round $round: store kafkauri" "${zk//2282/9094}" "$(store_value $KAFKAURI)"
    ((E2E_SCENARIO_FAILS == 0)) || break
  done
  expect_no_leftovers lock
  e2e_end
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

# expect_nothing_changed [lock]: see expect_no_leftovers.
expect_nothing_changed() {
  expect_untouched "$CONFIG" "$STATUS"
  store dump /quorlane >"$E2E_TMP/store-after"
  expect_same_file "store tree" "$E2E_TMP/store-after" "$E2E_TMP/store-before"
  expect_no_leftovers "$@"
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
    # Ports are the tool's to add: an entry with one would get a second.
    "infra|infra3.vyr.test:2282|-add"
    "infra|infra3.vyr.test,infra4.vyr.test:9400|-add"
    "new|infra3.vyr.test:2282|-replace -old infra2.vyr.test"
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

# -old is never checked, only compared byte for byte: the store's port is
# not part of an entry, and a blank or a tab makes another entry.
scenario_old_not_listed() {
  local old
  for old in infra3.vyr.test infra2.vyr.test:2282 $'infra2.vyr.test\t' " infra2.vyr.test"; do
    e2e_scenario "replace $(printf '%q' "$old"), which is not listed"
    seed_for_refusal "infra1.vyr.test:2282,infra2.vyr.test:2282"
    e2e_run "$NODESWAP" -replace -old "$old" -new infra4.vyr.test
    expect_eq "exit status" 1 "$E2E_RC"
    expect_eq "stdout" $'Old infra node not found in config file\n' "$E2E_STDOUT"
    expect_eq "stderr" "" "$E2E_STDERR"
    expect_nothing_changed lock
    e2e_end
  done
}

# A line naming ZK_URI without "=" (a tab in its place, or a comment) leaves
# the node list unknown: the read fails and nothing is changed anywhere.
scenario_store_line_without_value() {
  local line args
  local lines=($'ZK_URI\tinfra1.vyr.test:2282' $'ZK_URI = infra1.vyr.test:2282\n# ZK_URI is written by nodeswap')
  for line in "${lines[@]}"; do
    for args in "-add -infra infra3.vyr.test" "-replace -old infra1.vyr.test -new infra3.vyr.test"; do
      e2e_scenario "store line without \"=\": $(printf '%q' "$line"), nodeswap $args"
      seed_for_refusal "infra1.vyr.test:2282,infra2.vyr.test:2282"
      lay_files "$(config_text "$line")" '{"configType":"standalone","zkURI":"kept"}'
      e2e_snapshot "$CONFIG" "$STATUS"
      # shellcheck disable=SC2086
      e2e_run "$NODESWAP" $args
      expect_eq "exit status" 1 "$E2E_RC"
      local closing='Failed to add new infra nodes '
      [[ "$args" == -replace* ]] && closing=''
      expect_eq "stdout" "Error reading config file config store line without \"=\""$'\n'"${closing}config store line without \"=\""$'\n' "$E2E_STDOUT"
      expect_eq "stderr" "" "$E2E_STDERR"
      expect_nothing_changed lock
      e2e_end
    done
  done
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
  expect_nothing_changed lock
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
  expect_nothing_changed lock
  e2e_end
}

# --- outage ----------------------------------------------------------------

# The tripwire's front: TLS on infra4.vyr.test:2282 (nothing else listens
# there), relayed in plain text through e2e_tripwire to the store's plain
# port, so that the store can be killed at an exact request.
readonly TRIP_HOST=infra4.vyr.test
readonly TRIP_PORT=2283
TRIP_PIDS=()
STORE_KILLED=""

# A running store (a fresh one when a scenario killed the last).
store_up() {
  if [[ -n "$STORE_KILLED" ]]; then
    sandbox_stop_zk
    sandbox_start_zk
    STORE_KILLED=""
  fi
}

# arm_tripwire TEXT [pause]: the store dies (or is paused) when a client of
# the front sends TEXT.
arm_tripwire() {
  local text=$1 how=${2:-} dir="$E2E_TMP/trip" addr zk_pid
  rm -rf "$dir"
  mkdir -p "$dir"
  addr=$(sandbox_host_address $TRIP_HOST)
  zk_pid=$(sed -n 's/^ZK_PID=//p' "$SANDBOX_DIR/zk/env")
  cp "$SANDBOX_ZK_CERTS/ca.pem" "$SANDBOX_ZK_CERTS/ca.key" "$dir/"
  fixture_make_leaf "$dir" front ca "$TRIP_HOST" "DNS:$TRIP_HOST"
  "$E2E_TRIPWIRE" "$addr" $TRIP_PORT "$(sandbox_host_address infra1.vyr.test)" \
    "$SANDBOX_ZK_PLAIN_PORT" "$text" "$zk_pid" "$dir" $how </dev/null >"$SANDBOX_LOGS/tripwire.log" 2>&1 &
  TRIP_PIDS=($!)
  socat "OPENSSL-LISTEN:2282,bind=$addr,reuseaddr,fork,cert=$dir/front.pem,key=$dir/front.key,verify=0" \
    "TCP:$addr:$TRIP_PORT" </dev/null >"$SANDBOX_LOGS/front.log" 2>&1 &
  TRIP_PIDS+=($!)
  for _ in $(seq 100); do
    [[ -f "$dir/ready" ]] && sandbox_port_open "$addr" 2282 && return 0
    sleep 0.05
  done
  e2e_fail "the tripwire did not start"
}

disarm_tripwire() {
  local pid
  # A paused store is let go again before it is replaced.
  kill -CONT "$(sed -n 's/^ZK_PID=//p' "$SANDBOX_DIR/zk/env")" 2>/dev/null || true
  for pid in "${TRIP_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${TRIP_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  TRIP_PIDS=()
}

# expect_outage_failure FIRST_LINE_PREFIX add|replace: exit status 1, the
# message, then the closing line; nothing written; the run bounded.
expect_outage_failure() {
  local prefix=$1 kind=$2 first second
  expect_eq "exit status" 1 "$E2E_RC"
  expect_lines "stdout" 2 "$E2E_STDOUT"
  first=$(sed -n 1p <<<"$E2E_STDOUT")
  second=$(sed -n 2p <<<"$E2E_STDOUT")
  expect_prefix "stdout line 1" "$prefix" "$first"
  if [[ "$kind" == add ]]; then
    expect_eq "stdout line 2" "Failed to add new infra nodes ${first#"$prefix"}" "$second"
  else
    expect_eq "stdout line 2" "${first#"$prefix"}" "$second"
  fi
  expect_untouched "$CONFIG" "$STATUS"
  expect_no_leftovers lock
}

# The store dies (or stops answering: a paused server keeps its
# connections) in the middle of a run, just before the request that names
# TEXT reaches it. The new lists name only the front and hosts where nothing
# listens, so no way round the dead store exists.
scenario_store_killed() {
  # kill|pause, add|replace, store line hosts, arguments, TEXT, first line
  local cases=(
    "kill|add|infra4.vyr.test|-add -infra infra5.vyr.test|/quorlane/vyr/config/mediavolume/servername|Error initialising zk client "
    "kill|add|infra4.vyr.test|-add -infra infra5.vyr.test|/quorlane/vyr/config/esuri|Error while setting esURI in zk "
    "kill|add|infra4.vyr.test|-add -infra infra5.vyr.test|/quorlane/vyr/config/kafkauri|Error while setting kafkaURI in zk "
    "kill|replace|infra4.vyr.test infra5.vyr.test|-replace -old infra5.vyr.test -new 127.0.0.16|/quorlane/vyr/config/esuri|Error while setting esURI in zk "
    "pause|add|infra4.vyr.test|-add -infra infra5.vyr.test|/quorlane/vyr/config/esuri|Error while setting esURI in zk "
    "pause|replace|infra4.vyr.test infra5.vyr.test|-replace -old infra5.vyr.test -new 127.0.0.16|/quorlane/vyr/config/kafkauri|Error while setting kafkaURI in zk "
  )
  local c how kind hosts args text prefix started
  for c in "${cases[@]}"; do
    IFS='|' read -r how kind hosts args text prefix < <(printf '%s\n' "$c")
    # shellcheck disable=SC2086
    hosts=$(uris 2282 $hosts)
    store_up
    local done_to=killed
    [[ "$how" == kill ]] || done_to=paused
    e2e_scenario "store $done_to at $text: nodeswap $args"
    lay_files "$(config_text "ZK_URI = $hosts")" '{"configType":"cluster","zkURI":"kept"}'
    e2e_snapshot "$CONFIG" "$STATUS"
    arm_tripwire "$text" "${how#kill}"
    started=$SECONDS
    # shellcheck disable=SC2086
    e2e_run timeout 60 "$NODESWAP" $args
    STORE_KILLED=1
    [[ -f "$E2E_TMP/trip/tripped" ]] || e2e_fail "the store was not stopped at $text"
    expect_outage_failure "$prefix" "$kind"
    # A paused store answers neither the request nor the pings: the
    # connection is given up once reads have waited two thirds of the
    # session time-out.
    local first_line=${E2E_STDOUT%%$'\n'*}
    [[ "$how" == kill ]] ||
      expect_eq "the error" "zk: connection has been lost" "${first_line#"$prefix"}"
    ((SECONDS - started < 30)) || e2e_fail "took $((SECONDS - started)) s to give up"
    disarm_tripwire
    e2e_end
  done
}

# The real store hosts, with the store stopped for the whole run.
scenario_store_stopped() {
  store_up
  sandbox_stop_zk
  local cases=("add|-add -infra infra3.vyr.test" "replace|-replace -old infra2.vyr.test -new infra3.vyr.test")
  local c kind args started
  for c in "${cases[@]}"; do
    kind=${c%%|*}
    args=${c#*|}
    e2e_scenario "store stopped: nodeswap $args"
    lay_files "$(config_text "ZK_URI = $(uris 2282 infra1.vyr.test infra2.vyr.test)")" \
      '{"configType":"cluster","zkURI":"kept"}'
    e2e_snapshot "$CONFIG" "$STATUS"
    started=$SECONDS
    # shellcheck disable=SC2086
    e2e_run timeout 60 "$NODESWAP" $args
    expect_outage_failure "Error initialising zk client " "$kind"
    ((SECONDS - started < 30)) || e2e_fail "took $((SECONDS - started)) s to give up"
    e2e_end
  done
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
      changes | refusals | outage) need_zk=1 ;;
      cli) ;;
      *)
        echo "unknown group $group (changes, refusals, cli, outage)" >&2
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
        scenario_repeated_infra
        scenario_no_store_line
        scenario_concurrent_adds
        ;;
      refusals)
        scenario_bad_input
        scenario_old_not_listed
        scenario_store_line_without_value
        scenario_store_down
        ;;
      cli) scenario_cli ;;
      outage)
        scenario_store_killed
        scenario_store_stopped
        ;;
    esac
  done
  e2e_summary "nodeswap e2e ($*)"
}

e2e_main "$@"
