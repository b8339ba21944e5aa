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

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${ZK_BENCH:-$root/build/bench/zk_bench}
if [[ $# -gt 0 && "$1" != --* ]]; then
  bin=$1
  shift
fi
if [[ ! -x "$bin" ]]; then
  echo "zk_bench not found at $bin (build it, or pass its path)" >&2
  exit 2
fi
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

fixture=$root/test/zk/zk_fixture.sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/zk-bench.XXXXXX")
cleanup() { bash "$fixture" stop "$dir" >/dev/null 2>&1 || true; rm -rf "$dir"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

bash "$fixture" start "$dir" >&2

env_value() { sed -n "s/^$1=//p" "$dir/env"; }
bind=$(env_value ZK_BIND)
certs=$(env_value ZK_CERTS)

# The stock server accepts any digest credentials: a fresh random pair per
# run, never printed.
export ZK_DIGEST_USER=vyrbench
ZK_DIGEST_PASSWORD=$(openssl rand -hex 16)
export ZK_DIGEST_PASSWORD

"$bin" \
  --plain "$bind:$(env_value ZK_PLAIN_PORT)" \
  --tls "$bind:$(env_value ZK_TLS_PORT)" \
  --product-dir "$dir/product" \
  --ca "$certs/ca.pem" --cert "$certs/client.pem" --key "$certs/client.key" \
  "$@"
