#!/usr/bin/env bash
# How long chainjoin takes to build a chain from a directory of 500
# authority certificates, against `openssl verify` checking the same leaf
# with the same certificates (roots as -CAfile, the others as -untrusted).
#
#   bench/chainjoin_bench.sh [BUILD_DIR] [--runs N]
#
# Defaults: BUILD_DIR build, --runs 21. The certificates are made by the
# openssl command in a temporary folder for each run of the script: the
# chain's root, two intermediates and the leaf, and 496 others that take no
# part in the chain (half roots, half self-signed certificates with a
# subject key identifier only, which are intermediates). Each program runs
# N times, interleaved; the figures are the medians of the wall times in
# milliseconds (process start included), and the ratio chainjoin / openssl.
# Goal: ratio <= 1.5 (PASS or MISS). Exits 0 when it measured, 1 when a
# program failed, 2 on bad arguments.
set -uo pipefail

build=build runs=21
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=${2:-}; shift 2 ;;
    -*) echo "usage: $0 [BUILD_DIR] [--runs N]" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "--runs wants a positive number" >&2; exit 2; }
chainjoin=$(readlink -f "$build/tools/chainjoin/chainjoin")
[ -x "$chainjoin" ] || { echo "no chainjoin in $build (ninja -C $build chainjoin)" >&2; exit 2; }

work=$(mktemp -d /tmp/chainjoin-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir dir
key() { timeout 30 openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca_ext="basicConstraints=critical,CA:TRUE"
ku="keyUsage=critical,keyCertSign,cRLSign"
# issue <name> <issuer> <extensions...>: a certificate signed by <issuer>.
issue() {
  local name=$1 issuer=$2; shift 2
  printf '%s\n' "[x]" "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid:always" "$@" > "$name.ext"
  key "$name.key" &&
  timeout 30 openssl req -new -key "$name.key" -subj "/CN=$name" -out "$name.csr" 2>/dev/null &&
  timeout 30 openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" \
    -days 2 -extfile "$name.ext" -extensions x -out "$name.pem" 2>/dev/null
}
echo "making 500 authority certificates..." >&2
key root.key && timeout 30 openssl req -x509 -new -key root.key -subj "/CN=bench root" -days 2 \
  -addext "$ca_ext" -addext "$ku" -out root.pem 2>/dev/null &&
issue int1 root "$ca_ext" "$ku" && issue int2 int1 "$ca_ext" "$ku" &&
issue leaf int2 "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=serverAuth" && key other.key || { echo "could not make the PKI" >&2; exit 1; }
cp root.pem int1.pem int2.pem dir/
cat root.pem > roots.pem
cat int1.pem int2.pem > ints.pem
for i in $(seq 1 496); do
  if [ $((i % 2)) = 0 ]; then
    timeout 30 openssl req -x509 -new -key other.key -subj "/CN=other root $i" -days 2 \
      -addext "$ca_ext" -out "dir/root$i.pem" 2>/dev/null && cat "dir/root$i.pem" >> roots.pem
  else
    timeout 30 openssl req -x509 -new -key other.key -subj "/CN=other ca $i" -days 2 \
      -addext "$ca_ext" -addext "authorityKeyIdentifier=none" -out "dir/ca$i.pem" 2>/dev/null &&
      cat "dir/ca$i.pem" >> ints.pem
  fi || { echo "could not make certificate $i" >&2; exit 1; }
done
[ "$(ls dir | wc -l)" = 499 ] && cp leaf.pem dir/ || { echo "wrong certificate count" >&2; exit 1; }

ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
: > cj.times; : > ov.times
for _ in $(seq 1 "$runs"); do
  t=$(ms)
  timeout 60 "$chainjoin" -dir dir -chain chain.pem -leaf leaf.pem >/dev/null ||
    { echo "chainjoin failed" >&2; exit 1; }
  echo $(( $(ms) - t )) >> cj.times
  t=$(ms)
  timeout 60 openssl verify -purpose sslserver -partial_chain -no-CApath -no-CAstore \
    -CAfile roots.pem -untrusted ints.pem leaf.pem >/dev/null 2>&1 ||
    { echo "openssl verify failed" >&2; exit 1; }
  echo $(( $(ms) - t )) >> ov.times
done
[ "$(cat chain.pem)" = "$(cat int2.pem int1.pem root.pem)" ] ||
  { echo "chainjoin wrote an unexpected chain" >&2; exit 1; }
cj=$(median < cj.times) ov=$(median < ov.times)
ratio=$(awk -v a="$cj" -v b="$ov" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
mark=$(awk -v r="$ratio" 'BEGIN {print (r <= 1.5 ? "PASS" : "MISS")}')
printf '500 authority certificates, %d runs each (median wall time)\n' "$runs"
printf '  chainjoin       %6d ms\n' "$cj"
printf '  openssl verify  %6d ms\n' "$ov"
printf '  ratio           %6s    goal <= 1.5x  %s\n' "$ratio" "$mark"
