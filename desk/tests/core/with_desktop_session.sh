#!/usr/bin/env bash
# Runs a test binary in a throw-away desktop session: a private D-Bus session bus, HOME, XDG_CONFIG_HOME and
# XDG_RUNTIME_DIR in a scratch directory, so that dconf (started by the bus) writes there and nowhere else.
# Exits 77 (skipped) when the tools are missing.
set -euo pipefail
test_bin=$1
shift
for tool in dbus-run-session gsettings; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not installed"
    exit 77
  fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config" "$scratch/run"
chmod 700 "$scratch/run"
# Set before the bus starts: the bus hands its own environment to the dconf service it activates.
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/run"
export XDG_CURRENT_DESKTOP=GNOME
unset DBUS_SESSION_BUS_ADDRESS GSETTINGS_BACKEND
dbus-run-session -- "$test_bin" "$@"
