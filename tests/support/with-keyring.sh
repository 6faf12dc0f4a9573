#!/usr/bin/env bash
# Runs a command against a real gnome-keyring on a private session bus, with
# its own HOME so no user keyring is touched.
#   usage: with-keyring.sh COMMAND [ARGS...]
set -euo pipefail
if [ -z "${QM_KEYRING_INNER:-}" ]; then
  export QM_KEYRING_INNER=1
  exec dbus-run-session -- "$0" "$@" 2> >(grep -v "Failed to set fd limit" >&2)
fi
home=$(mktemp -d)
trap 'kill "${GNOME_KEYRING_PID:-}" 2>/dev/null || true; rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'qm-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)"
export GNOME_KEYRING_PID
"$@"
