# shellcheck shell=bash
# The fake product server of the end-to-end sandbox (test/sandbox/sandbox.sh):
# every service of a VYR server that the tools talk to, on the address and
# port they use, with the store, the credentials and the host programs of
# an installed server. Sourced by the tools' scenario scripts
# (test/e2e/<tool>_e2e.sh, which keep their own scenario data), the demo
# and the benchmark after sandbox.sh has set up the sandbox. Its functions
# and variables carry the prefix ps_ / PS_.
#
# ps_start brings up, once per sandbox:
#   - the coordination store (the sandbox's TLS ZooKeeper on 2282 of the
#     infrastructure hosts), seeded with the database settings under
#     /quorlane/vyr/config: dbsecure "yes", dbclientca/dbclientcert/
#     dbclientkey (files under /etc/opt/ardane/vyr/certs/db), dbuser, dburi
#     "127.0.0.1:3306", and the password in "db_cred", sealed with AES-256-GCM
#     under a product key (ciphertext, tag, nonce), the product key wrapped
#     with RSA-OAEP-SHA-256 in "vyrkey" and the RSA pair in
#     /etc/opt/ardane/vyr/certs/{eprivatekey,epublickey}.pem (PKCS #1). All
#     of it is made here with the openssl command line (and e2e_seal for
#     the GCM seal), never with the product's code;
#   - the database: MariaDB with TLS on 127.0.0.1:3306 (its user "vyrx509"
#     needs a client certificate of the database CA);
#   - Kafka: librdkafka's mock cluster (plaintext, an ephemeral loopback
#     port) behind socat TLS relays on port 9092 of the first
#     infrastructure host and 9094 of every one (the infrastructure hosts'
#     certificate, a client certificate of the product CA required; each
#     relay counts the connections it takes, ps_kafka_connections);
#   - fake_services (its rules in $PS_SERVICES/rules.d, its request log in
#     $PS_SERVICES/requests.log): HTTPS on <server>:8343 and :8105 with the
#     product's server certificate, plain HTTP on 127.0.0.1:18087-18089,
#     HTTPS on :8105 (infrastructure nodes) and :9400 (search engine) of
#     every infrastructure host that is up (a host that is the server
#     itself, e.g. SANDBOX_HOSTS="vyr-server.test=127.0.0.2" for an infraHA
#     server, keeps the server's 8105); every HTTPS listener wants a client
#     certificate of the product CA;
#   - fake systemctl, docker and iptables first on PATH and a fake
#     /usr/bin/firewall-cmd (test/e2e/fake_host.sh), recording every call in
#     $PS_FAKES/host-calls.log. Every unit of the product is active but
#     names no main process ("MainPID=0"), so up-times read 0 unless a
#     scenario gives a unit a process of its own (ps_main_process).
# The real openssl and ps are used.
#
# ps_start_listeners starts fake_services alone, on listeners of the
# caller's choice (a client CA "-" asks for no client certificate).
#
# ps_raw_reply TARGET TEXT makes one plain-HTTP listener of the fake
# services write TEXT and close, until ps_reset (ps_status_line_only
# TARGET: a status line alone).
#
# ps_reset puts a healthy standalone server back between scenarios: base
# rules only, default host replies, a configuration file whose store line
# names the first infrastructure host, the status file of a standalone
# server, no health file and no dashboard file, empty logs.
#
# Needs: E2E_STORE, FAKE_SERVICES, E2E_KAFKA_MOCK, E2E_SEAL (the helper
# binaries).

: "${E2E_STORE:?E2E_STORE must name the e2e_store helper}"
: "${FAKE_SERVICES:?FAKE_SERVICES must name the fake_services program}"
: "${E2E_KAFKA_MOCK:?E2E_KAFKA_MOCK must name the e2e_kafka_mock program}"
: "${E2E_SEAL:?E2E_SEAL must name the e2e_seal helper}"

PS_FAKES=$SANDBOX_DIR/fakes
PS_SERVICES=$PS_FAKES/services
PS_HEALTH_FILE=/etc/opt/ardane/vyr/health.json
PS_DASHBOARD_FILE=/etc/opt/ardane/vyr/vyrserver_health.json
PS_CONFIG_NODE=/quorlane/vyr/config
PS_DB_CERTS=$SANDBOX_CERT_DIR/db
PS_DB_USER=vyrx509
PS_DB_PORT=3306
PS_MSSQL_CRED=$SANDBOX_DIR/keys/db_cred_mssql
# The product's core services and gateway clusters (in the order the
# health check starts them).
PS_CORE=(mgmt auth data metadata policy collector dashboard repaggregator repcollector aggregator)
PS_GATEWAY=(mgmt auth data metadata policy collector dashboard)
# The subnet of the fake container network.
PS_SUBNET=172.20.0.0/16

# ---------------------------------------------------------------------------
# Names and addresses

# The infrastructure hosts that are up, in SANDBOX_HOSTS order.
ps_up_hosts() {
  local entry
  for entry in $SANDBOX_HOSTS; do
    [[ "$entry" == *:down ]] || echo "${entry%%=*}"
  done
}

ps_core_path() {
  case "$1" in
    auth) echo /api/v1/auth/user/isalive ;;
    collector) echo /api/v2/collector/isalive ;;
    *) echo "/api/v1/$1/isalive" ;;
  esac
}

ps_core_target() {
  case "$1" in
    repaggregator) echo 127.0.0.1:18089 ;;
    repcollector) echo 127.0.0.1:18088 ;;
    aggregator) echo 127.0.0.1:18087 ;;
    *) echo "$SANDBOX_SERVER_NAME:8343" ;;
  esac
}

ps_unit() {
  if [[ "$1" == dashboard ]]; then echo vaq-dashboard; else echo "vaq-vyr-$1"; fi
}

# Every unit the tools ask about: docker, the log forwarder, the
# infrastructure, the core services and the two scale-out units.
ps_all_units() {
  local name
  echo docker
  echo vaq-vyr-fluentbit
  echo vaq-vyr-zk
  echo vaq-vyr-es
  echo vaq-vyr-kafka
  for name in "${PS_CORE[@]}"; do ps_unit "$name"; done
  echo vaq-vyr-dataatscale
  echo vaq-vyr-gatewayforscale
}

# ---------------------------------------------------------------------------
# Rules of the fake services

# ps_settings_body READONLY: a settings reply of the search engine; the
# indices the tools read (the health check's, the dashboard's), both with
# or without the disk-full block, and another index they must ignore.
ps_settings_body() {
  local blocks=""
  [[ "$1" == yes ]] && blocks='"blocks":{"read_only_allow_delete":"true"},'
  printf '{"insights_file_info":{"settings":{"index":{%s"number_of_shards":"1","provided_name":"insights_file_info","creation_date":"1700000000000","number_of_replicas":"1","uuid":"dGVzdC1pbmRleC11dWlk","version":{"created":"7170099"}}}},"maze_runner_md":{"settings":{"index":{%s"number_of_shards":"1","provided_name":"maze_runner_md","creation_date":"1700000000000","number_of_replicas":"1","uuid":"bWF6ZS1ydW5uZXItdXVpZA","version":{"created":"7170099"}}}},"insights_events":{"settings":{"index":{"number_of_shards":"3","blocks":{"write":"true"}}}}}' "$blocks" "$blocks"
}

ps_base_rules() {
  local s=$SANDBOX_SERVER_NAME name host
  echo "# A healthy server. Core liveness probes (POST) and gateway node health (GET)."
  for name in "${PS_CORE[@]}"; do
    echo "POST $(ps_core_target "$name") $(ps_core_path "$name") 200 body {\"status\":\"alive\"}"
  done
  for name in "${PS_GATEWAY[@]}"; do
    echo "GET $s:8343 /v1/health/node/vyr-$name 200 body [{\"Node\":{\"Node\":\"vyr-$name\"},\"Checks\":[{\"Status\":\"passing\"}]}]"
  done
  echo "POST $s:8105 /api/v1/config/checkservicestatus 200 body {\"status\":\"running\"}"
  echo "# Infrastructure hosts: node quorum, search engine root, settings, settings write."
  for host in $(ps_up_hosts); do
    echo "POST $host:8105 /api/v1/config/checkinfranodes 200 body {\"nodescount\":3,\"nodesready\":3,\"nodesdown\":[]}"
    echo "GET $host:9400 / 200 body {\"name\":\"${host%%.*}\",\"cluster_name\":\"vyr\",\"version\":{\"number\":\"7.17.0\"},\"tagline\":\"You Know, for Search\"}"
    echo "GET $host:9400 /_all/_settings 200 body $(ps_settings_body no)"
    echo "PUT $host:9400 /_all/_settings 200 body {\"acknowledged\":true}"
  done
}

# ps_rule LINE...: rules of this scenario (they override the base rules).
ps_rule() {
  printf '%s\n' "$@" >>"$PS_SERVICES/rules.d/10-scenario.rules"
}

# ps_delay MS: every answer of the fake services comes after MS ms.
ps_delay() {
  echo "delay $1" >"$PS_SERVICES/rules.d/05-delay.rules"
}

ps_core_answers() {  # ps_core_answers NAME STATUS
  ps_rule "POST $(ps_core_target "$1") $(ps_core_path "$1") $2 body {\"status\":\"down\"}"
}

ps_gateway_answers() {  # ps_gateway_answers NAME STATUS
  ps_rule "GET $SANDBOX_SERVER_NAME:8343 /v1/health/node/vyr-$1 $2 body []"
}

# The request log, or the lines of one listener (NAME:PORT).
ps_requests() {
  if [[ $# -eq 0 ]]; then
    cat "$PS_SERVICES/requests.log"
  else
    awk -F'\t' -v t="$1" '$1 == t' "$PS_SERVICES/requests.log"
  fi
}

# METHOD PATH of the requests one listener got, in order.
ps_requests_of() { ps_requests "$1" | awk -F'\t' '{ print $2, $3 }'; }
# ps_count_requests LISTENER METHOD PATH
ps_count_requests() { ps_requests "$1" | awk -F'\t' -v m="$2" -v p="$3" '$2 == m && $3 == p' | grep -c '' || true; }

# The requests no rule answered (fake_services logs their rule as "-").
ps_unmatched_requests() {
  awk -F'\t' '$5 == "-"' "$PS_SERVICES/requests.log"
}

# For the tools' end-to-end scripts (needs e2e_lib.sh): each core service's
# liveness probe and each gateway cluster's node health asked exactly once.
ps_expect_service_probes_once() {
  local name
  for name in "${PS_CORE[@]}"; do
    expect_eq "POSTs to the $name liveness probe" 1 \
      "$(ps_count_requests "$(ps_core_target "$name")" POST "$(ps_core_path "$name")")"
  done
  for name in "${PS_GATEWAY[@]}"; do
    expect_eq "GETs of gateway node health $name" 1 \
      "$(ps_count_requests "$SANDBOX_SERVER_NAME:8343" GET "/v1/health/node/vyr-$name")"
  done
}

# ps_kafka_connections HOST PORT: how many connections the Kafka relay on
# HOST:PORT has taken since the sandbox started.
ps_kafka_connections() {
  grep -c 'accepting connection' "$SANDBOX_LOGS/kafka-relay-$1-$2.log" || true
}

# ---------------------------------------------------------------------------
# Host programs

# The fakes' own key function (one definition for both sides).
eval "$(sed -n '/^fake_host_key() {$/,/^}$/p' "$(dirname "${BASH_SOURCE[0]}")/fake_host.sh")"
ps_reply_key() {
  local key
  fake_host_key key "$@"
  echo "$PS_FAKES/host/$key"
}

# ps_reply [--rc N] [--out TEXT] [--err TEXT] [--fix RULES] [--hang] -- PROGRAM ARG...
# The reply to exactly that command line (PROGRAM as fake_host.sh records
# it: a name, or /usr/bin/firewall-cmd). --fix: rules that take effect when
# the command runs. --hang: the program never ends (with a helper of its
# own; both process numbers go to $PS_FAKES/hung.pids).
ps_reply() {
  local rc=0 out="" err="" fix="" hang=0
  while [[ "$1" != -- ]]; do
    case "$1" in
      --rc) rc=$2 ;;
      --out) out=$2 ;;
      --err) err=$2 ;;
      --fix) fix=$2 ;;
      --hang) hang=1; shift; continue ;;
      *) sandbox_die "ps_reply: unknown option $1" ;;
    esac
    shift 2
  done
  shift
  local reply
  reply=$(ps_reply_key "$@")
  printf '%s' "$out" >"$reply.out"
  printf '%s' "$err" >"$reply.err"
  rm -f "$reply.fix" "$reply.hang"
  [[ -z "$fix" ]] || printf '%s\n' "$fix" >"$reply.fix"
  ((hang == 0)) || : >"$reply.hang"
  echo "$rc" >"$reply.rc"
}

# ps_restart_brings_back NAME [ps_reply options]: `systemctl restart` of
# the service's unit makes its liveness probe answer 200 from then on.
ps_restart_brings_back() {
  local name=$1
  shift
  ps_reply "$@" --fix "POST $(ps_core_target "$name") $(ps_core_path "$name") 200 body {\"status\":\"alive\"}" \
    -- systemctl restart "$(ps_unit "$name")"
}

ps_default_replies() {
  rm -f "$PS_FAKES"/host/*
  ps_reply --out $'active\n' -- systemctl is-active docker
  ps_reply --out $'"bridge"\n"host"\n"none"\n"vyrnet"\n' -- docker network ls --format '"{{.Name}}"'
  ps_reply --out "\"$PS_SUBNET\""$'\n' -- docker network inspect -f '"{{(index (.IPAM.Config) 0).Subnet}}"' vyrnet
  ps_reply --out "Chain FORWARD (policy DROP)
target     prot opt source               destination
DOCKER-USER  all  --  0.0.0.0/0            0.0.0.0/0
ACCEPT     all  --  0.0.0.0/0            $PS_SUBNET        ctstate RELATED,ESTABLISHED
ACCEPT     all  --  $PS_SUBNET        0.0.0.0/0
" -- iptables -L FORWARD -n
  ps_reply --out $'public\n' -- /usr/bin/firewall-cmd --get-default-zone
  ps_reply --out $'8105/tcp 8343/tcp 8344/tcp 9400/tcp 24224/tcp\n' -- /usr/bin/firewall-cmd --zone=public --list-ports
  ps_reply --out $'yes\n' -- /usr/bin/firewall-cmd --zone=public --query-masquerade
  # A restart that does not help, unless a scenario says otherwise.
  local name unit
  for name in "${PS_CORE[@]}"; do
    ps_reply -- systemctl restart "$(ps_unit "$name")"
  done
  for unit in $(ps_all_units); do
    [[ "$unit" == docker ]] || ps_reply --out $'active\n' -- systemctl is-active "$unit"
    ps_main_process "$unit" 0
  done
}

# ps_main_process UNIT PID: what `systemctl show UNIT --property MainPID`
# says (0: no process).
ps_main_process() {
  ps_reply --out "MainPID=$2"$'\n' -- systemctl show "$1" --property MainPID
}

ps_calls() {
  cat "$PS_FAKES/host-calls.log"
}

# The process numbers of the fake programs that hung, and of their helpers,
# that have not ended (a zombie not yet reaped counts as ended).
ps_hung_alive() {
  local pid state
  for pid in $(cat "$PS_FAKES/hung.pids" 2>/dev/null); do
    state=$(sed -e 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1) || state=""
    [[ -z "$state" || "$state" == Z ]] || echo "$pid"
  done
}

# ps_with_read_only_product_folder CMD...: runs CMD with the product's
# folder read-only (a read-only bind mount: root is refused too).
ps_with_read_only_product_folder() {
  local dir=/etc/opt/ardane/vyr
  mount --bind "$dir" "$dir"
  mount -o remount,bind,ro "$dir"
  "$@"
  umount "$dir"
}

# ps_store_set NAME VALUE: a parameter of the store's configuration node.
ps_store_set() {
  "$E2E_STORE" --server "$SANDBOX_ZK_ADDRESS" set "$PS_CONFIG_NODE/$1" "$2"
}

# ps_store_set_file NAME FILE: a parameter of the store's configuration
# node, from a file.
ps_store_set_file() {
  "$E2E_STORE" --server "$SANDBOX_ZK_ADDRESS" set-file "$PS_CONFIG_NODE/$1" "$2"
}

# ps_db_sql [DATABASE]: runs the SQL on standard input as the database's
# root, over its local socket (no TLS, no password): for scenarios that
# seed or empty the product database's tables.
ps_db_sql() {
  mariadb --no-defaults --protocol=socket -S "$SANDBOX_DIR/mariadb/data/sock" -u root "$@"
}

# ps_stop_database: the database server ends (within 20 s); connections
# to its port are refused from then on. Its files stay for the sandbox's
# own clean-up.
ps_stop_database() {
  local pid
  pid=$(sed -n 's/^MARIADB_PID=//p' "$SANDBOX_DIR/mariadb/env")
  [[ -n "$pid" ]] || sandbox_die "no database runs"
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 200); do
    sandbox_port_open 127.0.0.1 "$PS_DB_PORT" || return 0
    sleep 0.1
  done
  sandbox_die "the database did not stop"
}

# ---------------------------------------------------------------------------
# Start-up

ps_wait_port() {  # ps_wait_port ADDRESS PORT WHAT
  for _ in $(seq 200); do
    sandbox_port_open "$1" "$2" && return 0
    sleep 0.05
  done
  sandbox_die "$3 did not start listening on $1:$2"
}

ps_make_credentials() {
  local keys=$SANDBOX_DIR/keys
  mkdir -p "$keys" "$PS_DB_CERTS"
  # The database's TLS files, where the store settings say.
  install -m 0644 "$SANDBOX_MARIADB_CERTS/ca.pem" "$PS_DB_CERTS/ca.pem"
  install -m 0644 "$SANDBOX_MARIADB_CERTS/client.pem" "$PS_DB_CERTS/client.pem"
  install -m 0600 "$SANDBOX_MARIADB_CERTS/client.key" "$PS_DB_CERTS/client.key"
  # The product's RSA pair (PKCS #1 both), the product key wrapped with it,
  # and the database password sealed under the product key.
  openssl genrsa -traditional -out "$SANDBOX_CERT_DIR/eprivatekey.pem" 2048 2>/dev/null
  chmod 0640 "$SANDBOX_CERT_DIR/eprivatekey.pem"
  openssl rsa -in "$SANDBOX_CERT_DIR/eprivatekey.pem" -RSAPublicKey_out \
    -out "$SANDBOX_CERT_DIR/epublickey.pem" 2>/dev/null
  chmod 0640 "$SANDBOX_CERT_DIR/epublickey.pem"
  openssl rand -out "$keys/vyrkey" 32
  openssl pkeyutl -encrypt -inkey "$SANDBOX_CERT_DIR/eprivatekey.pem" \
    -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 \
    -in "$keys/vyrkey" -out "$keys/vyrkey.wrapped"
  # The fixture's password of vyrx509 (see test/mariadb/mariadb_fixture.sh).
  printf '%s' 'x509;pw}x' | "$E2E_SEAL" "$keys/vyrkey" >"$keys/db_cred"
  # A password an SQL Server connection can carry (a "}" beside a ";" it
  # cannot), for scenarios with an SQL Server address: ps_store_set_file
  # db_cred "$PS_MSSQL_CRED".
  printf '%s' 'mssql;pw{x' | "$E2E_SEAL" "$keys/vyrkey" >"$PS_MSSQL_CRED"

  local store=("$E2E_STORE" --server "$SANDBOX_ZK_ADDRESS")
  "${store[@]}" set "$PS_CONFIG_NODE/dbsecure" yes
  "${store[@]}" set "$PS_CONFIG_NODE/dbclientca" "$PS_DB_CERTS/ca.pem"
  "${store[@]}" set "$PS_CONFIG_NODE/dbclientcert" "$PS_DB_CERTS/client.pem"
  "${store[@]}" set "$PS_CONFIG_NODE/dbclientkey" "$PS_DB_CERTS/client.key"
  "${store[@]}" set "$PS_CONFIG_NODE/dbuser" "$PS_DB_USER"
  "${store[@]}" set "$PS_CONFIG_NODE/dburi" "127.0.0.1:$PS_DB_PORT"
  "${store[@]}" set-file "$PS_CONFIG_NODE/db_cred" "$keys/db_cred"
  "${store[@]}" set-file "$PS_CONFIG_NODE/vyrkey" "$keys/vyrkey.wrapped"
  rm -f "$keys/vyrkey"
}

ps_start_kafka() {
  local zk=$SANDBOX_ZK_CERTS bootstrap host addr first=1 ports
  sandbox_spawn kafka-mock "$E2E_KAFKA_MOCK" "$SANDBOX_DIR/kafka-bootstrap"
  for _ in $(seq 200); do
    [[ -s "$SANDBOX_DIR/kafka-bootstrap" ]] && break
    sleep 0.05
  done
  bootstrap=$(cat "$SANDBOX_DIR/kafka-bootstrap" 2>/dev/null) ||
    sandbox_die "the Kafka mock did not start (log: $SANDBOX_LOGS/kafka-mock.log)"
  for host in $(ps_up_hosts); do
    addr=$(sandbox_host_address "$host")
    ports=9094
    ((first == 0)) || ports="9092 9094"
    first=0
    for port in $ports; do
      # -d -d: each connection it takes is logged (ps_kafka_connections).
      sandbox_spawn "kafka-relay-$host-$port" socat -d -d \
        "OPENSSL-LISTEN:$port,bind=$addr,reuseaddr,fork,cert=$zk/zkserver.pem,key=$zk/zkserver.key,cafile=$zk/ca.pem,verify=1" \
        "TCP:$bootstrap"
      ps_wait_port "$addr" "$port" "the Kafka relay"
    done
  done
}

ps_start_services() {
  local zk=$SANDBOX_ZK_CERTS c=$SANDBOX_CERT_DIR host addr s=$SANDBOX_SERVER_NAME
  mkdir -p "$PS_SERVICES/rules.d"
  {
    # The server presents its own certificate, as the product's services do.
    echo "https $s 8343 $SANDBOX_SERVER_ADDRESS $c/servercert.pem $c/serverkey.pem $c/rootCAs/SSCert.pem"
    echo "https $s 8105 $SANDBOX_SERVER_ADDRESS $c/servercert.pem $c/serverkey.pem $c/rootCAs/SSCert.pem"
    echo "http 127.0.0.1 18087 127.0.0.1"
    echo "http 127.0.0.1 18088 127.0.0.1"
    echo "http 127.0.0.1 18089 127.0.0.1"
    for host in $(ps_up_hosts); do
      addr=$(sandbox_host_address "$host")
      # The server as its own infrastructure host already has its 8105.
      [[ "$addr" == "$SANDBOX_SERVER_ADDRESS" ]] ||
        echo "https $host 8105 $addr $zk/zkserver.pem $zk/zkserver.key $zk/ca.pem"
      echo "https $host 9400 $addr $zk/zkserver.pem $zk/zkserver.key $zk/ca.pem"
    done
  } >"$PS_SERVICES/listen.conf"
  ps_spawn_services
}

# ps_start_listeners LINE...: fake_services with these listeners only
# (listen.conf lines), for a scenario that needs a peer or two and not the
# whole server; ps_rule, ps_requests and the other helpers of the rules
# and the request log work on it.
ps_start_listeners() {
  mkdir -p "$PS_SERVICES/rules.d"
  printf '%s\n' "$@" >"$PS_SERVICES/listen.conf"
  ps_spawn_services
}

ps_spawn_services() {
  rm -f "$PS_SERVICES/ready"
  sandbox_spawn fake-services "$FAKE_SERVICES" "$PS_SERVICES"
  PS_SERVICES_PID=${SANDBOX_PIDS[-1]}
  for _ in $(seq 200); do
    [[ -f "$PS_SERVICES/ready" ]] && return 0
    sleep 0.05
  done
  cat "$SANDBOX_LOGS/fake-services.log" >&2
  sandbox_die "the fake services did not start"
}

ps_stop_services() {
  kill -TERM "$PS_SERVICES_PID" 2>/dev/null || true
  wait "$PS_SERVICES_PID" 2>/dev/null || true
}

# ps_raw_reply TARGET TEXT: the plain-HTTP listener TARGET (name:port of a
# listen.conf line, e.g. 127.0.0.1:18087 or infra2.vyr.test:9500) reads
# each request's head, writes TEXT (printf %b escapes: \r, \n) and closes.
# The fake services start again without that listener and socat takes its
# address and port; ps_restore_listeners (and so ps_reset) puts the
# listener back. (fake_services always writes whole, well-formed replies.)
PS_RAW_REPLY_PID=""
ps_raw_reply() {
  local name=${1%:*} port=${1##*:} line addr
  line=$(grep "^http $name $port " "$PS_SERVICES/listen.conf") ||
    sandbox_die "ps_raw_reply: no plain-HTTP listener $1"
  addr=$(awk '{ print $4 }' <<<"$line")
  cp "$PS_SERVICES/listen.conf" "$PS_SERVICES/listen.conf.all"
  grep -v "^http $name $port " "$PS_SERVICES/listen.conf.all" >"$PS_SERVICES/listen.conf"
  ps_stop_services
  ps_spawn_services
  printf '%b' "$2" >"$PS_FAKES/raw-reply.bytes"
  cat >"$PS_FAKES/raw-reply.sh" <<'EOF'
while IFS= read -r line && [[ "${line%$'\r'}" != "" ]]; do :; done
cat "$1"
EOF
  sandbox_spawn "raw-reply-$1" socat "TCP-LISTEN:$port,bind=$addr,reuseaddr,fork" \
    "EXEC:bash $PS_FAKES/raw-reply.sh $PS_FAKES/raw-reply.bytes"
  PS_RAW_REPLY_PID=${SANDBOX_PIDS[-1]}
  ps_wait_port "$addr" "$port" "the raw-reply listener"
}

# ps_status_line_only TARGET: TARGET writes "HTTP/1.1 200 OK" and its line
# end alone and closes: a dying service.
ps_status_line_only() { ps_raw_reply "$1" 'HTTP/1.1 200 OK\r\n'; }

ps_restore_listeners() {
  [[ -n "$PS_RAW_REPLY_PID" ]] || return 0
  kill -TERM "$PS_RAW_REPLY_PID" 2>/dev/null || true
  wait "$PS_RAW_REPLY_PID" 2>/dev/null || true
  PS_RAW_REPLY_PID=""
  mv "$PS_SERVICES/listen.conf.all" "$PS_SERVICES/listen.conf"
  ps_stop_services
  ps_spawn_services
}

ps_install_host_fakes() {
  local template name
  template=$(sed -e "s|@FAKES_DIR@|$PS_FAKES|" -e "s|@SANDBOX_BIN@|$SANDBOX_BIN|" \
    "$(dirname "${BASH_SOURCE[0]}")/fake_host.sh")
  mkdir -p "$PS_FAKES/host"
  for name in systemctl docker iptables; do
    sandbox_fake_program "$name" <<<"$template"
  done
  sandbox_fake_absolute /usr/bin/firewall-cmd <<<"$template"
}

ps_start() {
  sandbox_need socat
  mkdir -p "$PS_FAKES"
  sandbox_start_zk >/dev/null
  sandbox_start_mariadb "$PS_DB_PORT"
  ps_make_credentials
  ps_start_kafka
  ps_start_services
  ps_install_host_fakes
  # The product key is looked up by server only when UUID is set.
  unset UUID
  ps_reset
}

# ps_write_config HOST...: the configuration file naming HOST:2282 for
# each HOST (default: the first infrastructure host).
ps_write_config() {
  if [[ $# -eq 0 ]]; then
    set -- "$(ps_up_hosts | head -n 1)"
  fi
  sandbox_write_config "$@"
}

ps_reset() {
  ps_restore_listeners
  rm -f "$PS_SERVICES"/rules.d/*.rules
  ps_base_rules >"$PS_SERVICES/rules.d/00-base.rules"
  : >"$PS_SERVICES/requests.log"
  ps_default_replies
  : >"$PS_FAKES/host-calls.log"
  : >"$PS_FAKES/hung.pids"
  rm -rf "$PS_HEALTH_FILE" "$PS_DASHBOARD_FILE"
  ps_write_config
  sandbox_write_status '{"configType":"standalone","vyrConfigSuccess":true}'
}
