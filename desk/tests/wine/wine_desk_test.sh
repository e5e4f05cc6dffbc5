#!/usr/bin/env bash
# The client's test programs of the Windows build, run under Wine on the offscreen platform: every program
# that <build-windows>/wine-tests.txt lists, in a Wine prefix of their own.
#
#   wine_desk_test.sh path/to/build-windows [name filter (grep -E)]
# Prints one line per program and "N passed, N failed"; exit status 0 only when every program passed.
# Skips with status 77 and one line when the Windows build has not made the test programs.
set -uo pipefail
build=$(realpath -m "${1:?usage: wine_desk_test.sh path/to/build-windows [filter]}")
filter=${2:-.}
list=$build/wine-tests.txt
[ -f "$list" ] || {
  echo "wine_desk_test: skipped: $list is missing (scripts/build-windows builds the client's tests)"; exit 77; }
wine=$(command -v wine64 || true)
[ -n "$wine" ] || { [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64; }
[ -n "$wine" ] || { echo "wine_desk_test: missing wine64: install it with: apt-get install wine64"; exit 1; }
# Not the backend test's prefix: each test stops its own prefix's server when it ends.
export WINEPREFIX=${ZT_WINEPREFIX_DESK:-$build/wine-desk}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d /tmp/zt-wine-desk.XXXXXX)
cleanup() {
  "$(dirname "$wine")/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Tests of other platforms' behaviour stay out (other_platforms.txt says why for each).
excluded=$(grep -v -E '^(#|$)' "$(dirname "${BASH_SOURCE[0]}")/other_platforms.txt" | awk '{print $1}' | paste -sd: -)
gtest_args="--gtest_brief=1 --gtest_filter=-$excluded"

passed=0 failed=0
while read -r exe; do
  [ -n "$exe" ] || continue
  name=$(basename "$exe" .exe)
  echo "$name" | grep -qE "$filter" || continue
  if [ ! -f "$exe" ]; then
    echo "FAIL $name: not built"; failed=$((failed + 1)); continue
  fi
  # Variables whose names start with QT_ do not reach a program through Wine's environment, so cmd sets them
  # inside; QtTest's messages go to standard error instead of the debugger channel. cmd takes the program
  # from the working directory: it does not undo quotes around a path. HOME, where tests look for a secret
  # left in the user's files, is the roaming application data: Wine links the profile's other folders to the
  # Linux home, which a recursive search would walk whole.
  # A program runs for seconds; one that has not ended after three minutes hangs in Wine (seen now and then
  # in the loopback HTTP tests, never twice in a row) and gets one more run, said in the output.
  start=$(date +%s)
  for attempt in 1 2; do
    (cd "$(dirname "$exe")" && timeout 180 "$wine" cmd /c \
      "set QT_QPA_PLATFORM=offscreen&& set QT_FORCE_STDERR_LOGGING=1&& set HOME=%APPDATA%&& $name.exe $gtest_args" \
      >"$work/$name.log" 2>&1)
    rc=$?
    [ $rc -eq 124 ] && [ $attempt -eq 1 ] || break
    echo "RETRY $name: no end after 180 s under Wine"
  done
  took=$(( $(date +%s) - start ))
  summary=$(grep -E '^\[  PASSED  \]|^\[  FAILED  \] [0-9]+ test' "$work/$name.log" | tr '\n' ' ')
  if [ $rc -eq 0 ] && grep -q '^\[  PASSED  \]' "$work/$name.log"; then
    passed=$((passed + 1)); echo "ok   $name (${took} s) $summary"
  else
    failed=$((failed + 1)); echo "FAIL $name (status $rc, ${took} s) $summary"
    # Without winedbg's register and thread dumps.
    grep -v -E '^\s*(0x)?[0-9a-f]{8}' "$work/$name.log" | tail -n 40 | sed 's/^/     /'
  fi
done <"$list"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ] && [ $passed -gt 0 ]
