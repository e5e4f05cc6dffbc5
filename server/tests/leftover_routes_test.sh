#!/usr/bin/env bash
# Leftovers of a backend that died in full mode, for real in a network namespace of the test's own: routes
# and rules carrying the engine's marker (protocol 90), IPv6's "unreachable" default among them, are gone
# after "ZintrailServer -cleanup" (the unit's ExecStopPost) and after a plain backend start, while routes
# without the marker stay. Needs root; otherwise it skips with one line.
# usage: leftover_routes_test.sh <ZintrailServer> <source dir>
set -euo pipefail
server=$1
src=$2

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "changing routes needs root"
command -v ip >/dev/null || skip "ip is missing"
command -v curl >/dev/null || skip "curl is missing"
unshare --net true 2>/dev/null || skip "this machine cannot create namespaces"
if [ "${1:-}" != --inside ]; then
  exec unshare --net --fork -- "$0" --inside "$server" "$src"
fi
server=$2
src=$3

tmp=$(mktemp -d)
backend=
cleanup() {
  if [ -n "$backend" ]; then kill "$backend" 2>/dev/null && wait "$backend" 2>/dev/null; fi || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

ip link set lo up

# What an engine killed in full mode leaves: a marked IPv6 black hole, a marked route in its own table and
# the marked rule that sends traffic there; beside them one unmarked route of the user's.
leave_leftovers() {
  ip -6 route add unreachable default proto 90 metric 1
  ip route add default dev lo table 2022 proto 90
  ip rule add pref 9000 lookup 2022 protocol 90
  ip route add 203.0.113.0/24 dev lo
}
marked() { { ip -6 route show proto 90 table all; ip route show proto 90 table all; ip rule show | grep -w 2022; } 2>/dev/null || true; }

leave_leftovers
[ -n "$(marked)" ] || fail "the leftovers were not made"
"$server" -cleanup || fail "-cleanup failed"
[ -z "$(marked)" ] || fail "left after -cleanup: $(marked)"
ip route show | grep -q 203.0.113.0/24 || fail "-cleanup removed a route without the marker"
echo "-cleanup removed the marked routes and rule and kept the user's route"

ip route del 203.0.113.0/24 dev lo
leave_leftovers
cp "$src/packaging/zt-core-tun.json" "$tmp/"
ZDESK_SIMULATE=1 "$server" -root "$tmp" -addr 127.0.0.1:8090 >"$tmp/backend.out" 2>&1 &
backend=$!
for _ in $(seq 100); do
  curl -s -m 1 -o /dev/null http://127.0.0.1:8090/api/status && break
  sleep 0.1
done
[ -z "$(marked)" ] || fail "left after a backend start: $(marked)"
grep -q '残留 TUN 路由已清除: 3 条' "$tmp/backend.out" || fail "no log line: $(cat "$tmp/backend.out")"
echo "a backend start removed the marked routes and rule before serving"
