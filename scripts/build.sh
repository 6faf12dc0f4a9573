#!/usr/bin/env bash
# Installs what the build needs, then configures and builds the project.
#   usage: build.sh [PRESET [TARGET...]]   (default: "default", tree in ./build;
#                                          no target: everything, tests included)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${1:-default}
shift || true
"$root/scripts/install-packages.sh"
cd "$root"
cmake --preset "$preset" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build --preset "$preset" --target "$@"
else
  cmake --build --preset "$preset"
fi
