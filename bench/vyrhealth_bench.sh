#!/usr/bin/env bash
# How long one vyrhealth pass takes when every service is slow, against the
# time its design allows, and what the program's own start-up costs.
#
#   bench/vyrhealth_bench.sh [BUILD_DIR] [--delay MS] [--runs N]
#
# Run as root. Runs the real vyrhealth in the end-to-end sandbox (test/sandbox/sandbox.sh
# with test/e2e/product_server.sh: a standalone server whose store line names
# one infrastructure host). Defaults: BUILD_DIR build, --delay 200, --runs 5.
#
# Pass time. Every fake HTTP service (configuration service, gateway, core
# services, search engine) answers after MS milliseconds. The design runs
# the four groups one after another and the probes of a group at once, so
# the time it allows is the sum over the groups of the delayed requests
# each makes one after another:
#   host checks         1  (the service status call; host commands are not delayed)
#   infrastructure      2  (search-engine root, then its settings; one host)
#   gateway clusters    1  (7 at once)
#   core services       1  (10 at once)
# i.e. limit = 5 x MS. Kafka, the store and the database are not delayed:
# their time, and the process's own, is what the goal's 100 ms allow for.
# Goal: median wall time <= 1.1 x limit + 100 ms. The undelayed pass is
# printed too, and what the delays added to it (the limit itself when the
# groups and probes are scheduled as designed).
#
# Start-up: `vyrhealth -h` (parse the options, print the usage, exit 2),
# 50 runs: median wall time (goal < 10 ms) and peak resident memory
# (/usr/bin/time; goal < 16 MB).
#
# Prints its figures with PASS or MISS marks; exits 0 when it measured
# everything, 1 when a run did not complete (a pass that exits non-zero),
# 2 on bad arguments, 77 when not root. The command line, the sandbox and
# the figures are those of bench/sandbox_bench_lib.sh.
set -euo pipefail

# shellcheck source=sandbox_bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/sandbox_bench_lib.sh"

healthy() {  # WHEN: the last pass ended with the verdict Healthy
  grep -q "^Status : Healthy$" "$SANDBOX_DIR/bench.out" && return 0
  cat "$SANDBOX_DIR/bench.out" >&2
  bench_fail "the $1 pass is not healthy"
}

bench_inside() {
  local delay=$1 runs=$2 i
  bench_start_server
  bench_measure "$delay" "$runs" healthy
  bench_report "vyrhealth pass, standalone server, $runs run(s) each (medians)" "$delay" 5

  # Start-up.
  local startup_runs=50 start end ms rss=0 kb
  for ((i = 0; i < startup_runs; i++)); do
    start=$EPOCHREALTIME
    "$BENCH_TOOL" -h >/dev/null 2>&1 || true
    end=$EPOCHREALTIME
    bench_ms "$start" "$end"
  done >"$SANDBOX_DIR/startup.ms"
  ms=$(bench_median <"$SANDBOX_DIR/startup.ms")
  for ((i = 0; i < 10; i++)); do
    # -h ends with status 2, which time passes on.
    /usr/bin/time -o "$SANDBOX_DIR/time.out" -f '%M' "$BENCH_TOOL" -h >/dev/null 2>&1 || true
    kb=$(tail -n 1 "$SANDBOX_DIR/time.out")
    if ((kb > rss)); then rss=$kb; fi
  done
  printf 'vyrhealth -h start-up, %d runs\n' "$startup_runs"
  printf '  %-30s%8.2f ms   goal < 10 ms    %s\n' "wall time (median)" "$ms" "$(bench_mark "$ms < 10")"
  printf '  %-30s%8.1f MB   goal < 16 MB    %s\n' "peak resident memory (max)" \
    "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$(bench_mark "$rss < 16 * 1024")"
  bench_print_load
}

# shellcheck disable=SC2034 # read by bench_main
BENCH_NEEDS=(/usr/bin/time)
bench_main "${BASH_SOURCE[0]}" vyrhealth "$@"
