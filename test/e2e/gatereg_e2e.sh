# shellcheck shell=bash
# End-to-end scenarios of the real gatereg binary on a sandboxed server: the
# real TLS ZooKeeper seeded with gateway records, the real nslookup asking a
# dnsmasq on 127.0.0.1:53 (where the sandbox's resolv.conf points) that
# answers for *.test from a hosts file of its own.
#
#   sandbox.sh --script gatereg_e2e.sh GROUP...
#
# Groups: lookups (A, AAAA-only, dual-stack, unknown names, a host
# beginning with "-", nslookup missing), store (the store stopped: the local
# gateway stands in). GATEREG, E2E_STORE and GOLDEN name the binary, the
# store helper and the hand-written document of two data servers.

# shellcheck source=e2e_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"

: "${GATEREG:?GATEREG must name the gatereg binary}"
: "${E2E_STORE:?E2E_STORE must name the e2e_store helper}"
: "${GOLDEN:?GOLDEN must name the expected document}"

readonly OUT_DIR=/etc/opt/ardane/vyr-scale/gateway/conf
readonly OUT=$OUT_DIR/front-envoy-scale.json
readonly GATEWAYS=/quorlane/vyr/config/datascale/datagateways

store() { "$E2E_STORE" --server "$SANDBOX_ZK_ADDRESS" "$@"; }

# The names dnsmasq answers: IPv4 only, IPv6 only, both; anything else under
# .test is unknown (NXDOMAIN).
start_dns() {
  cat >"$SANDBOX_DIR/dns_hosts" <<'HOSTS'
10.20.0.11 ds1.test
fd00::13 v6.test
10.20.0.12 dual.test
fd00::12 dual.test
10.20.0.9 local.test
HOSTS
  sandbox_spawn dnsmasq dnsmasq --keep-in-foreground --no-resolv --no-hosts \
    --addn-hosts="$SANDBOX_DIR/dns_hosts" --local=/test/ --listen-address=127.0.0.1 \
    --bind-interfaces --port=53 --user=root --pid-file=
  local i
  for ((i = 0; i < 50; i++)); do
    if timeout 5 nslookup -timeout=1 -retry=0 ds1.test >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "dnsmasq did not answer" >&2
  return 1
}

status_for() {  # status_for GATEWAY
  printf '{"vyrConfigSuccess":true,"zkURI":"%s","gateway":"%s"}' "$SANDBOX_ZK_ADDRESS" "$1" \
    >"$SANDBOX_STATUS_FILE"
}

# The single endpoint address of the written document.
only_address() {
  python3 -c '
import json, sys
def no_dupes(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        sys.exit("duplicate key")
    return dict(pairs)
doc = json.load(open(sys.argv[1]), object_pairs_hook=no_dupes)
eps = doc["static_resources"]["clusters"][0]["load_assignment"]["endpoints"][0]["lb_endpoints"]
print(" ".join(e["endpoint"]["address"]["socket_address"]["address"] for e in eps))
' "$1"
}

scenario_lookups() {
  e2e_scenario "each kind of answer"
  store set "$GATEWAYS/gw1.test:8443" \
    '["ds1.test:8347","v6.test:8347","-version:1","nope.test:8347","dual.test:8347"]' >/dev/null
  store set "$GATEWAYS/gw2.test:8443" '["local.test:8347"]' >/dev/null
  status_for gw1.test:8443
  e2e_run timeout 120 "$GATEREG"
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "standard error" "" "$E2E_STDERR"
  expect_prefix "start" "URI  $SANDBOX_ZK_ADDRESS"$'\n'"Initialized zk uris"$'\n'"Got gateways [" "$E2E_STDOUT"
  expect_contains "A" $'Name:\tds1.test Address: 10.20.0.11\nGot ip  10.20.0.11 ds1.test\n' "$E2E_STDOUT"
  expect_contains "AAAA" $'Error in nslookup  v6.test no IPv4 address in the output\n' "$E2E_STDOUT"
  expect_contains "option-like" \
    $'Error in nslookup  -version host name "-version" begins with "-"\n' "$E2E_STDOUT"
  expect_contains "unknown" $'Error in nslookup  nope.test exit status 1\n' "$E2E_STDOUT"
  expect_contains "dual" $'Got ip  10.20.0.12 dual.test\n' "$E2E_STDOUT"
  expect_eq "end" $'Data server is  10.20.0.11\nData server is  10.20.0.12\n' \
    "${E2E_STDOUT: -54}"
  expect_same_file "document" "$OUT" "$GOLDEN"
  expect_mode "new file" "$OUT" 644
  e2e_end

  # Not configured: ZK_URI as inherited, every gateway matches, the later in
  # the printed list wins (the store lists its children unsorted).
  local flag later
  for flag in '"vyrConfigSuccess":false,' '' '"vyrConfigSuccess":"true",'; do
    e2e_scenario "status flag {$flag}"
    printf '{%s"zkURI":"nowhere:1","gateway":"local.test:8443"}' "$flag" >"$SANDBOX_STATUS_FILE"
    e2e_run timeout 120 env ZK_URI="$SANDBOX_ZK_ADDRESS" "$GATEREG"
    expect_eq "status" 0 "$E2E_RC"
    expect_prefix "start" $'Initialized zk uris\nGot gateways [' "$E2E_STDOUT"
    later=$(printf '%s' "$E2E_STDOUT" | sed -n 's/^Gateway is  {\([^ ]*\) .*/\1/p' | tail -n 1)
    case "$later" in
      gw1.test:8443) expect_eq "addresses" "10.20.0.11 10.20.0.12" "$(only_address "$OUT")" ;;
      gw2.test:8443) expect_eq "addresses" "10.20.0.9" "$(only_address "$OUT")" ;;
      *) e2e_fail "gateways printed: $(printf '%q' "$E2E_STDOUT")" ;;
    esac
    e2e_end
  done

  # A status file that cannot be used: status 1, the file left as it was.
  local content prefix
  while IFS='|' read -r content prefix; do
    e2e_scenario "status file '$content'"
    e2e_snapshot "$OUT"
    rm -f "$SANDBOX_STATUS_FILE"
    if [[ "$content" == "<fifo>" ]]; then mkfifo -m 0644 "$SANDBOX_STATUS_FILE"
    elif [[ "$content" != "<none>" ]]; then printf '%s' "$content" >"$SANDBOX_STATUS_FILE"
    fi
    e2e_run timeout 120 "$GATEREG"
    expect_eq "status" 1 "$E2E_RC"
    expect_prefix "message" "$prefix" "$E2E_STDOUT"
    expect_untouched "$OUT"
    e2e_end
  done <<'CASES'
<none>|Cannot open configuration file open /etc/opt/ardane/vyr/configurationStatus.json: no such file or directory
<fifo>|Cannot open configuration file read /etc/opt/ardane/vyr/configurationStatus.json: not a regular file
{"vyrConfigSuccess":tru|Unable to unmarshal configuration file  
[{"vyrConfigSuccess":true}]|Unable to unmarshal configuration file  
CASES

  e2e_scenario "mode kept, nslookup missing"
  chmod 0640 "$OUT"
  status_for local.test:8443
  e2e_run timeout 120 env PATH=/nonexistent "$GATEREG"
  expect_eq "status" 0 "$E2E_RC"
  expect_contains "local" "Error in nslookup  " "$E2E_STDOUT"
  expect_eq "addresses" "" "$(only_address "$OUT")"
  expect_mode "kept mode" "$OUT" 640
  e2e_end

  e2e_scenario "output folder missing"
  mv "$OUT_DIR" "$OUT_DIR.away"
  e2e_run timeout 120 "$GATEREG"
  expect_eq "status" 1 "$E2E_RC"
  [[ "$E2E_STDERR" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ .*no\ such\ file\ or\ directory$'\n'$ ]] ||
    e2e_fail "dated line: $(printf '%q' "$E2E_STDERR")"
  mv "$OUT_DIR.away" "$OUT_DIR"
  e2e_end
}

scenario_store() {
  e2e_scenario "store stopped"
  status_for local.test:8443
  sandbox_stop_zk
  e2e_run timeout 200 "$GATEREG"
  expect_eq "status" 0 "$E2E_RC"
  expect_contains "store" "Got gateways [] Error while getting datascale configurationOutput  " "$E2E_STDOUT"
  expect_contains "local" $'Got ip  10.20.0.9 local.test\n' "$E2E_STDOUT"
  expect_eq "addresses" "10.20.0.9" "$(only_address "$OUT")"
  e2e_end
}

e2e_main() {
  local group
  sandbox_start_zk
  start_dns
  mkdir -p "$OUT_DIR"
  for group in "$@"; do
    case "$group" in
      lookups) scenario_lookups ;;
      store) scenario_store ;;
      *)
        echo "unknown group $group (lookups, store)" >&2
        return 2
        ;;
    esac
  done
  e2e_summary "gatereg e2e ($*)"
}

e2e_main "$@"
