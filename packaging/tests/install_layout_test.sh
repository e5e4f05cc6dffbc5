#!/usr/bin/env bash
# The three install layouts (Linux, the Windows installer's folder, the macOS bundle) laid out by
# `cmake --install` under temporary prefixes, and an installed backend that runs from a state directory
# of its own with the packaged template.
# usage: install_layout_test.sh <build dir> <source dir>
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

expect_tree() {
  local dir=$1 got want
  shift
  got=$(cd "$dir" && find . -mindepth 1 ! -type d | sed 's|^\./||' | LC_ALL=C sort)
  want=$(printf '%s\n' "$@" | LC_ALL=C sort)
  if [ "$got" != "$want" ]; then
    diff <(echo "$want") <(echo "$got") >&2 || true
    fail "layout under $dir differs (< expected, > installed)"
  fi
}

# Linux: the default installation, as the Debian package lays it out under /usr.
cmake --install "$build" --prefix "$tmp/linux" >/dev/null
expect_tree "$tmp/linux" \
  bin/zintrail-desk \
  lib/zintrail/ZintrailServer \
  lib/zintrail/corvex-owner \
  lib/systemd/system/zintrail.service \
  lib/systemd/system/zintrail-owner.service \
  share/zintrail/zt-core-tun.json \
  share/zintrail/gamecontroller.png \
  share/applications/zintrail-desk.desktop \
  share/icons/hicolor/128x128/apps/zintrail-desk.png \
  share/doc/zintrail/README.md \
  share/doc/zintrail/copyright \
  share/doc/zintrail/changelog.gz
echo "linux layout: ok"

# Windows: one folder (the programs carry no .exe in a Linux build).
cmake --install "$build" --prefix "$tmp/windows" --component windows >/dev/null
expect_tree "$tmp/windows" ZintrailServer zintrail-desk zt-core-tun.json gamecontroller.png README.md LICENSE.txt
echo "windows layout: ok"

# macOS: the application bundle.
cmake --install "$build" --prefix "$tmp/macos" --component macos >/dev/null
app=Zintrail.app/Contents
expect_tree "$tmp/macos" $app/Info.plist $app/MacOS/zintrail-desk $app/MacOS/ZintrailServer \
  $app/Resources/zt-core-tun.json $app/Resources/gamecontroller.png $app/Resources/README.md \
  $app/Resources/LICENSE.txt
grep -q '<key>CFBundleExecutable</key><string>zintrail-desk</string>' "$tmp/macos/$app/Info.plist" ||
  fail "Info.plist does not name the client"
grep -q '<string>2\.5</string>' "$tmp/macos/$app/Info.plist" || fail "Info.plist lacks the version"
echo "macos layout: ok"

# The desktop file names what the layout installs.
desktop=$tmp/linux/share/applications/zintrail-desk.desktop
grep -qx 'Exec=zintrail-desk' "$desktop" || fail "desktop file: Exec"
grep -qx 'Icon=zintrail-desk' "$desktop" || fail "desktop file: Icon"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$desktop"; fi

# The installed backend in a state directory without a template reads the packaged one...
dump() { ZT_DUMP_CASES='[{"split":true}]' ZT_DUMP_GAMES='[]' "$@"; }
mkdir "$tmp/state"
out=$(dump "$tmp/linux/lib/zintrail/ZintrailServer" -root "$tmp/state" -dumpcfg 2>"$tmp/err") ||
  fail "installed backend without a template in its state directory: $(cat "$tmp/err")"
case "$out" in __JSON__*) ;; *) fail "no configuration dump: $out" ;; esac
# ...and one in the state directory wins over it.
echo '[' >"$tmp/state/zt-core-tun.json"
if dump "$tmp/linux/lib/zintrail/ZintrailServer" -root "$tmp/state" -dumpcfg >/dev/null 2>"$tmp/err"; then
  fail "the state directory's template was not used"
fi
grep -q "$tmp/state/zt-core-tun.json" "$tmp/err" || fail "error does not name the state template: $(cat "$tmp/err")"
# The Windows folder keeps the template beside the backend.
dump "$tmp/windows/ZintrailServer" -dumpcfg >/dev/null 2>"$tmp/err" || fail "windows folder: $(cat "$tmp/err")"
echo "installed backend finds its template: ok"
