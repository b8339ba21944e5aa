# shellcheck shell=bash
# shellcheck disable=SC2034  # the MS_* names are read by the scripts that source this file
# A sandboxed server as the migration tool's update action finds it: the
# fake product server (product_server.sh, sourced here) with "kafkauri"
# naming the Kafka relay of the first infrastructure host, the stateful
# fake search engine (e2e_search_engine) over TLS with a client
# certificate on "esuri", and the directory service's configuration file
# at its real path. Sourced by the update scenarios
# (vyrmigrate_update_e2e.sh), the demo and the benchmark after sandbox.sh
# has set up the sandbox.
#
#   ms_start              brings it all up (once per sandbox)
#   es_control LINE...    commands for the search engine (see
#                         e2e_search_engine.cpp), waited for
#   es_state              what it holds and was asked, once written
#   es_indices            its indices, in name order
#   es_mapping INDEX      an index's mapping
#   es_requests           "METHOD PATH" of every request since its start
#                         (or its last "reset"), host probes left out
#   es_timed_requests     the same with "MS" after it: when the request
#                         came in, in milliseconds since the engine started
#
# Needs what product_server.sh needs, and E2E_SEARCH_ENGINE.

# shellcheck source=product_server.sh
source "$(dirname "${BASH_SOURCE[0]}")/product_server.sh"

: "${E2E_SEARCH_ENGINE:?E2E_SEARCH_ENGINE must name e2e_search_engine}"

MS_ES_DIR=$SANDBOX_DIR/search-engine
# The directory service's configuration file and the server it names.
MS_QIT_CONF=/etc/opt/ardane/Lorvane/conf/qit.conf
MS_QIT_SERVER=qit-e2e-server
# The default scanner settings, which the action writes last.
MS_SCAN_INFO_NODE=$PS_CONFIG_NODE/agentconfig/scnrdefaultinfo

ms_start_search_engine() {
  local zk=$SANDBOX_ZK_CERTS port
  mkdir -p "$MS_ES_DIR"
  sandbox_spawn search-engine "$E2E_SEARCH_ENGINE" "$MS_ES_DIR" \
    "$zk/zkserver.pem" "$zk/zkserver.key" "$zk/ca.pem"
  for _ in $(seq 200); do
    [[ -s "$MS_ES_DIR/port" ]] && break
    sleep 0.05
  done
  port=$(cat "$MS_ES_DIR/port" 2>/dev/null) ||
    sandbox_die "the search engine did not start (log: $SANDBOX_LOGS/search-engine.log)"
  # Its certificate names 127.0.0.1.
  ps_store_set esuri "127.0.0.1:$port"
  ps_store_set essecuremode yes
}

ms_start() {
  ps_start
  ps_store_set kafkauri "$(ps_up_hosts | head -n 1):9094"
  ps_store_set kafkasecuremode yes
  ms_start_search_engine
  mkdir -p "$(dirname "$MS_QIT_CONF")"
  printf 'n4u.context=o=org\nn4u.server-name=%s\n' "$MS_QIT_SERVER" >"$MS_QIT_CONF"
}

es_control() {
  rm -f "$MS_ES_DIR/control.done"
  printf '%s\n' "$@" >"$MS_ES_DIR/control.tmp"
  mv "$MS_ES_DIR/control.tmp" "$MS_ES_DIR/control"
  for _ in $(seq 200); do
    [[ -f "$MS_ES_DIR/control.done" ]] && return 0
    sleep 0.05
  done
  sandbox_die "the search engine took no commands"
}

# The search engine writes its state every 20 ms.
es_state() {
  sleep 0.1
  cat "$MS_ES_DIR/state"
}
es_indices() { es_state | awk '$1 == "index" { print $2 }'; }
es_mapping() { es_state | awk -v n="$1" '$1 == "index" && $2 == n { print $3 }'; }
es_requests() { es_state | awk '$1 == "request" { print $2, $3 }'; }
es_timed_requests() { es_state | awk '$1 == "request" { print $2, $3, $4 }'; }
