#!/usr/bin/env bash
# The owner helper for real, with four uids and no account database: a "game" (another user's program
# with a listening socket), the helper holding CAP_SYS_PTRACE and nothing else, an "engine" uid with no
# capability at all, and a stranger. The engine's lookup names the game only through the helper; the
# stranger is refused by the helper's peer check; a helper without the capability sees nothing either.
# Needs root (to change uids); otherwise it skips with one line.
# usage: owner_privsep_test.sh <corvex-owner> <owner_probe>
set -euo pipefail
skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "changing uids needs root"
for tool in setpriv /usr/bin/python3; do command -v "$tool" >/dev/null || skip "$tool is missing"; done

tmp=$(mktemp -d)
chmod 755 "$tmp"
# The build folder may be closed to other uids: the programs run from the test's own.
install -m 755 "$1" "$tmp/corvex-owner"
install -m 755 "$2" "$tmp/owner_probe"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/*.err; do [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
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

base=$((61950 + $$ % 1000 * 5))
game=$base helper=$((base + 1)) engine=$((base + 2)) stranger=$((base + 3))
# Replaces the shell it runs in: call it in the background or in $(...), so that $! is the program's pid.
as() {  # uid [capability] -- command...
  local uid=$1 caps=-all
  shift
  [ "$1" != -- ] && { caps=-all,+$1; shift; }
  shift
  exec setpriv --reuid="$uid" --regid="$uid" --clear-groups --no-new-privs \
    --inh-caps="$caps" --ambient-caps="$caps" --bounding-set="$caps" -- "$@"
}

as "$game" -- /usr/bin/python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True); time.sleep(120)' >"$tmp/game.port" 2>"$tmp/game.err" &
game_pid=$!
pids+=("$game_pid")
wait_for 10 test -s "$tmp/game.port" || fail "the game did not start"
port=$(cat "$tmp/game.port")
exe=$(readlink "/proc/$game_pid/exe")
want=$(printf '%s\t%s' "$(basename "$exe")" "$exe")

# The helper's runtime folder, as systemd makes it for its unit.
install -d -m 755 -o "$helper" -g "$helper" "$tmp/run"
start_helper() {  # name [capability]
  as "$helper" ${2:+"$2"} -- "$tmp/corvex-owner" -listen "$tmp/run/$1.socket" -allow "$engine" 2>"$tmp/$1.err" &
  pids+=($!)
  wait_for 10 test -S "$tmp/run/$1.socket" || fail "helper $1 did not start"
}
start_helper owner sys_ptrace
start_helper blind
caps=$(awk '/^CapEff/ {print $2}' "/proc/${pids[1]}/status")
[ "$caps" = 0000000000080000 ] || fail "the helper's capabilities: $caps"

probe() {  # uid socket
  as "$1" -- "$tmp/owner_probe" "$2" 127.0.0.1 "$port"
}
[ "$(probe "$engine" "")" = none ] || fail "the engine's uid alone named another uid's program: $(probe "$engine" "")"
got=$(probe "$engine" "$tmp/run/owner.socket")
[ "$got" = "$want" ] || fail "through the helper: '$got', want '$want'"
echo "the engine's uid ($engine, no capabilities) names the game of uid $game through the helper: $got"

[ "$(probe "$stranger" "$tmp/run/owner.socket")" = none ] || fail "the helper answered a stranger"
grep -q "refused a caller (uid $stranger," "$tmp/owner.err" || fail "no log line for the refused stranger"
echo "a stranger ($stranger) is refused by the helper's peer check"

[ "$(probe "$engine" "$tmp/run/blind.socket")" = none ] || fail "a helper without CAP_SYS_PTRACE found the game"
echo "a helper without CAP_SYS_PTRACE sees no other uid's sockets"
