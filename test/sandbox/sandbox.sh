#!/usr/bin/env bash
# A throw-away product server for end-to-end runs of the real binaries, with
# their fixed paths and ports, that changes nothing on the machine.
#
#   sandbox.sh [--no-zk] [--] COMMAND [ARG...]
#       starts the TLS ZooKeeper (unless --no-zk), runs COMMAND, tears down
#   sandbox.sh --script FILE [ARG...]
#       sources FILE with ARGs (under `set -euo pipefail`); FILE calls the
#       functions below to start what it needs, then tears down
#
# Must run as root. Inside private mount, network and PID namespaces:
#   - the loopback interface is up and is the only one: nothing inside can
#     reach or be reached from outside, and every port is free;
#   - fresh empty folders lie over /etc/opt/ardane, /var/opt/ardane and
#     /opt/ardane (where one does not exist on the machine, an overlay of the
#     nearest existing parent, private to the namespace, makes room for it),
#     with /etc/opt/ardane/vyr created;
#   - a private /etc/hosts names the sandbox hosts (SANDBOX_HOSTS) and the
#     product server itself (SANDBOX_SERVER_HOST), and a private resolv.conf
#     points at the loopback, so no name lookup leaves;
#   - $SANDBOX_BIN comes first on PATH, for fake host programs;
#   - ZK_DIGEST_PASSWORD is exported (a fresh random one unless already set;
#     it is never printed);
#   - the working directory is the caller's.
# Everything started inside dies with the PID namespace; the mounts vanish
# with the mount namespace; the one folder made on the machine (the mount
# point of the sandbox's tmpfs, under ${TMPDIR:-/tmp}) is removed on every way
# out, failures and signals included.
#
# Hosts: SANDBOX_HOSTS is a blank-separated list of NAME=ADDRESS[:down]
# (default below). ZooKeeper serves its TLS port 2282 on the address of every
# host not marked down (the first such host directly, the others through a
# plain TCP relay to it); nothing listens on the address of a down host, so
# connections to it are refused at once.
#
# The product server: SANDBOX_SERVER_HOST is NAME=ADDRESS (default
# vyr-server.test=127.0.0.2). NAME must be the common name of the product's
# server certificate, which the tools take as this server's host name
# (test/zk/zk_fixture.sh makes that certificate for vyr-server.test);
# sandbox_start_zk checks that they agree. Nothing listens there until a
# script starts it (test/e2e/product_server.sh starts the product's fake
# services on it).
#
# Functions for FILE:
#   sandbox_start_zk          starts the TLS ZooKeeper (see above), installs
#                             the product certificates under
#                             /etc/opt/ardane/vyr/certs and sets
#                             SANDBOX_ZK_ADDRESS (first up host:2282) and
#                             SANDBOX_ZK_CERTS (the test CA and keys)
#   sandbox_stop_zk           stops it again (also done at the end)
#   sandbox_stop_store_relay ADDRESS, sandbox_start_store_relay ADDRESS
#                             take the store away from the address of an up
#                             host other than the first, and bring it back
#   sandbox_start_mariadb [PORT]   starts a MariaDB with TLS on 127.0.0.1:PORT
#                             (default 3306; test/mariadb/mariadb_fixture.sh:
#                             its users, and its CA and client pair under
#                             $SANDBOX_MARIADB_CERTS); stopped at the end
#   sandbox_write_config HOST...   writes the configuration file with a store
#                             line naming HOST:2282 for each HOST
#   sandbox_write_status [JSON]    writes the configuration status file
#   sandbox_fake_program NAME      a fake NAME first on PATH; script on stdin
#   sandbox_fake_absolute PATH     replaces the program at an absolute PATH
#                             (overlay of its folder); script on stdin
#   sandbox_spawn NAME CMD...      runs CMD in the background (log in
#                             $SANDBOX_DIR/logs/NAME.log); stopped at the end
#   sandbox_on_exit CMD...         runs CMD at the end (last registered first)
#   sandbox_host_address NAME      prints the address of a sandbox host
# Variables: SANDBOX_DIR (the sandbox's tmpfs), SANDBOX_WORK (an empty
# folder to run tools from), SANDBOX_BIN, SANDBOX_LOGS, SANDBOX_CONFIG_FILE,
# SANDBOX_STATUS_FILE, SANDBOX_CERT_DIR, SANDBOX_RUNNER (this file),
# SANDBOX_SERVER_NAME and SANDBOX_SERVER_ADDRESS (the product server).
#
# Exit status: COMMAND's or FILE's; 77 when not run as root; 1 when the
# sandbox cannot be made (namespaces not permitted, a tool missing, ...).
set -euo pipefail

SANDBOX_RUNNER=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
SANDBOX_ZK_FIXTURE=$(cd "$(dirname "$SANDBOX_RUNNER")/../zk" && pwd)/zk_fixture.sh
SANDBOX_MARIADB_FIXTURE=$(cd "$(dirname "$SANDBOX_RUNNER")/../mariadb" && pwd)/mariadb_fixture.sh
SANDBOX_HOSTS=${SANDBOX_HOSTS:-"infra1.vyr.test=127.0.0.11 infra2.vyr.test=127.0.0.12 infra3.vyr.test=127.0.0.13 infra4.vyr.test=127.0.0.14:down infra5.vyr.test=127.0.0.15:down"}
SANDBOX_SERVER_HOST=${SANDBOX_SERVER_HOST:-"vyr-server.test=127.0.0.2"}
readonly SANDBOX_STORE_PORT=2282
readonly SANDBOX_ZK_PLAIN_PORT=2181
readonly SANDBOX_EXIT_UNSUPPORTED=77

sandbox_die() {
  echo "sandbox: $*" >&2
  exit 1
}

sandbox_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 ||
      sandbox_die "'$tool' is missing (scripts/deps.sh installs it)"
  done
}

# ---------------------------------------------------------------------------
# On the machine: checks, the mount point, the namespaces.

sandbox_outside() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "sandbox: must run as root (it mounts folders and makes namespaces)" >&2
    exit "$SANDBOX_EXIT_UNSUPPORTED"
  fi
  sandbox_need unshare ip mount umount
  local probe
  if ! probe=$(unshare --mount --net --pid --fork --propagation private true 2>&1); then
    sandbox_die "private namespaces are not permitted here (unshare --mount --net --pid: ${probe:-failed}); root needs CAP_SYS_ADMIN, e.g. a privileged container"
  fi

  # Globals: the EXIT trap reads them after this function is left.
  SANDBOX_HOST_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vyr-sandbox.XXXXXX")
  SANDBOX_CHILD=""
  # The namespace dies with unshare (--kill-child), so once it has been
  # waited for nothing inside is left; the folder is only a mount point on
  # this side.
  trap 'trap - EXIT INT TERM HUP
        if [[ -n "$SANDBOX_CHILD" ]]; then
          kill -TERM "$SANDBOX_CHILD" 2>/dev/null || true
          wait "$SANDBOX_CHILD" 2>/dev/null || true
        fi
        rm -rf -- "$SANDBOX_HOST_DIR"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  # In the background so that a signal reaches the trap at once; the
  # explicit redirection keeps standard input (a non-interactive shell would
  # give a background job /dev/null).
  unshare --mount --net --pid --fork --mount-proc --propagation private --kill-child \
    -- bash "$SANDBOX_RUNNER" __inside "$SANDBOX_HOST_DIR" "$@" <&0 &
  SANDBOX_CHILD=$!
  local rc=0
  wait "$SANDBOX_CHILD" || rc=$?
  SANDBOX_CHILD=""
  exit "$rc"
}

# ---------------------------------------------------------------------------
# Inside the namespaces.

SANDBOX_PIDS=()
SANDBOX_EXIT_HOOKS=()
SANDBOX_OVERLAID=()

sandbox_on_exit() {
  local quoted
  printf -v quoted '%q ' "$@"
  SANDBOX_EXIT_HOOKS+=("$quoted")
}

sandbox_spawn() {
  local name=$1
  shift
  "$@" </dev/null >"$SANDBOX_LOGS/$name.log" 2>&1 &
  SANDBOX_PIDS+=($!)
}

sandbox_host_address() {
  local entry
  for entry in $SANDBOX_HOSTS; do
    if [[ "${entry%%=*}" == "$1" ]]; then
      entry=${entry#*=}
      echo "${entry%:down}"
      return 0
    fi
  done
  echo "sandbox: no sandbox host $1" >&2
  return 1
}

# Makes `dir` writable inside the namespace only: an overlay whose upper
# layer lies in the sandbox's tmpfs.
sandbox_overlay() {
  local dir=$1 d
  for d in "${SANDBOX_OVERLAID[@]}"; do
    [[ "$d" == "$dir" ]] && return 0
  done
  local layer
  layer="$SANDBOX_DIR/overlay/${#SANDBOX_OVERLAID[@]}"
  mkdir -p "$layer/upper" "$layer/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
  SANDBOX_OVERLAID+=("$dir")
}

# Lays a fresh empty folder over `target`, making room for it first when it
# does not exist on the machine. Room is never made in "/": an overlay there
# is not seen by processes whose root is the old "/", so the folder would be
# made on the machine's own root file system.
sandbox_mount_fresh() {
  local target=$1 name=$2
  if [[ ! -d "$target" ]]; then
    local parent
    parent=$(dirname "$target")
    while [[ ! -d "$parent" ]]; do parent=$(dirname "$parent"); done
    # An overlay over "/" is not seen by a process whose root is the old
    # "/": the folder would be made on the machine's own root. Scenarios
    # that need top-level folders run in a private root instead.
    [[ "$parent" != / ]] ||
      sandbox_die "refusing to make $target: its nearest existing parent is /"
    sandbox_overlay "$parent"
    mkdir -p "$target"
  fi
  mkdir -p "$SANDBOX_DIR/product/$name"
  mount --bind "$SANDBOX_DIR/product/$name" "$target"
}

sandbox_write_hosts() {
  local hosts="$SANDBOX_DIR/etc/hosts" entry name addr
  mkdir -p "$SANDBOX_DIR/etc"
  SANDBOX_SERVER_NAME=${SANDBOX_SERVER_HOST%%=*}
  SANDBOX_SERVER_ADDRESS=${SANDBOX_SERVER_HOST#*=}
  [[ "$SANDBOX_SERVER_NAME" != "$SANDBOX_SERVER_HOST" &&
    "$SANDBOX_SERVER_ADDRESS" =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
    sandbox_die "bad SANDBOX_SERVER_HOST '$SANDBOX_SERVER_HOST' (NAME=127.x.y.z)"
  {
    echo "127.0.0.1 localhost $(hostname)"
    echo "::1 localhost ip6-localhost ip6-loopback"
    echo "$SANDBOX_SERVER_ADDRESS $SANDBOX_SERVER_NAME"
    for entry in $SANDBOX_HOSTS; do
      name=${entry%%=*}
      addr=${entry#*=}
      addr=${addr%:down}
      [[ "$name" != "$entry" && "$addr" =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
        sandbox_die "bad SANDBOX_HOSTS entry '$entry' (NAME=127.x.y.z[:down])"
      echo "$addr $name"
    done
  } >"$hosts"
  mount --bind "$hosts" /etc/hosts
  if [[ -f /etc/resolv.conf ]]; then
    echo "nameserver 127.0.0.1" >"$SANDBOX_DIR/etc/resolv.conf"
    mount --bind "$SANDBOX_DIR/etc/resolv.conf" /etc/resolv.conf
  fi
}

sandbox_fake_program() {
  local path="$SANDBOX_BIN/$1"
  cat >"$path"
  chmod 755 "$path"
}

sandbox_fake_absolute() {
  local path=$1
  [[ "$path" == /* ]] || sandbox_die "sandbox_fake_absolute needs an absolute path: $path"
  sandbox_overlay "$(dirname "$path")"
  rm -f "$path"
  cat >"$path"
  chmod 755 "$path"
}

sandbox_write_config() {
  local list="" host
  for host in "$@"; do list="$list${list:+,}$host:$SANDBOX_STORE_PORT"; done
  cat >"$SANDBOX_CONFIG_FILE" <<EOF
# VYR server settings
NODE_NAME = vyr-server-1
ZK_URI = $list
LOG_DIR = /var/opt/ardane/vyr/log
EOF
}

sandbox_write_status() {
  local json=${1:-'{"configType":"standalone","vyrConfigSuccess":true}'}
  printf '%s' "$json" >"$SANDBOX_STATUS_FILE"
}

sandbox_port_open() {
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

sandbox_start_zk() {
  sandbox_need java openssl
  local entry name addr first_name="" first_addr="" sans="" relays=()
  for entry in $SANDBOX_HOSTS; do
    [[ "$entry" == *:down ]] && continue
    name=${entry%%=*}
    addr=${entry#*=}
    sans="$sans${sans:+,}DNS:$name"
    if [[ -z "$first_addr" ]]; then
      first_name=$name
      first_addr=$addr
    else
      relays+=("$addr")
    fi
  done
  [[ -n "$first_addr" ]] || sandbox_die "no sandbox host is up (SANDBOX_HOSTS)"
  ((${#relays[@]} == 0)) || sandbox_need socat

  if ! ZK_BIND=$first_addr ZK_TLS_PORT=$SANDBOX_STORE_PORT ZK_PLAIN_PORT=$SANDBOX_ZK_PLAIN_PORT \
    ZK_EXTRA_SANS=$sans bash "$SANDBOX_ZK_FIXTURE" start "$SANDBOX_DIR/zk" \
    >"$SANDBOX_LOGS/zk-start.log" 2>&1; then
    cat "$SANDBOX_LOGS/zk-start.log" >&2
    sandbox_die "ZooKeeper did not start"
  fi
  SANDBOX_ZK_STARTED=1
  SANDBOX_ZK_FIRST_ADDRESS=$first_addr
  for addr in "${relays[@]}"; do
    sandbox_start_store_relay "$addr"
  done

  local product="$SANDBOX_DIR/zk/product/certs"
  mkdir -p "$SANDBOX_CERT_DIR/rootCAs"
  install -m 0644 "$product/rootCAs/SSCert.pem" "$SANDBOX_CERT_DIR/rootCAs/SSCert.pem"
  install -m 0644 "$product/servercert.pem" "$SANDBOX_CERT_DIR/servercert.pem"
  install -m 0600 "$product/serverkey.pem" "$SANDBOX_CERT_DIR/serverkey.pem"
  # The tools take this server's host name from the certificate; the name
  # must be the one /etc/hosts gives the server.
  local subject
  subject=$(openssl x509 -noout -subject -in "$SANDBOX_CERT_DIR/servercert.pem")
  [[ "$subject" == *"CN = $SANDBOX_SERVER_NAME" || "$subject" == *"CN = $SANDBOX_SERVER_NAME,"* ]] ||
    sandbox_die "the product certificate ($subject) is not made out for $SANDBOX_SERVER_NAME (SANDBOX_SERVER_HOST)"
  export SANDBOX_ZK_ADDRESS="$first_name:$SANDBOX_STORE_PORT"
  export SANDBOX_ZK_CERTS="$SANDBOX_DIR/zk/certs"
}

sandbox_start_mariadb() {
  sandbox_need mariadbd mariadb-install-db mariadb
  local port=${1:-3306}
  if ! MARIADB_PORT=$port bash "$SANDBOX_MARIADB_FIXTURE" start "$SANDBOX_DIR/mariadb" \
    >"$SANDBOX_LOGS/mariadb-start.log" 2>&1; then
    cat "$SANDBOX_LOGS/mariadb-start.log" >&2
    sandbox_die "MariaDB did not start"
  fi
  sandbox_on_exit bash "$SANDBOX_MARIADB_FIXTURE" stop "$SANDBOX_DIR/mariadb"
  export SANDBOX_MARIADB_PORT=$port
  export SANDBOX_MARIADB_CERTS="$SANDBOX_DIR/mariadb/certs"
}

# sandbox_start_store_relay ADDRESS / sandbox_stop_store_relay ADDRESS:
# the relay that serves the store's port on the address of an up host
# other than the first, so that a scenario can take the store away there
# while the host's other services stay.
declare -A SANDBOX_RELAY_PID=()
sandbox_start_store_relay() {
  local addr=$1
  sandbox_spawn "relay-$addr" socat "TCP-LISTEN:$SANDBOX_STORE_PORT,bind=$addr,reuseaddr,fork" \
    "TCP:$SANDBOX_ZK_FIRST_ADDRESS:$SANDBOX_STORE_PORT"
  SANDBOX_RELAY_PID[$addr]=${SANDBOX_PIDS[-1]}
  for _ in $(seq 100); do
    sandbox_port_open "$addr" "$SANDBOX_STORE_PORT" && return 0
    sleep 0.05
  done
  sandbox_die "the relay on $addr:$SANDBOX_STORE_PORT did not start"
}

sandbox_stop_store_relay() {
  local pid=${SANDBOX_RELAY_PID[$1]:-}
  [[ -n "$pid" ]] || sandbox_die "no store relay runs on $1"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "SANDBOX_RELAY_PID[$1]"
}

sandbox_stop_zk() {
  [[ -n "${SANDBOX_ZK_STARTED:-}" ]] || return 0
  bash "$SANDBOX_ZK_FIXTURE" stop "$SANDBOX_DIR/zk" >/dev/null 2>&1 || true
  SANDBOX_ZK_STARTED=""
}

sandbox_teardown() {
  local rc=$? i pid
  trap - EXIT
  set +e
  for ((i = ${#SANDBOX_EXIT_HOOKS[@]} - 1; i >= 0; i--)); do
    eval "${SANDBOX_EXIT_HOOKS[i]}"
  done
  for pid in "${SANDBOX_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  sandbox_stop_zk
  # This shell is the PID namespace's init: whatever is still running in it
  # goes now (the kernel would end it anyway when this shell exits).
  if [[ $$ -eq 1 ]]; then kill -KILL -1 2>/dev/null; fi
  wait 2>/dev/null
  exit "$rc"
}

sandbox_inside() {
  SANDBOX_DIR=$1
  shift
  trap sandbox_teardown EXIT
  # A safety net: everything below must stay inside this namespace.
  [[ $$ -eq 1 ]] || sandbox_die "not in a PID namespace of its own"
  mount --make-rprivate /
  mount -t tmpfs -o mode=0700 vyr-sandbox "$SANDBOX_DIR"
  SANDBOX_WORK="$SANDBOX_DIR/work"
  SANDBOX_BIN="$SANDBOX_DIR/bin"
  SANDBOX_LOGS="$SANDBOX_DIR/logs"
  mkdir -p "$SANDBOX_WORK" "$SANDBOX_BIN" "$SANDBOX_LOGS" "$SANDBOX_DIR/overlay"
  ip link set lo up

  sandbox_mount_fresh /etc/opt/ardane etc
  sandbox_mount_fresh /var/opt/ardane var
  sandbox_mount_fresh /opt/ardane opt
  mkdir -p /etc/opt/ardane/vyr
  SANDBOX_CONFIG_FILE=/etc/opt/ardane/vyr/config
  SANDBOX_STATUS_FILE=/etc/opt/ardane/vyr/configurationStatus.json
  SANDBOX_CERT_DIR=/etc/opt/ardane/vyr/certs
  sandbox_write_hosts

  export SANDBOX_DIR SANDBOX_WORK SANDBOX_BIN SANDBOX_LOGS SANDBOX_CONFIG_FILE \
    SANDBOX_STATUS_FILE SANDBOX_CERT_DIR SANDBOX_RUNNER SANDBOX_HOSTS \
    SANDBOX_SERVER_HOST SANDBOX_SERVER_NAME SANDBOX_SERVER_ADDRESS
  export PATH="$SANDBOX_BIN:$PATH"
  if [[ -z "${ZK_DIGEST_PASSWORD:-}" ]]; then
    ZK_DIGEST_PASSWORD=$(openssl rand -hex 16)
  fi
  export ZK_DIGEST_PASSWORD

  if [[ "${1:-}" == "--script" ]]; then
    [[ $# -ge 2 ]] || sandbox_die "usage: sandbox.sh --script FILE [ARG...]"
    local file=$2
    shift 2
    # shellcheck disable=SC1090
    source "$file" "$@"
    exit $?
  fi
  local zk=1
  if [[ "${1:-}" == "--no-zk" ]]; then
    zk=0
    shift
  fi
  [[ "${1:-}" != "--" ]] || shift
  [[ $# -ge 1 ]] || sandbox_die "usage: sandbox.sh [--no-zk] [--] COMMAND [ARG...] | --script FILE [ARG...]"
  ((zk == 0)) || sandbox_start_zk
  local rc=0
  "$@" || rc=$?
  exit "$rc"
}

# Only when run, not when sourced by a script that wants the functions.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  if [[ "${1:-}" == "__inside" ]]; then
    shift
    sandbox_inside "$@"
  else
    case "${1:-}" in
      -h | --help)
        sed -n '2,/^set -euo/p' "$SANDBOX_RUNNER" | sed '$d; s/^# \{0,1\}//'
        exit 0
        ;;
      "")
        sed -n '2,/^set -euo/p' "$SANDBOX_RUNNER" | sed '$d; s/^# \{0,1\}//' >&2
        exit 2
        ;;
    esac
    sandbox_outside "$@"
  fi
fi
