#!/usr/bin/env bash
# The example systemd user unit passes `systemd-analyze --user verify` once it
# is installed as the README says (the daemon linked into ~/.local/bin, the
# application root made), with nothing to warn about. Skipped (77) where
# systemd-analyze is missing.
#   usage: systemd_unit_test.sh SOURCE_DIR BINARY_DIR
set -euo pipefail
src=$1
built=$(cd "$2/bin" && pwd)
command -v systemd-analyze >/dev/null 2>&1 || {
  echo "systemd-analyze is not installed"
  exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
mkdir -p "$home/.local/bin" "$home/.config/systemd/user"
install -d -m 700 "$work/run" "$home/.local/share/quillmote-bot"
ln -s "$built/quillmote-botd" "$home/.local/bin/quillmote-botd"
install -m 644 "$src/packaging/quillmote-botd.service" "$home/.config/systemd/user/quillmote-botd.service"
status=0
out=$(HOME=$home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$home/.config \
  systemd-analyze --user verify "$home/.config/systemd/user/quillmote-botd.service" 2>&1) || status=$?
if [ "$status" != 0 ] || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify ended with $status: $out"
  exit 1
fi
echo "the unit verifies"
