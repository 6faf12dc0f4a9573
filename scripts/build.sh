#!/usr/bin/env bash
# Installs what the build needs, then configures and builds the project.
#   usage: build.sh [PRESET]   (default: "default", tree in ./build)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${1:-default}
"$root/scripts/install-packages.sh"
cd "$root"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
