#!/usr/bin/env bash
# A throw-away MariaDB for tests: TCP on 127.0.0.1 with TLS offered (not
# forced), certificates made here, and a few test users.
#
#   mariadb_fixture.sh start <dir>   certificates, data directory, server; writes <dir>/env
#   mariadb_fixture.sh stop <dir>    stops the server, removes what start made
#
# Environment (optional): MARIADB_PORT (default: a free one),
# MARIADB_START_TIMEOUT (seconds, default 60).
#
# <dir>/env holds KEY=VALUE lines: MARIADB_HOST, MARIADB_PORT, MARIADB_PID,
# MARIADB_CERTS, MARIADB_SOCKET (root logs in there without a password). Users (all from 127.0.0.1):
#   vyrplain / "pl4in;pw}x"   no TLS requirement
#   vyrtls   / "tls;pw}x"     REQUIRE SSL (a login proves TLS was used)
#   vyrx509  / "x509;pw}x"    REQUIRE X509 (proves a client certificate signed by the CA)
#   vyrcore  / "c0re;@/:}pw"  no TLS requirement
#   vyrnorights / "n0;rights}x"  no rights at all
# All but vyrnorights hold every right on the database `VYRCore` (which the
# tests that use it make and drop themselves, under the RESOURCE_LOCK VYRCore).
# Files in MARIADB_CERTS:
#   ca.pem ca.key           the test CA; the server trusts client certificates of it
#   server.pem server.key   the server's certificate: SAN IP:127.0.0.1 and
#                           DNS:127.0.0.1 only, so dialling "localhost" finds a
#                           certificate made out for another host name
#   client.pem client.key   client certificate signed by the CA
#   rogue-ca.pem            an unrelated CA
#   empty.pem               a file without any certificate
set -euo pipefail
# shellcheck source=SCRIPTDIR/../fixture_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../fixture_lib.sh"

fixture_args "$@"  # sets action and dir
host=127.0.0.1

make_certs() {
  local c=$1
  mkdir -p "$c"
  fixture_make_ca "$c" ca "vyr test CA"
  fixture_make_leaf "$c" server ca "127.0.0.1" "IP:127.0.0.1,DNS:127.0.0.1"
  fixture_make_leaf "$c" client ca "vyr-client.test" "DNS:vyr-client.test"
  fixture_make_ca "$c" rogue-ca "rogue test CA"
  echo "no certificate here" >"$c/empty.pem"
  rm -f "$c"/*.srl
  chmod 600 "$c"/*.key
}

client() {
  mariadb --no-defaults --protocol=socket -S "$dir/data/sock" -u root "$@"
}

stop() {
  if [[ -f "$dir/env" ]]; then
    fixture_stop_pid "$(sed -n 's/^MARIADB_PID=//p' "$dir/env")" 100
  fi
  rm -rf "$dir/data" "$dir/certs" "$dir/logs" "$dir/tmp" "$dir/env"
  rmdir "$dir" 2>/dev/null || true
}

start() {
  stop
  mkdir -p "$dir/data" "$dir/logs" "$dir/tmp"
  dir=$(cd "$dir" && pwd)
  # Temporary tables are named after the server's process number: servers
  # in different PID namespaces (sandboxes) would collide in a shared /tmp.
  export TMPDIR="$dir/tmp"
  local port=${MARIADB_PORT:-}
  [[ -n "$port" ]] || port=$(fixture_free_port "$host")
  make_certs "$dir/certs"

  if ! mariadb-install-db --no-defaults --datadir="$dir/data" --user=root \
    --auth-root-authentication-method=normal --skip-test-db \
    >"$dir/logs/install.log" 2>&1; then
    echo "mariadb-install-db failed; log: $dir/logs/install.log" >&2
    grep -iE "error|warn" "$dir/logs/install.log" | head -n 20 >&2
    return 1
  fi

  # setsid: the server must outlive the test step that started it.
  setsid mariadbd --no-defaults --user=root --datadir="$dir/data" --socket="$dir/data/sock" \
    --port="$port" --bind-address="$host" --skip-name-resolve \
    --pid-file="$dir/data/mariadbd.pid" --log-error="$dir/logs/error.log" \
    --ssl-ca="$dir/certs/ca.pem" --ssl-cert="$dir/certs/server.pem" \
    --ssl-key="$dir/certs/server.key" --tls-version=TLSv1.2,TLSv1.3 \
    </dev/null >"$dir/logs/stdout.log" 2>&1 &
  local pid=$!
  cat >"$dir/env" <<ENV
MARIADB_HOST=$host
MARIADB_PORT=$port
MARIADB_PID=$pid
MARIADB_CERTS=$dir/certs
MARIADB_SOCKET=$dir/data/sock
ENV
  local deadline=$((SECONDS + ${MARIADB_START_TIMEOUT:-60}))
  until client -e "SELECT 1" \
    >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null || ((SECONDS >= deadline)); then
      echo "MariaDB did not start; log: $dir/logs/error.log" >&2
      tail -n 20 "$dir/logs/error.log" >&2 2>/dev/null || true
      stop
      return 1
    fi
    sleep 0.1
  done
  # Anonymous users would shadow the test users for TCP logins.
  client <<'SQL' || { echo "MariaDB: creating the test users failed" >&2; return 1; }
DELETE FROM mysql.global_priv WHERE User = '';
FLUSH PRIVILEGES;
CREATE USER 'vyrplain'@'127.0.0.1' IDENTIFIED BY 'pl4in;pw}x';
CREATE USER 'vyrtls'@'127.0.0.1' IDENTIFIED BY 'tls;pw}x' REQUIRE SSL;
CREATE USER 'vyrx509'@'127.0.0.1' IDENTIFIED BY 'x509;pw}x' REQUIRE X509;
CREATE USER 'vyrcore'@'127.0.0.1' IDENTIFIED BY 'c0re;@/:}pw';
CREATE USER 'vyrnorights'@'127.0.0.1' IDENTIFIED BY 'n0;rights}x';
GRANT ALL ON `VYRCore`.* TO 'vyrplain'@'127.0.0.1';
GRANT ALL ON `VYRCore`.* TO 'vyrtls'@'127.0.0.1';
GRANT ALL ON `VYRCore`.* TO 'vyrx509'@'127.0.0.1';
GRANT ALL ON `VYRCore`.* TO 'vyrcore'@'127.0.0.1';
SQL
  echo "MariaDB ready: $host:$port (pid $pid)"
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) fixture_usage ;;
esac
