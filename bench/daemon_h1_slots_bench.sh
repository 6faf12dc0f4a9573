#!/usr/bin/env bash
# HTTP/1.1 clients that leave or hold back, against a fresh daemon each:
# 1,000 that send POST /doctor and close at once (the time a fresh /health
# and /doctor then take, the daemon's CPU seconds and descriptors), and 520
# or 400 that trickle a 2,000,000-byte body with and without the token (what
# they are answered, /health's time while they hold, resident memory), 8
# clients of a 20 MB list at once (each one's time: answer room goes to the
# longest waiter), 30 readers of the job stream taking 4 KB/s (a 4 MB list's
# time meanwhile, and when they are cut), and 600 idle connections against a daemon whose open-file
# limit is 256, soft and hard (/health's time while they hold).
# Usage: bench/daemon_h1_slots_bench.sh [build-dir]
set -euo pipefail
source "$(dirname "$0")/daemon_bench_env.sh"
CLIENTS=$(dirname "$0")/h1_slot_clients.py
ulimit -n 4096

echo "$(nproc) cores"
# "leave 0": a fresh /doctor and the CPU seconds with no burst before it.
for args in "leave 0" "leave 1000" "trickle 520 0" "trickle 400 1" "lists 8" "slowstreams 30"; do
  start_daemon "$WORK/daemon.log" >/dev/null
  sleep 2
  # shellcheck disable=SC2086
  python3 "$CLIENTS" "$PORT" "$TOKEN" "$DAEMON_PID" $args
  stop_daemon
done
start_daemon "$WORK/daemon.log" prlimit --nofile=256:256 -- >/dev/null
sleep 2
python3 "$CLIENTS" "$PORT" "$TOKEN" "$DAEMON_PID" idle 600
stop_daemon
