#!/usr/bin/env bash
# How long `vyrmigrate --update` takes when each of its three index copies
# runs for a while on the search engine, against the time its design
# allows.
#
#   bench/vyrmigrate_update_bench.sh [BUILD_DIR] [--delay MS] [--runs N]
#
# Run as root. Runs the real vyrmigrate in the end-to-end sandbox
# (test/sandbox/sandbox.sh with test/e2e/migrate_server.sh: the fake
# product server, the TLS ZooKeeper with the product's keys, the Kafka mock,
# the stateful fake search engine e2e_search_engine over TLS and the
# directory service's configuration file). Defaults: BUILD_DIR build,
# --delay 1000, --runs 5.
#
# Two series, each a warm-up run and then N timed runs, the store's default
# scanner settings (the "already updated" marker) removed and the search
# engine's indices put back before every run, outside the clock:
#   without copies  the old insight indices only, no source index: every
#                   pair finds its source missing; the rest of the action
#                   (keys, store, Kafka topic, search-engine set-up, the
#                   deletion of the old indices, the media volume, the
#                   marker) is what both series do;
#   three copies    the same, and the three source indices: each copy runs
#                   on the search engine for MS ms after the request that
#                   started it.
# The action copies the pairs one after another, polling each copy's task
# every 100 ms, so the time its design allows is
#   limit = 3 x (MS + 100 ms) + the median run without copies.
# Goal: the median run with copies <= 1.1 x limit + 300 ms. Printed too:
# the ratio to the limit, what the copies added and what each copy took
# beyond MS, the polls of a copy's task (median) and the load average.
# Every run is checked: status 0, the console text's landmarks, the
# indices left (the three new ones, or none) and the marker written.
#
# Exits 0 when it measured everything (PASS or MISS alike), 1 when a run
# did not complete or left the server wrong, 2 on bad arguments, 77 when
# not root. The command line, the sandbox and the figures are those of
# bench/sandbox_bench_lib.sh.
set -euo pipefail

# shellcheck source=sandbox_bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/sandbox_bench_lib.sh"

readonly PREFIX_PATH=/vyr/media/
readonly POLL_MS=100
readonly OLD_INDICES=("index status_summary 0" "index maze_runner_md 0" "index t1_tierinfo 0"
  "index vol_a 0")
readonly SOURCES=("index cloudstat_cache 1000" "index cloudstat_fileinfo 1000"
  "index cloudstat_jobinfo 1000")

# prepare KIND: the server as a run of KIND ("base" or "copies") must find
# it: no marker, the old indices, and the sources for "copies".
prepare() {
  local rc=0
  "$E2E_STORE" --server "$SANDBOX_ZK_ADDRESS" delete "$MS_SCAN_INFO_NODE" 2>/dev/null || rc=$?
  ((rc == 0 || rc == 3)) || bench_fail "the marker could not be removed (status $rc)"
  if [[ "$1" == copies ]]; then
    es_control reset "${OLD_INDICES[@]}" "${SOURCES[@]}"
  else
    es_control reset "${OLD_INDICES[@]}"
  fi
}

# check KIND: the run that just ended did its work.
check() {
  local kind=$1 out=$SANDBOX_DIR/bench.out want_indices="" landmark pair rc=0
  local -a landmarks=("Deleting old insights indices")
  if [[ "$kind" == copies ]]; then
    want_indices=$'reporting_cache\nreporting_fileinfo\nreporting_jobinfo'
    for pair in cache fileinfo jobinfo; do
      landmarks+=("Created new index reporting_$pair")
    done
  else
    for pair in cache fileinfo jobinfo; do
      landmarks+=("Index cloudstat_$pair Not Found, Reindexing not necessary")
    done
  fi
  for landmark in "${landmarks[@]}"; do
    grep -qF -- "$landmark" "$out" || { cat "$out" >&2; bench_fail "a $kind run did not print \"$landmark\""; }
  done
  [[ "$(es_indices)" == "$want_indices" ]] ||
    bench_fail "a $kind run left the indices: $(es_indices | tr '\n' ' ')"
  "$E2E_STORE" --server "$SANDBOX_ZK_ADDRESS" get "$MS_SCAN_INFO_NODE" >/dev/null 2>&1 || rc=$?
  ((rc == 0)) || bench_fail "a $kind run left no marker (status $rc)"
}

# phases: from the search engine's log of a run ("METHOD PATH MS" lines),
# where a pair's time went, the mean over the pairs, in ms: "SETUP COPY
# WRAPUP NEXT POLLS STEP" (see bench_inside; NEXT over the first two
# pairs, POLLS the polls of a copy's task, STEP from one pair's source test
# to the next one's: one request apart in a run without copies).
phases() {
  awk '$1 == "HEAD" && $2 ~ /^\/cloudstat_/ { k++; head[k] = $3 }
       $1 == "POST" && $2 == "/_reindex" { post[k] = $3 }
       $1 == "GET" && $2 ~ /^\/_tasks\// { last[k] = $3; polls++ }
       $1 == "DELETE" && $2 ~ /^\/cloudstat_/ { del[k] = $3 }
       END {
         if (k == 0) { print "0 0 0 0 0 0"; exit }
         for (i = 1; i <= k; i++) {
           setup += post[i] - head[i]; copy += last[i] - post[i]; wrap += del[i] - last[i]
           if (i < k) next_ += head[i + 1] - del[i]
         }
         printf "%.1f %.1f %.1f %.1f %.1f %.1f\n", setup / k, copy / k, wrap / k,
           (k > 1 ? next_ / (k - 1) : 0), polls / k, (k > 1 ? (head[k] - head[1]) / (k - 1) : 0)
       }'
}

# series KIND RUNS: a warm-up run, then RUNS timed ones; the wall times go
# to $SANDBOX_DIR/KIND.ms, the phases of each run's pairs to KIND.phases.
series() {
  local kind=$1 runs=$2 i ms
  : >"$SANDBOX_DIR/$kind.ms"
  : >"$SANDBOX_DIR/$kind.phases"
  for ((i = 0; i <= runs; i++)); do
    prepare "$kind"
    ms=$(bench_pass --update -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path "$PREFIX_PATH")
    check "$kind"
    ((i > 0)) || continue
    echo "$ms" >>"$SANDBOX_DIR/$kind.ms"
    es_timed_requests | phases >>"$SANDBOX_DIR/$kind.phases"
  done
}

# phase N [KIND]: the median over the runs of KIND (default copies) of
# phase N (1-6).
phase() { awk -v n="$1" '{ print $n }' "$SANDBOX_DIR/${2:-copies}.phases" | bench_median; }

bench_inside() {
  local delay=$1 runs=$2
  ms_start
  es_control "copy-ms $delay"

  series base "$runs"
  series copies "$runs"

  local base slow polls limit goal ratio added
  base=$(bench_median <"$SANDBOX_DIR/base.ms")
  slow=$(bench_median <"$SANDBOX_DIR/copies.ms")
  polls=$(phase 5)
  limit=$(awk -v d="$delay" -v p="$POLL_MS" -v b="$base" 'BEGIN { printf "%.1f", 3 * (d + p) + b }')
  goal=$(awk -v l="$limit" 'BEGIN { printf "%.1f", 1.1 * l + 300 }')
  ratio=$(awk -v w="$slow" -v l="$limit" 'BEGIN { printf "%.2f", w / l }')
  added=$(awk -v a="$slow" -v b="$base" 'BEGIN { printf "%.1f", a - b }')

  printf 'vyrmigrate --update, three copies of %d ms each, %d run(s) a series (medians)\n' \
    "$delay" "$runs"
  printf '  %-34s%9.1f ms   (fastest %.1f, slowest %.1f)\n' "without copies (no source index)" \
    "$base" "$(sort -g "$SANDBOX_DIR/base.ms" | head -n 1)" "$(sort -g "$SANDBOX_DIR/base.ms" | tail -n 1)"
  printf '  %-34s%9.1f ms   (fastest %.1f, slowest %.1f)\n' "three copies" \
    "$slow" "$(sort -g "$SANDBOX_DIR/copies.ms" | head -n 1)" "$(sort -g "$SANDBOX_DIR/copies.ms" | tail -n 1)"
  printf '  %-34s%9.1f ms   ratio %sx   goal <= %.1f ms (1.1 x limit + 300)  %s\n' \
    "limit: 3 x ($delay + $POLL_MS) + without" "$limit" "$ratio" "$goal" \
    "$(bench_mark "$slow <= $goal")"
  printf '  %-34s%9.1f ms   (%.2fx the 3 x %d ms of copying)\n' "added by the copies" "$added" \
    "$(awk -v a="$added" -v d="$delay" 'BEGIN { print a / (3 * d) }')" "$delay"
  printf '  %-34s%9.1f ms   (%s polls of its task, every %d ms)\n' "each copy beyond $delay ms" \
    "$(awk -v a="$added" -v d="$delay" 'BEGIN { print a / 3 - d }')" "$polls" "$POLL_MS"
  printf '  where a copy'"'"'s time goes, as the search engine saw it (medians of the means over the pairs):\n'
  printf '    %-48s%8.1f ms\n' "set-up: source test to the copy's start" "$(phase 1)" \
    "the copy: its start to the poll that saw it done" "$(phase 2)" \
    "wrap-up: that poll to the source's deletion" "$(phase 3)" \
    "the source's deletion to the next pair's test" "$(phase 4)"
  printf '    %-48s%8.1f ms\n' "one request (without copies, pair to pair)" "$(phase 6 base)"
  bench_print_load
}

# shellcheck disable=SC2034 # read by bench_main
BENCH_DEFAULT_DELAY=1000
# shellcheck disable=SC2034 # read by bench_main
BENCH_BUILD_NEEDS=(test/e2e/e2e_search_engine)
if [[ "${1:-}" == "__inside" ]]; then
  export E2E_SEARCH_ENGINE=$BENCH_BUILD/test/e2e/e2e_search_engine
  # shellcheck source=../test/e2e/migrate_server.sh
  source "$(dirname "${BASH_SOURCE[0]}")/../test/e2e/migrate_server.sh"
fi
bench_main "${BASH_SOURCE[0]}" vyrmigrate "$@"
