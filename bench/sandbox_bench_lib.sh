# shellcheck shell=bash
# What the benchmarks of one tool pass in the end-to-end sandbox share:
# the figures (median, milliseconds, PASS/MISS marks, a pass against the
# time the design allows), the timed pass, and the launch (command line,
# the binaries it needs, the run of the script itself in the sandbox).
#
# A benchmark script sources this file, defines bench_inside DELAY RUNS and
# ends with
#   bench_main SCRIPT TOOL "$@"
# On the machine, bench_main reads [BUILD_DIR] [--delay MS] [--runs N] [-h]
# (defaults: build, BENCH_DEFAULT_DELAY (200), 5; -h prints SCRIPT's
# header, the comment lines up to its `set -euo pipefail`), exports
# BENCH_TOOL (BUILD_DIR/tools/TOOL/TOOL), BENCH_BUILD (BUILD_DIR, absolute)
# and the fake product server's helpers, and runs SCRIPT in the sandbox
# (test/sandbox/sandbox.sh --script, as root) with "__inside DELAY RUNS".
# There, bench_main calls bench_inside DELAY RUNS. Programs the script
# needs besides, by absolute path: BENCH_NEEDS, and those of the build by
# their path under BUILD_DIR: BENCH_BUILD_NEEDS, both set before bench_main.
#
# Exit status: 1 when a binary is missing or a pass does not complete (a
# pass that exits non-zero, a check that fails), 2 on bad arguments, 77
# when not root (the sandbox's); else the script's.

BENCH_TOOL_NAME=""  # the tool, for messages
BENCH_NEEDS=()
BENCH_BUILD_NEEDS=()
BENCH_DEFAULT_DELAY=200

bench_fail() {
  echo "${BENCH_TOOL_NAME:-bench}_bench: $*" >&2
  exit 1
}

bench_median() {  # numbers on stdin -> the median
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Milliseconds between two $EPOCHREALTIME readings (taken without any
# subshell in between, so only the measured command falls between them).
bench_ms() {
  awk -v a="${1/,/.}" -v b="${2/,/.}" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }'
}

bench_mark() {  # bench_mark OK-CONDITION (awk) -> PASS / MISS
  awk "BEGIN { print ($1) ? \"PASS\" : \"MISS\" }"
}

# --- in the sandbox --------------------------------------------------------------

# Starts the fake product server (test/e2e/product_server.sh), healthy.
bench_start_server() {
  # shellcheck source=../test/e2e/product_server.sh
  source "$BENCH_ROOT/test/e2e/product_server.sh"
  ps_start
}

# bench_pass [ARG...] -> wall ms of one pass of the tool with ARGs, run
# from SANDBOX_WORK; its output is left in $SANDBOX_DIR/bench.out.
# shellcheck disable=SC2120 # the benchmarks of one tool pass no arguments
bench_pass() {
  local start end rc=0
  cd "$SANDBOX_WORK" || exit 1
  start=$EPOCHREALTIME
  "$BENCH_TOOL" "$@" >"$SANDBOX_DIR/bench.out" 2>&1 || rc=$?
  end=$EPOCHREALTIME
  cd - >/dev/null || exit 1
  if ((rc != 0)); then
    cat "$SANDBOX_DIR/bench.out" >&2
    bench_fail "$BENCH_TOOL_NAME exited with $rc"
  fi
  bench_ms "$start" "$end"
}

# bench_measure DELAY RUNS CHECK: one warm-up pass, then the median of RUNS
# passes with no delay (BENCH_BASE) and with every fake HTTP service
# answering after DELAY ms (BENCH_SLOW). CHECK WHEN runs after each series
# (WHEN "undelayed" or "delayed") and fails the benchmark when the last pass
# went wrong. The delay stays set until ps_reset.
bench_measure() {
  local delay=$1 runs=$2 check=$3 i
  bench_pass >/dev/null
  BENCH_BASE=$(for ((i = 0; i < runs; i++)); do bench_pass; done | bench_median)
  "$check" undelayed
  ps_delay "$delay"
  BENCH_SLOW=$(for ((i = 0; i < runs; i++)); do bench_pass; done | bench_median)
  "$check" delayed
}

# bench_report TITLE DELAY FACTOR: BENCH_BASE and BENCH_SLOW against the
# limit FACTOR x DELAY. Goal: the delayed pass within 1.1 x the limit +
# 100 ms. What the delays added is the limit itself when the tool waits
# for the delayed requests as designed.
bench_report() {
  local title=$1 delay=$2 factor=$3
  local limit=$((factor * delay)) ratio goal
  ratio=$(awk -v w="$BENCH_SLOW" -v l="$limit" 'BEGIN { printf "%.2f", w / l }')
  goal=$(awk -v l="$limit" 'BEGIN { printf "%.0f", 1.1 * l + 100 }')
  printf '%s\n' "$title"
  printf '  %-30s%8.1f ms\n' "no delay" "$BENCH_BASE"
  printf '  %-30s%8.1f ms\n' "every service delayed $delay ms" "$BENCH_SLOW"
  printf '  %-30s%8d ms   ratio %sx   goal <= %d ms (1.1 x limit + 100)  %s\n' \
    "limit of the design ($factor x $delay)" "$limit" "$ratio" "$goal" \
    "$(bench_mark "$BENCH_SLOW <= $goal")"
  printf '  %-30s%8.1f ms   (%.2fx the limit)\n' "added by the delays" \
    "$(awk -v a="$BENCH_SLOW" -v b="$BENCH_BASE" 'BEGIN { print a - b }')" \
    "$(awk -v a="$BENCH_SLOW" -v b="$BENCH_BASE" -v l="$limit" 'BEGIN { print (a - b) / l }')"
}

# The machine's load average, under which the figures were taken.
bench_print_load() {
  local one five fifteen _
  read -r one five fifteen _ </proc/loadavg
  printf 'load average (1, 5, 15 min): %s %s %s on %s cores\n' "$one" "$five" "$fifteen" "$(nproc)"
}

# --- on the machine, then in the sandbox -------------------------------------------

bench_main() {
  local script=$1
  BENCH_TOOL_NAME=$2
  shift 2
  BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [[ "${1:-}" == "__inside" ]]; then
    shift
    bench_inside "$@"
    return 0
  fi

  local build=$BENCH_ROOT/build delay=$BENCH_DEFAULT_DELAY runs=5
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --delay) delay=${2:?--delay needs milliseconds}; shift 2 ;;
      --runs) runs=${2:?--runs needs a number}; shift 2 ;;
      -h | --help)
        sed -n '2,/^set -euo/p' "$script" | sed '$d; s/^# \{0,1\}//'
        exit 0
        ;;
      -*) echo "usage: $script [BUILD_DIR] [--delay MS] [--runs N]" >&2; exit 2 ;;
      *) build=$(cd "$1" && pwd); shift ;;
    esac
  done
  [[ "$delay" =~ ^[0-9]+$ && "$runs" =~ ^[1-9][0-9]*$ ]] ||
    { echo "${BENCH_TOOL_NAME}_bench: --delay and --runs take whole numbers" >&2; exit 2; }
  export BENCH_TOOL=$build/tools/$BENCH_TOOL_NAME/$BENCH_TOOL_NAME BENCH_BUILD=$build
  export E2E_STORE=$build/test/e2e/e2e_store FAKE_SERVICES=$build/test/e2e/fake_services
  export E2E_KAFKA_MOCK=$build/test/e2e/e2e_kafka_mock E2E_SEAL=$build/test/e2e/e2e_seal
  local bin
  for bin in "$BENCH_TOOL" "$E2E_STORE" "$FAKE_SERVICES" "$E2E_KAFKA_MOCK" "$E2E_SEAL"; do
    [[ -x "$bin" ]] || bench_fail "$bin is missing (build with tests on)"
  done
  for bin in "${BENCH_NEEDS[@]}"; do
    [[ -x "$bin" ]] || bench_fail "$bin is missing (scripts/deps.sh installs it)"
  done
  for bin in "${BENCH_BUILD_NEEDS[@]}"; do
    [[ -x "$build/$bin" ]] || bench_fail "$build/$bin is missing (build with tests on)"
  done
  exec bash "$BENCH_ROOT/test/sandbox/sandbox.sh" --script "$script" __inside "$delay" "$runs"
}
