#!/usr/bin/env bash
# A throw-away ZooKeeper 3.8 for tests: plain client port plus a TLS client
# port that demands a client certificate, with test certificates made here.
#
#   zk_fixture.sh start <dir>   certificates, config, server; writes <dir>/env
#   zk_fixture.sh stop <dir>    stops the server, removes what start made
#
# Environment (all optional):
#   ZK_BIND        address to listen on (default 127.0.0.1)
#   ZK_PLAIN_PORT  plain client port (default: a free one)
#   ZK_TLS_PORT    TLS client port (default: a free one)
#   ZK_TICK_TIME   tickTime in ms (default 2000: a 1 s session becomes 4 s)
#   ZK_START_TIMEOUT  seconds to wait for readiness (default 60)
#   ZK_EXTRA_SANS  more subjectAltName entries for ZooKeeper's certificate,
#                  in OpenSSL's form ("DNS:infra1.vyr.test,IP:127.0.0.11"),
#                  for clients that reach it under other names
#
# <dir>/env holds KEY=VALUE lines: ZK_BIND, ZK_PLAIN_PORT, ZK_TLS_PORT,
# ZK_PID, ZK_CERTS. Files in ZK_CERTS:
#   ca.pem ca.key                 the test CA
#   zkserver.pem zkserver.key     ZooKeeper's certificate (DNS:localhost,
#                                 IP:127.0.0.1, DNS:127.0.0.1, the bind address
#                                 and ZK_EXTRA_SANS)
#   client.pem client.key         client certificate signed by the CA (CN=vyr-server.test)
#   rogue-ca.pem rogue-ca.key     an unrelated CA
#   rogue.pem rogue.key           a certificate signed by the rogue CA (localhost, 127.0.0.1)
#   other-host.pem other-host.key signed by the real CA, only for "other.invalid"
# and <dir>/product/certs/{rootCAs/SSCert.pem,servercert.pem,serverkey.pem}:
# the CA and the client certificate in the product's layout.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../fixture_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../fixture_lib.sh"

fixture_args "$@"  # sets action and dir

bind=${ZK_BIND:-127.0.0.1}

make_certs() {
  local c=$1
  mkdir -p "$c"
  local san="DNS:localhost,IP:127.0.0.1,DNS:127.0.0.1"
  if [[ "$bind" != "127.0.0.1" ]]; then
    san="$san,DNS:$bind"
    [[ "$bind" =~ ^[0-9.]+$ ]] && san="$san,IP:$bind"
  fi
  if [[ -n "${ZK_EXTRA_SANS:-}" ]]; then
    san="$san,$ZK_EXTRA_SANS"
  fi
  fixture_make_ca "$c" ca "vyr test CA"
  fixture_make_leaf "$c" zkserver ca "zookeeper.test" "$san"
  fixture_make_leaf "$c" client ca "vyr-server.test" "DNS:vyr-server.test"
  fixture_make_ca "$c" rogue-ca "rogue test CA"
  fixture_make_leaf "$c" rogue rogue-ca "rogue.test" "DNS:localhost,IP:127.0.0.1,DNS:127.0.0.1"
  fixture_make_leaf "$c" other-host ca "other.invalid" "DNS:other.invalid"
  rm -f "$c"/*.srl
  # ZooKeeper's PEM key store: the key and the certificate in one file.
  cat "$c/zkserver.key" "$c/zkserver.pem" >"$c/zkserver-keystore.pem"
  chmod 600 "$c"/*.key "$c/zkserver-keystore.pem"

  local p="$dir/product/certs"
  mkdir -p "$p/rootCAs"
  cp "$c/ca.pem" "$p/rootCAs/SSCert.pem"
  cp "$c/client.pem" "$p/servercert.pem"
  cp "$c/client.key" "$p/serverkey.pem"
}

classpath() {
  local j=/usr/share/java cp=""
  local jar
  for jar in zookeeper zookeeper-jute slf4j-api slf4j-log4j12 log4j-1.2 netty-all \
    netty-codec netty-resolver netty-transport-native-unix-common netty-transport \
    netty-buffer netty-common netty-handler; do
    [[ -f "$j/$jar.jar" ]] && cp="$cp${cp:+:}$j/$jar.jar"
  done
  echo "$cp"
}

wait_ready() {
  local plain=$1 tls=$2 pid=$3 deadline=$((SECONDS + ${ZK_START_TIMEOUT:-60}))
  local reply
  while ((SECONDS < deadline)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "ZooKeeper exited during start-up; log: $dir/logs/zookeeper.log" >&2
      return 1
    fi
    reply=""
    if { exec 3<>"/dev/tcp/$bind/$plain"; } 2>/dev/null; then
      printf 'ruok' >&3
      read -r -t 2 reply <&3 || true
      exec 3<&- 3>&-
    fi
    if [[ "$reply" == imok* ]] && fixture_port_in_use "$bind" "$tls"; then
      # One full TLS handshake with the client certificate: the first one
      # in a fresh JVM is slow, and clients with short dial time-outs must
      # not pay for it.
      if timeout 20 openssl s_client -connect "$bind:$tls" -CAfile "$dir/certs/ca.pem" \
        -cert "$dir/certs/client.pem" -key "$dir/certs/client.key" -verify_return_error \
        </dev/null >/dev/null 2>&1; then
        return 0
      fi
    fi
    sleep 0.1
  done
  echo "ZooKeeper not ready after ${ZK_START_TIMEOUT:-60} s; log: $dir/logs/zookeeper.log" >&2
  return 1
}

stop() {
  if [[ -f "$dir/env" ]]; then
    fixture_stop_pid "$(sed -n 's/^ZK_PID=//p' "$dir/env")" 50
  fi
  rm -rf "$dir/data" "$dir/certs" "$dir/product" "$dir/logs" "$dir/zoo.cfg" \
    "$dir/log4j.properties" "$dir/env"
  rmdir "$dir" 2>/dev/null || true
}

start() {
  stop
  mkdir -p "$dir/data" "$dir/logs"
  dir=$(cd "$dir" && pwd)
  local plain=${ZK_PLAIN_PORT:-}
  local tls=${ZK_TLS_PORT:-}
  if [[ -z "$plain" ]]; then plain=$(fixture_free_port "$bind"); fi
  if [[ -z "$tls" ]]; then tls=$(fixture_free_port "$bind" "$plain"); fi
  make_certs "$dir/certs"

  cat >"$dir/zoo.cfg" <<EOF
tickTime=${ZK_TICK_TIME:-2000}
dataDir=$dir/data
clientPort=$plain
clientPortAddress=$bind
secureClientPort=$tls
secureClientPortAddress=$bind
serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory
ssl.keyStore.location=$dir/certs/zkserver-keystore.pem
ssl.keyStore.type=PEM
ssl.trustStore.location=$dir/certs/ca.pem
ssl.trustStore.type=PEM
ssl.clientAuth=need
ssl.hostnameVerification=false
ssl.clientHostnameVerification=false
admin.enableServer=false
4lw.commands.whitelist=ruok,srvr,stat
maxClientCnxns=0
EOF
  cat >"$dir/log4j.properties" <<EOF
log4j.rootLogger=INFO, FILE
log4j.appender.FILE=org.apache.log4j.FileAppender
log4j.appender.FILE.File=$dir/logs/zookeeper.log
log4j.appender.FILE.layout=org.apache.log4j.PatternLayout
log4j.appender.FILE.layout.ConversionPattern=%d{ISO8601} [%t] %-5p %c{1} - %m%n
EOF

  local cp
  cp=$(classpath)
  # setsid: the server must outlive the test step that started it.
  # No performance-data file: it is named after the process number in the
  # shared /tmp, where servers of different PID namespaces would collide.
  setsid java -Xmx256m -XX:+UseSerialGC -XX:-UsePerfData \
    -Dlog4j.configuration="file:$dir/log4j.properties" \
    -Dzookeeper.log.dir="$dir/logs" \
    -cp "$cp" org.apache.zookeeper.server.quorum.QuorumPeerMain "$dir/zoo.cfg" \
    </dev/null >"$dir/logs/stdout.log" 2>&1 &
  local pid=$!
  cat >"$dir/env" <<EOF
ZK_BIND=$bind
ZK_PLAIN_PORT=$plain
ZK_TLS_PORT=$tls
ZK_PID=$pid
ZK_CERTS=$dir/certs
EOF
  if ! wait_ready "$plain" "$tls" "$pid"; then
    tail -n 20 "$dir/logs/zookeeper.log" >&2 2>/dev/null || true
    stop
    return 1
  fi
  echo "ZooKeeper ready: plain $bind:$plain, TLS $bind:$tls (pid $pid)"
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) fixture_usage ;;
esac
