#!/usr/bin/env bash
# Builds the project and runs every test (unit and integration).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build.sh" default
cd "$root"
ctest --preset default -j "$(nproc)" "$@"
