#!/usr/bin/env bash
# The Windows user's journey under Wine, from the installer to a connected window:
#   1. a fresh Wine prefix; ZintrailSetup-<version>-win64.exe /S lays the programs into Program Files, a
#      Start Menu entry and the uninstall key;
#   2. the service stand-in (zt-devservice) on loopback, the demo token in the Credential Manager
#      (zt-store-token.exe reads it from standard input), split mode chosen;
#   3. the installed client starts on a virtual display inside Wine's desktop (explorer /desktop), starts the
#      installed backend through "runas", signs in and connects by itself;
#   4. while connected the user's Internet settings point at the engine (127.0.0.1:2080);
#   5. a screenshot of the desktop is taken and is not blank;
#   6. a click on the window's switch disconnects, and the client puts the proxy settings back;
#   7. the uninstaller removes the programs and the uninstall key.
#
#   wine_journey_test.sh path/to/build-windows path/to/zt-devservice
# Prints "N passed, N failed"; exit status 0 only when every check passed. Skips with status 77 and one
# line when the installer has not been built (scripts/build-windows --installer).
set -uo pipefail
build=$(realpath -m "${1:?usage: wine_journey_test.sh path/to/build-windows path/to/zt-devservice}")
devservice=${2:?usage: wine_journey_test.sh path/to/build-windows path/to/zt-devservice}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
setup=$(ls "$build"/ZintrailSetup-*-win64.exe 2>/dev/null | head -1)
[ -n "$setup" ] || {
  echo "wine_journey_test: skipped: no installer in $build (scripts/build-windows --installer builds it)"; exit 77; }
store_token=$build/desk/tools/zt-store-token.exe
wine=$(command -v wine64 || true)
[ -n "$wine" ] || { [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64; }
[ -n "$wine" ] || { echo "wine_journey_test: missing wine64: install it with: apt-get install wine64"; exit 1; }
for tool in Xvfb import convert curl python3; do
  command -v "$tool" >/dev/null || { echo "wine_journey_test: missing $tool (scripts/deps installs it)"; exit 1; }
done
for f in "$devservice" "$store_token"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "wine_journey_test: missing $f (build it first)"; exit 1; }
done

work=$(mktemp -d /tmp/zt-wine-journey.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
api=http://127.0.0.1:8090
inst="$WINEPREFIX/drive_c/Program Files/Zintrail"
inet='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
passed=0 failed=0
pids=()
cleanup() {
  curl -s -m 5 -X POST "$api/api/quit" >/dev/null 2>&1
  "$(dirname "$wine")/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ "${ZT_KEEP_JOURNEY:-0}" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

check() { # check <what> <command...>
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok   $what"; else failed=$((failed + 1)); echo "FAIL $what"; fi
}
wait_for() { # wait_for <seconds> <command...>
  local until=$(( $(date +%s) + $1 )); shift
  while [ "$(date +%s)" -lt "$until" ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.5; done
  return 1
}
finish() {
  if [ $failed -gt 0 ]; then
    local log="$WINEPREFIX/drive_c/users/$USER/AppData/Roaming/Zintrail/zintrail-desk.log"
    [ -f "$log" ] || log=$(find "$WINEPREFIX/drive_c/users" -name zintrail-desk.log 2>/dev/null | head -1)
    [ -n "$log" ] && { echo "--- client log"; tail -n 40 "$log"; }
  fi
  echo "$passed passed, $failed failed"
  [ $failed -eq 0 ]
  exit
}
reg_value() { # reg_value <name>: the value of the user's Internet settings, or nothing
  "$wine" reg query "$inet" /v "$1" 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n {print $3}'
}
USER=$(id -un)

# The installed programs take the template's fixed ports; another build's tests on this machine may hold them
# for a while.
ports_free() {
  python3 -c '
import socket, sys
for p in sys.argv[1:]:
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(p))); s.close()' \
    8090 2080 9090 8787 8788 8789 2>/dev/null
}
wait_for 300 ports_free || { echo "wine_journey_test: ports 8090, 2080, 9090 or 8787-8789 stay taken"; exit 1; }

# 1. Install.
"$wine" wineboot -i >"$work/wineboot.log" 2>&1
"$wine" "$setup" /S >"$work/setup.log" 2>&1
check "the installer lays out the client, the backend, the template and the icon" \
  test -f "$inst/zintrail-desk.exe" -a -f "$inst/ZintrailServer.exe" -a -f "$inst/zt-core-tun.json" \
  -a -f "$inst/gamecontroller.png" -a -f "$inst/Uninstall.exe"
check "a Start Menu entry" test -f "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Zintrail/Zintrail.lnk"
uninstall_key() { "$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zintrail' >/dev/null 2>&1; }
check "the uninstall key" uninstall_key

# 2. The service stand-in, the probes it names, the token and the mode.
"$devservice" --config "$root/tools/devservice/demo.json" --port 8787 --port-file "$work/service.port" \
  >"$work/devservice.log" 2>&1 &
pids+=($!)
python3 - 8788 8789 >"$work/probes.log" 2>&1 <<'PY' &
import http.server, sys, threading
class Probe(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.end_headers()
    do_HEAD = do_GET
    def log_message(self, *args):
        pass
servers = [http.server.ThreadingHTTPServer(("127.0.0.1", int(p)), Probe) for p in sys.argv[1:]]
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
servers[0].serve_forever()
PY
pids+=($!)
wait_for 20 test -s "$work/service.port" || { echo "zt-devservice did not start"; cat "$work/devservice.log"; }
appdata="$WINEPREFIX/drive_c/users/$USER/AppData/Roaming"
mkdir -p "$appdata/Zintrail" && printf 'split' >"$appdata/Zintrail/mode.txt"
printf 'zt-demo-token\n' | "$wine" "$store_token" >"$work/store.log" 2>&1
check "the token is stored, and not in the client's files" bash -c \
  "grep -q 'token stored' '$work/store.log' && ! grep -rqa zt-demo-token '$appdata'"

# 3. The client on a virtual display, inside Wine's desktop (frames, a taskbar and a tray).
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 20 test -s "$work/display"
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
# Qt's FreeType rasteriser instead of GDI: Wine's outline metrics of the host's colour emoji font (a bitmap
# font, which a node's flag falls back to) send Qt 6.4's GDI font engine reading out of bounds. Windows' own
# emoji font is an outline font; the option is Qt's own and picks nothing but the rasteriser.
(cd "$inst" && "$wine" explorer /desktop=zintrail,1024x768 "C:\\Program Files\\Zintrail\\zintrail-desk.exe" \
  -platform windows:fontengine=freetype >"$work/client.log" 2>&1) &
pids+=($!)
check "the client starts the installed backend, which answers" wait_for 90 curl -sf -m 2 "$api/api/status"
engine_on() { # engine_on true|false: what the backend's status says of the engine
  curl -s -m 20 "$api/api/status" >"$work/status.json" &&
    python3 -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1])).get("corvex") == (sys.argv[2] == "true") else 1)' \
      "$work/status.json" "$1"
}
connected() { engine_on true; }
check "the client signs in and connects in split mode" wait_for 120 connected

# 4. The system proxy while connected.
proxy_on() { [ "$(reg_value ProxyServer)" = "127.0.0.1:2080" ] && [ "$(reg_value ProxyEnable)" = 0x1 ]; }
check "the Internet settings point at 127.0.0.1:2080" wait_for 30 proxy_on

# 5. The window on screen.
sleep 3
import -display "$DISPLAY" -window root "$work/connected.png" 2>/dev/null
cp "$work/connected.png" "$build/wine-journey-connected.png" 2>/dev/null
not_blank() { # more than one colour on most of the picture
  local sd
  sd=$(convert "$1" -colorspace Gray -format '%[fx:standard_deviation]' info: 2>/dev/null) || return 1
  python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) > 0.02 else 1)' "$sd"
}
check "the screenshot of the connected desktop is not blank ($build/wine-journey-connected.png)" \
  not_blank "$work/connected.png"
running() { pgrep -f 'zintrail-desk.exe' >/dev/null; }
check "the client is still running" running

# 6. The user switches off: the switch lies at this place of the window, which a fresh prefix's desktop puts in
#    its top left corner (its middle, whether the line under the status shows or not).
xdotool mousemove 219 332 click 1
disconnected() { engine_on false; }
check "a click on the switch disconnects" wait_for 60 disconnected
proxy_off() { [ "$(reg_value ProxyEnable)" != 0x1 ] && [ "$(reg_value ProxyServer)" != "127.0.0.1:2080" ]; }
check "the proxy settings are put back on disconnect" wait_for 30 proxy_off
import -display "$DISPLAY" -window root "$build/wine-journey-disconnected.png" 2>/dev/null

# 7. Uninstall: the uninstaller copies itself away and returns at once, so its work is waited for.
curl -s -m 5 -X POST "$api/api/quit" >/dev/null
"$(dirname "$wine")/wineserver" -k 2>/dev/null
check "the Credential Manager holds the token" grep -qa 'Generic: Zintrail/token' "$WINEPREFIX/user.reg"
"$wine" "$inst/Uninstall.exe" /S >"$work/uninstall.log" 2>&1
gone() { [ ! -e "$inst/zintrail-desk.exe" ] && [ ! -e "$inst/ZintrailServer.exe" ]; }
check "the uninstaller removes the programs" wait_for 60 gone
key_gone() { ! uninstall_key; }
check "and the uninstall key" wait_for 10 key_gone
finish
