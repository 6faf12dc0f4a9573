#!/usr/bin/env bash
# Instructions the daemon runs per request of GET /health and of a 50-record
# page of GET /crm/contacts and GET /crm/deals, counted by callgrind: a figure
# that machine load does not move, for comparing two trees side by side where
# request rates on a shared machine vary more than the change.
#
#   bench/daemon_list_instructions.sh [BUILD...]   (default: build)
#
# Each build's daemon seeds 10,000 contacts and 2,500 deals of one user with
# 16 clients, restarts under callgrind, serves 30 requests of a route
# uncounted and then 200 counted ones on one keep-alive connection. Counts
# are of the thread that served them (user-space instructions only; the
# kernel's share of a request is not in them). Needs valgrind.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
[ $# -gt 0 ] || set -- build
REQUESTS=200

count_one() {
  local build=$1
  (
    source "$HERE/daemon_bench_env.sh" "$build"
    start_daemon "$WORK/seed.log" >/dev/null
    python3 "$HERE/crm_clients.py" "$PORT" "$TOKEN" bulk 16 10000 2500 crm-bench >/dev/null
    stop_daemon
    mkdir -p "$WORK/cg"
    start_daemon "$WORK/cg.log" valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes \
      --callgrind-out-file="$WORK/cg/out.%p" >/dev/null
    # The start-up index and warm-up work run their course first.
    sleep 40
    local line="$build:"
    local n=0
    for route in "health" "crm/contacts?user_id=crm-bench&limit=50" "crm/deals?user_id=crm-bench&limit=50"; do
      n=$((n + 1))
      python3 "$HERE/crm_clients.py" "$PORT" "$TOKEN" get "/$route" 30
      callgrind_control -i on "$DAEMON_PID" >/dev/null 2>&1
      python3 "$HERE/crm_clients.py" "$PORT" "$TOKEN" get "/$route" "$REQUESTS"
      callgrind_control -i off "$DAEMON_PID" >/dev/null 2>&1
      callgrind_control --dump="route $n" "$DAEMON_PID" >/dev/null 2>&1
      callgrind_control -z "$DAEMON_PID" >/dev/null 2>&1
      # The thread that served the route is the one that counted the most.
      local most
      most=$(cat "$WORK"/cg/out.*."$n"-* | awk '/^totals:/ { if ($2 > m) m = $2 } END { print m + 0 }')
      line+=" ${route%%\?*} $((most / REQUESTS))"
    done
    echo "$line instructions/request"
  )
}

echo "cores $(nproc --all), this run on $(nproc)"
for build in "$@"; do count_one "$build"; done
