#!/usr/bin/env bash
# Starts a throw-away MariaDB (test/mariadb/mariadb_fixture.sh), runs
# vtssql_start_bench against it and stops the server again, whatever
# happens.
#
#   bench/vtssql_start_bench.sh [path/to/vtssql_start_bench] [flags...]
#
# The program defaults to build/bench/vtssql_start_bench under the project
# root. Extra flags (--rounds, --runs, --files, --client) are passed on.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$root/build/bench/vtssql_start_bench
if (($# > 0)) && [[ $1 != -* ]]; then
  bin=$1
  shift
fi
[[ -x $bin ]] || { echo "no program $bin (ninja -C build vtssql_start_bench)" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/vtssql-start-bench.XXXXXX")
trap 'bash "$root/test/mariadb/mariadb_fixture.sh" stop "$dir" >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT
bash "$root/test/mariadb/mariadb_fixture.sh" start "$dir" >/dev/null
"$bin" --fixture "$dir" "$@"
