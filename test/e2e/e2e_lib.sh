# shellcheck shell=bash
# shellcheck disable=SC2034  # the E2E_* results are read by the scenario scripts
# Shared helpers of the end-to-end scenario scripts (sourced inside the
# sandbox, after test/sandbox/sandbox.sh has set it up).
#
#   e2e_scenario NAME        starts a scenario (failures are counted per scenario)
#   e2e_run CMD...           runs CMD in $SANDBOX_WORK; sets E2E_RC, E2E_STDOUT,
#                            E2E_STDERR (exact, trailing line ends kept)
#   expect_eq WHAT EXPECTED ACTUAL
#   expect_prefix WHAT PREFIX ACTUAL
#   expect_contains WHAT NEEDLE ACTUAL
#   expect_lines WHAT N TEXT       TEXT has exactly N lines, each ended
#   expect_file WHAT FILE CONTENT  FILE holds exactly CONTENT
#   expect_same_file WHAT FILE COPY  byte for byte
#   expect_json WHAT FILE EXPECTED FILE holds the JSON document the file
#                            EXPECTED describes (e2e_json, named by E2E_JSON:
#                            same keys in the same order, same values;
#                            "<time>" there stands for any RFC 3339 time,
#                            "<any>" for any value)
#   expect_mode WHAT FILE MODE     permission bits in octal, e.g. 640
#   e2e_snapshot FILE...     keeps copies (content and mode) for expect_untouched
#   expect_untouched FILE... each FILE as e2e_snapshot left it
#   e2e_end                  ends the scenario: "PASS name" or "FAIL name"
#   e2e_summary SUITE        "SUITE: N passed, M failed"; fails when M > 0
# A failed expectation prints what was expected and what was found and the
# scenario goes on, so one run shows every difference.

E2E_PASSED=0
E2E_FAILED=0
E2E_RC=0
E2E_STDOUT=""
E2E_STDERR=""
E2E_SCENARIO=""
E2E_SCENARIO_FAILS=0
E2E_TMP="$SANDBOX_DIR/e2e"
mkdir -p "$E2E_TMP/snap"

e2e_scenario() {
  E2E_SCENARIO=$1
  E2E_SCENARIO_FAILS=0
}

e2e_fail() {
  E2E_SCENARIO_FAILS=$((E2E_SCENARIO_FAILS + 1))
  echo "  [$E2E_SCENARIO] $*" >&2
}

e2e_end() {
  if ((E2E_SCENARIO_FAILS == 0)); then
    E2E_PASSED=$((E2E_PASSED + 1))
    echo "PASS $E2E_SCENARIO"
  else
    E2E_FAILED=$((E2E_FAILED + 1))
    echo "FAIL $E2E_SCENARIO ($E2E_SCENARIO_FAILS expectation(s))"
  fi
}

e2e_summary() {
  echo "$1: $E2E_PASSED passed, $E2E_FAILED failed"
  ((E2E_FAILED == 0))
}

# e2e_slurp VAR FILE: the content of FILE into VAR, trailing line ends
# included (a command substitution would drop them).
e2e_slurp() {
  local text
  text=$(cat "$2" 2>/dev/null; printf x)
  printf -v "$1" '%s' "${text%x}"
}

e2e_run() {
  E2E_RC=0
  (cd "$SANDBOX_WORK" && exec "$@") >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr" || E2E_RC=$?
  e2e_slurp E2E_STDOUT "$E2E_TMP/stdout"
  e2e_slurp E2E_STDERR "$E2E_TMP/stderr"
}

expect_eq() {
  [[ "$2" == "$3" ]] && return 0
  e2e_fail "$1: expected $(printf '%q' "$2"), got $(printf '%q' "$3")"
}

expect_prefix() {
  [[ "$3" == "$2"* ]] && return 0
  e2e_fail "$1: expected text starting with $(printf '%q' "$2"), got $(printf '%q' "$3")"
}

expect_contains() {
  [[ "$3" == *"$2"* ]] && return 0
  e2e_fail "$1: expected text containing $(printf '%q' "$2"), got $(printf '%q' "$3")"
}

expect_lines() {
  local text=$3 n
  n=$(printf '%s' "$text" | grep -c '' || true)
  if [[ "$n" != "$2" || ( -n "$text" && "${text: -1}" != $'\n' ) ]]; then
    e2e_fail "$1: expected $2 whole line(s), got $(printf '%q' "$text")"
  fi
}

expect_file() {
  if [[ ! -f "$2" ]]; then
    e2e_fail "$1: $2 is missing"
    return 0
  fi
  local content
  e2e_slurp content "$2"
  expect_eq "$1" "$3" "$content"
}

expect_same_file() {
  cmp -s "$2" "$3" && return 0
  local now was
  e2e_slurp now "$2"
  e2e_slurp was "$3"
  e2e_fail "$1: $2 changed: $(printf '%q' "$now") (was $(printf '%q' "$was"))"
}

expect_json() {
  local out rc=0
  out=$("${E2E_JSON:?E2E_JSON must name the e2e_json helper}" "$2" "$3" 2>&1) || rc=$?
  ((rc == 0)) && return 0
  e2e_fail "$1: $2 against $3:"$'\n'"$(printf '%s\n' "$out" | sed 's/^/      /')"
}

expect_mode() {
  expect_eq "$1" "$3" "$(stat -c %a "$2" 2>/dev/null)"
}

e2e_snapshot() {
  local f
  for f in "$@"; do
    cp -p "$f" "$E2E_TMP/snap/$(printf '%s' "$f" | tr / _)"
  done
}

expect_untouched() {
  local f copy
  for f in "$@"; do
    copy="$E2E_TMP/snap/$(printf '%s' "$f" | tr / _)"
    expect_same_file "content of $f" "$f" "$copy"
    expect_mode "mode of $f" "$f" "$(stat -c %a "$copy")"
  done
}
