# shellcheck shell=bash
# End-to-end scenarios of the store connection itself, in one long-lived
# process (E2E_SESSION) on the sandbox's real TLS ZooKeeper.
#
#   sandbox.sh --script store_e2e.sh GROUP...
#
# Groups: outage (the store paused for longer than its session time-out,
# then back).

# shellcheck source=e2e_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"

: "${E2E_SESSION:?E2E_SESSION must name the e2e_session driver}"

zk_pid() { sed -n 's/^ZK_PID=//p' "$SANDBOX_DIR/zk/env"; }

# pause_zk: stops the store and returns once every thread of it has stopped
# (5 s at most): a stop reaches a process's threads one after another, and
# under load one of them could still answer the next call.
pause_zk() {
  local pid stat task running
  pid=$(zk_pid)
  kill -STOP "$pid"
  for _ in $(seq 100); do
    running=0
    for task in /proc/"$pid"/task/*/stat; do
      stat=$(cat "$task" 2>/dev/null) || continue
      stat=${stat##*) }
      [[ "${stat:0:1}" == T ]] || running=1
    done
    ((running == 0)) && return 0
    sleep 0.05
  done
  e2e_fail "the store did not stop within 5 s"
}

# ask COMMAND: sends one command to the session and reads its answer line,
# passing over the watch's "update" lines (at most 30 s: a call that never
# ends fails the scenario, not the run).
ask() {
  printf '%s\n' "$1" >&"${SESSION[1]}"
  REPLY=""
  while IFS= read -r -t 30 REPLY <&"${SESSION[0]}"; do
    [[ "$REPLY" == update\ * ]] || return 0
    UPDATES+="$REPLY"$'\n'
  done
  REPLY="<no answer within 30 s>"
}

# Reads answer lines until one equals $1 (30 s at most), counting the
# updates ask passed over; "" when none did.
UPDATES=""
await_line() {
  local line
  [[ $'\n'"$UPDATES" == *$'\n'"$1"$'\n'* ]] && { printf '%s' "$1"; return 0; }
  while IFS= read -r -t 30 line <&"${SESSION[0]}"; do
    [[ "$line" == "$1" ]] && { printf '%s' "$line"; return 0; }
  done
  return 0
}

scenario_outage() {
  e2e_scenario "store paused past the session time-out, then back"
  export ZK_URI=$SANDBOX_ZK_ADDRESS
  coproc SESSION { cd "$SANDBOX_WORK" && exec "$E2E_SESSION" 2>"$E2E_TMP/session.err"; }

  ask "set esuri before-outage"
  expect_eq "set before the outage" "ok" "$REPLY"
  ask "watch"
  expect_eq "watch" "ok error" "$REPLY"

  # The server stops answering; the session time-out it grants is 4 s.
  pause_zk
  local start=$SECONDS
  ask "get esuri"
  expect_prefix "a call during the outage fails" "err " "$REPLY"
  expect_eq "it fails within 15 s" 1 "$(( SECONDS - start <= 15 ))"
  sleep $(( 8 - (SECONDS - start) > 0 ? 8 - (SECONDS - start) : 0 ))
  kill -CONT "$(zk_pid)"

  # The session has expired on the server: the next call opens a new one.
  ask "get esuri"
  expect_eq "the next call after the outage" "ok before-outage" "$REPLY"
  # The level watch follows the new session.
  ask "set loglevel debug"
  expect_eq "set after the outage" "ok" "$REPLY"
  expect_eq "the watch fires again" "update debug" "$(await_line "update debug")"

  exec {SESSION[1]}>&-
  wait "$SESSION_PID" 2>/dev/null || true
  e2e_end
}

e2e_main() {
  local group
  for group in "$@"; do
    [[ "$group" == outage ]] || { echo "unknown group $group (outage)" >&2; return 2; }
  done
  sandbox_start_zk
  for group in "$@"; do scenario_outage; done
  e2e_summary "store e2e ($*)"
}

e2e_main "$@"
