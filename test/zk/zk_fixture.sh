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

usage() {
  echo "usage: $0 start|stop <dir>" >&2
  exit 2
}

[[ $# -eq 2 ]] || usage
action=$1
dir=$2
[[ -n "$dir" && "$dir" != "/" ]] || usage

bind=${ZK_BIND:-127.0.0.1}

port_in_use() {
  (exec 3<>"/dev/tcp/$bind/$1") 2>/dev/null
}

free_port() {
  local p tries=0
  while ((tries++ < 200)); do
    p=$((20000 + RANDOM % 30000))
    if ! port_in_use "$p" && [[ "$p" != "${taken_port:-}" ]]; then
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

make_certs() {
  local c=$1
  mkdir -p "$c"
  local ossl="openssl"
  local days=30

  # A CA: AKI = SKI, CA:TRUE, certificate signing only.
  make_ca() {
    local name=$1 cn=$2
    $ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$c/$name.key" 2>/dev/null
    $ossl req -x509 -new -key "$c/$name.key" -days "$days" -subj "/CN=$cn" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -addext "subjectKeyIdentifier=hash" \
      -addext "authorityKeyIdentifier=keyid:always" \
      -out "$c/$name.pem" 2>/dev/null
  }

  # A leaf signed by CA $2 with the given subject and SANs.
  make_leaf() {
    local name=$1 ca=$2 cn=$3 san=$4
    $ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$c/$name.key" 2>/dev/null
    $ossl req -new -key "$c/$name.key" -subj "/CN=$cn" -out "$c/$name.csr" 2>/dev/null
    cat >"$c/$name.ext" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName=$san
EOF
    $ossl x509 -req -in "$c/$name.csr" -CA "$c/$ca.pem" -CAkey "$c/$ca.key" \
      -CAcreateserial -days "$days" -extfile "$c/$name.ext" -out "$c/$name.pem" 2>/dev/null
    rm -f "$c/$name.csr" "$c/$name.ext"
  }

  local san="DNS:localhost,IP:127.0.0.1,DNS:127.0.0.1"
  if [[ "$bind" != "127.0.0.1" ]]; then
    san="$san,DNS:$bind"
    [[ "$bind" =~ ^[0-9.]+$ ]] && san="$san,IP:$bind"
  fi
  if [[ -n "${ZK_EXTRA_SANS:-}" ]]; then
    san="$san,$ZK_EXTRA_SANS"
  fi
  make_ca ca "vyr test CA"
  make_leaf zkserver ca "zookeeper.test" "$san"
  make_leaf client ca "vyr-server.test" "DNS:vyr-server.test"
  make_ca rogue-ca "rogue test CA"
  make_leaf rogue rogue-ca "rogue.test" "DNS:localhost,IP:127.0.0.1,DNS:127.0.0.1"
  make_leaf other-host ca "other.invalid" "DNS:other.invalid"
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
    if [[ "$reply" == imok* ]] && port_in_use "$tls"; then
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
    local pid
    pid=$(sed -n 's/^ZK_PID=//p' "$dir/env")
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -9 "$pid" 2>/dev/null || true
    fi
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
  if [[ -z "$plain" ]]; then plain=$(free_port); fi
  taken_port=$plain
  if [[ -z "$tls" ]]; then tls=$(free_port); fi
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
  setsid java -Xmx256m -XX:+UseSerialGC \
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
  *) usage ;;
esac
