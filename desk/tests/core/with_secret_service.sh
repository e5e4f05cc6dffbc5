#!/usr/bin/env bash
# Runs a test binary against a real Secret Service: a private D-Bus session with gnome-keyring, unlocked,
# in a throw-away HOME and XDG_RUNTIME_DIR. Exits 77 (skipped) when the tools are missing.
set -euo pipefail
test_bin=$1
shift
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not installed"
    exit 77
  fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/home/.local/share"
unset DBUS_SESSION_BUS_ADDRESS
exec dbus-run-session -- bash -c '
  set -e
  # An empty password does not unlock the login keyring; any fixed test password does.
  eval "$(echo -n deskcore-test | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  "$@"
  status=$?
  [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null || true
  exit $status
' bash "$test_bin" "$@"
