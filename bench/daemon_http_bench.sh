#!/usr/bin/env bash
# Loopback HTTP figures of the daemon beside nginx serving a fixed small JSON
# body, all in one run: GET /health, and authorized GET /agent/jobs (an empty
# list), GET /llm/budget/summary and GET /chat_history (12 lines) against
# /health; plus start-up time on an existing database and idle resident memory.
# Usage: bench/daemon_http_bench.sh [build-dir]   (env: DURATION=10s CONNECTIONS=4 THREADS=2).
# Installs wrk and nginx from Debian when missing.
set -euo pipefail

DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-4}
THREADS=${THREADS:-2}
source "$(dirname "$0")/daemon_bench_env.sh"

if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk nginx-light >/dev/null
fi

start_fake_model
start_daemon "$WORK/first.log" >/dev/null  # creates the database and its defaults
stop_daemon
start_daemon "$WORK/second.log" >"$WORK/startup"
STARTUP=$(cat "$WORK/startup")
sleep 5
RSS=$(rss_mib "$DAEMON_PID")

AUTH="authorization: Bearer $TOKEN"
USER_ID=bench-user
history_lines() {
  curl -sf -H "$AUTH" "http://127.0.0.1:$PORT/chat_history?user_id=$USER_ID" |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["history"]))'
}
# Six turns make 12 lines of history; a turn refused meanwhile (the memory
# store's background work holding model permits) is tried again.
for i in $(seq 1 30); do
  LINES=$(history_lines)
  [ "$LINES" -ge 12 ] && break
  curl -s -o /dev/null -H "$AUTH" -H 'content-type: application/json' \
    -d "{\"user_id\":\"$USER_ID\",\"text\":\"note number $i for the bench\"}" "http://127.0.0.1:$PORT/process_text"
  sleep 0.5
done

NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { default_type application/json; return 200 '{"status":"ok"}'; }
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
BENCH_PIDS+=("$!")
sleep 0.5

run_wrk() {  # $1 label, $2 url, extra args: headers; prints req/s
  local label=$1 url=$2; shift 2
  local out rps p50 p99
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@" "$url")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-34s %12s req/s   p50 %-9s p99 %s\n' "$label" "$rps" "$p50" "$p99" >&2
  echo "$rps"
}
ratio() { echo "scale=3; $1 / $2" | bc; }

echo "$(nproc) cores; wrk: $THREADS threads, $CONNECTIONS connections, $DURATION each, loopback" >&2
NGINX_RPS=$(run_wrk "nginx fixed JSON" "http://127.0.0.1:$NGINX_PORT/")
HEALTH_RPS=$(run_wrk "daemon GET /health" "http://127.0.0.1:$PORT/health")
JOBS_RPS=$(run_wrk "daemon GET /agent/jobs (empty)" "http://127.0.0.1:$PORT/agent/jobs?user_id=nobody" -H "$AUTH")
BUDGET_RPS=$(run_wrk "daemon GET /llm/budget/summary" "http://127.0.0.1:$PORT/llm/budget/summary" -H "$AUTH")
HISTORY_RPS=$(run_wrk "daemon GET /chat_history ($LINES lines)" \
  "http://127.0.0.1:$PORT/chat_history?user_id=$USER_ID" -H "$AUTH")

echo "/health / nginx:               $(ratio "$HEALTH_RPS" "$NGINX_RPS")  (target >= 0.8)"
echo "/agent/jobs / /health:         $(ratio "$JOBS_RPS" "$HEALTH_RPS")  (target >= 0.5)"
echo "/llm/budget/summary / /health: $(ratio "$BUDGET_RPS" "$HEALTH_RPS")  (target >= 0.25)"
echo "/chat_history / /health:       $(ratio "$HISTORY_RPS" "$HEALTH_RPS")  (target >= 0.5)"
echo "start-up to 'Daemon listener bound' (existing database): ${STARTUP}s"
echo "idle RSS 5 s after start-up: ${RSS} MiB"
