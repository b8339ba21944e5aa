#!/usr/bin/env bash
# What vyrmigrate's own start-up costs: the program run with no arguments
# (it chooses no action, prints nothing and exits 1), as the product's
# scripts pay it before every action.
#
#   bench/vyrmigrate_startup_bench.sh [BUILD_DIR] [--runs N]
#
# Defaults: BUILD_DIR build, --runs 101 (after 5 warm-up runs). Prints the
# median wall time of a run, process start included (goal < 10 ms), with
# the fastest and the slowest run; the peak resident memory, the largest of
# 10 runs under /usr/bin/time (goal < 16 MB); the number of shared
# libraries the dynamic loader maps (most of the start-up); and the load
# average. Each figure is marked PASS or MISS. Needs no root and no
# sandbox: a run without arguments reads no file and reaches no peer.
# Exits 0 when it measured (PASS or MISS alike), 1 when a run does not end
# as it must (status 1, nothing printed), 2 on bad arguments.
set -euo pipefail

# shellcheck source=sandbox_bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/sandbox_bench_lib.sh"
# shellcheck disable=SC2034 # read by bench_fail
BENCH_TOOL_NAME=vyrmigrate

build=build runs=101
while (($# > 0)); do
  case $1 in
    --runs) runs=${2:-}; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "usage: $0 [BUILD_DIR] [--runs N]" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "--runs wants a positive number" >&2; exit 2; }
tool=$(readlink -f "$build/tools/vyrmigrate/vyrmigrate" || true)
[[ -n "$tool" && -x "$tool" ]] ||
  { echo "no vyrmigrate in $build (ninja -C $build vyrmigrate)" >&2; exit 2; }
[[ -x /usr/bin/time ]] || bench_fail "/usr/bin/time is missing (Debian package time)"

work=$(mktemp -d "${TMPDIR:-/tmp}/vyrmigrate-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One run must end as the measured ones are assumed to: status 1, silent.
rc=0
"$tool" >"$work/out" 2>&1 || rc=$?
((rc == 1)) || bench_fail "a run without arguments exited with $rc, not 1"
[[ ! -s "$work/out" ]] || bench_fail "a run without arguments printed: $(head -c 200 "$work/out")"

for ((i = 0; i < 5; i++)); do "$tool" || true; done
for ((i = 0; i < runs; i++)); do
  start=$EPOCHREALTIME
  "$tool" || true
  end=$EPOCHREALTIME
  bench_ms "$start" "$end"
done >"$work/ms"
ms=$(bench_median <"$work/ms")
fastest=$(sort -g "$work/ms" | head -n 1)
slowest=$(sort -g "$work/ms" | tail -n 1)

rss=0
for ((i = 0; i < 10; i++)); do
  # The run ends with status 1, which time passes on.
  /usr/bin/time -o "$work/time.out" -f '%M' "$tool" || true
  kb=$(tail -n 1 "$work/time.out")
  [[ $kb =~ ^[0-9]+$ ]] || bench_fail "/usr/bin/time gave no peak memory: $kb"
  if ((kb > rss)); then rss=$kb; fi
done
libs=$(ldd "$tool" | grep -c '=> /' || true)

printf 'vyrmigrate start-up (no arguments), %d runs\n' "$runs"
printf '  %-30s%8.2f ms   goal < 10 ms    %s   (fastest %.2f, slowest %.2f)\n' \
  "wall time (median)" "$ms" "$(bench_mark "$ms < 10")" "$fastest" "$slowest"
printf '  %-30s%8.1f MB   goal < 16 MB    %s\n' "peak resident memory (max)" \
  "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$(bench_mark "$rss < 16 * 1024")"
printf '  %-30s%8d\n' "shared libraries mapped" "$libs"
bench_print_load
