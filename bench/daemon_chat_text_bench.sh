#!/usr/bin/env bash
# Chat turns whose text is one-letter words ("x x x ..."), from 16 KiB up to
# a whole request body (2 MiB), each sent twice by its own user so that the
# second turn's recall meets the first one's stored text (and every earlier
# size's). Prints each turn's round trip and the daemon's CPU time for it.
# Usage: bench/daemon_chat_text_bench.sh [build-dir]
#   (env: SIZES="16 64 256 1024 2048" in KiB, LIMIT=120 seconds a turn may take)
set -euo pipefail

SIZES=${SIZES:-16 64 256 1024 2048}
LIMIT=${LIMIT:-120}
source "$(dirname "$0")/daemon_bench_env.sh"

start_fake_model
start_daemon "$WORK/daemon.log" >/dev/null
AUTH="authorization: Bearer $TOKEN"
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$DAEMON_PID/stat"; }

echo "$(nproc) cores; one-letter words, each size sent twice by one user (limit ${LIMIT}s a turn)"
for kib in $SIZES; do
  python3 - "$kib" >"$WORK/body.json" <<'PY'
import json, sys
size = min(int(sys.argv[1]) * 1024, 2 * 1024 * 1024 - 64)  # the body limit, less the record around the text
print(json.dumps({"user_id": f"letters-{sys.argv[1]}", "text": " ".join(["x"] * ((size + 1) // 2))}))
PY
  for turn in first second; do
    c0=$(cpu_ticks)
    t0=$(date +%s.%N)
    status=$(curl -s -o "$WORK/reply" -w '%{http_code}' --max-time "$LIMIT" -H "$AUTH" \
      -H 'content-type: application/json' --data-binary @"$WORK/body.json" \
      "http://127.0.0.1:$PORT/process_text" || true)
    t1=$(date +%s.%N)
    c1=$(cpu_ticks)
    printf '%5s KiB %-6s status %s  round trip %6.2f s  daemon CPU %6.2f s\n' "$kib" "$turn" "$status" \
      "$(echo "$t1 - $t0" | bc)" "$(echo "($c1 - $c0) / $ticks" | bc -l)"
    if [ "$status" = "000" ]; then
      echo "  gave up after ${LIMIT}s; the daemon is still busy with it"
      exit 0
    fi
  done
done
