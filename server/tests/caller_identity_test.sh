#!/usr/bin/env bash
# The control API's caller check for real: the backend in a network and mount namespace of its own (so
# port 8090 and the user database are the test's), called by curl under setpriv as root, as a member of
# the operator group, as the backend's own uid and as another uid; then the same with the backend run as
# an unprivileged uid. Needs root; otherwise it skips with one line.
# usage: caller_identity_test.sh <ZintrailServer> <source dir>
set -euo pipefail
server=$1
src=$2

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "changing uids needs root"
for tool in unshare setpriv curl ip; do command -v "$tool" >/dev/null || skip "$tool is missing"; done
unshare --mount --net true 2>/dev/null || skip "this machine cannot create namespaces"

if [ "${1:-}" != --inside ]; then
  exec unshare --mount --net --fork -- "$0" --inside "$server" "$src"
fi
server=$2
src=$3

tmp=$(mktemp -d)
chmod 755 "$tmp"
backend=
cleanup() {
  if [ -n "$backend" ]; then kill "$backend" 2>/dev/null && wait "$backend" 2>/dev/null; fi || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$tmp/backend.out" ] && tail -20 "$tmp/backend.out" >&2
  exit 1
}

# A user database of the test's own: an operator in group zintrail, a stranger, the backend's account.
mount --make-rprivate /
op=61901 other=61902 svc=61903 opgroup=61910
cp /etc/passwd "$tmp/passwd"
cp /etc/group "$tmp/group"
grep -q '^zintrail:' "$tmp/group" && sed -i '/^zintrail:/d' "$tmp/group"
cat >>"$tmp/passwd" <<USERS
ztop:x:$op:$op::/nonexistent:/usr/sbin/nologin
ztother:x:$other:$other::/nonexistent:/usr/sbin/nologin
ztsvc:x:$svc:$svc::/nonexistent:/usr/sbin/nologin
USERS
echo "zintrail:x:$opgroup:ztop" >>"$tmp/group"
mount --bind "$tmp/passwd" /etc/passwd
mount --bind "$tmp/group" /etc/group
ip link set lo up

as() {  # uid command...
  local uid=$1
  shift
  setpriv --reuid="$uid" --regid="$uid" --clear-groups -- "$@"
}
call() {  # uid method path: prints "<status> <body>"
  local out
  out=$(as "$1" curl -s -m 10 -w '\n%{http_code}' -X "$2" "http://127.0.0.1:8090$3" || true)
  echo "${out##*$'\n'} ${out%$'\n'*}"
}

start_backend() {  # uid
  local dir=$tmp/run.$1
  install -d -o "$1" -g "$1" -m 700 "$dir"
  cp "$src/packaging/zt-core-tun.json" "$dir/"
  chown "$1" "$dir/zt-core-tun.json"
  setpriv --reuid="$1" --regid="$1" --clear-groups -- env ZDESK_SIMULATE=1 "$server" -root "$dir" -addr 127.0.0.1:8090 >"$tmp/backend.out" 2>&1 &
  backend=$!
  for _ in $(seq 100); do
    curl -s -m 1 -o /dev/null http://127.0.0.1:8090/api/status && return 0
    sleep 0.1
  done
  fail "the backend as uid $1 does not answer"
}
stop_backend() {
  kill "$backend"
  wait "$backend" 2>/dev/null || true
  backend=
}

check() {  # backend-uid caller-uid expected(allowed|refused)
  local stop log status
  stop=$(call "$2" POST /api/stop)
  log=$(call "$2" GET /api/log)
  status=$(call "$2" GET /api/status)
  case $3 in
    allowed)
      [[ $stop == 200* && $stop == *'"success":true'* ]] || fail "backend $1, caller $2: stop: $stop"
      [[ $log == 200* && $log == *'"lines":'* ]] || fail "backend $1, caller $2: log: $log"
      [[ $status == *'"mode":'* ]] || fail "backend $1, caller $2: status: $status"
      ;;
    refused)
      [[ $stop == 403* && $stop == *'无权控制'* ]] || fail "backend $1, caller $2: stop: $stop"
      [[ $log == 403* ]] || fail "backend $1, caller $2: log: $log"
      [[ $status == '200 {"success":true,"version":"2.5"}' ]] || fail "backend $1, caller $2: status: $status"
      ;;
  esac
  echo "backend uid $1, caller uid $2: $3"
}

start_backend 0
check 0 0 allowed
check 0 "$op" allowed
check 0 "$other" refused
check 0 "$svc" refused
grep -q "拒绝 uid $other (ztother) 调用 /api/stop" "$tmp/run.0/zt-server.log" || fail "no log line for the refusal"
stop_backend

start_backend "$svc"
# It holds the key and the token: not dumpable (its /proc files belong to root, not its own account) and
# no core file.
[ "$(stat -c %u "/proc/$backend/status")" = 0 ] || fail "the backend is dumpable: its /proc files are uid $(stat -c %u "/proc/$backend/status")'s"
grep -Eq '^Max core file size +0 +0 ' "/proc/$backend/limits" || fail "core files: $(grep core "/proc/$backend/limits")"
check "$svc" "$svc" allowed
check "$svc" 0 allowed
check "$svc" "$op" allowed
check "$svc" "$other" refused
stop_backend
echo "caller identity: 8 of 8 cases as expected"
