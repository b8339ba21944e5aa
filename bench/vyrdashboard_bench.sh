#!/usr/bin/env bash
# How long one vyrdashboard pass takes when every service is slow, against
# the time its design allows, on a standalone server and on a core server
# with three infrastructure hosts.
#
#   bench/vyrdashboard_bench.sh [BUILD_DIR] [--delay MS] [--runs N]
#
# Run as root. Runs the real vyrdashboard in the end-to-end sandbox
# (test/sandbox/sandbox.sh with test/e2e/product_server.sh). Defaults:
# BUILD_DIR build, --delay 200, --runs 5.
#
# Every fake HTTP service (configuration service, gateway, core services,
# infrastructure nodes, search engine) answers after MS milliseconds. The
# dashboard runs its categories one after another; a category's tasks run
# at once, each sending its requests one after another. So the time its
# design allows is the sum over the categories of the longest chain of
# delayed requests in one of their tasks:
#                      standalone      core, three hosts
#   Configuration          1               1     the service status call (host
#                                                programs are not delayed)
#   Infrastructure         2               5     the Kafka, search-engine and
#                                                database task: the search
#                                                engine's root (the first address
#                                                that answers), then the settings
#                                                of each address in turn (1 or 3);
#                                                for "core" then the nodes call
#                                                (the first host answers). The
#                                                store task makes no request.
#   Gateway                1               1     7 clusters at once
#   Core                   1               1     10 services at once
#   limit                5 x MS          8 x MS
# Kafka, the store, the database and the host programs are not delayed:
# their time, and the process's own, is what the goal's 100 ms allow for.
# Goal: median wall time <= 1.1 x limit + 100 ms. The undelayed pass is
# printed too, and what the delays added to it (the limit itself when the
# categories and tasks are scheduled as designed). Each delayed series
# also checks that a pass sends the requests the limit counts (20 and 23)
# and that every record of the status file is "Healthy".
#
# Prints its figures with PASS or MISS marks; exits 0 when it measured
# everything, 1 when a run did not complete (a pass that exits non-zero or
# finds the server unhealthy), 2 on bad arguments, 77 when not root. The
# command line, the sandbox and the figures are those of
# bench/sandbox_bench_lib.sh.
set -euo pipefail

# shellcheck source=sandbox_bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/sandbox_bench_lib.sh"

# healthy WHEN: the last pass wrote a status file whose records are all
# "Healthy" (the root's status is the file's third line).
healthy() {
  local file=$PS_DASHBOARD_FILE
  if [[ "$(sed -n 3p "$file")" == '  "status": "Healthy",' ]] &&
    ! grep -q -e '"Unhealthy"' -e '"Partially Healthy"' "$file"; then
    return 0
  fi
  cat "$SANDBOX_DIR/bench.out" "$file" >&2
  bench_fail "the $1 pass did not find the server healthy"
}

# bench_server TITLE FACTOR REQUESTS: the two series on the server as it
# is set up, and the requests one pass sent (the log holds 1 + 2 x runs
# passes).
bench_server() {
  local title=$1 factor=$2 requests=$3 passes sent
  bench_measure "$BENCH_DELAY" "$BENCH_RUNS" healthy
  passes=$((1 + 2 * BENCH_RUNS))
  sent=$(grep -c '' "$PS_SERVICES/requests.log" || true)
  ((sent == passes * requests)) ||
    bench_fail "$title: $sent requests in $passes passes, not $requests a pass"
  bench_report "$title, $BENCH_RUNS run(s) each (medians), $requests requests a pass" \
    "$BENCH_DELAY" "$factor"
}

bench_inside() {
  BENCH_DELAY=$1 BENCH_RUNS=$2
  bench_start_server

  # The store line names the first infrastructure host.
  ps_reset
  sandbox_write_status '{"configType":"standalone","services":"both","vyrConfigSuccess":true}'
  bench_server "vyrdashboard pass, standalone server" 5 20

  ps_reset
  sandbox_write_status '{"configType":"core","services":"both","vyrConfigSuccess":true}'
  local hosts
  mapfile -t hosts < <(ps_up_hosts | head -n 3)
  ((${#hosts[@]} == 3)) || bench_fail "the sandbox has fewer than three infrastructure hosts up"
  ps_write_config "${hosts[@]}"
  bench_server "vyrdashboard pass, core server with three infrastructure hosts" 8 23
  bench_print_load
}

bench_main "${BASH_SOURCE[0]}" vyrdashboard "$@"
