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
# Files in MARIADB_CERTS:
#   ca.pem ca.key           the test CA; the server trusts client certificates of it
#   server.pem server.key   the server's certificate: SAN IP:127.0.0.1 and
#                           DNS:127.0.0.1 only, so dialling "localhost" finds a
#                           certificate made out for another host name
#   client.pem client.key   client certificate signed by the CA
#   rogue-ca.pem            an unrelated CA
#   empty.pem               a file without any certificate
set -euo pipefail

usage() {
  echo "usage: $0 start|stop <dir>" >&2
  exit 2
}

[[ $# -eq 2 ]] || usage
action=$1
dir=$2
[[ -n "$dir" && "$dir" != "/" ]] || usage
host=127.0.0.1

port_in_use() {
  (exec 3<>"/dev/tcp/$host/$1") 2>/dev/null
}

free_port() {
  local p tries=0
  while ((tries++ < 200)); do
    p=$((20000 + RANDOM % 30000))
    if ! port_in_use "$p"; then
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

make_certs() {
  local c=$1 days=30
  mkdir -p "$c"
  make_ca() {
    local name=$1 cn=$2
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$c/$name.key" 2>/dev/null
    openssl req -x509 -new -key "$c/$name.key" -days "$days" -subj "/CN=$cn" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -addext "subjectKeyIdentifier=hash" \
      -addext "authorityKeyIdentifier=keyid:always" \
      -out "$c/$name.pem" 2>/dev/null
  }
  make_leaf() {
    local name=$1 cn=$2 san=$3
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$c/$name.key" 2>/dev/null
    openssl req -new -key "$c/$name.key" -subj "/CN=$cn" -out "$c/$name.csr" 2>/dev/null
    cat >"$c/$name.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName=$san
EXT
    openssl x509 -req -in "$c/$name.csr" -CA "$c/ca.pem" -CAkey "$c/ca.key" \
      -CAcreateserial -days "$days" -extfile "$c/$name.ext" -out "$c/$name.pem" 2>/dev/null
    rm -f "$c/$name.csr" "$c/$name.ext"
  }
  make_ca ca "vyr test CA"
  make_leaf server "127.0.0.1" "IP:127.0.0.1,DNS:127.0.0.1"
  make_leaf client "vyr-client.test" "DNS:vyr-client.test"
  make_ca rogue-ca "rogue test CA"
  echo "no certificate here" >"$c/empty.pem"
  rm -f "$c"/*.srl
  chmod 600 "$c"/*.key
}

client() {
  mariadb --no-defaults --protocol=socket -S "$dir/data/sock" -u root "$@"
}

stop() {
  if [[ -f "$dir/env" ]]; then
    local pid
    pid=$(sed -n 's/^MARIADB_PID=//p' "$dir/env")
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$dir/data" "$dir/certs" "$dir/logs" "$dir/env"
  rmdir "$dir" 2>/dev/null || true
}

start() {
  stop
  mkdir -p "$dir/data" "$dir/logs"
  dir=$(cd "$dir" && pwd)
  local port=${MARIADB_PORT:-}
  [[ -n "$port" ]] || port=$(free_port)
  make_certs "$dir/certs"

  mariadb-install-db --no-defaults --datadir="$dir/data" --user=root \
    --auth-root-authentication-method=normal --skip-test-db \
    >"$dir/logs/install.log" 2>&1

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
  client <<'SQL'
DELETE FROM mysql.global_priv WHERE User = '';
FLUSH PRIVILEGES;
CREATE USER 'vyrplain'@'127.0.0.1' IDENTIFIED BY 'pl4in;pw}x';
CREATE USER 'vyrtls'@'127.0.0.1' IDENTIFIED BY 'tls;pw}x' REQUIRE SSL;
CREATE USER 'vyrx509'@'127.0.0.1' IDENTIFIED BY 'x509;pw}x' REQUIRE X509;
SQL
  echo "MariaDB ready: $host:$port (pid $pid)"
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
