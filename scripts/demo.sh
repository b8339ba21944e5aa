#!/usr/bin/env bash
# Shows nodeswap at work on a sandboxed VYR server: installs the Debian
# packages, builds, then runs the real nodeswap in a private sandbox
# (test/sandbox/sandbox.sh: the product's fixed paths on temporary folders,
# a private /etc/hosts, a real ZooKeeper over TLS on the store port) and
# prints the configuration file, the status file and the store parameters
# before and after. Nothing on the machine itself is changed.
#
#   sudo scripts/demo.sh             adds infra3.vyr.test to infra1 and infra2
#   sudo scripts/demo.sh --replace   replaces infra2.vyr.test by infra3.vyr.test
#
# SKIP_DEPS=1 skips the package installation; BUILD_DIR (default build)
# names the build folder.
set -euo pipefail

# --- the show, sourced by sandbox.sh inside the sandbox ----------------------

demo_show() {
  local mode=$1 build=$2
  local nodeswap="$build/tools/nodeswap/nodeswap" store_tool="$build/test/e2e/e2e_store"
  local es_node=/quorlane/vyr/config/esuri kafka_node=/quorlane/vyr/config/kafkauri
  local bold="" dim="" green="" off=""
  if [[ -t 1 ]]; then
    bold=$'\e[1m' dim=$'\e[2m' green=$'\e[32m' off=$'\e[0m'
  fi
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

if [[ "${1:-}" == "__show" ]]; then
  shift
  demo_show "$@"
  return $?
fi

# --- on the machine ----------------------------------------------------------

cd "$(dirname "$0")/.."
mode=add
case "${1:-}" in
  "") ;;
  --replace) mode=replace ;;
  -h | --help)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "usage: $0 [--replace]" >&2
    exit 2
    ;;
esac
if [[ "$(id -u)" -ne 0 ]]; then
  echo "demo.sh: run as root (sudo scripts/demo.sh): it installs packages and makes a private sandbox" >&2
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
step "Building" scripts/build.sh
build=$(cd "${BUILD_DIR:-build}" && pwd)
[[ -x "$build/test/e2e/e2e_store" ]] ||
  { echo "demo.sh: $build/test/e2e/e2e_store is missing (build with tests on)" >&2; exit 1; }

rm -f "$log"
trap - EXIT
exec bash test/sandbox/sandbox.sh --script "$PWD/scripts/demo.sh" __show "$mode" "$build"
