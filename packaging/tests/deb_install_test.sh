#!/usr/bin/env bash
# The Debian package for real: the one a user makes, by scripts/package in its release configuration (its
# build folder is kept, so only what changed is built again), checked (file list, control fields, lintian),
# installed into this machine with dpkg, the backend and its owner helper started the way their systemd units
# start them (this machine runs no systemd), the client run against it under Xvfb up to the sign-in dialog, a
# game rule matching another uid's program with the backend's capabilities (no CAP_SYS_PTRACE), then removed
# and purged without a trace. Needs root; otherwise it skips with one line.
# usage: deb_install_test.sh <source dir>
set -euo pipefail
src=$1

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "installing the package needs root"
for tool in cmake cpack ninja dpkg-deb dpkg-shlibdeps lintian setpriv Xvfb xwininfo curl nc ss; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps installs it)"
done
dpkg-query -W -f='${Status}' zintrail 2>/dev/null | grep -q 'ok installed' &&
  skip "a zintrail package is already installed here; leaving it alone"
[ -e /var/lib/zintrail ] && skip "/var/lib/zintrail already exists here; leaving it alone"
getent passwd zintrail >/dev/null && skip "an account zintrail already exists here; leaving it alone"
[ -e /run/zintrail-owner ] && skip "/run/zintrail-owner already exists here; leaving it alone"
curl -s -m 1 -o /dev/null http://127.0.0.1:8090/api/status && skip "something already answers on 127.0.0.1:8090"

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()

cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  # A backend the client started is not our child: end it by its executable's path.
  for p in $(pgrep -x ZintrailServer); do
    [ "$(readlink "/proc/$p/exe")" = /usr/lib/zintrail/ZintrailServer ] && kill "$p"
  done
  dpkg-query -W zintrail >/dev/null 2>&1 && dpkg --purge zintrail >/dev/null 2>&1
  # A test run that stopped before the purge leaves no account behind either.
  getent passwd zintrail >/dev/null && deluser --system --quiet zintrail >/dev/null 2>&1
  rm -rf /var/lib/zintrail /run/zintrail-owner
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

wait_for() {  # seconds command...
  local n=$(($1 * 10))
  shift
  for ((i = 0; i < n; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# ---- build and inspect the package ----
ZT_PACKAGE_DIR="$tmp/pkg" "$src/scripts/package" >"$tmp/package.log" 2>&1 ||
  { tail -n 40 "$tmp/package.log"; fail "scripts/package"; }
version=$(sed -n 's/^project(zintrail VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
deb=$tmp/pkg/zintrail_${version}_amd64.deb
[ "$(tail -n 1 "$tmp/package.log")" = "$deb" ] || fail "scripts/package did not print $deb: $(tail -n 1 "$tmp/package.log")"

expected_files="usr/bin/zintrail-desk
usr/lib/systemd/system/zintrail-owner.service
usr/lib/systemd/system/zintrail.service
usr/lib/zintrail/ZintrailServer
usr/lib/zintrail/corvex-owner
usr/share/applications/zintrail-desk.desktop
usr/share/doc/zintrail/README.md
usr/share/doc/zintrail/changelog.gz
usr/share/doc/zintrail/copyright
usr/share/icons/hicolor/128x128/apps/zintrail-desk.png
usr/share/zintrail/gamecontroller.png
usr/share/zintrail/zt-core-tun.json"
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | sed 's|^\./||' | LC_ALL=C sort)
[ "$files" = "$expected_files" ] || {
  diff <(echo "$expected_files") <(echo "$files") >&2
  fail "file list differs (< expected, > packaged)"
}
awk '$1 !~ /^d/ && $2 != "root/root" {print; bad=1} END {exit bad}' <<<"$listing" ||
  fail "files not owned by root"
grep -q '^-rwxr-xr-x .* \./usr/lib/zintrail/ZintrailServer$' <<<"$listing" || fail "backend not executable"
grep -q '^-rwxr-xr-x .* \./usr/lib/zintrail/corvex-owner$' <<<"$listing" || fail "owner helper not executable"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zintrail ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
# Computed from the linked libraries: each of these comes only from dpkg-shlibdeps.
for lib in libc6 libstdc++6 libqt6widgets6 libqt6core6 libcurl4 libssl3 libre2-9 libfmt9 libqt6keychain1; do
  case ", $depends," in *", $lib "* | *", $lib,"*) ;; *) fail "Depends lacks $lib: $depends" ;; esac
done
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >/dev/null || fail "no $script"
done
echo "package: $(basename "$deb"), Depends: $depends"

lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1 || {
  cat "$tmp/lintian.log"
  fail "lintian reports errors"
}
echo "lintian: $(grep -c '^[EW]:' "$tmp/lintian.log" || true) tags, no errors"

# ---- install ----
dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i"; }
unit=/usr/lib/systemd/system/zintrail.service
[ -f "$unit" ] || fail "no unit file"
[ -L /etc/systemd/system/multi-user.target.wants/zintrail.service ] || fail "postinst did not enable the service"
owner_unit=/usr/lib/systemd/system/zintrail-owner.service
[ -L /etc/systemd/system/multi-user.target.wants/zintrail-owner.service ] ||
  fail "postinst did not enable the owner helper"

# ---- the owner helper and the backend as their units run them ----
# systemd starts ExecStart as the unit's user with the unit's capabilities as its only ones, no new
# privileges, the unit's umask and a clean environment, in /, with the state or runtime directory made and
# owned by that user. The namespace sandboxing (ProtectSystem...) is not reproduced here.
value_of() { sed -n "s/^$2=//p" "$1" | tail -1; }
unit_value() { value_of "$unit" "$1"; }
start_unit() {  # unit-file uid gid output [VAR=value...]: sets $started to the program's pid
  local file=$1 uid=$2 gid=$3 out=$4 caps
  shift 4
  caps=$(value_of "$file" AmbientCapabilities)
  [ "$caps" = "$(value_of "$file" CapabilityBoundingSet)" ] || fail "$file: ambient and bounding capabilities differ"
  caps=$(tr ' ' '\n' <<<"$caps" | sed 's/^CAP_//' | tr 'A-Z' 'a-z' | sed 's/^/+/' | paste -sd, -)
  local -a argv
  read -r -a argv <<<"$(value_of "$file" ExecStart)"
  (
    cd /
    umask "$(value_of "$file" UMask)"
    exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/ LANG=C.UTF-8 "$@" \
      setpriv --reuid="$uid" --regid="$gid" --clear-groups --no-new-privs \
      --inh-caps=-all,"$caps" --ambient-caps=-all,"$caps" --bounding-set=-all,"$caps" -- "${argv[@]}"
  ) >"$out" 2>&1 &
  started=$!
  pids+=("$started")
}
free_id() {  # a uid and gid that no account or group has
  local id=$1
  while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
  echo "$id"
}

# The helper first (its unit is ordered before the backend's), under a dynamic account of its own.
[ "$(value_of "$owner_unit" DynamicUser)" = yes ] || fail "the owner helper no longer runs as a dynamic user"
owner_uid=$(free_id 61284)
owner_run=/run/$(value_of "$owner_unit" RuntimeDirectory)
install -d -m "$(value_of "$owner_unit" RuntimeDirectoryMode)" -o "$owner_uid" -g "$owner_uid" "$owner_run"
start_unit "$owner_unit" "$owner_uid" "$owner_uid" "$tmp/owner.out"
owner=$started
wait_for 10 test -S "$owner_run/socket" || {
  cat "$tmp/owner.out"
  fail "the owner helper made no socket in $owner_run"
}
[ "$(awk '/^CapEff/ {print $2}' "/proc/$owner/status")" = 0000000000080000 ] ||
  fail "owner helper capabilities: $(grep Cap "/proc/$owner/status")"
echo "owner helper: pid $owner uid $owner_uid, CapEff 0x80000 (CAP_SYS_PTRACE alone), socket $owner_run/socket"

exec_start=$(unit_value ExecStart)
[[ $exec_start == *" -owner-helper $owner_run/socket"* ]] || fail "the backend is not pointed at the helper: $exec_start"
[ "$(unit_value ExecStopPost)" = "/usr/lib/zintrail/ZintrailServer -cleanup" ] ||
  fail "ExecStopPost does not remove the engine's leftovers: $(unit_value ExecStopPost)"
[ "$(unit_value User)" = zintrail ] && [ "$(unit_value Group)" = zintrail ] ||
  fail "the unit no longer runs as zintrail:zintrail; update this test"
uid=$(id -u zintrail 2>/dev/null) || fail "postinst made no account zintrail"
gid=$(getent group zintrail | cut -d: -f3)
[ -n "$gid" ] && [ "$(id -g zintrail)" = "$gid" ] || fail "zintrail's group is not the operator group zintrail"
state=$(unit_value StateDirectory)
install -d -m "$(unit_value StateDirectoryMode)" -o "$uid" -g "$gid" "/var/lib/$state"
start_unit "$unit" "$uid" "$gid" "$tmp/backend.out"
backend=$started
status() { curl -s -m 2 http://127.0.0.1:8090/api/status; }
wait_for 15 sh -c 'curl -s -m 2 http://127.0.0.1:8090/api/status | grep -q "\"success\":true"' || {
  cat "$tmp/backend.out"
  fail "the service's backend does not answer /api/status"
}
grep -q '"version":"2.5"' <<<"$(status)" || fail "status: $(status)"
[ "$(awk '/^CapEff/ {print $2}' "/proc/$backend/status")" = 0000000000001400 ] ||
  fail "backend capabilities: $(grep Cap "/proc/$backend/status")"
log=/var/lib/$state/zt-server.log
[ -f "$log" ] || fail "no $log"
[ "$(stat -c '%u %a' "$log")" = "$uid 600" ] || fail "log owner/mode: $(stat -c '%u %a' "$log")"
grep -q '监听 127.0.0.1:8090' "$log" || fail "log lacks the listen line: $(cat "$log")"
echo "service backend: pid $backend uid $uid, CapEff 0x1400 (no CAP_SYS_PTRACE), $(wc -l <"$log") log lines in $log"

# Another account may learn that a backend runs, and nothing else.
stranger=$(free_id 61184)
as_stranger() { setpriv --reuid="$stranger" --regid="$stranger" --clear-groups -- "$@"; }
answer=$(as_stranger curl -s -m 5 -w ' %{http_code}' -X POST http://127.0.0.1:8090/api/quit)
[[ $answer == *'无权控制'*' 403' ]] || fail "another uid's /api/quit: $answer"
answer=$(as_stranger curl -s -m 5 http://127.0.0.1:8090/api/status)
[ "$answer" = '{"success":true,"version":"2.5"}' ] || fail "another uid's /api/status: $answer"
echo "another uid ($stranger) is refused by the service's backend"

# ---- the client under Xvfb against it ----
display=$((200 + $$ % 300))
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
wait_for 10 test -e "/tmp/.X11-unix/X$display" || fail "Xvfb did not start"
mkdir -p "$tmp/home"
client_env=(env -i PATH=/usr/bin:/bin HOME="$tmp/home" DISPLAY=":$display" QT_QPA_PLATFORM=xcb LANG=C.UTF-8
  XDG_RUNTIME_DIR="$tmp/home")
chmod 700 "$tmp/home"
signin_shown() {
  local tree
  tree=$(xwininfo -display ":$display" -root -tree 2>/dev/null) || return 1
  # The title in the language the locale chooses (C.UTF-8 here: English).
  grep -qE 'Zintrail - (账号认证|Sign in)' <<<"$tree"
}
installed_backends() {
  for p in $(pgrep -x ZintrailServer); do
    [ "$(readlink "/proc/$p/exe")" = /usr/lib/zintrail/ZintrailServer ] && echo "$p"
  done
  true
}
"${client_env[@]}" /usr/bin/zintrail-desk >"$tmp/client.out" 2>&1 &
client=$!
pids+=("$client")
wait_for 30 signin_shown || {
  cat "$tmp/client.out"
  fail "the client did not reach the sign-in dialog"
}
[ "$(installed_backends)" = "$backend" ] || fail "the client started another backend: $(installed_backends)"
[ ! -e "$tmp/home/Zintrail/backend" ] || fail "the client prepared a backend of its own"
kill "$client"
wait "$client" 2>/dev/null || true
echo "client reached the sign-in dialog with the service's backend"

# Without the service, the client starts the installed backend in a run directory of the user's.
curl -s -m 5 -X POST http://127.0.0.1:8090/api/quit >/dev/null
wait "$backend" 2>/dev/null || true
"${client_env[@]}" /usr/bin/zintrail-desk >"$tmp/client2.out" 2>&1 &
client=$!
pids+=("$client")
wait_for 15 test -s "$tmp/home/Zintrail/backend/zt-server.log" || fail "the client started no installed backend"
wait_for 15 sh -c 'curl -s -m 2 http://127.0.0.1:8090/api/status | grep -q "\"success\":true"' ||
  fail "the backend the client started does not answer"
wait_for 30 signin_shown || fail "the client did not reach the sign-in dialog the second time"
kill "$client"
wait "$client" 2>/dev/null || true
curl -s -m 5 -X POST http://127.0.0.1:8090/api/quit >/dev/null
wait_for 10 sh -c '! curl -s -m 1 -o /dev/null http://127.0.0.1:8090/api/status' || fail "backend did not quit"
[ -z "$(installed_backends)" ] || fail "a backend is left running"
echo "client started the installed backend in ~/Zintrail/backend"

# ---- a game rule names another uid's program, through the owner helper ----
# The unit's backend once more, in the offline test mode (the games come with the start call, nothing is
# asked of the service), with a template of the test's own in the state directory: offline starts route
# games to the template's own "wg-ep", here a second direct outbound. A program named ztgame.bin, run by
# another uid, connects through the mixed inbound to a listener that holds the connection; the engine API
# must show it matched by its process rule, and, once the helper is gone, a new one unnamed.
cat >"/var/lib/$state/zt-core-tun.json" <<'TEMPLATE'
{"log": {"level": "info"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2080}],
 "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "direct", "tag": "wg-ep"}],
 "route": {"rules": [{"action": "sniff"}, {"ip_cidr": ["127.0.0.0/8"], "outbound": "direct"}],
           "final": "direct", "find_process": true},
 "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": ""}}}
TEMPLATE
start_unit "$unit" "$uid" "$gid" "$tmp/backend3.out" ZDESK_LOCAL_CFG=/usr/share/zintrail/zt-core-tun.json
backend=$started
wait_for 15 sh -c 'curl -s -m 2 http://127.0.0.1:8090/api/status | grep -q "\"success\":true"' ||
  fail "the offline backend does not answer"
answer=$(curl -s -m 20 -X POST -d '{"mode":"split","games":[{"process":"ztgame.bin"}]}' http://127.0.0.1:8090/api/start)
grep -q '"success":true' <<<"$answer" || fail "offline start: $answer"
hold=$((20000 + $$ % 20000))
while ss -Htan "sport = :$hold" | grep -q .; do hold=$((hold + 1)); done
nc -lk 127.0.0.1 "$hold" >/dev/null &
pids+=($!)
wait_for 5 sh -c "ss -Hltn 'sport = :$hold' | grep -q ." || fail "no listener on $hold"
install -m 755 "$(command -v curl)" "$tmp/ztgame.bin"
game() {
  as_stranger "$tmp/ztgame.bin" -s -m 30 -x http://127.0.0.1:2080 "http://127.0.0.1:$hold/" >/dev/null 2>&1 &
  pids+=($!)
}
secret=$(curl -s -m 5 http://127.0.0.1:8090/api/clash_secret | sed -n 's/.*"secret":"\([^"]*\)".*/\1/p')
connections() { curl -s -m 5 -H "Authorization: Bearer $secret" http://127.0.0.1:9090/connections; }
# The connection's metadata holds the game's name and path, and the rule that matched follows it.
named() { connections | grep -q "\"destinationPort\":\"$hold\"[^}]*\"process\":\"ztgame.bin\",\"processPath\":\"$tmp/ztgame.bin\"[^}]*},\"rule\":\"process_name\""; }
unnamed() { connections | grep -q "\"destinationPort\":\"$hold\"[^}]*\"process\":\"\""; }
game
wait_for 10 named || {
  connections
  tail -5 "$log"
  fail "the game rule did not match uid $stranger's ztgame.bin"
}
echo "a game rule matched uid $stranger's ztgame.bin through the owner helper, the backend without CAP_SYS_PTRACE"
kill "$owner"
wait "$owner" 2>/dev/null || true
game
wait_for 10 unnamed || {
  connections
  fail "without the helper the backend still named the game"
}
echo "without the helper the backend cannot name it"
curl -s -m 5 -X POST http://127.0.0.1:8090/api/quit >/dev/null
wait "$backend" 2>/dev/null || true

# ---- remove keeps the state, purge removes everything ----
dpkg -r zintrail >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -r"; }
[ -f "$log" ] || fail "remove deleted the state directory"
[ ! -e /etc/systemd/system/multi-user.target.wants/zintrail.service ] || fail "remove left the service enabled"
dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i after remove"; }
[ -L /etc/systemd/system/multi-user.target.wants/zintrail.service ] || fail "a new install did not enable it again"
dpkg --purge zintrail >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg --purge"; }
left=()
while read -r f; do [ -e "/$f" ] && left+=("/$f"); done <<<"$expected_files"
for p in /var/lib/zintrail /var/lib/private/zintrail /usr/lib/zintrail /usr/share/zintrail /usr/share/doc/zintrail; do
  [ -e "$p" ] || [ -L "$p" ] && left+=("$p")
done
while read -r f; do left+=("$f"); done < <(find /etc/systemd /var/lib/systemd -name '*zintrail*' 2>/dev/null)
dpkg-query -W zintrail >/dev/null 2>&1 && left+=("dpkg database entry")
getent passwd zintrail >/dev/null && left+=("account zintrail")
getent group zintrail >/dev/null && left+=("group zintrail")
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
echo "remove kept /var/lib/$state and disabled the service, a new install enabled it, purge left nothing"
