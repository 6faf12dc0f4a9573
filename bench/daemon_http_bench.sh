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

need_wrk_and_nginx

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

start_nginx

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
