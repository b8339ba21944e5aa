#!/usr/bin/env bash
# Starts a throw-away ZooKeeper, runs zk_recovery_bench against its TLS port
# and stops the server again, whatever happens.
#
#   bench/run_zk_recovery_bench.sh [path/to/zk_recovery_bench] [flags...]
#
# The program defaults to build/bench/zk_recovery_bench under the project
# root (ZK_RECOVERY_BENCH overrides it). Extra flags (--rounds, --fresh,
# --outage-ms, --trace) are passed on. The server listens on 127.0.0.1
# (the program's fault proxy forwards there).
set -euo pipefail
# shellcheck source=SCRIPTDIR/zk_bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/zk_bench_lib.sh"

zk_bench_program zk_recovery_bench "${ZK_RECOVERY_BENCH:-}" "$@"
shift "$shifted"
export ZK_BIND=127.0.0.1
zk_bench_start_store

"$bin" --tls "$zk_bind:$zk_tls" --product-dir "$zk_product" "$@"
