#!/usr/bin/env bash
# Shows the health check at work on a sandboxed VYR server: installs the
# Debian packages, builds, then runs the real `vyrhealth -verbose` in a
# private sandbox (test/sandbox/sandbox.sh with test/e2e/product_server.sh:
# the product's fixed paths on temporary folders, a private /etc/hosts, a
# real ZooKeeper over TLS on the store port, a real MariaDB with TLS, a
# Kafka mock behind a TLS relay, the product's HTTPS services, gateway and
# search engine faked on their real addresses, fake systemctl, docker,
# iptables and firewall-cmd). Nothing on the machine itself is changed.
# Run as root.
#
#   scripts/demo.sh             a healthy server: every check passes
#   scripts/demo.sh --break     the policy service does not answer: the
#                               check says what failed and what to do
#   scripts/demo.sh --autofix   the same broken service, checked with
#                               -autofix: vyrhealth restarts its unit
#                               (the fake systemctl brings it back)
#   scripts/demo.sh --dashboard [--break]
#                               vyrdashboard instead, on the same server
#                               (or with the policy service broken): the
#                               status file it writes for the web dashboard
#   scripts/demo.sh --nodeswap [--replace]
#                               nodeswap instead: adds infra3.vyr.test to
#                               a two-node server (or replaces infra2)
#   scripts/demo.sh --migrate   vyrmigrate --update instead, on a server
#                               just upgraded (a stateful fake search
#                               engine holding the three old reporting
#                               indices and the obsolete ones): the indices
#                               before and after, and what it recorded in
#                               the store
#
# The build is the one scripts/test.sh makes (same folder, same options), so
# running one after the other builds the tree once. SKIP_DEPS=1 skips the
# package installation; BUILD_DIR (default build) names the build folder.
set -euo pipefail

demo_colours() {
  bold="" dim="" green="" red="" off=""
  if [[ -t 1 ]]; then
    bold=$'\e[1m' dim=$'\e[2m' green=$'\e[32m' red=$'\e[31m' off=$'\e[0m'
  fi
}

# --- the health check show ----------------------------------------------------

# Starts the sandboxed server (the policy service broken for "break" and
# "autofix") and describes it. Sets the colours and `heading`.
demo_server() {
  local mode=$1 build=$2 broken=policy
  export E2E_STORE="$build/test/e2e/e2e_store" FAKE_SERVICES="$build/test/e2e/fake_services"
  export E2E_KAFKA_MOCK="$build/test/e2e/e2e_kafka_mock" E2E_SEAL="$build/test/e2e/e2e_seal"
  # shellcheck source=../test/e2e/product_server.sh
  source "$DEMO_ROOT/test/e2e/product_server.sh"
  demo_colours
  heading() { printf '\n%s== %s ==%s\n' "$bold" "$1" "$off"; }

  printf '%sStarting a sandboxed VYR server ...%s' "$dim" "$off"
  ps_start
  printf '%s done%s\n' "$dim" "$off"
  case "$mode" in
    break) ps_core_answers "$broken" 503 ;;
    autofix)
      ps_core_answers "$broken" 503
      ps_restart_brings_back "$broken"
      ;;
  esac

  heading "A sandboxed VYR server"
  printf '    %-18s %-11s %s\n' "$SANDBOX_SERVER_NAME" "$SANDBOX_SERVER_ADDRESS" \
    "this server: gateway and core services (HTTPS 8343), configuration service (8105)"
  printf '    %-18s %-11s %s\n' "127.0.0.1" "" "aggregators (HTTP 18087-18089), MariaDB (TLS, 3306)"
  local host kafka="9092 and 9094"
  for host in $(ps_up_hosts); do
    printf '    %-18s %-11s %s\n' "$host" "$(sandbox_host_address "$host")" \
      "ZooKeeper (TLS 2282), Kafka (TLS $kafka), search engine (9400), node status (8105)"
    kafka=9094
  done
  printf '    configuration file %s:\n' "$SANDBOX_CONFIG_FILE"
  grep ZK_URI "$SANDBOX_CONFIG_FILE" | sed 's/^/        /'
  case "$mode" in
    break) printf '    %sbroken on purpose: the %s service answers 503%s\n' "$red" "$broken" "$off" ;;
    autofix)
      printf '    %sbroken on purpose: the %s service answers 503 until its unit is restarted%s\n' \
        "$red" "$broken" "$off"
      ;;
  esac
}

demo_health() {
  local mode=$1 build=$2
  local vyrhealth="$build/tools/vyrhealth/vyrhealth"
  local args=(-verbose)
  [[ "$mode" != autofix ]] || args+=(-autofix)
  demo_server "$mode" "$build"

  heading "Running"
  printf '%s$ vyrhealth %s%s\n' "$bold" "${args[*]}" "$off"
  local rc=0
  (cd "$SANDBOX_WORK" && "$vyrhealth" "${args[@]}") || rc=$?
  printf '%s(exit status %d: the verdict is in the output, the status only says the check ran)%s\n' \
    "$dim" "$rc" "$off"

  heading "What it asked the host"
  sed 's/^/    $ /' "$PS_FAKES/host-calls.log"
  printf '    (and the real openssl, for the server name in %s/servercert.pem)\n' "$SANDBOX_CERT_DIR"
  if [[ "$mode" == break ]]; then
    printf '\nTry %sscripts/demo.sh --autofix%s to let vyrhealth restart the service.\n' \
      "$bold" "$off"
  fi
  echo
  return "$rc"
}

# --- the dashboard show (--dashboard) ----------------------------------------

demo_dashboard() {
  local mode=$1 build=$2
  local vyrdashboard="$build/tools/vyrdashboard/vyrdashboard"
  demo_server "$mode" "$build"
  rm -f "$PS_DASHBOARD_FILE"

  heading "Running"
  printf '%s$ vyrdashboard%s\n' "$bold" "$off"
  local rc=0
  (cd "$SANDBOX_WORK" && "$vyrdashboard") || rc=$?
  printf '\n%s(exit status %d: the file is written; the statuses are in it)%s\n' "$dim" "$rc" "$off"

  heading "The status file for the web dashboard"
  local file=$PS_DASHBOARD_FILE
  if [[ -f "$file" ]]; then
    # The root and its categories first (their keys stand two and six
    # blanks deep), then the whole file.
    awk '/^(  |      )"serviceName": / { name = $0; sub(/^ *"serviceName": "/, "", name); sub(/",$/, "", name) }
         /^(  |      )"status": / { st = $0; sub(/^ *"status": "/, "", st); sub(/",$/, "", st)
                                    indent = ($0 ~ /^      /) ? "      " : "    "
                                    printf "%s%-32s %s\n", indent, name, st }' "$file"
    echo
    printf '%s%s%s (mode %s)\n' "$dim" "$file" "$off" "$(stat -c %a "$file")"
    sed 's/^/    /' "$file"
    printf '\n%s    (no line end after the last brace)%s\n' "$dim" "$off"
  fi
  echo
  return "$rc"
}

# --- the nodeswap show (--nodeswap) ------------------------------------------

demo_nodeswap() {
  local mode=$1 build=$2
  local nodeswap="$build/tools/nodeswap/nodeswap" store_tool="$build/test/e2e/e2e_store"
  local es_node=/quorlane/vyr/config/esuri kafka_node=/quorlane/vyr/config/kafkauri
  demo_colours
  heading() { printf '\n%s== %s ==%s\n' "$bold" "$1" "$off"; }
  show_file() {
    printf '%s%s%s\n' "$dim" "$1" "$off"
    sed 's/^/    /' "$1"
    # Say so when the file does not end with a line end (the status file).
    [[ -z "$(tail -c 1 "$1")" ]] || printf '\n'
  }
  # The status file is one line of compact JSON: shown one key a line.
  show_status() {
    printf '%s%s%s  %s(one line on disk, shown a key a line)%s\n' "$dim" "$SANDBOX_STATUS_FILE" \
      "$off" "$dim" "$off"
    sed 's/,"/,\n "/g; s/^/    /; s/\n/\n    /g' "$SANDBOX_STATUS_FILE"
    echo
  }
  store_value() { "$store_tool" get "$1" 2>/dev/null || echo "(not set)"; }
  show_store() {
    printf '%sstore parameters (ZooKeeper, read over TLS)%s\n' "$dim" "$off"
    printf '    esuri     %s\n' "$(store_value $es_node)"
    printf '    kafkauri  %s\n' "$(store_value $kafka_node)"
  }

  sandbox_start_zk >/dev/null
  # What an installed two-node server holds.
  sandbox_write_config infra1.vyr.test infra2.vyr.test
  chmod 0640 "$SANDBOX_CONFIG_FILE"
  sandbox_write_status '{"configType":"cluster","esURI":"infra1.vyr.test:9400,infra2.vyr.test:9400","kafkaURI":"infra1.vyr.test:9094,infra2.vyr.test:9094","vyrConfigSuccess":true,"zkURI":"infra1.vyr.test:2282,infra2.vyr.test:2282"}'
  "$store_tool" set $es_node "infra1.vyr.test:9400,infra2.vyr.test:9400"
  "$store_tool" set $kafka_node "infra1.vyr.test:9094,infra2.vyr.test:9094"
  cp -p "$SANDBOX_CONFIG_FILE" "$SANDBOX_DIR/config.before"

  if [[ "$mode" == replace ]]; then
    printf '%snodeswap demo: replace infra2.vyr.test by infra3.vyr.test on a two-node server%s\n' "$bold" "$off"
  else
    printf '%snodeswap demo: add infra3.vyr.test to a two-node server%s\n' "$bold" "$off"
  fi
  heading "A sandboxed VYR server"
  local entry name addr
  for entry in $SANDBOX_HOSTS; do
    name=${entry%%=*}
    addr=${entry#*=}
    if [[ "$addr" == *:down ]]; then
      printf '    %-18s %-12s %s\n' "$name" "${addr%:down}" "down (nothing listens)"
    else
      printf '    %-18s %-12s %s\n' "$name" "$addr" "ZooKeeper over TLS on port 2282"
    fi
  done
  printf '    (a private /etc/hosts; the product certificates are in %s)\n' "$SANDBOX_CERT_DIR"

  heading "Before"
  show_file "$SANDBOX_CONFIG_FILE"
  show_status
  show_store

  local args
  if [[ "$mode" == replace ]]; then
    args=(-replace -old infra2.vyr.test -new infra3.vyr.test)
  else
    args=(-add -infra infra3.vyr.test)
  fi
  heading "Running"
  printf '%s$ nodeswap %s%s\n' "$bold" "${args[*]}" "$off"
  local rc=0
  (cd "$SANDBOX_WORK" && "$nodeswap" "${args[@]}") || rc=$?
  if ((rc == 0)); then
    printf '%s(exit status 0%s)%s\n' "$green" \
      "$([[ "$mode" == replace ]] && echo ': a replacement prints nothing on success')" "$off"
  else
    printf '(exit status %d)\n' "$rc"
  fi

  heading "After"
  show_file "$SANDBOX_CONFIG_FILE"
  printf '%s    what changed:%s\n' "$dim" "$off"
  { diff -u "$SANDBOX_DIR/config.before" "$SANDBOX_CONFIG_FILE" || true; } |
    sed -n '/^[-+][^-+]/s/^/      /p'
  printf '%s    (mode kept: %s)%s\n' "$dim" "$(stat -c %a "$SANDBOX_CONFIG_FILE")" "$off"
  show_status
  show_store
  echo
  return "$rc"
}

# --- the migration show (--migrate) ------------------------------------------

demo_migrate() {
  local build=$2
  local vyrmigrate="$build/tools/vyrmigrate/vyrmigrate" prefix=/vyr/media/
  export E2E_STORE="$build/test/e2e/e2e_store" FAKE_SERVICES="$build/test/e2e/fake_services"
  export E2E_KAFKA_MOCK="$build/test/e2e/e2e_kafka_mock" E2E_SEAL="$build/test/e2e/e2e_seal"
  export E2E_SEARCH_ENGINE="$build/test/e2e/e2e_search_engine"
  # shellcheck source=../test/e2e/migrate_server.sh
  source "$DEMO_ROOT/test/e2e/migrate_server.sh"
  demo_colours
  heading() { printf '\n%s== %s ==%s\n' "$bold" "$1" "$off"; }
  store_value() {
    local value
    value=$("$E2E_STORE" get "$1" 2>/dev/null) || value="(not set)"
    printf '%s' "${value:-(empty)}"
  }
  show_store() {
    printf '%sstore records (ZooKeeper, read over TLS)%s\n' "$dim" "$off"
    printf '    %-44s %s\n' "${MS_SCAN_INFO_NODE#"$PS_CONFIG_NODE/"}" "$(store_value "$MS_SCAN_INFO_NODE")"
    printf '    %-44s %s\n' mediavolume/mediavolpath "$(store_value "$PS_CONFIG_NODE/mediavolume/mediavolpath")"
    printf '    %-44s %s\n' mediavolume/servername "$(store_value "$PS_CONFIG_NODE/mediavolume/servername")"
  }
  show_indices() {
    printf '%ssearch engine indices%s\n' "$dim" "$off"
    es_indices | sed 's/^/    /'
  }
  run() {
    local rc=0
    printf '%s$ vyrmigrate %s%s\n' "$bold" "$*" "$off"
    (cd "$SANDBOX_WORK" && "$vyrmigrate" "$@") || rc=$?
    # The action's last text may end no line.
    printf '\n%s(exit status %d)%s\n' "$([[ $rc == 0 ]] && echo "$green" || echo "$red")" "$rc" "$off"
    return "$rc"
  }

  printf '%sStarting a sandboxed VYR server ...%s' "$dim" "$off"
  ms_start
  # What a server just upgraded holds: the three reporting indices under
  # their old names, the insight indices the release drops, one index of
  # something else. Each copy runs for a moment on the search engine.
  es_control "index cloudstat_cache 1200" "index cloudstat_fileinfo 5400" \
    "index cloudstat_jobinfo 80" "index status_summary 0" "index maze_runner_md 0" \
    "index t1_tierinfo 0" "index vol_media1 0" "index audit_log 0" "copy-ms 700"
  es_indices >"$SANDBOX_DIR/indices.before"
  printf '%s done%s\n' "$dim" "$off"

  heading "A sandboxed VYR server, just upgraded"
  printf '    store        %s (ZooKeeper over TLS)\n' "$SANDBOX_ZK_ADDRESS"
  printf '    Kafka        %s (TLS; the mock creates the topics asked for)\n' "$(store_value "$PS_CONFIG_NODE/kafkauri")"
  printf '    search       %s (TLS, client certificate; a stateful fake)\n' "$(store_value "$PS_CONFIG_NODE/esuri")"
  printf '    directory    %s names the server "%s"\n' "$MS_QIT_CONF" "$MS_QIT_SERVER"

  heading "Before"
  show_indices
  show_store

  heading "Running"
  local rc=0
  run --update -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path "$prefix" || rc=$?
  printf '%s    ("Completed ...%%" is rewritten in place as the copy goes on)%s\n' "$dim" "$off"

  heading "After"
  show_indices
  printf '%s    what changed:%s\n' "$dim" "$off"
  { diff -u "$SANDBOX_DIR/indices.before" <(es_indices) || true; } |
    sed -n '/^[-+][^-+]/s/^/      /p'
  printf '%s    (the new indices carry their mappings; the copies are done, the sources gone)%s\n' \
    "$dim" "$off"
  show_store
  printf '%s    (the scanner settings record is written last: a later run finds it and skips)%s\n' \
    "$dim" "$off"
  printf '\n%swhat it asked the search engine%s\n' "$dim" "$off"
  # A request repeated in a row (the polls of a copy) is shown once.
  es_requests | awk 'function flush() { if (n) printf "    %s%s\n", last, (n > 1 ? "  (" n " times)" : "") }
                     { r = $1 " " $2; if (r == last) { n++; next } flush(); last = r; n = 1 }
                     END { flush() }'

  heading "Running again"
  run --update -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path "$prefix" || true
  echo
  return "$rc"
}

if [[ "${1:-}" == "__show" ]]; then
  shift
  DEMO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  show=$1
  shift
  "$show" "$@"
  return $?
fi

# --- on the machine ----------------------------------------------------------

cd "$(dirname "$0")/.."
usage() {
  echo "usage: $0 [--break | --autofix | --dashboard [--break] | --nodeswap [--replace] | --migrate]" >&2
  exit 2
}
show=demo_health
mode=healthy
case "${1:-}" in
  "") ;;
  --break) mode="break" ;;
  --autofix) mode="autofix" ;;
  --dashboard)
    show=demo_dashboard
    case "${2:-}" in
      "") ;;
      --break) mode="break" ;;
      *) usage ;;
    esac
    [[ $# -le 2 ]] || usage
    ;;
  --nodeswap)
    show=demo_nodeswap
    mode=add
    case "${2:-}" in
      "") ;;
      --replace) mode=replace ;;
      *) usage ;;
    esac
    [[ $# -le 2 ]] || usage
    ;;
  --migrate)
    show=demo_migrate
    mode=update
    [[ $# -le 1 ]] || usage
    ;;
  -h | --help)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 0
    ;;
  *) usage ;;
esac
[[ "$show" != demo_health || $# -le 1 ]] || usage
if [[ "$(id -u)" -ne 0 ]]; then
  echo "demo.sh: run as root: it installs packages and makes a private sandbox" >&2
  exit 1
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
step() {
  local what=$1
  shift
  printf '%s ... ' "$what"
  if "$@" >"$log" 2>&1; then
    echo "done"
  else
    echo failed
    tail -n 40 "$log" >&2
    exit 1
  fi
}
[[ "${SKIP_DEPS:-0}" == 1 ]] || step "Installing the Debian packages" scripts/deps.sh
# The build shows ninja's progress; the options are scripts/test.sh's, so the
# tests reuse this build.
printf 'Building into %s/ (the first time takes a minute or two):\n' "${BUILD_DIR:-build}"
scripts/build.sh -DVYR_WERROR=ON || { echo "demo.sh: the build failed" >&2; exit 1; }
echo
build=$(cd "${BUILD_DIR:-build}" && pwd)
for tool in test/e2e/e2e_store test/e2e/fake_services test/e2e/e2e_kafka_mock test/e2e/e2e_seal \
  test/e2e/e2e_search_engine; do
  [[ -x "$build/$tool" ]] ||
    { echo "demo.sh: $build/$tool is missing (build with tests on)" >&2; exit 1; }
done

rm -f "$log"
trap - EXIT
exec bash test/sandbox/sandbox.sh --script "$PWD/scripts/demo.sh" __show "$show" "$mode" "$build"
