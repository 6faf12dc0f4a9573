#!/usr/bin/env bash
# Two builds' daemons side by side in one run: each seeds 10,000 contacts and
# 2,500 deals of one user (16 clients), then, round after round and one
# daemon after the other, wrk (2 threads, 4 connections, 3 s) on GET /health,
# a 50-record page of GET /crm/contacts and of GET /crm/deals. Each line gives
# requests/s, the daemon's CPU time per request (µs) and each page's ratio
# to /health in the same round.
#
#   bench/daemon_list_compare.sh BUILD_A BUILD_B [ROUNDS]   (default 6)
#
# Pin it as a whole (`taskset -c 0-7 bench/daemon_list_compare.sh ...`).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 BUILD_A BUILD_B [ROUNDS]" >&2; exit 2; }
BUILD_A=$1 BUILD_B=$2 ROUNDS=${3:-6}

KEEP=() WORKS=()
for tag in A B; do
  build_var=BUILD_$tag
  source "$HERE/daemon_bench_env.sh" "${!build_var}"
  WORKS+=("$WORK")
  start_daemon "$WORK/daemon.log" >/dev/null
  KEEP+=("${BENCH_PIDS[@]}")
  python3 "$HERE/crm_clients.py" "$PORT" "$TOKEN" bulk 16 10000 2500 crm-bench >/dev/null
  printf -v "PID_$tag" %s "$DAEMON_PID"
  printf -v "PORT_$tag" %s "$PORT"
done
BENCH_PIDS=("${KEEP[@]}")
need_wrk_and_nginx
trap 'for pid in "${BENCH_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "${WORKS[@]}"' EXIT

AUTH="authorization: Bearer $TOKEN"
TCK=$(getconf CLK_TCK)
THREADS=2 CONNECTIONS=4 DURATION=3
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# $1 pid, then run_wrk's url and arguments: "requests/s µs-per-request"
measure() {
  local pid=$1 c0 c1 rps
  shift
  c0=$(cpu_ticks "$pid")
  rps=$(run_wrk "" "$@" 2>/dev/null)
  c1=$(cpu_ticks "$pid")
  awk -v c="$((c1 - c0))" -v tck="$TCK" -v r="$rps" -v d="$DURATION" 'BEGIN {printf "%.0f %.1f\n", r, c / tck * 1e6 / (r * d)}'
}

echo "cores $(nproc --all), this run on $(nproc); A=$BUILD_A B=$BUILD_B"
for round in $(seq 1 "$ROUNDS"); do
  for tag in A B; do
    pid_var=PID_$tag port_var=PORT_$tag
    pid=${!pid_var} base="http://127.0.0.1:${!port_var}"
    read -r h hc < <(measure "$pid" "$base/health")
    read -r c cc < <(measure "$pid" "$base/crm/contacts?user_id=crm-bench&limit=50" -H "$AUTH")
    read -r d dc < <(measure "$pid" "$base/crm/deals?user_id=crm-bench&limit=50" -H "$AUTH")
    awk -v t="$tag" -v r="$round" -v h="$h" -v hc="$hc" -v c="$c" -v cc="$cc" -v d="$d" -v dc="$dc" 'BEGIN {
      printf "round %d %s: /health %d/s %.1fus | contacts %d/s %.1fus (%.3f) | deals %d/s %.1fus (%.3f)\n",
        r, t, h, hc, c, cc, c / h, d, dc, d / h }'
  done
done
