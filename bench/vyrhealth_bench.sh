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
# 2 on bad arguments, 77 when not root.
set -euo pipefail

bench_median() {  # numbers on stdin -> the median
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Milliseconds between two $EPOCHREALTIME readings (taken without any
# subshell in between, so only the measured command falls between them).
bench_ms() {
  awk -v a="${1/,/.}" -v b="${2/,/.}" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }'
}

bench_pass() {  # -> wall ms of one vyrhealth pass (no options)
  local start end rc=0
  cd "$SANDBOX_WORK"
  start=$EPOCHREALTIME
  "$VYRHEALTH" >"$SANDBOX_DIR/bench.out" 2>&1 || rc=$?
  end=$EPOCHREALTIME
  cd - >/dev/null
  if ((rc != 0)); then
    cat "$SANDBOX_DIR/bench.out" >&2
    echo "vyrhealth_bench: vyrhealth exited with $rc" >&2
    exit 1
  fi
  bench_ms "$start" "$end"
}

bench_mark() {  # bench_mark OK-CONDITION (awk) -> PASS / MISS
  awk "BEGIN { print ($1) ? \"PASS\" : \"MISS\" }"
}

bench_inside() {
  local delay=$1 runs=$2 i
  # shellcheck source=../test/e2e/product_server.sh
  source "$BENCH_ROOT/test/e2e/product_server.sh"
  ps_start
  ps_reset

  # Warm-up and reference: no delay.
  bench_pass >/dev/null
  local base
  base=$(for ((i = 0; i < runs; i++)); do bench_pass; done | bench_median)
  if ! grep -q "^Status : Healthy$" "$SANDBOX_DIR/bench.out"; then
    echo "vyrhealth_bench: the undelayed pass is not healthy:" >&2
    cat "$SANDBOX_DIR/bench.out" >&2
    exit 1
  fi

  ps_delay "$delay"
  local slow
  slow=$(for ((i = 0; i < runs; i++)); do bench_pass; done | bench_median)
  grep -q "^Status : Healthy$" "$SANDBOX_DIR/bench.out" ||
    { echo "vyrhealth_bench: the delayed pass is not healthy" >&2; cat "$SANDBOX_DIR/bench.out" >&2; exit 1; }
  local limit=$((5 * delay))
  local ratio goal
  ratio=$(awk -v w="$slow" -v l="$limit" 'BEGIN { printf "%.2f", w / l }')
  goal=$(awk -v l="$limit" 'BEGIN { printf "%.0f", 1.1 * l + 100 }')

  # Start-up.
  local startup_runs=50 start end ms rss=0 kb
  for ((i = 0; i < startup_runs; i++)); do
    start=$EPOCHREALTIME
    "$VYRHEALTH" -h >/dev/null 2>&1 || true
    end=$EPOCHREALTIME
    bench_ms "$start" "$end"
  done >"$SANDBOX_DIR/startup.ms"
  ms=$(bench_median <"$SANDBOX_DIR/startup.ms")
  for ((i = 0; i < 10; i++)); do
    # -h ends with status 2, which time passes on.
    /usr/bin/time -o "$SANDBOX_DIR/time.out" -f '%M' "$VYRHEALTH" -h >/dev/null 2>&1 || true
    kb=$(tail -n 1 "$SANDBOX_DIR/time.out")
    if ((kb > rss)); then rss=$kb; fi
  done

  printf 'vyrhealth pass, standalone server, %d run(s) each (medians)\n' "$runs"
  printf '  no delay                      %8.1f ms\n' "$base"
  printf '  every service delayed %4d ms %8.1f ms\n' "$delay" "$slow"
  printf '  limit of the design (5 x %d)  %8d ms   ratio %sx   goal <= %d ms (1.1 x limit + 100)  %s\n' \
    "$delay" "$limit" "$ratio" "$goal" "$(bench_mark "$slow <= $goal")"
  # What the delays added: the limit exactly when the groups run one after
  # another and the probes of a group at once.
  printf '  added by the delays           %8.1f ms   (%.2fx the limit)\n' \
    "$(awk -v a="$slow" -v b="$base" 'BEGIN { print a - b }')" \
    "$(awk -v a="$slow" -v b="$base" -v l="$limit" 'BEGIN { print (a - b) / l }')"
  printf 'vyrhealth -h start-up, %d runs\n' "$startup_runs"
  printf '  wall time (median)            %8.2f ms   goal < 10 ms    %s\n' "$ms" "$(bench_mark "$ms < 10")"
  printf '  peak resident memory (max)    %8.1f MB   goal < 16 MB    %s\n' \
    "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$(bench_mark "$rss < 16 * 1024")"
}

if [[ "${1:-}" == "__inside" ]]; then
  shift
  BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  bench_inside "$@"
  return 0
fi

# --- on the machine ------------------------------------------------------------

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
delay=200
runs=5
while [[ $# -gt 0 ]]; do
  case "$1" in
    --delay) delay=${2:?--delay needs milliseconds}; shift 2 ;;
    --runs) runs=${2:?--runs needs a number}; shift 2 ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    -*) echo "usage: $0 [BUILD_DIR] [--delay MS] [--runs N]" >&2; exit 2 ;;
    *) build=$(cd "$1" && pwd); shift ;;
  esac
done
[[ "$delay" =~ ^[0-9]+$ && "$runs" =~ ^[1-9][0-9]*$ ]] ||
  { echo "vyrhealth_bench: --delay and --runs take whole numbers" >&2; exit 2; }
export VYRHEALTH=$build/tools/vyrhealth/vyrhealth
export E2E_STORE=$build/test/e2e/e2e_store FAKE_SERVICES=$build/test/e2e/fake_services
export E2E_KAFKA_MOCK=$build/test/e2e/e2e_kafka_mock E2E_SEAL=$build/test/e2e/e2e_seal
for bin in "$VYRHEALTH" "$E2E_STORE" "$FAKE_SERVICES" "$E2E_KAFKA_MOCK" "$E2E_SEAL"; do
  [[ -x "$bin" ]] || { echo "vyrhealth_bench: $bin is missing (build with tests on)" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "vyrhealth_bench: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
exec bash "$root/test/sandbox/sandbox.sh" --script "$root/bench/vyrhealth_bench.sh" __inside "$delay" "$runs"
