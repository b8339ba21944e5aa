# shellcheck shell=bash
# expect_json of e2e_lib.sh with the real e2e_json (named by E2E_JSON),
# outside any sandbox: a match passes, a difference or a missing file fails
# the scenario and shows what differs and where.
set -u
: "${E2E_JSON:?E2E_JSON must name the e2e_json helper}"
SANDBOX_DIR=$(mktemp -d)
trap 'rm -rf "$SANDBOX_DIR"' EXIT
# shellcheck source=e2e_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"

dir=$SANDBOX_DIR
printf '{\n  "serviceName": "root",\n  "since": "2024-02-29T13:05:09Z",\n  "up": 1700000000\n}' \
  >"$dir/written.json"
printf '{"serviceName":"root","since":"<time>","up":"<any>"}\n' >"$dir/expected.json"
printf '{"serviceName":"Root","since":"<time>","up":"<any>"}\n' >"$dir/other.json"

# expect_json's own failure lines (and the fail count) of one call.
run_expect_json() {
  E2E_SCENARIO_FAILS=0
  expect_json "status file" "$@" 2>"$dir/stderr"
}

failed=0
check() {  # check WHAT EXPECTED ACTUAL
  [[ "$2" == "$3" ]] && return 0
  printf 'FAIL %s:\n  expected %q\n  got      %q\n' "$1" "$2" "$3"
  failed=1
}

e2e_scenario json
run_expect_json "$dir/written.json" "$dir/expected.json"
check "a match: failures" 0 "$E2E_SCENARIO_FAILS"
check "a match: stderr" "" "$(cat "$dir/stderr")"

run_expect_json "$dir/written.json" "$dir/other.json"
check "a difference: failures" 1 "$E2E_SCENARIO_FAILS"
check "a difference: stderr" \
  "  [json] status file: $dir/written.json against $dir/other.json:
      \$.serviceName: expected \"Root\", got \"root\"" "$(cat "$dir/stderr")"

run_expect_json "$dir/missing.json" "$dir/expected.json"
check "a missing file: failures" 1 "$E2E_SCENARIO_FAILS"
check "a missing file: stderr" \
  "  [json] status file: $dir/missing.json against $dir/expected.json:
      cannot read $dir/missing.json" "$(cat "$dir/stderr")"

rc=0
"$E2E_JSON" "$dir/written.json" >/dev/null 2>&1 || rc=$?
check "e2e_json with one file: exit status" 2 "$rc"

((failed == 0)) && echo "expect_json: all passed"
exit "$failed"
