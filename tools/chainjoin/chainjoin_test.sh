#!/usr/bin/env bash
# chainjoin against a throw-away PKI made by the openssl command on each run.
# Every chain case is judged by `openssl verify` (and `cfssl bundle` when it
# is installed) fed the same roots and intermediates: the chain file must be
# the judge's chain less the leaf, and a failing case fails in the judge too,
# with the same reason. Then the directory, leaf-file and chain-file cases,
# and the command line.
#   chainjoin_test.sh <chainjoin binary>
set -uo pipefail

CHAINJOIN=$(readlink -f "$1")
WORK=$(mktemp -d /tmp/chainjoin-e2e-XXXXXX)
# KEEP=1 keeps the work folder (and the judges' chains) for a look.
[ -n "${KEEP:-}" ] && echo "work folder: $WORK" >&2 || trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
FAILS=0
fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }
# Every command is bounded.
run() { timeout 30 "$@"; }

# --- the PKI -----------------------------------------------------------------
mkdir pki
ext() {  # ext <name> <lines...>: an extension section in pki/<name>.ext
  local name=$1; shift
  printf '%s\n' "[x]" "$@" > "pki/$name.ext"
}
CA_EXT=("basicConstraints=critical,CA:TRUE" "keyUsage=critical,keyCertSign,cRLSign")
SERVER_EXT=("basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment"
  "extendedKeyUsage=serverAuth")
# new <name> <subject CN> <issuer name|self> <ski: hash|none> <aki: keyid|none> <extra lines...>
new() {
  local name=$1 cn=$2 issuer=$3 ski=$4 aki=$5; shift 5
  local akiline="authorityKeyIdentifier=keyid:always"
  [ "$aki" = none ] && akiline="authorityKeyIdentifier=none"
  ext "$name" "subjectKeyIdentifier=$ski" "$akiline" "$@"
  [ -f "pki/$cn.key" ] || run openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
    -out "pki/$cn.key" 2>/dev/null || return 1
  run openssl req -new -key "pki/$cn.key" -subj "/CN=$cn" -out "pki/$name.csr" 2>/dev/null || return 1
  local sign=(-signkey "pki/$cn.key")
  [ "$issuer" != self ] && sign=(-CA "pki/$issuer.pem" -CAkey "pki/$(subject_of "$issuer").key"
    -set_serial "0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')")
  run openssl x509 -req -in "pki/$name.csr" "${sign[@]}" -days 2 -extfile "pki/$name.ext" \
    -extensions x -out "pki/$name.pem" 2>/dev/null || return 1
  echo "$cn" > "pki/$name.cn"
}
subject_of() { cat "pki/$1.cn"; }

make_pki() {
  new root "Test Root" self hash keyid "${CA_EXT[@]}" &&
  new int1 "Test Int 1" root hash keyid "${CA_EXT[@]}" &&
  new int2 "Test Int 2" int1 hash keyid "${CA_EXT[@]}" &&
  new leaf "leaf.test" int2 hash keyid "${SERVER_EXT[@]}" &&
  new client "client.test" int2 hash keyid "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=clientAuth" &&
  new nouse "nouse.test" int2 hash keyid "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,nonRepudiation" "extendedKeyUsage=serverAuth" &&
  # The old root and the same root key and name cross-signed by it.
  new oldroot "Old Root" self hash keyid "${CA_EXT[@]}" &&
  new xroot "Test Root" oldroot hash keyid "${CA_EXT[@]}" &&
  # A self-signed root with a subject key identifier only: an intermediate.
  new skiroot "SKI Root" self hash none "${CA_EXT[@]}" &&
  new skileaf "skileaf.test" skiroot hash keyid "${SERVER_EXT[@]}" &&
  # A root without identifiers, and one that is not self-signed.
  new noidroot "NoID Root" self none none "${CA_EXT[@]}" &&
  new noidleaf "noidleaf.test" noidroot hash none "${SERVER_EXT[@]}" &&
  new anchor "Anchor CA" oldroot none none "${CA_EXT[@]}" &&
  new anchorleaf "anchorleaf.test" anchor hash none "${SERVER_EXT[@]}" &&
  # Int 2's name and key without identifiers: an anchor for the leaf.
  new shortcut "Test Int 2" oldroot none none "${CA_EXT[@]}" &&
  # A self-signed server certificate (AKI = SKI).
  new selfleaf "self.test" self hash keyid "${SERVER_EXT[@]}"
}
make_pki || { echo "could not make the test PKI" >&2; exit 1; }

# The rule of the pools, checked on the fixtures themselves: root when the
# authority key identifier equals the subject key identifier (both absent
# counts as equal).
key_ids() {
  run openssl x509 -in "pki/$1.pem" -noout -text |
    awk '/Subject Key Identifier/ {getline; s=$1} /Authority Key Identifier/ {getline; a=$1}
         END {sub(/^keyid:/, "", a); print (a == s) ? "root" : "int"}'
}
for c in root oldroot noidroot anchor shortcut selfleaf; do
  [ "$(key_ids "$c")" = root ] || fail "fixture $c should be a root-pool certificate"
done
for c in int1 int2 xroot skiroot leaf; do
  [ "$(key_ids "$c")" = int ] || fail "fixture $c should be an intermediate-pool certificate"
done

# --- the judges -------------------------------------------------------------
# case_dir <case> <cert>...: a directory of authority certificates, and the
# same split into roots.pem / ints.pem for the judges.
case_dir() {
  local c=$1; shift
  rm -rf "$c"; mkdir -p "$c/dir"; : > "$c/roots.pem"; : > "$c/ints.pem"
  for cert in "$@"; do
    cp "pki/$cert.pem" "$c/dir/$cert.pem"
    if [ "$(key_ids "$cert")" = root ]; then cat "pki/$cert.pem" >> "$c/roots.pem"
    else cat "pki/$cert.pem" >> "$c/ints.pem"; fi
  done
}

# The chain openssl verify finds, less the leaf, re-encoded; or "FAIL:<reason>".
openssl_judge() {
  local c=$1 leaf=$2 out
  local args=(-purpose sslserver -partial_chain -show_chain -no-CApath -no-CAstore)
  if [ -s "$c/roots.pem" ]; then args+=(-CAfile "$c/roots.pem"); else args+=(-no-CAfile); fi
  [ -s "$c/ints.pem" ] && args+=(-untrusted "$c/ints.pem")
  if ! out=$(run openssl verify "${args[@]}" "pki/$leaf.pem" 2>&1); then
    echo "FAIL:$(sed -n 's/^error [0-9]* at [0-9]* depth lookup: //p' <<<"$out" | head -1)"
    return
  fi
  # "depth=N: CN = name" with " (untrusted)" for certificates of ints.pem.
  sed -n 's/^depth=\([0-9]*\): CN = \(.*\)$/\1 \2/p' <<<"$out" | while read -r depth rest; do
    [ "$depth" = 0 ] && continue
    local cn=${rest% (untrusted)} pool=root
    [ "$cn" != "$rest" ] && pool=int
    for f in "$c"/dir/*.pem; do
      local name; name=$(basename "$f" .pem)
      [ "$(subject_of "$name")" = "$cn" ] && [ "$(key_ids "$name")" = $pool ] &&
        run openssl x509 -in "$f"
    done
  done
}

# The chain cfssl bundle finds, less the leaf: its bundle (leaf and
# intermediates) then the root it anchors at; or "FAIL".
cfssl_judge() {
  local c=$1 leaf=$2 out
  if ! out=$(run cfssl bundle -cert "pki/$leaf.pem" -ca-bundle "$c/roots.pem" \
      -int-bundle "$c/ints.pem" -flavor ubiquitous 2>/dev/null); then
    echo FAIL; return
  fi
  python3 -c 'import json,sys; b=json.load(sys.stdin); print(b["bundle"] + "\n" + b["root"])' \
      <<<"$out" |
    run openssl crl2pkcs7 -nocrl -certfile /dev/stdin 2>/dev/null |
    run openssl pkcs7 -print_certs 2>/dev/null | awk '/^-----BEGIN/{n++} n>1' |
    sed '/^subject=/d;/^issuer=/d;/^$/d'
}

# chain_case <case> <leaf> <authorities...>: the tool and the judges agree.
chain_case() {
  local c=$1 leaf=$2; shift 2
  case_dir "$c" "$@"
  local judged out status
  judged=$(openssl_judge "$c" "$leaf")
  out=$(run "$CHAINJOIN" -dir "$c/dir" -chain "$c/chain.pem" -leaf "pki/$leaf.pem" 2>&1)
  status=$?
  if [[ $judged == FAIL:* ]]; then
    [ "$status" = 1 ] && [ "$out" = "Chain creation failed: ${judged#FAIL:}" ] ||
      fail "$c: want 'Chain creation failed: ${judged#FAIL:}' status 1, got '$out' status $status"
    [ -e "$c/chain.pem" ] && fail "$c: a failed run left a chain file"
  else
    [ "$status" = 0 ] && [ -z "$out" ] || fail "$c: status $status, output '$out'"
    local got; got=$(run openssl crl2pkcs7 -nocrl -certfile "$c/chain.pem" 2>/dev/null |
      run openssl pkcs7 -print_certs 2>/dev/null | sed '/^subject=/d;/^issuer=/d;/^$/d')
    [ "$got" = "$judged" ] || fail "$c: the chain file is not the chain openssl verify finds"
    # The tool writes plain PEM: re-encoding changes nothing.
    [ "$(cat "$c/chain.pem")" = "$judged" ] || fail "$c: the chain file is not plain re-encoded PEM"
  fi
  if [ -z "${NO_CFSSL:-}" ] && command -v cfssl >/dev/null; then
    local cf; cf=$(cfssl_judge "$c" "$leaf")
    printf '%s\n' "$cf" > "$c/cfssl.judged"; printf '%s\n' "$judged" > "$c/openssl.judged"
    if [[ $judged == FAIL:* ]]; then
      [ "$cf" = FAIL ] || fail "$c: cfssl bundle finds a chain where openssl verify finds none"
    elif [ "$cf" != "$judged" ]; then
      fail "$c: cfssl bundle finds another chain"
    fi
  fi
}

command -v cfssl >/dev/null || echo "cfssl is not installed: openssl verify is the only judge" >&2
chain_case full leaf root int1 int2
chain_case cross leaf oldroot xroot int1 int2
chain_case cross_and_root leaf root oldroot xroot int1 int2
chain_case ski_root_only skileaf skiroot
chain_case ski_root_beside_root leaf skiroot root int1 int2
chain_case no_identifiers noidleaf noidroot
chain_case anchor_not_self_signed anchorleaf anchor
chain_case shortcut_anchor leaf root int1 int2 shortcut
chain_case client_only client root int1 int2
# cfssl, like Go's verifier, does not look at the leaf's key usage.
NO_CFSSL=1 chain_case no_tls_key_usage nouse root int1 int2
chain_case missing_intermediate leaf root int2
chain_case self_signed_leaf_among_roots selfleaf selfleaf root
chain_case self_signed_leaf_alone selfleaf root
[ -e self_signed_leaf_among_roots/chain.pem ] && [ ! -s self_signed_leaf_among_roots/chain.pem ] ||
  fail "self-signed leaf among the roots: want an empty chain file"

# --- directories, leaf files, chain files ------------------------------------
FULL=$(cat full/chain.pem)
# expect <name> <want status> <want output> <chainjoin arguments...>
expect() {
  local name=$1 want_status=$2 want=$3; shift 3
  local out status
  out=$(run "$CHAINJOIN" "$@" 2>&1)
  status=$?
  [ "$status" = "$want_status" ] && [ "$out" = "$want" ] ||
    fail "$name: want status $want_status '$want', got status $status '$out'"
}
# fresh <name>: t/<name>/dir holding root, int1 and int2.
fresh() {
  T=t/$1; mkdir -p "$T/dir"; cp pki/root.pem pki/int1.pem pki/int2.pem "$T/dir/"
}
chain_is() {  # chain_is <name> <file> <want>
  [ "$(cat "$2" 2>/dev/null)" = "$3" ] || fail "$1: unexpected chain file"
}
mkdir t

fresh leaf_in_dir; cp pki/leaf.pem "$T/dir/"
expect leaf_in_dir 0 "" -dir "$T/dir" -chain "$T/chain.pem" -leaf pki/leaf.pem
chain_is leaf_in_dir "$T/chain.pem" "$FULL"

# Only the first certificate of the leaf file is verified.
fresh leaf_file_two; cat pki/leaf.pem pki/client.pem > "$T/leaf.pem"
expect leaf_first 0 "" -dir "$T/dir" -chain "$T/chain.pem" -leaf "$T/leaf.pem"
chain_is leaf_first "$T/chain.pem" "$FULL"
cat pki/client.pem pki/leaf.pem > "$T/client.pem"
expect client_first 1 "Chain creation failed: unsuitable certificate purpose" \
  -dir "$T/dir" -chain "$T/chain2.pem" -leaf "$T/client.pem"

# Hidden files and links count; files without a usable certificate do not.
# The junk wraps the shortcut anchor, which would cut the chain short if
# it were read.
fresh hidden_and_junk; mv "$T/dir/int1.pem" "$T/dir/.int1.pem"
mv "$T/dir/int2.pem" "$T/int2.pem"; ln -s "$(pwd)/$T/int2.pem" "$T/dir/int2-link"
printf 'not a certificate\n' > "$T/dir/README"
: > "$T/dir/empty.pem"
cp "pki/Old Root.key" "$T/dir/key.pem"; cp pki/leaf.csr "$T/dir/request.pem"
sed 's/^-----BEGIN CERTIFICATE-----$/&\nProc-Type: 4,ENCRYPTED\n/' pki/shortcut.pem > "$T/dir/headers.pem"
sed 's/CERTIFICATE-----$/TRUSTED CERTIFICATE-----/' pki/shortcut.pem > "$T/dir/trusted.pem"
sed 's/CERTIFICATE-----$/X509 CERTIFICATE-----/' pki/shortcut.pem > "$T/dir/x509.pem"
sed '2s/^..../AAAA/' pki/oldroot.pem > "$T/dir/broken.pem"
head -c 300 pki/oldroot.pem > "$T/dir/cut.pem"
expect hidden_and_junk 0 "" -dir "$T/dir" -chain "$T/chain.pem" -leaf pki/leaf.pem
chain_is hidden_and_junk "$T/chain.pem" "$FULL"

fresh subdirectory; mkdir "$T/dir/sub"
expect subdirectory 1 "Unable to read cert sub: Unable to read cert $T/dir/sub: read $T/dir/sub: is a directory" \
  -dir "$T/dir" -chain "$T/chain.pem" -leaf pki/leaf.pem
[ -e "$T/chain.pem" ] && fail "subdirectory: a failed run wrote a chain file"

fresh dangling_link; ln -s "$(pwd)/nowhere" "$T/dir/gone"
expect dangling_link 1 "Unable to read cert gone: Unable to read cert $T/dir/gone: open $T/dir/gone: no such file or directory" \
  -dir "$T/dir" -chain "$T/chain.pem" -leaf pki/leaf.pem

expect empty_dir 1 "Unable to open directory : open : no such file or directory" \
  -chain t/x.pem -leaf pki/leaf.pem
expect missing_dir 1 "Unable to open directory t/none: open t/none: no such file or directory" \
  -dir t/none -chain t/x.pem -leaf pki/leaf.pem
expect dir_is_file 1 "Unable to read dir pki/root.pem: readdirent pki/root.pem: not a directory" \
  -dir pki/root.pem -chain t/x.pem -leaf pki/leaf.pem
# A FIFO as the directory fails at once, as a file does, instead of waiting
# for a writer.
mkfifo t/fifo
expect dir_is_fifo 1 "Unable to read dir t/fifo: readdirent t/fifo: not a directory" \
  -dir t/fifo -chain t/x.pem -leaf pki/leaf.pem

fresh leaf_without_certificate; printf 'no certificate\n' > "$T/leaf.pem"
expect leaf_without_certificate 1 "Unable to read leaf cert $T/leaf.pem: <nil>" \
  -dir "$T/dir" -chain "$T/chain.pem" -leaf "$T/leaf.pem"
expect leaf_missing 1 "Unable to read leaf cert $T/none.pem: Unable to read cert $T/none.pem: open $T/none.pem: no such file or directory" \
  -dir "$T/dir" -chain "$T/chain.pem" -leaf "$T/none.pem"
[ -e "$T/chain.pem" ] && fail "leaf cases: a failed run wrote a chain file"

# An old chain file is replaced whole and keeps its mode.
fresh old_chain; head -c 20000 /dev/urandom | base64 > "$T/chain.pem"; chmod 640 "$T/chain.pem"
expect old_chain 0 "" -dir "$T/dir" -chain "$T/chain.pem" -leaf pki/leaf.pem
chain_is old_chain "$T/chain.pem" "$FULL"
[ "$(stat -c %a "$T/chain.pem")" = 640 ] || fail "old_chain: mode not kept"
# A new one is 0666 less the umask.
(umask 027 && run "$CHAINJOIN" -dir "$T/dir" -chain "$T/new.pem" -leaf pki/leaf.pem)
[ "$(stat -c %a "$T/new.pem")" = 640 ] || fail "new chain file: mode $(stat -c %a "$T/new.pem")"

out=$(run "$CHAINJOIN" -dir "$T/dir" -chain "$T/none/chain.pem" -leaf pki/leaf.pem); status=$?
[ "$status" = 1 ] && [[ $out == "Unable to create file $T/none/chain.pem: "?* ]] ||
  fail "chain folder missing: status $status '$out'"

# A chain file the run may not replace keeps its old content. Root may
# write anywhere, so the run drops to nobody.
fresh unwritable; printf 'old chain\n' > "$T/chain.pem"
as_user=()
if [ "$(id -u)" = 0 ]; then
  chmod 755 "$WORK"; chmod -R a+rX "$WORK"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
  chmod 555 "$T"; chmod 444 "$T/chain.pem"
fi
out=$(run "${as_user[@]}" "$CHAINJOIN" -dir "$T/dir" -chain "$T/chain.pem" -leaf pki/leaf.pem)
status=$?
[ "$status" = 1 ] && [[ $out == "Unable to create file $T/chain.pem: "?* ]] ||
  fail "unwritable: status $status '$out'"
chain_is unwritable "$T/chain.pem" "old chain"
chmod 755 "$T"

# The run's own chain file that it may not write (0444) is not replaced,
# though its folder would allow a new one. Root may write any file, so the
# run drops to nobody, who owns the file and its folder.
fresh read_only_own; mkdir "$T/mine"; printf 'old chain\n' > "$T/mine/chain.pem"
chmod 444 "$T/mine/chain.pem"
[ "$(id -u)" = 0 ] && chown -R 65534:65534 "$T/mine"
out=$(run "${as_user[@]}" "$CHAINJOIN" -dir "$T/dir" -chain "$T/mine/chain.pem" -leaf pki/leaf.pem)
status=$?
[ "$status" = 1 ] &&
  [ "$out" = "Unable to create file $T/mine/chain.pem: open $T/mine/chain.pem: permission denied" ] ||
  fail "read_only_own: status $status '$out'"
chain_is read_only_own "$T/mine/chain.pem" "old chain"

# /dev/stdout is no path but the run's own output: the chain goes into the
# pipe that reads it.
fresh into_pipe
out=$(run "$CHAINJOIN" -dir "$T/dir" -chain /dev/stdout -leaf pki/leaf.pem | cat); status=$?
[ "$status" = 0 ] && [ "$out" = "$FULL" ] || fail "into_pipe: status $status, output '$out'"

# A chain path in a shared sticky folder (as /tmp) that is a link planted by
# another user is not followed: the file it names stays as it was.
if [ "$(id -u)" = 0 ]; then
  fresh planted_link; mkdir -m 1777 "$T/shared"
  printf 'root only\n' > "$T/secret"; chmod 600 "$T/secret"
  ln -s "$(pwd)/$T/secret" "$T/shared/chain.pem"; chown -h 65534:65534 "$T/shared/chain.pem"
  expect planted_link 1 \
    "Unable to create file $T/shared/chain.pem: stat $T/shared/chain.pem: permission denied" \
    -dir "$T/dir" -chain "$T/shared/chain.pem" -leaf pki/leaf.pem
  chain_is planted_link "$T/secret" "root only"
  [ -L "$T/shared/chain.pem" ] || fail "planted_link: the link is gone"
fi

# --- the command line ---------------------------------------------------------
USAGE='Usage of chainjoin:
  -chain string
    	path to create the new chained certificate in
  -dir string
    	path to the directory containing all authorities certificates
  -leaf string
    	path to the leaf certificate'
for args in "-h" "-help" "-dir t -x"; do
  out=$(run "$CHAINJOIN" $args 2>t/stderr); status=$?
  want=$USAGE
  [ "$args" = "-dir t -x" ] && want="flag provided but not defined: -x
$USAGE"
  [ "$status" = 2 ] && [ -z "$out" ] && [ "$(cat t/stderr)" = "$want" ] ||
    fail "command line '$args': status $status, stdout '$out', stderr '$(cat t/stderr)'"
done

echo "chainjoin cases done ($FAILS failures)"
[ "$FAILS" = 0 ]
