#!/bin/bash
# A fake host program of the end-to-end sandbox (systemctl, docker,
# iptables, /usr/bin/firewall-cmd): records its command line and replays
# the reply the scenario set for exactly that command line.
# product_server.sh installs a copy under each name, with FAKES_DIR filled
# in (the sandbox's fake state), and sets the replies (ps_reply).
#
# Record: one line per call in $FAKES_DIR/host-calls.log: the program (its
# name, or its absolute path when it was not found through the sandbox's
# bin folder) and the arguments, separated by one blank; an argument that
# is empty or holds a blank is shown in single quotes.
# Reply: $FAKES_DIR/host/KEY.{rc,out,err[,fix]}, KEY being the program and
# the arguments, each with every byte but [A-Za-z0-9._-] written %XX, joined
# by "+" (fake_host_key; product_server.sh makes the same key).
# The program writes .out and .err and exits with .rc; .fix, when present,
# is a rules file for the fake services that becomes active at that moment
# (a restart that brings a service back). With .hang present it never
# exits: it starts a helper that sleeps (as a program with a child of its
# own) and waits for it, after recording both process numbers in
# $FAKES_DIR/hung.pids. A command line without a reply fails with status 1
# and says so on standard error.
set -u
FAKES_DIR=@FAKES_DIR@
SANDBOX_BIN=@SANDBOX_BIN@

# fake_host_key VAR PROGRAM ARG...: the reply key into VAR. No programs
# are started here (no sha256sum, no cat, no subshell): a health check
# pass runs a dozen of these one after another.
fake_host_key() {
  # Locals carry a prefix: VAR names a variable of the caller.
  local LC_ALL=C _fhk_var=$1 _fhk_key="" _fhk_arg _fhk_i _fhk_c
  shift
  for _fhk_arg in "$@"; do
    [[ -z "$_fhk_key" ]] || _fhk_key+=+
    for ((_fhk_i = 0; _fhk_i < ${#_fhk_arg}; _fhk_i++)); do
      _fhk_c=${_fhk_arg:_fhk_i:1}
      if [[ "$_fhk_c" != [A-Za-z0-9._-] ]]; then printf -v _fhk_c '%%%02X' "'$_fhk_c"; fi
      _fhk_key+=$_fhk_c
    done
  done
  printf -v "$_fhk_var" '%s' "$_fhk_key"
}

label=$0
[[ "$0" == "$SANDBOX_BIN"/* ]] && label=${0##*/}

line=$label
for arg in "$@"; do
  if [[ -z "$arg" || "$arg" == *" "* ]]; then line+=" '$arg'"; else line+=" $arg"; fi
done
# One write per call: calls of concurrent tasks must not mix.
printf '%s\n' "$line" >>"$FAKES_DIR/host-calls.log"

key="" out="" err="" rc="" fix=""
fake_host_key key "$label" "$@"
reply=$FAKES_DIR/host/$key
if [[ ! -f "$reply.rc" ]]; then
  echo "fake $label: no reply set for: $line" >&2
  exit 1
fi
slurp() { IFS= read -r -d '' "$1" <"$2" || true; }
slurp out "$reply.out"
slurp err "$reply.err"
slurp rc "$reply.rc"
printf '%s' "$out"
printf '%s' "$err" >&2
if [[ -f "$reply.fix" ]]; then
  # Renamed into place: the fake services read their rules at any moment.
  rules=$FAKES_DIR/services/rules.d
  slurp fix "$reply.fix"
  printf '%s' "$fix" >"$rules/.tmp.$$"
  mv "$rules/.tmp.$$" "$rules/50-fix.$$.rules"
fi
if [[ -f "$reply.hang" ]]; then
  sleep 100000 &
  printf '%s %s\n' "$$" "$!" >>"$FAKES_DIR/hung.pids"
  wait
fi
exit "${rc//[!0-9]/}"
