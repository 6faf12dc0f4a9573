#!/usr/bin/env bash
# Builds the daemon and runs it on its embedded defaults; arguments go to the daemon.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build.sh" default
exec "$root/build/bin/quillmote-botd" "$@"
