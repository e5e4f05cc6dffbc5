#!/usr/bin/env bash
# The Windows backend under Wine, against real peers on this machine:
#   1. the control API answers on loopback;
#   2. /api/start_cx starts the engine, and curl through its mixed inbound fetches a local page;
#   3. an offline-mode start whose template carries "wg-ep" aimed at a tools/relay peer (wireguard-go)
#      completes a WireGuard handshake and carries a download whose SHA-256 matches;
#   4. /api/quit ends the process with status 0.
# Ports are the template's, moved to free ones so that this test may run beside the others.
#
#   wine_test.sh path/to/ZintrailServer.exe
# Prints "N passed, N failed"; exit status 0 only when every check passed. Skips with status 77 and one
# line when the .exe has not been built (scripts/build-windows) or network namespaces cannot be made.
set -uo pipefail
[ -f "${1:?usage: wine_test.sh ZintrailServer.exe}" ] || {
  echo "wine_test: skipped: $1 is not built (scripts/build-windows builds it)"; exit 77; }
exe=$(realpath "$1")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
relay=$root/tools/relay/relay
wine=$(command -v wine64 || true)
[ -n "$wine" ] || { [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64; }
[ -n "$wine" ] || { echo "wine_test: missing wine64: install it with: apt-get install wine64"; exit 1; }
for tool in curl python3 wg wireguard-go ip sha256sum; do
  command -v "$tool" >/dev/null || { echo "wine_test: missing $tool (scripts/deps installs it)"; exit 1; }
done

# Four loopback ports that are free now.
read -r api_port mixed_port clash_port page_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
name=wine$$
tunnel_ip=10.77.$((100 + $$ % 150)).1
device_ip=${tunnel_ip%.1}.2
work=$(mktemp -d /tmp/zt-wine.XXXXXX)
# One Wine prefix per build folder: creating it takes a while, reusing it costs nothing.
export WINEPREFIX=${ZT_WINEPREFIX:-$(dirname "$(dirname "$exe")")/wine}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
passed=0 failed=0
backend_pid="" page_pid="" relay_up=0

cleanup() {
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null
  [ -n "$page_pid" ] && kill "$page_pid" 2>/dev/null
  [ $relay_up -eq 1 ] && "$relay" down --name "$name" >/dev/null 2>&1
  # Only this prefix's server: nothing of another Wine user on the machine.
  "$(dirname "$wine")/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

check() { # check <what> <command...>
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok   $what"; else failed=$((failed + 1)); echo "FAIL $what"; fi
}
finish() {
  if [ $failed -gt 0 ] && [ -f "$work/backend.log" ]; then
    # Without winedbg's register and thread dumps.
    echo "--- backend output"; grep -v -E '^\s*(0x)?[0-9a-f]{8}' "$work/backend.log" | head -n 80
  fi
  echo "$passed passed, $failed failed"
  [ $failed -eq 0 ]
  exit
}

# Control calls come from a Windows program beside the backend: the backend answers its own account's
# processes, and a Linux curl is none under Wine.
caller="$(dirname "$exe")/zt-wine-call.exe"
api() { # api <method> <path> [json body]
  WINEDEBUG=-all "$wine" "$caller" "$api_port" "$1" "$2" ${3:+"$3"} 2>/dev/null
}
json_field() { python3 -c 'import json,sys; v=json.load(sys.stdin); print(json.dumps(v.get(sys.argv[1])))' "$1"; }
wait_for() { # wait_for <seconds> <command...>
  local until=$(( $(date +%s) + $1 )); shift
  while [ "$(date +%s)" -lt "$until" ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.5; done
  return 1
}

if ! ip netns add "zt-wine-probe-$$" 2>/dev/null; then
  echo "wine_test: skipped: network namespaces cannot be created here (ip netns add refused)"
  exit 77
fi
ip netns del "zt-wine-probe-$$"

# The relay and this device's key pair; the device key exists only in this test's folder.
"$relay" up --name "$name" --addr "$tunnel_ip/24" >"$work/relay.env" 2>"$work/relay.err" || {
  cat "$work/relay.err"; echo "wine_test: the relay did not come up"; failed=1; finish; }
relay_up=1
. "$work/relay.env"
device_key=$(wg genkey)
device_pub=$(wg pubkey <<<"$device_key")
"$relay" add-peer --name "$name" "$device_pub" "$device_ip"

# The installed layout: the .exe with the shipped template beside it, ports moved, and in offline mode the
# template's own "wg-ep" aimed at the relay.
install=$work/ZintrailServer
mkdir -p "$install"
cp "$exe" "$install/ZintrailServer.exe"
ZT_KEY=$device_key python3 - "$root/packaging/zt-core-tun.json" "$install/zt-core-tun.json" <<PY
import json, os, sys
doc = json.load(open(sys.argv[1]))
# Wine has no Wintun: the TUN inbound cannot open, and an engine start with it fails.
doc["inbounds"] = [inb for inb in doc["inbounds"] if inb["type"] != "tun"]
for inb in doc["inbounds"]:
    if inb["type"] == "mixed":
        inb["listen_port"] = $mixed_port
doc["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:$clash_port"
doc.setdefault("endpoints", []).insert(0, {
    "type": "wireguard", "tag": "wg-ep", "mtu": 1420, "address": ["$device_ip/32"],
    "private_key": os.environ["ZT_KEY"],
    "peers": [{"address": "$RELAY_HOST", "port": $RELAY_PORT, "public_key": "$RELAY_PUBLIC_KEY",
               "allowed_ips": ["0.0.0.0/0"], "persistent_keepalive_interval": 25}]})
json.dump(doc, open(sys.argv[2], "w"), indent=2)
PY
device_key=""
echo '{}' >"$work/offline.json"

# A local page for the direct path.
mkdir -p "$work/page" && echo "zintrail wine page" >"$work/page/index.html"
python3 -m http.server "$page_port" --bind 127.0.0.1 --directory "$work/page" >/dev/null 2>&1 &
page_pid=$!

start_backend() { # start_backend [env assignments...]
  (cd "$work" && exec env "$@" "$wine" "$install/ZintrailServer.exe" -addr "127.0.0.1:$api_port") \
    >>"$work/backend.log" 2>&1 &
  backend_pid=$!
  wait_for 60 api GET /api/status
}
stop_backend() { # /api/quit, then the exit status
  api POST /api/quit >/dev/null
  local i
  for i in $(seq 1 40); do kill -0 "$backend_pid" 2>/dev/null || break; sleep 0.5; done
  wait "$backend_pid"; local rc=$?
  backend_pid=""
  return $rc
}
through_proxy() { curl -s -m 10 -x "http://127.0.0.1:$mixed_port" "$@"; }

# --- direct engine
start=$(date +%s)
check "control API answers on loopback" start_backend
status=$(api GET /api/status)
check "status names this process" test "$(json_field cx_pid <<<"$status")" != null
cx=$(api POST /api/start_cx '{}')
check "/api/start_cx starts the engine" test "$(json_field success <<<"$cx")" = true
check "engine running in status" test "$(api GET /api/status | json_field corvex)" = true
page=$(wait_for 20 through_proxy "http://127.0.0.1:$page_port/" && through_proxy "http://127.0.0.1:$page_port/")
check "curl through the mixed inbound fetches the local page" test "$page" = "zintrail wine page"
stop_backend; rc=$?
check "/api/quit exits with status 0" test $rc -eq 0

# --- offline mode through the relay
check "offline-mode backend answers" start_backend ZDESK_LOCAL_CFG="Z:${work//\//\\}\\offline.json"
started=$(api POST /api/start '{"mode":"split","games":[{"process":"curl","ports":"tcp:80"}]}')
check "offline start succeeds" test "$(json_field success <<<"$started")" = true
wg_ready=$(api GET /api/status | json_field wg_ready)
check "tunnel parameters ready" test "$wg_ready" = true
page_url="http://$tunnel_ip:$RELAY_HTTP_PORT"
wait_for 30 through_proxy "$page_url/generate_204" -o /dev/null -f
handshake=$("$relay" wg --name "$name" show all latest-handshakes 2>/dev/null | awk -v k="$device_pub" '$2 == k {print $3}')
check "WireGuard handshake with wireguard-go" test "${handshake:-0}" -gt 0
bytes=4194304
want=$(python3 "$root/tools/relay/servers.py" digest $bytes)
got=$(through_proxy "$page_url/large?bytes=$bytes" | sha256sum | cut -d' ' -f1)
check "download through the tunnel matches its SHA-256" test "$got" = "$want"
stop_backend; rc=$?
check "/api/quit after the tunnel exits with status 0" test $rc -eq 0
echo "wine_test: $(( $(date +%s) - start )) s"
finish
