#!/usr/bin/env bash
# Indexed record writes through the daemon's routes on a fresh database: one
# client creating contacts and to-dos whose words are new to the search
# index, then C clients creating N contacts and N/4 deals for one user, then
# a unified search right after each of a user's writes.
# Usage: bench/index_write_bench.sh [build-dir]
#   env: CONTACTS=10000 CLIENTS=16 ONE=1000, DAEMON_CORES=0-7 CLIENT_CORES=8-11
set -euo pipefail

CONTACTS=${CONTACTS:-10000}
CLIENTS=${CLIENTS:-16}
ONE=${ONE:-1000}
DAEMON_CORES=${DAEMON_CORES:-0-7}
CLIENT_CORES=${CLIENT_CORES:-8-11}
source "$(dirname "$0")/daemon_bench_env.sh"
# The daemon pinned to its cores, the clients to theirs.
BIN_UNPINNED=$BIN
BIN="$WORK/pinned-daemon"
printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "$DAEMON_CORES" "$BIN_UNPINNED" >"$BIN"
chmod +x "$BIN"

start_daemon "$WORK/daemon.log" >/dev/null
for _ in $(seq 1 500); do
  grep -q 'Search bootstrap reindex completed' "$WORK/daemon.log" && break
  sleep 0.02
done
echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); daemon on cores $DAEMON_CORES, clients on $CLIENT_CORES; $BUILD" >&2
taskset -c "$CLIENT_CORES" python3 "$(dirname "$0")/index_write_clients.py" "$PORT" "$TOKEN" \
  --one "$ONE" --contacts "$CONTACTS" --clients "$CLIENTS"
stop_daemon
