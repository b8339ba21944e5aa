# shellcheck shell=bash
# Shell functions the throw-away test servers share (test/zk/zk_fixture.sh,
# test/mariadb/mariadb_fixture.sh). Sourced, not run:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/../fixture_lib.sh"
#
#   fixture_args "$@"
#       the command line every fixture takes, "start|stop <dir>": sets the
#       globals action and dir; a wrong count, an empty dir or "/" is a usage
#       error (exit 2)
#   fixture_usage
#       prints the usage and exits with 2
#   fixture_port_in_use HOST PORT
#       true when something accepts connections on HOST:PORT
#   fixture_free_port HOST [SKIP]
#       prints a port below the kernel's range of ports for outgoing
#       connections and listeners on port 0 (from 10000; 20000-32767 where
#       the range cannot be read) that nothing listens on and that is not
#       SKIP (a port already chosen but not yet bound), so that the other
#       tests running meanwhile cannot take it before the server binds it;
#       fails after 200 tries
#   fixture_make_ca DIR NAME CN
#       DIR/NAME.key and DIR/NAME.pem: a root (EC P-256, 30 days, CA:TRUE,
#       certificate signing only, AKI = SKI)
#   fixture_make_leaf DIR NAME CA CN SAN
#       DIR/NAME.key and DIR/NAME.pem signed by DIR/CA.pem: EC P-256, 30
#       days, server and client use, subjectAltName SAN in OpenSSL's form;
#       leaves DIR/CA.srl behind
#   fixture_stop_pid PID TENTHS
#       SIGTERM to PID, up to TENTHS tenths of a second for it to end, then
#       SIGKILL; nothing when PID is empty or not running
#
# The caller runs under `set -euo pipefail`.

fixture_usage() {
  echo "usage: $0 start|stop <dir>" >&2
  exit 2
}

fixture_args() {
  [[ $# -eq 2 ]] || fixture_usage
  # shellcheck disable=SC2034 # read by the fixture script
  action=$1
  dir=$2
  [[ -n "$dir" && "$dir" != "/" ]] || fixture_usage
}

fixture_port_in_use() {
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

fixture_free_port() {
  local host=$1 skip=${2:-} p tries=0 low=20000 high=32768 range
  if read -r range _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null &&
    [[ "$range" =~ ^[0-9]+$ ]] && ((range > 11000)); then
    low=10000 high=$range
  fi
  while ((tries++ < 200)); do
    p=$((low + RANDOM % (high - low)))
    if ! fixture_port_in_use "$host" "$p" && [[ "$p" != "$skip" ]]; then
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

fixture_make_ca() {
  local c=$1 name=$2 cn=$3
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$c/$name.key" 2>/dev/null
  openssl req -x509 -new -key "$c/$name.key" -days 30 -subj "/CN=$cn" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -addext "authorityKeyIdentifier=keyid:always" \
    -out "$c/$name.pem" 2>/dev/null
}

fixture_make_leaf() {
  local c=$1 name=$2 ca=$3 cn=$4 san=$5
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
  openssl x509 -req -in "$c/$name.csr" -CA "$c/$ca.pem" -CAkey "$c/$ca.key" \
    -CAcreateserial -days 30 -extfile "$c/$name.ext" -out "$c/$name.pem" 2>/dev/null
  rm -f "$c/$name.csr" "$c/$name.ext"
}

fixture_stop_pid() {
  local pid=$1 tenths=$2
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq "$tenths"); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
}
