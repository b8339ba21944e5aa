# shellcheck shell=bash
# End-to-end scenarios of the real vyrmigrate binary on a sandboxed server
# (test/sandbox/sandbox.sh): the product's fixed paths under
# /etc/opt/ardane/vyr and /opt/ardane/vyr, the real TLS ZooKeeper, the
# product's peers faked by fake_services on their real ports.
#
#   sandbox.sh --script vyrmigrate_e2e.sh GROUP...
#
# Groups:
#   cli    a table of command lines: action words, option parsing, help,
#          required options (status, standard output and standard error)
#   keys   --standalone on the TLS store (a new pair wraps the same product
#          key; "rsa" present and no private key: status 2, nothing
#          changed; an existing pair is kept; a public key file of another
#          pair: status 1, nothing changed; a run killed between the two
#          new key files (strace) and run again; a product-key file that
#          cannot be written; two runs at once, the key lock held by the
#          scenario until both wait for it; a link in the key lock's
#          place), --verify and --generate on the real key paths
#   scale  --scale against a fake main server on :8105 (HTTPS, no client
#          certificate) trusted through the platform's store, which inside
#          the sandbox is a bundle of the scenario's own CA; a fake
#          /opt/ardane/vyr/bin/scale_config.sh recording its arguments
#   count  --count against the search-engine fake on :9500 (HTTPS with the
#          product's certificates, and plain HTTP); the count file is the
#          real /tmp path, with a private /tmp for each run
#   java   --javaversion with a fake "java" first on PATH
# The scale group needs SANDBOX_HOSTS to name vyr-main.test and
# vyr-rogue.test (test/e2e/CMakeLists.txt sets it).
# VYRMIGRATE names the binary; product_server.sh lists the helpers it needs.
#
# Every expected text is written here from what the program must print,
# never copied from its output.

# shellcheck source=e2e_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
# shellcheck source=product_server.sh
source "$(dirname "${BASH_SOURCE[0]}")/product_server.sh"

: "${VYRMIGRATE:?VYRMIGRATE must name the vyrmigrate binary}"

umask 022
# The product key is looked up by server only when UUID is set.
unset UUID

readonly MIG=$SANDBOX_DIR/mig
readonly CERTS=/etc/opt/ardane/vyr/certs
readonly PRIVATE_KEY=$CERTS/eprivatekey.pem
readonly PUBLIC_KEY=$CERTS/epublickey.pem
readonly BACKUP=/etc/opt/ardane/vyr/backup/certs
readonly KEY_FILE=/etc/opt/ardane/vyr/.encVYRKey
readonly KEYS_LOCK=/etc/opt/ardane/vyr/keys.lock
readonly SCRIPT=/opt/ardane/vyr/bin/scale_config.sh
readonly REGISTER=/api/v1/config/registerscalewithvyr
# The private /tmp of the count runs, as the sandbox sees it.
readonly MIG_TMP=$MIG/tmp
readonly COUNT_FILE=$MIG_TMP/vyrelasticcount
mkdir -p "$MIG" "$MIG_TMP"

mig_run() { e2e_run "$VYRMIGRATE" "$@"; }

# The key library logs its failures on standard output as well
# ('level="error" msg=...' lines): the action's own messages are the
# other lines.
expect_messages() {  # WHAT TEXT
  local messages
  messages=$(printf '%s' "$E2E_STDOUT" | grep -v '^level="' ; printf x)
  expect_eq "$1" "$2" "${messages%x}"
}

# The option list of a set: two lines per option, sorted by name.
option_list() {  # NAME=HELP...
  local entry
  for entry in "$@"; do
    printf '  -%s string\n    \t%s\n' "${entry%%=*}" "${entry#*=}"
  done
}
readonly ZK_HELP="zk_uri=Specify the Zookeeper URI. {Required}"
readonly PREFIX_HELP="prefix_path=Specify the Configuration path. {Required}"
readonly SERVER_HELP="vyr_server=Specify the VYR Server address. {Required}"
readonly PAIR_HELP="key_pair=Specify the Key pair type. (cert | rsa) {Required}"
readonly SECURE_HELP="secure=Specify if secure or no. (yes | no) {Required}"

# ---------------------------------------------------------------------------
# cli

# The option lists are read by name (${!set}) below.
# shellcheck disable=SC2034
scenario_cli() {
  local standalone scale verify update generate count
  standalone=$(option_list "$PREFIX_HELP" "$ZK_HELP"; printf x)
  standalone=${standalone%x}
  scale=$(option_list "$SERVER_HELP" "$ZK_HELP"; printf x)
  scale=${scale%x}
  verify=$(option_list "$PAIR_HELP" "$ZK_HELP"; printf x)
  verify=${verify%x}
  update=$standalone
  generate=""
  count=$(option_list "$SECURE_HELP" "$ZK_HELP"; printf x)
  count=${count%x}

  # status | stderr: "" (nothing), "list:<set>" (the option list alone),
  # "usage:<set>" (the usage alone), "report:<set>" (one report line, then
  # the usage) | the arguments (one word each, "\x" = empty).
  local cases=(
    "1||"
    "1||--STANDALONE -zk_uri a -prefix_path b"
    "1||-standalone -zk_uri a -prefix_path b"
    "1||standalone"
    "1||--Javaversion"
    "1||--help"
    "1|list:standalone|--standalone -zk_uri infra1.vyr.test:2282"
    "1|list:standalone|--standalone -prefix_path /unused"
    "1|list:standalone|--standalone --zk_uri=a --prefix_path="
    "1|list:scale|--scale -zk_uri a"
    "1|list:verify|--verify -zk_uri= -key_pair rsa"
    "1|list:update|--update -zk_uri a"
    "1|list:count|--count -zk_uri a -- -secure yes"
    "1|list:count|--count -zk_uri a stop -secure yes"
    "2|usage:verify|--verify -h"
    "2|usage:count|--count --help"
    "2|usage:generate|--generate -help"
    "2|report:scale|--scale -zk_uri a -vyr_server b -bogus c"
    "2|report:verify|--verify -zk_uri a -key_pair"
    "2|report:count|--count ---zk_uri a"
    "2|report:generate|--generate -zk_uri a"
  )
  local c status want args words report rest set
  for c in "${cases[@]}"; do
    status=${c%%|*}
    rest=${c#*|}
    want=${rest%%|*}
    args=${rest#*|}
    read -r -a words <<<"$args"
    e2e_scenario "cli: vyrmigrate $args"
    mig_run "${words[@]}"
    expect_eq "status" "$status" "$E2E_RC"
    expect_eq "stdout" "" "$E2E_STDOUT"
    set=${want#*:}
    local list=""
    [[ -z "$want" ]] || list=${!set}
    case "$want" in
      "") expect_eq "stderr" "" "$E2E_STDERR" ;;
      list:*) expect_eq "stderr" "$list" "$E2E_STDERR" ;;
      usage:*) expect_eq "stderr" "Usage of $set:"$'\n'"$list" "$E2E_STDERR" ;;
      report:*)
        report=${E2E_STDERR%%$'\n'*}
        [[ -n "$report" && "$report" != "Usage of"* ]] ||
          e2e_fail "stderr: no report line before the usage: $(printf '%q' "$E2E_STDERR")"
        expect_eq "stderr after the report" "Usage of $set:"$'\n'"$list" "${E2E_STDERR#*$'\n'}"
        ;;
    esac
    e2e_end
  done
}

# ---------------------------------------------------------------------------
# keys

OAEP=(-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256)

# The backup server pair (PKCS #1 key), the product key, and "vyrkey"
# wrapped with the backup certificate: a server before its migration.
keys_setup() {
  mkdir -p "$BACKUP" "$MIG/keys"
  openssl genrsa -traditional -out "$BACKUP/serverkey.pem" 2048 2>/dev/null
  openssl req -new -x509 -key "$BACKUP/serverkey.pem" -subj "/CN=$SANDBOX_SERVER_NAME" \
    -days 2 -out "$BACKUP/servercert.pem" 2>/dev/null
  openssl rand -out "$MIG/keys/product" 32
  openssl pkeyutl -encrypt -certin -inkey "$BACKUP/servercert.pem" "${OAEP[@]}" \
    -in "$MIG/keys/product" -out "$MIG/keys/wrapped-backup"
}

# The wrapped product key in the store, byte for byte.
stored_vyrkey() {  # FILE
  "$E2E_STORE" get "$PS_CONFIG_NODE/vyrkey" >"$1"
  truncate -s -1 "$1"
}

# expect_unwraps WHAT WRAPPED: WRAPPED opens with the RSA private key file
# to the product key.
expect_unwraps() {
  local out=$MIG/keys/unwrapped
  rm -f "$out"
  if ! openssl pkeyutl -decrypt -inkey "$PRIVATE_KEY" "${OAEP[@]}" -in "$2" -out "$out" 2>/dev/null; then
    e2e_fail "$1: does not unwrap with $PRIVATE_KEY"
    return 0
  fi
  cmp -s "$out" "$MIG/keys/product" || e2e_fail "$1: unwraps to another key"
}

# The public key file is the private key's public half (PKCS #1 both).
expect_pair() {
  local derived
  derived=$(openssl rsa -in "$PRIVATE_KEY" -RSAPublicKey_out 2>/dev/null)
  expect_eq "$1: public key file is the private key's" "$derived" "$(cat "$PUBLIC_KEY" 2>/dev/null)"
  expect_prefix "$1: private key block" "-----BEGIN RSA PRIVATE KEY-----" "$(cat "$PRIVATE_KEY" 2>/dev/null)"
  expect_mode "$1: private key mode" "$PRIVATE_KEY" 640
  expect_mode "$1: public key mode" "$PUBLIC_KEY" 640
}

rsa_present() {
  local rc=0
  "$E2E_STORE" get "$PS_CONFIG_NODE/rsa" >/dev/null 2>&1 || rc=$?
  echo "$rc"
}

scenario_standalone_new_pair() {
  e2e_scenario "--standalone: no pair, no \"rsa\": a new pair wraps the same product key"
  rm -f "$PRIVATE_KEY" "$PUBLIC_KEY" "$KEY_FILE"
  "$E2E_STORE" set-file "$PS_CONFIG_NODE/vyrkey" "$MIG/keys/wrapped-backup"
  expect_eq "\"rsa\" before the run (absent: 3)" 3 "$(rsa_present)"
  mig_run --standalone -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path /unused/path
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "stdout" $'Generating RSA Public/Private keys.\n' "$E2E_STDOUT"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_pair "new pair"
  stored_vyrkey "$MIG/keys/stored"
  expect_unwraps "store's vyrkey" "$MIG/keys/stored"
  expect_unwraps "product-key file" "$KEY_FILE"
  expect_mode "product-key file mode" "$KEY_FILE" 0
  expect_eq "\"rsa\" after the run (present: 0)" 0 "$(rsa_present)"
  expect_mode "key lock file mode" "$KEYS_LOCK" 600
  e2e_end
}

scenario_standalone_rsa_present() {
  e2e_scenario "--standalone: \"rsa\" present, no private key: status 2, nothing changed"
  # The store as the first scenario left it ("rsa" set), the product key
  # wrapped with the backup certificate again; the private key file gone.
  "$E2E_STORE" set-file "$PS_CONFIG_NODE/vyrkey" "$MIG/keys/wrapped-backup"
  rm -f "$PRIVATE_KEY" "$KEY_FILE"
  e2e_snapshot "$PUBLIC_KEY"
  mig_run --standalone -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path /unused/path
  expect_eq "status" 2 "$E2E_RC"
  expect_eq "stdout" $'RSA Public/Private keys are already generated.\n' "$E2E_STDOUT"
  expect_eq "stderr" "" "$E2E_STDERR"
  [[ ! -e "$PRIVATE_KEY" ]] || e2e_fail "a private key file was made"
  [[ ! -e "$KEY_FILE" ]] || e2e_fail "a product-key file was written"
  expect_untouched "$PUBLIC_KEY"
  stored_vyrkey "$MIG/keys/stored"
  expect_same_file "store's vyrkey" "$MIG/keys/stored" "$MIG/keys/wrapped-backup"
  e2e_end
}

scenario_standalone_existing_pair() {
  e2e_scenario "--standalone: a pair present is kept and wraps the product key"
  rm -f "$PRIVATE_KEY" "$PUBLIC_KEY" "$KEY_FILE"
  openssl genrsa -traditional -out "$PRIVATE_KEY" 2048 2>/dev/null
  openssl rsa -in "$PRIVATE_KEY" -RSAPublicKey_out -out "$PUBLIC_KEY" 2>/dev/null
  chmod 640 "$PRIVATE_KEY" "$PUBLIC_KEY"
  "$E2E_STORE" set-file "$PS_CONFIG_NODE/vyrkey" "$MIG/keys/wrapped-backup"
  e2e_snapshot "$PRIVATE_KEY" "$PUBLIC_KEY"
  mig_run --standalone -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path /unused/path
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "stdout" "" "$E2E_STDOUT"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_untouched "$PRIVATE_KEY" "$PUBLIC_KEY"
  stored_vyrkey "$MIG/keys/stored"
  expect_unwraps "store's vyrkey" "$MIG/keys/stored"
  expect_unwraps "product-key file" "$KEY_FILE"
  e2e_end
}

scenario_standalone_failures() {
  e2e_scenario "--standalone: backup certificate missing; product key not wrapped for it"
  "$E2E_STORE" set-file "$PS_CONFIG_NODE/vyrkey" "$MIG/keys/wrapped-backup"
  mv "$BACKUP/servercert.pem" "$MIG/keys/servercert.away"
  mig_run --standalone -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path /p
  expect_eq "status (no certificate)" 1 "$E2E_RC"
  expect_messages "stdout (no certificate)" \
    $'Failed to read certificates for initializing VYR encryption keys.\n'
  mv "$MIG/keys/servercert.away" "$BACKUP/servercert.pem"
  # The store holds the key wrapped for the RSA pair (an already migrated
  # server): the backup certificate's key cannot open it.
  openssl pkeyutl -encrypt -pubin -inkey "$PUBLIC_KEY" "${OAEP[@]}" \
    -in "$MIG/keys/product" -out "$MIG/keys/wrapped-rsa"
  "$E2E_STORE" set-file "$PS_CONFIG_NODE/vyrkey" "$MIG/keys/wrapped-rsa"
  e2e_snapshot "$PRIVATE_KEY" "$PUBLIC_KEY"
  mig_run --standalone -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path /p
  expect_eq "status (not wrapped for the certificate)" 1 "$E2E_RC"
  expect_messages "stdout (not wrapped for the certificate)" \
    $'Failed to initialize VYR encryption keys.\n'
  expect_untouched "$PRIVATE_KEY" "$PUBLIC_KEY"
  stored_vyrkey "$MIG/keys/stored"
  expect_same_file "store's vyrkey" "$MIG/keys/stored" "$MIG/keys/wrapped-rsa"
  e2e_end
}

scenario_verify() {
  # The pair of the previous scenario stays; "wrapped-rsa" is wrapped for
  # it, "wrapped-backup" for the backup certificate.
  # wrapping | key_pair | status | stdout
  local cases=(
    "backup|cert|0|"
    "backup|CERT|0|"
    "backup|anything|0|"
    "backup|rsa|1|Verify: Failed to initialize the VYR key using RSA key pair."
    "rsa|rsa|0|"
    "rsa| rsa |0|"
    "rsa|Rsa|1|Verify: Failed to initialize VYR encryption keys using certificates."
    "rsa|cert|1|Verify: Failed to initialize VYR encryption keys using certificates."
  )
  local c wrapping pair status out
  for c in "${cases[@]}"; do
    IFS='|' read -r wrapping pair status out <<<"$c"
    e2e_scenario "--verify: key_pair '$pair', product key wrapped for $wrapping"
    "$E2E_STORE" set-file "$PS_CONFIG_NODE/vyrkey" "$MIG/keys/wrapped-$wrapping"
    mig_run --verify -zk_uri "$SANDBOX_ZK_ADDRESS" -key_pair "$pair"
    expect_eq "status" "$status" "$E2E_RC"
    expect_messages "stdout" "${out:+$out$'\n'}"
    expect_eq "stderr" "" "$E2E_STDERR"
    e2e_end
  done

  e2e_scenario "--verify: rsa without key files; cert without the backup pair"
  mkdir -p "$MIG/keys/away"
  mv "$PRIVATE_KEY" "$PUBLIC_KEY" "$MIG/keys/away/"
  mig_run --verify -zk_uri "$SANDBOX_ZK_ADDRESS" -key_pair rsa
  expect_eq "status (rsa)" 1 "$E2E_RC"
  expect_messages "stdout (rsa)" $'Verify: Failed to read RSA key pairs\n'
  mv "$MIG/keys/away/eprivatekey.pem" "$MIG/keys/away/epublickey.pem" "$CERTS/"
  mv "$BACKUP/serverkey.pem" "$MIG/keys/serverkey.away"
  mig_run --verify -zk_uri "$SANDBOX_ZK_ADDRESS" -key_pair cert
  expect_eq "status (cert)" 1 "$E2E_RC"
  expect_messages "stdout (cert)" \
    $'Verify: Failed to read certificates for initializing VYR encryption keys.\n'
  mv "$MIG/keys/serverkey.away" "$BACKUP/serverkey.pem"
  e2e_end
}

scenario_generate() {
  e2e_scenario "--generate: a new pair when the private key file is missing"
  rm -f "$PRIVATE_KEY" "$PUBLIC_KEY"
  mig_run --generate
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "stdout" "" "$E2E_STDOUT"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_pair "generated pair"
  e2e_end

  e2e_scenario "--generate: an existing private key file is kept, even without its public half"
  rm -f "$PUBLIC_KEY"
  e2e_snapshot "$PRIVATE_KEY"
  mig_run --generate
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "stdout" "" "$E2E_STDOUT"
  expect_untouched "$PRIVATE_KEY"
  [[ ! -e "$PUBLIC_KEY" ]] || e2e_fail "a public key file was written"
  e2e_end

  e2e_scenario "--generate: the key directory cannot be written"
  rm -f "$PRIVATE_KEY" "$PUBLIC_KEY"
  ps_with_read_only_product_folder mig_run --generate
  expect_eq "status" 1 "$E2E_RC"
  expect_messages "stdout" $'Failed to generate RSA Public/Private keys.\n'
  [[ ! -e "$PRIVATE_KEY" && ! -e "$PUBLIC_KEY" ]] || e2e_fail "a key file was left"
  e2e_end
}

# The key files of another pair, for a public key file that is not the
# private key's.
other_pair() {
  [[ -f "$MIG/keys/other.pem" ]] ||
    openssl genrsa -traditional -out "$MIG/keys/other.pem" 2048 2>/dev/null
  openssl rsa -in "$MIG/keys/other.pem" -RSAPublicKey_out -out "$PUBLIC_KEY" 2>/dev/null
  chmod 640 "$PUBLIC_KEY"
}

# A server before its migration: the product key wrapped for the backup
# certificate in the store, no "rsa", no product-key file.
unmigrated_store() {
  "$E2E_STORE" set-file "$PS_CONFIG_NODE/vyrkey" "$MIG/keys/wrapped-backup"
  "$E2E_STORE" delete "$PS_CONFIG_NODE/rsa" >/dev/null 2>&1 || true
  rm -f "$KEY_FILE"
}

scenario_standalone_mismatched_pair() {
  e2e_scenario "--standalone: the public key file is another pair's: status 1, nothing changed"
  rm -f "$PRIVATE_KEY" "$PUBLIC_KEY"
  openssl genrsa -traditional -out "$PRIVATE_KEY" 2048 2>/dev/null
  chmod 640 "$PRIVATE_KEY"
  other_pair
  unmigrated_store
  # A product-key file of an earlier run.
  cp "$MIG/keys/wrapped-backup" "$KEY_FILE"
  e2e_snapshot "$PRIVATE_KEY" "$PUBLIC_KEY" "$KEY_FILE"
  mig_run --standalone -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path /p
  expect_eq "status" 1 "$E2E_RC"
  expect_messages "stdout" $'Failed to update VYR encryption keys.\n'
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_untouched "$PRIVATE_KEY" "$PUBLIC_KEY" "$KEY_FILE"
  stored_vyrkey "$MIG/keys/stored"
  expect_same_file "store's vyrkey" "$MIG/keys/stored" "$MIG/keys/wrapped-backup"
  expect_eq "\"rsa\" after the run (absent: 3)" 3 "$(rsa_present)"
  e2e_end
}

scenario_standalone_killed_generation() {
  e2e_scenario "--standalone: killed between the two new key files, then run again: the new pair opens the product key"
  # An earlier pair's public key file without its private key.
  rm -f "$PRIVATE_KEY"
  other_pair
  unmigrated_store
  # Each key file is put in place by a rename of its own: the run is
  # killed at the second one.
  e2e_run strace -f -qq -o /dev/null -e trace=renameat -e inject=renameat:signal=SIGKILL:when=2 \
    "$VYRMIGRATE" --standalone -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path /p
  expect_eq "status of the killed run (SIGKILL)" 137 "$E2E_RC"
  [[ ! -e "$PRIVATE_KEY" ]] || e2e_fail "the killed run left a private key file"
  stored_vyrkey "$MIG/keys/stored"
  expect_same_file "store's vyrkey after the killed run" "$MIG/keys/stored" "$MIG/keys/wrapped-backup"

  mig_run --standalone -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path /p
  expect_eq "status" 0 "$E2E_RC"
  expect_messages "stdout" $'Generating RSA Public/Private keys.\n'
  expect_pair "pair of the second run"
  stored_vyrkey "$MIG/keys/stored"
  expect_unwraps "store's vyrkey" "$MIG/keys/stored"
  expect_unwraps "product-key file" "$KEY_FILE"
  e2e_end
}

scenario_standalone_key_file_unwritable() {
  e2e_scenario "--standalone: the product-key file cannot be written: logged, the migration stands"
  rm -f "$PRIVATE_KEY" "$PUBLIC_KEY"
  unmigrated_store
  mkdir "$KEY_FILE"
  mig_run --standalone -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path /p
  expect_eq "status" 0 "$E2E_RC"
  expect_messages "stdout" $'Generating RSA Public/Private keys.\n'
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_contains "log" 'level="error" msg="ErrConfigWriteFailed: Failed to write vyrKey file, ' "$E2E_STDOUT"
  stored_vyrkey "$MIG/keys/stored"
  expect_unwraps "store's vyrkey" "$MIG/keys/stored"
  expect_eq "\"rsa\" after the run (present: 0)" 0 "$(rsa_present)"
  mig_run --verify -zk_uri "$SANDBOX_ZK_ADDRESS" -key_pair rsa
  expect_eq "status of --verify rsa" 0 "$E2E_RC"
  rmdir "$KEY_FILE"
  e2e_end
}

# Whether process PID has the key lock file open: it waits for the lock or
# holds it.
lock_opened_by() {  # PID
  local fd
  for fd in /proc/"$1"/fd/*; do
    [[ "$(readlink "$fd" 2>/dev/null)" == "$KEYS_LOCK" ]] && return 0
  done
  return 1
}

scenario_standalone_two_at_once() {
  e2e_scenario "--standalone: two runs at once: the second waits for the first, then changes nothing; the new pair opens the product key"
  rm -f "$PRIVATE_KEY" "$PUBLIC_KEY"
  unmigrated_store
  # The scenario holds the lock until both runs wait for it, so that they
  # go on together when it lets go.
  local holder n pid rc outcomes=() pids=()
  exec {holder}<>"$KEYS_LOCK"
  flock -x "$holder"
  for n in 1 2; do
    # Not the scenario's descriptor: a run holding it would hold the lock.
    (exec {holder}>&- && cd "$SANDBOX_WORK" &&
      exec "$VYRMIGRATE" --standalone -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path /p) \
      >"$MIG/run$n.out" 2>&1 &
    pids+=("$!")
  done
  for n in 0 1; do
    local tries=0
    until lock_opened_by "${pids[n]}" || ((++tries > 200)); do sleep 0.1; done
    ((tries <= 200)) || e2e_fail "run $((n + 1)) never waited for the key lock"
  done
  exec {holder}>&-
  for n in 0 1; do
    pid=${pids[n]}
    rc=0
    wait "$pid" || rc=$?
    outcomes+=("$rc|$(grep -v '^level="' "$MIG/run$((n + 1)).out" || true)")
  done
  # The first generates and re-wraps; the second then finds a migrated
  # server: the backup certificate no longer opens the product key.
  expect_eq "status and messages of the two runs" \
    $'0|Generating RSA Public/Private keys.\n1|Failed to initialize VYR encryption keys.' \
    "$(printf '%s\n' "${outcomes[@]}" | sort)"
  expect_pair "pair after both runs"
  stored_vyrkey "$MIG/keys/stored"
  expect_unwraps "store's vyrkey" "$MIG/keys/stored"
  expect_unwraps "product-key file" "$KEY_FILE"
  expect_eq "\"rsa\" after the runs (present: 0)" 0 "$(rsa_present)"
  e2e_end
}

scenario_standalone_planted_lock_link() {
  e2e_scenario "--standalone: a link in the key lock's place: status 1, nothing changed"
  rm -f "$PRIVATE_KEY" "$PUBLIC_KEY" "$KEYS_LOCK" "$MIG/keys/lock-target"
  unmigrated_store
  ln -s "$MIG/keys/lock-target" "$KEYS_LOCK"
  mig_run --standalone -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path /p
  expect_eq "status" 1 "$E2E_RC"
  expect_messages "stdout" $'Failed to update VYR encryption keys.\n'
  expect_contains "log" "Failed to lock the VYR keys, open $KEYS_LOCK: too many levels of symbolic links" "$E2E_STDOUT"
  [[ ! -e "$MIG/keys/lock-target" ]] || e2e_fail "the link's target was made"
  [[ -L "$KEYS_LOCK" ]] || e2e_fail "the link was replaced"
  [[ ! -e "$PRIVATE_KEY" && ! -e "$PUBLIC_KEY" && ! -e "$KEY_FILE" ]] || e2e_fail "a key file was written"
  stored_vyrkey "$MIG/keys/stored"
  expect_same_file "store's vyrkey" "$MIG/keys/stored" "$MIG/keys/wrapped-backup"
  expect_eq "\"rsa\" after the run (absent: 3)" 3 "$(rsa_present)"
  rm -f "$KEYS_LOCK"
  e2e_end
}

group_keys() {
  sandbox_need strace flock
  sandbox_start_zk >/dev/null
  keys_setup
  scenario_standalone_new_pair
  scenario_standalone_rsa_present
  scenario_standalone_existing_pair
  scenario_standalone_failures
  scenario_verify
  scenario_generate
  scenario_standalone_mismatched_pair
  scenario_standalone_killed_generation
  scenario_standalone_key_file_unwritable
  scenario_standalone_two_at_once
  scenario_standalone_planted_lock_link
}

# ---------------------------------------------------------------------------
# scale

mig_reset_services() {
  mkdir -p "$PS_SERVICES/rules.d"
  rm -f "$PS_SERVICES"/rules.d/*.rules
  : >"$PS_SERVICES/requests.log"
}

# ca NAME: a certificate authority of the scenario's own.
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$MIG/pki/$1.key" -out "$MIG/pki/$1.pem" \
    -subj "/CN=$1" -days 2 2>/dev/null
}

# leaf CA HOST: a server certificate for HOST signed by CA.
make_leaf() {
  openssl req -new -newkey rsa:2048 -nodes -keyout "$MIG/pki/$2.key" -subj "/CN=$2" \
    -out "$MIG/pki/$2.csr" 2>/dev/null
  openssl x509 -req -in "$MIG/pki/$2.csr" -CA "$MIG/pki/$1.pem" -CAkey "$MIG/pki/$1.key" \
    -CAcreateserial -days 2 -out "$MIG/pki/$2.pem" \
    -extfile <(printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$2") 2>/dev/null
}

readonly MAIN=vyr-main.test
readonly ROGUE=vyr-rogue.test
readonly SCALE_CALLS=$MIG/scale-calls.log

scale_setup() {
  local platform=/etc/ssl/certs/ca-certificates.crt
  [[ -f "$platform" ]] || sandbox_die "no platform trust store at $platform"
  mkdir -p "$MIG/pki" "$CERTS" /opt/ardane/vyr/bin
  make_ca platform-root
  make_ca unknown-root
  make_leaf platform-root "$MAIN"
  make_leaf unknown-root "$ROGUE"
  # The platform's trust store, in this namespace only: the scenario's own
  # root and nothing else.
  cp "$MIG/pki/platform-root.pem" "$MIG/pki/bundle.crt"
  mount --bind "$MIG/pki/bundle.crt" "$platform"
  ps_start_listeners \
    "https $MAIN 8105 $(sandbox_host_address "$MAIN") $MIG/pki/$MAIN.pem $MIG/pki/$MAIN.key -" \
    "https $ROGUE 8105 $(sandbox_host_address "$ROGUE") $MIG/pki/$ROGUE.pem $MIG/pki/$ROGUE.key -"
}

# The configuration script: records its argument count and each argument
# on a line; exits with the status in $MIG/scale-rc (default 0).
install_scale_script() {
  cat >"$SCRIPT" <<EOF
#!/bin/bash
{ echo "\$#"; printf '%s\n' "\$@"; } >>"$SCALE_CALLS"
exit "\$(cat "$MIG/scale-rc" 2>/dev/null || echo 0)"
EOF
  chmod 755 "$SCRIPT"
}

scale_reset() {
  mig_reset_services
  install_scale_script
  rm -f "$MIG/scale-rc"
  : >"$SCALE_CALLS"
}

register_answers() {  # STATUS BODY
  ps_rule "POST $MAIN:8105 $REGISTER $1 body $2"
}

# METHOD PATH CONTENT-TYPE BODY of each request to one listener.
scale_requests() {
  ps_requests "$1:8105" | awk -F'\t' '{ print $2 "\t" $3 "\t" $6 "\t" $7 }'
}

readonly STORE_LIST=infra1.vyr.test:2282,infra2.vyr.test:2282

scenario_scale_registered() {
  e2e_scenario "--scale: registered; a new pair sent; the script gets the identity"
  scale_reset
  rm -f "$PRIVATE_KEY" "$PUBLIC_KEY"
  register_answers 200 '{"uuid":"5f0c2a7e-scale-01","configured":true}'
  mig_run --scale -zk_uri "$STORE_LIST" -vyr_server "$MAIN"
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "stdout" "" "$E2E_STDOUT"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_pair "pair made for the registration"
  local key
  key=$(sed -e '1d' -e '$d' "$PUBLIC_KEY" | base64 -d 2>/dev/null | base64 -w 0)
  # The PEM body is the key's bytes in Base64 as well; decoding and
  # encoding again checks that "key" is those bytes, not the PEM text.
  [[ -n "$key" ]] || e2e_fail "could not read the public key's bytes"
  expect_eq "request" \
    "POST	$REGISTER	application/json; charset=UTF-8	{\"zk_uri\":\"$STORE_LIST\",\"key\":\"$key\",\"configured\":false}" \
    "$(scale_requests "$MAIN")"
  expect_file "script arguments" "$SCALE_CALLS" $'4\n-type\nconfig\n-uuid\n5f0c2a7e-scale-01\n'
  e2e_end
}

scenario_scale_refused() {
  # reply status | reply body | stdout
  local contact="Failed to contact VYR server $MAIN at 8105."
  local decode="Failed to decode the response from VYR server : $MAIN"
  local cases=(
    "403|{\"uuid\":\"5f0c2a7e-scale-01\"}|$contact"
    "500|{\"error\":\"busy\"}|$contact"
    "200|{\"configured\":true}|$decode"
    "200|{\"uuid\":\"\"}|$decode"
    "200|{\"uuid\":17}|$decode"
    "200|registered|$decode"
  )
  local c status body out
  for c in "${cases[@]}"; do
    IFS='|' read -r status body out <<<"$c"
    e2e_scenario "--scale: reply $status $body: refused, no script, the pair kept"
    scale_reset
    register_answers "$status" "$body"
    e2e_snapshot "$PRIVATE_KEY" "$PUBLIC_KEY"
    mig_run --scale -zk_uri "$STORE_LIST" -vyr_server "$MAIN"
    expect_eq "status" 1 "$E2E_RC"
    expect_eq "stdout" "$out"$'\n' "$E2E_STDOUT"
    expect_eq "requests" 1 "$(ps_count_requests "$MAIN:8105" POST "$REGISTER")"
    expect_eq "script runs" "" "$(cat "$SCALE_CALLS")"
    expect_untouched "$PRIVATE_KEY" "$PUBLIC_KEY"
    e2e_end
  done
}

scenario_scale_unreachable() {
  e2e_scenario "--scale: a main server whose CA the platform does not trust"
  scale_reset
  ps_rule "POST $ROGUE:8105 $REGISTER 200 body {\"uuid\":\"rogue\"}"
  mig_run --scale -zk_uri "$STORE_LIST" -vyr_server "$ROGUE"
  expect_eq "status" 1 "$E2E_RC"
  expect_eq "stdout" "Failed to contact VYR server $ROGUE at 8105."$'\n' "$E2E_STDOUT"
  expect_eq "requests answered" "" "$(cat "$PS_SERVICES/requests.log")"
  expect_eq "script runs" "" "$(cat "$SCALE_CALLS")"
  e2e_end

  e2e_scenario "--scale: nothing listens on the main server's port"
  scale_reset
  mig_run --scale -zk_uri "$STORE_LIST" -vyr_server 127.0.0.9
  expect_eq "status" 1 "$E2E_RC"
  expect_eq "stdout" $'Failed to contact VYR server 127.0.0.9 at 8105.\n' "$E2E_STDOUT"
  expect_eq "script runs" "" "$(cat "$SCALE_CALLS")"
  e2e_end

  local host
  for host in "$MAIN:8343/x?" "$MAIN/other" "user@$MAIN" "$MAIN#"; do
    e2e_scenario "--scale: server '$host' is not a host: no request"
    scale_reset
    register_answers 200 '{"uuid":"5f0c2a7e-scale-01"}'
    mig_run --scale -zk_uri "$STORE_LIST" -vyr_server "$host"
    expect_eq "status" 1 "$E2E_RC"
    expect_eq "stdout" "Failed to contact VYR server $host at 8105."$'\n' "$E2E_STDOUT"
    expect_eq "requests" "" "$(cat "$PS_SERVICES/requests.log")"
    expect_eq "script runs" "" "$(cat "$SCALE_CALLS")"
    e2e_end
  done
}

scenario_scale_script() {
  e2e_scenario "--scale: the configuration script is missing"
  scale_reset
  register_answers 200 '{"uuid":"5f0c2a7e-scale-01"}'
  rm -f "$SCRIPT"
  mig_run --scale -zk_uri "$STORE_LIST" -vyr_server "$MAIN"
  expect_eq "status" 1 "$E2E_RC"
  expect_eq "stdout" "File not found. $SCRIPT"$'\n' "$E2E_STDOUT"
  e2e_end

  e2e_scenario "--scale: the configuration script fails"
  scale_reset
  register_answers 200 '{"uuid":"5f0c2a7e-scale-01"}'
  echo 3 >"$MIG/scale-rc"
  mig_run --scale -zk_uri "$STORE_LIST" -vyr_server "$MAIN"
  expect_eq "status" 1 "$E2E_RC"
  expect_eq "stdout" "Failed to execute  $SCRIPT"$'\n' "$E2E_STDOUT"
  expect_file "script arguments" "$SCALE_CALLS" $'4\n-type\nconfig\n-uuid\n5f0c2a7e-scale-01\n'
  e2e_end
}

group_scale() {
  scale_setup
  scenario_scale_registered
  scenario_scale_refused
  scenario_scale_unreachable
  scenario_scale_script
}

# ---------------------------------------------------------------------------
# count

readonly ES_TLS=infra1.vyr.test
readonly ES_PLAIN=infra2.vyr.test
readonly COUNT_PATH=/_all/_count
readonly SHARDS='"_shards":{"total":5,"successful":5,"skipped":0,"failed":0}'

# vyrmigrate with a /tmp of its own ($MIG_TMP): the count file is the real
# path, and the machine's /tmp is never written. The program is opened
# before the mount and run through its descriptor: a build under /tmp
# would be hidden by the private /tmp.
mig_run_private_tmp() {
  # shellcheck disable=SC2016  # expanded by the inner shell
  e2e_run unshare --mount --propagation private -- \
    bash -c 'exec 9<"$1" && mount --bind "$0" /tmp && shift && exec /proc/self/fd/9 "$@"' \
    "$MIG_TMP" "$VYRMIGRATE" "$@"
}

count_setup() {
  sandbox_start_zk >/dev/null
  local zk=$SANDBOX_ZK_CERTS
  ps_start_listeners \
    "https $ES_TLS 9500 $(sandbox_host_address "$ES_TLS") $zk/zkserver.pem $zk/zkserver.key $zk/ca.pem" \
    "http $ES_PLAIN 9500 $(sandbox_host_address "$ES_PLAIN")"
}

count_reset() {
  mig_reset_services
  ps_rule "GET $ES_TLS:9500 $COUNT_PATH 200 body {\"count\":42,$SHARDS}" \
    "GET $ES_PLAIN:9500 $COUNT_PATH 200 body {\"count\":7,$SHARDS}"
  rm -f "$COUNT_FILE"
}

# The listener and request of each request, "-" when none came.
count_requests() {
  local got
  got=$(awk -F'\t' '{ print $1, $2, $3 }' "$PS_SERVICES/requests.log")
  echo "${got:--}"
}

scenario_count_scheme() {
  # host | secure | status | count file | requests
  local cases=(
    "$ES_TLS|yes|0|42|$ES_TLS:9500 GET $COUNT_PATH"
    "$ES_TLS|ohyesplease|0|42|$ES_TLS:9500 GET $COUNT_PATH"
    "$ES_PLAIN|no|0|7|$ES_PLAIN:9500 GET $COUNT_PATH"
    "$ES_PLAIN|YES|0|7|$ES_PLAIN:9500 GET $COUNT_PATH"
    "$ES_PLAIN|true|0|7|$ES_PLAIN:9500 GET $COUNT_PATH"
    "$(sandbox_host_address "$ES_PLAIN")|no|0|7|$ES_PLAIN:9500 GET $COUNT_PATH"
    "$ES_TLS|no|1||-"
  )
  local c host secure status count requests
  for c in "${cases[@]}"; do
    IFS='|' read -r host secure status count requests <<<"$c"
    e2e_scenario "--count: host $host, secure '$secure'"
    count_reset
    mig_run_private_tmp --count -zk_uri "$host" -secure "$secure"
    expect_eq "status" "$status" "$E2E_RC"
    expect_file "count file" "$COUNT_FILE" "$count"
    expect_mode "count file mode" "$COUNT_FILE" 644
    expect_eq "requests" "$requests" "$(count_requests)"
    if ((status == 0)); then
      expect_eq "stdout" "" "$E2E_STDOUT"
    else
      expect_prefix "stdout" "Error Performing ES Query  " "$E2E_STDOUT"
    fi
    expect_eq "stderr" "" "$E2E_STDERR"
    e2e_end
  done
}

scenario_count_replies() {
  # reply status | reply body | status | count file
  local cases=(
    "200|{\"count\":0,$SHARDS}|0|0"
    "200|{\"count\":9007199254740993}|0|9007199254740993"
    "200|{\"count\":12} trailing|1|-1"
    "200|not json|1|-1"
    "200|{$SHARDS}|1|-1"
    "503|{\"count\":42}|1|-1"
    "404|{\"error\":\"no such index\"}|1|-1"
  )
  local c reply body status count
  for c in "${cases[@]}"; do
    IFS='|' read -r reply body status count <<<"$c"
    e2e_scenario "--count: reply $reply $body"
    count_reset
    ps_rule "GET $ES_TLS:9500 $COUNT_PATH $reply body $body"
    mig_run_private_tmp --count -zk_uri "$ES_TLS" -secure yes
    expect_eq "status" "$status" "$E2E_RC"
    expect_file "count file" "$COUNT_FILE" "$count"
    if ((status == 0)); then
      expect_eq "stdout" "" "$E2E_STDOUT"
    else
      expect_prefix "stdout" "Unmarshalling error while getting item from ES in cache  " "$E2E_STDOUT"
      [[ "$E2E_STDOUT" == *" " && "$E2E_STDOUT" != *$'\n'* ]] ||
        e2e_fail "stdout: expected one text ending in a blank, no line end: $(printf '%q' "$E2E_STDOUT")"
    fi
    e2e_end
  done
}

scenario_count_failures() {
  e2e_scenario "--count: unreachable host: the count file emptied"
  count_reset
  printf 99 >"$COUNT_FILE"
  mig_run_private_tmp --count -zk_uri infra4.vyr.test -secure yes
  expect_eq "status" 1 "$E2E_RC"
  expect_prefix "stdout" "Error Performing ES Query  " "$E2E_STDOUT"
  expect_file "count file" "$COUNT_FILE" ""
  e2e_end

  e2e_scenario "--count: a host that is not one: no request"
  count_reset
  mig_run_private_tmp --count -zk_uri "$ES_PLAIN:9500/_all/_delete?" -secure no
  expect_eq "status" 1 "$E2E_RC"
  expect_prefix "stdout" "Error Performing ES Query  " "$E2E_STDOUT"
  expect_eq "requests" "-" "$(count_requests)"
  expect_file "count file" "$COUNT_FILE" ""
  e2e_end

  # Only the header section of a final reply is a reply: an interim one
  # alone is a failed request.
  e2e_scenario "--count: the engine answers 100 Continue and closes: the count file emptied"
  count_reset
  printf 99 >"$COUNT_FILE"
  ps_raw_reply "$ES_PLAIN:9500" 'HTTP/1.1 100 Continue\r\n\r\n'
  mig_run_private_tmp --count -zk_uri "$ES_PLAIN" -secure no
  ps_restore_listeners
  expect_eq "status" 1 "$E2E_RC"
  expect_prefix "stdout" "Error Performing ES Query  GET \"http://$ES_PLAIN:9500$COUNT_PATH\": the reply broke off after an interim reply (100)" \
    "$E2E_STDOUT"
  expect_lines "stdout" 1 "$E2E_STDOUT"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_file "count file" "$COUNT_FILE" ""
  e2e_end

  # Without its certificates the query goes out on the platform's default
  # transport, which follows the environment's proxy: an address it cannot
  # use fails the query, named by its variable, its user and password
  # never shown.
  e2e_scenario "--count: without certificates, an unusable proxy address with a password: named, never shown"
  count_reset
  mkdir -p "$MIG/certs-away"
  mv "$CERTS/servercert.pem" "$MIG/certs-away/"
  export http_proxy=socks9://admin:S3cret@127.0.0.1:1
  mig_run_private_tmp --count -zk_uri "$ES_PLAIN" -secure no
  unset http_proxy
  mv "$MIG/certs-away/servercert.pem" "$CERTS/"
  expect_eq "status" 1 "$E2E_RC"
  expect_contains "log line" "Error while loading certificate and key pair" "$E2E_STDOUT"
  expect_messages "stdout without the log line" "Error Performing ES Query  GET \"http://$ES_PLAIN:9500$COUNT_PATH\": the proxy address in http_proxy cannot be used: its scheme is not http, https, socks5 or socks5h"$'\n'
  [[ "$E2E_STDOUT" != *admin* && "$E2E_STDOUT" != *S3cret* ]] ||
    e2e_fail "stdout shows the proxy's user or password: $(printf '%q' "$E2E_STDOUT")"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_eq "requests" "-" "$(count_requests)"
  expect_file "count file" "$COUNT_FILE" ""
  e2e_end

  e2e_scenario "--count: a link planted at the count file is not followed"
  count_reset
  printf keep >"$MIG/victim"
  chmod 600 "$MIG/victim"
  ln -s "$MIG/victim" "$COUNT_FILE"
  mig_run_private_tmp --count -zk_uri "$ES_TLS" -secure yes
  expect_eq "status" 1 "$E2E_RC"
  expect_eq "stdout" "Error initializing client." "$E2E_STDOUT"
  expect_file "link target" "$MIG/victim" keep
  expect_mode "link target mode" "$MIG/victim" 600
  [[ -L "$COUNT_FILE" ]] || e2e_fail "the planted link was replaced"
  expect_eq "requests" "-" "$(count_requests)"
  e2e_end

  e2e_scenario "--count: product certificates missing: logged, the query goes on without them"
  count_reset
  mkdir -p "$MIG/certs-away"
  mv "$CERTS/servercert.pem" "$MIG/certs-away/"
  mig_run_private_tmp --count -zk_uri "$ES_PLAIN" -secure no
  expect_eq "status" 0 "$E2E_RC"
  expect_file "count file" "$COUNT_FILE" 7
  expect_contains "log line" "Error while loading certificate and key pair" "$E2E_STDOUT"
  # Over HTTPS the engine wants the product's client certificate, which
  # the fallback client does not present.
  count_reset
  mig_run_private_tmp --count -zk_uri "$ES_TLS" -secure yes
  expect_eq "status (HTTPS)" 1 "$E2E_RC"
  expect_contains "stdout (HTTPS)" "Error Performing ES Query  " "$E2E_STDOUT"
  expect_file "count file (HTTPS)" "$COUNT_FILE" ""
  mv "$MIG/certs-away/servercert.pem" "$CERTS/"
  e2e_end
}

group_count() {
  count_setup
  scenario_count_scheme
  scenario_count_replies
  scenario_count_failures
}

# ---------------------------------------------------------------------------
# java

readonly JAVA_CALLS=$MIG/java-calls.log

# The fake runtime: standard error first, then standard output, from
# $MIG/java.err and $MIG/java.out; records its arguments.
install_java() {
  sandbox_fake_program java <<EOF
#!/bin/bash
printf '%s\n' "\$@" >>"$JAVA_CALLS"
cat "$MIG/java.err" >&2
cat "$MIG/java.out"
EOF
}

java_answers() {  # STDOUT [STDERR]
  printf '%s' "$1" >"$MIG/java.out"
  printf '%s' "${2:-}" >"$MIG/java.err"
  : >"$JAVA_CALLS"
}

group_java() {
  install_java
  local note=$'Picked up JAVA_TOOL_OPTIONS: -Xmx512m\n'
  # status | standard output of the runtime (\n: line end) | its standard error
  local cases=(
    '0|openjdk 17.0.9 2023-10-17\nOpenJDK Runtime Environment (build 17.0.9+9)\n|'
    '0|openjdk 21 2023-09-19\n|'
    '0|openjdk 11.0.17 2022-10-18\n|'
    '0|openjdk 11.0.20.1 2023-08-24\n|'
    '1|openjdk 11.0.16 2022-07-19\n|'
    '1|openjdk 11.0.2 2019-01-15\n|'
    '1|openjdk 1.8.0_292\n|'
    '1|openjdk 16.0.2 2021-07-20\n|'
    '1|java version "17.0.9" 2023-10-17\n|'
    '1||'
    '1|openjdk\n|'
    '0|openjdk 17.0.9 2023-10-17\n|NOTE'
  )
  local c status out err
  for c in "${cases[@]}"; do
    IFS='|' read -r status out err <<<"$c"
    out=$(printf '%b' "$out"; printf x)
    out=${out%x}
    [[ "$err" != NOTE ]] || err=$note
    e2e_scenario "--javaversion: $(printf '%q' "$out") ${err:+after $(printf '%q' "$err")}"
    java_answers "$out" "$err"
    mig_run --javaversion
    expect_eq "status" "$status" "$E2E_RC"
    expect_eq "stdout" "" "$E2E_STDOUT"
    expect_eq "stderr" "" "$E2E_STDERR"
    expect_file "java arguments" "$JAVA_CALLS" $'--version\n'
    e2e_end
  done

  e2e_scenario "--javaversion: further arguments ignored"
  java_answers $'openjdk 17.0.9 2023-10-17\n'
  mig_run --javaversion -zk_uri a -bogus -h
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_file "java arguments" "$JAVA_CALLS" $'--version\n'
  e2e_end

  e2e_scenario "--javaversion: no java on the search path"
  mkdir -p "$MIG/empty-bin"
  e2e_run env PATH="$MIG/empty-bin" "$VYRMIGRATE" --javaversion
  expect_eq "status" 1 "$E2E_RC"
  expect_eq "stdout" "" "$E2E_STDOUT"
  e2e_end
}

# ---------------------------------------------------------------------------

e2e_main() {
  local group
  for group in "$@"; do
    case "$group" in
      cli) scenario_cli ;;
      keys) group_keys ;;
      scale) group_scale ;;
      count) group_count ;;
      java) group_java ;;
      *)
        echo "unknown group $group (cli, keys, scale, count, java)" >&2
        return 2
        ;;
    esac
  done
  e2e_summary "vyrmigrate e2e ($*)"
}

e2e_main "$@"
