#!/usr/bin/env bash
# Resident memory of the daemon while HTTP/2 clients hold request bodies
# open: each case starts a fresh daemon, opens CONNECTIONS connections of
# STREAMS streams of POST /crm/contacts/create that send BODY_BYTES (or a
# head of HEAD_BYTES) without ending, holds them, then lets go.
# Usage: bench/daemon_h2_memory_bench.sh [build-dir]
set -euo pipefail
source "$(dirname "$0")/daemon_bench_env.sh"
if [ -f "$BUILD/build.ninja" ]; then cmake --build "$BUILD" --target bench_h2_hold_client >/dev/null; fi
CLIENT=$(cd "$BUILD" && pwd)/bin/bench_h2_hold_client

echo "$(nproc) cores"
# connections streams body-bytes head-bytes
for c in "1 100 2000000 0" "4 100 2000000 0" "16 100 2000000 0" "1 100 0 1000000"; do
  read -r conns streams body head <<<"$c"
  start_daemon_watching_rss
  mkfifo "$WORK/hold.in"
  "$CLIENT" "$PORT" "$TOKEN" "$conns" "$streams" "$body" "$head" <"$WORK/hold.in" >"$WORK/hold.out" &
  client=$!
  exec 8>"$WORK/hold.in"
  for _ in $(seq 1 3000); do [ -s "$WORK/hold.out" ] && break; sleep 0.1; done
  sleep 1
  held=$(rss_mib "$DAEMON_PID")
  echo "$conns x $streams streams, body $body B, head $head B: $(cat "$WORK/hold.out")"
  exec 8>&-
  wait "$client" || true
  rm -f "$WORK/hold.in"
  sleep 2
  echo "  RSS before: $RSS_BEFORE MiB, held: $held MiB, peak: $(sort -n "$WORK/rss" | tail -1) MiB, after letting go: $(rss_mib "$DAEMON_PID") MiB"
  stop_daemon
done
