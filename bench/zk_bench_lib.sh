# shellcheck shell=bash disable=SC2034  # the variables it sets are for the caller
# What the store benchmark runners share. Sourced, not run:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/zk_bench_lib.sh"
#
#   zk_bench_program NAME OVERRIDE "$@"
#       sets bin to the benchmark program: the first argument when it does
#       not start with "--" (then also sets shifted=1, else 0), else
#       OVERRIDE when not empty, else build/bench/NAME under the project
#       root; made absolute. Exits with 2 when it is not an executable.
#   zk_bench_start_store
#       starts a throw-away ZooKeeper (test/zk/zk_fixture.sh: plain and TLS
#       ports, test certificates, the product's certs/ layout) in a
#       temporary directory, and stops it and removes the directory when
#       the shell exits, even on failure or interruption. Sets zk_bind,
#       zk_plain, zk_tls (ports), zk_product (the product directory) and
#       zk_certs (the fixture's certificate directory), and exports a
#       fresh random digest user and password (never printed).
#
# The caller runs under `set -euo pipefail`.

zk_bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

zk_bench_program() {
  local name=$1 override=$2
  shift 2
  shifted=0
  bin=${override:-$zk_bench_root/build/bench/$name}
  if [[ $# -gt 0 && "$1" != --* ]]; then
    bin=$1
    shifted=1
  fi
  if [[ ! -x "$bin" ]]; then
    echo "$name not found at $bin (build it, or pass its path)" >&2
    exit 2
  fi
  bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
}

zk_bench_start_store() {
  zk_bench_fixture=$zk_bench_root/test/zk/zk_fixture.sh
  zk_bench_dir=$(mktemp -d "${TMPDIR:-/tmp}/zk-bench.XXXXXX")
  # shellcheck disable=SC2317  # run by the traps
  zk_bench_cleanup() {
    bash "$zk_bench_fixture" stop "$zk_bench_dir" >/dev/null 2>&1 || true
    rm -rf "$zk_bench_dir"
  }
  trap zk_bench_cleanup EXIT
  trap 'exit 130' INT TERM

  bash "$zk_bench_fixture" start "$zk_bench_dir" >&2

  local env=$zk_bench_dir/env
  zk_bind=$(sed -n 's/^ZK_BIND=//p' "$env")
  zk_plain=$(sed -n 's/^ZK_PLAIN_PORT=//p' "$env")
  zk_tls=$(sed -n 's/^ZK_TLS_PORT=//p' "$env")
  zk_certs=$(sed -n 's/^ZK_CERTS=//p' "$env")
  zk_product=$zk_bench_dir/product

  # The stock server accepts any digest credentials: a fresh random pair per
  # run, never printed.
  export ZK_DIGEST_USER=vyrbench
  ZK_DIGEST_PASSWORD=$(openssl rand -hex 16)
  export ZK_DIGEST_PASSWORD
}
