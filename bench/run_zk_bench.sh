#!/usr/bin/env bash
# Starts a throw-away ZooKeeper (plain and TLS ports), runs zk_bench against
# it and stops the server again, whatever happens.
#
#   bench/run_zk_bench.sh [path/to/zk_bench] [zk_bench flags...]
#
# The program defaults to build/bench/zk_bench under the project root
# (ZK_BENCH overrides it). Extra flags (--iterations, --warmup, --rounds)
# are passed on.
set -euo pipefail
# shellcheck source=SCRIPTDIR/zk_bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/zk_bench_lib.sh"

zk_bench_program zk_bench "${ZK_BENCH:-}" "$@"
shift "$shifted"
zk_bench_start_store

"$bin" \
  --plain "$zk_bind:$zk_plain" \
  --tls "$zk_bind:$zk_tls" \
  --product-dir "$zk_product" \
  --ca "$zk_certs/ca.pem" --cert "$zk_certs/client.pem" --key "$zk_certs/client.key" \
  "$@"
