#!/usr/bin/env bash
# Times a clean build and the full test run the way a small machine sees it:
# a fresh clone of HEAD, ccache disabled, everything pinned to CORES cores
# (default 2). Packages must be installed already (scripts/install-packages.sh).
#   usage: bench/build_time.sh [CORES]
# Prints configure, compile, link and test times; the per-step breakdown comes
# from Ninja's own log, so it holds even when the machine is shared.
set -euo pipefail
cores=${1:-2}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpus=$(seq -s, 0 $((cores - 1)))
pin=(taskset -c "$cpus")
export CCACHE_DISABLE=1

git clone -q --no-hardlinks "$root" "$work/src"
cd "$work/src"

now() { date +%s.%N; }
t0=$(now)
"${pin[@]}" cmake --preset default >/dev/null
t1=$(now)
"${pin[@]}" cmake --build --preset default -- -j"$cores" >"$work/build.log"
t2=$(now)
# The build's own figure stands even when a test then fails.
echo "build:     $(echo "$t2 - $t1" | bc) s (configure $(echo "$t1 - $t0" | bc) s)"
"${pin[@]}" ctest --preset default -j"$cores" >"$work/test.log" || {
  tail -n 40 "$work/test.log"
  echo "tests failed" >&2
  exit 1
}
t3=$(now)

# .ninja_log: start_ms end_ms mtime output hash. Object files are compile
# steps; libraries and executables are link steps; the rest is generated
# sources, wasm modules and copies. Sums are CPU-side step time over cores.
summary=$(awk -v cores="$cores" 'NR > 1 {
    d = ($2 - $1) / 1000.0
    if ($4 ~ /\.o$/) { c += d; nc++ }
    else if ($4 ~ /\.a$/ || $4 ~ /^bin\// || $4 ~ /\.so$/) { l += d; nl++ }
    else { o += d; no++ }
  } END {
    printf "compile %d steps %.0f s of step time (%.0f s on %d cores)\n", nc, c, c / cores, cores
    printf "link    %d steps %.0f s of step time (%.0f s on %d cores)\n", nl, l, l / cores, cores
    printf "other   %d steps %.0f s of step time\n", no, o
  }' build/.ninja_log)
tests=$(grep -Eo '[0-9]+ tests failed out of [0-9]+|tests passed, [0-9]+ tests failed out of [0-9]+' "$work/test.log" | tail -n 1)

secs() { echo "$2 - $1" | bc; }
echo "cores: $cores (machine nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg))"
echo "configure: $(secs "$t0" "$t1") s"
echo "build:     $(secs "$t1" "$t2") s"
echo "$summary"
echo "tests:     $(secs "$t2" "$t3") s ($tests)"
echo "total:     $(secs "$t0" "$t3") s"
echo "slowest steps:"
# head closes the pipe early; that is no failure of the timing.
awk 'NR > 1 { printf "%8.1f s  %s\n", ($2 - $1) / 1000.0, $4 }' build/.ninja_log | sort -rn | head -n 15 || true
