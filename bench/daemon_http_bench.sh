#!/usr/bin/env bash
# Loopback HTTP figures of the daemon beside nginx serving a fixed small JSON
# body, plus start-up time on an existing database and idle resident memory.
# Usage: bench/daemon_http_bench.sh [build-dir]   (env: DURATION=10s CONNECTIONS=4 THREADS=2
#        ROUTE=/llm/budget/config). Installs wrk and nginx from Debian when missing.
set -euo pipefail

BUILD=${1:-build}
BIN=$(cd "$BUILD" && pwd)/bin/quillmote-botd
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-4}
THREADS=${THREADS:-2}
ROUTE=${ROUTE:-/llm/budget/config}
TOKEN=bench-token-0123456789

if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk nginx-light >/dev/null
fi

WORK=$(mktemp -d)
DAEMON_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

export QUILLMOTE_BOT_APP_ROOT=$WORK/root QUILLMOTE_BOT_DISABLE_KEYRING=1 QUILLMOTE_BOT_TOKEN=$TOKEN NO_COLOR=1
mkdir -p "$WORK/root/secrets/fallback"
key_file=$(printf 'openai_api_key' | base64 | tr '+/' '-_' | tr -d '=')
printf 'sk-bench' >"$WORK/root/secrets/fallback/$key_file"
chmod 600 "$WORK/root/secrets/fallback/$key_file"

start_daemon() {  # $1: log file; sets DAEMON_PID and PORT, prints the seconds to the listener line
  local log=$1 t0 t1
  t0=$(date +%s.%N)
  (cd "$WORK" && exec "$BIN" --port 0 >"$log" 2>&1) &
  DAEMON_PID=$!
  for _ in $(seq 1 600); do
    if grep -q 'Daemon listener bound' "$log"; then break; fi
    sleep 0.01
  done
  t1=$(date +%s.%N)
  PORT=$(grep -o 'Daemon listener bound.*port=[0-9]*' "$log" | grep -o '[0-9]*$')
  echo "$t1 - $t0" | bc
}

start_daemon "$WORK/first.log" >/dev/null  # creates the database and its defaults
kill "$DAEMON_PID"; wait "$DAEMON_PID" 2>/dev/null || true
start_daemon "$WORK/second.log" >"$WORK/startup"
STARTUP=$(cat "$WORK/startup")
sleep 5
RSS_KB=$(awk '/VmRSS/ {print $2}' "/proc/$DAEMON_PID/status")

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
NGINX_PID=$!
sleep 0.5

run_wrk() {  # $1 label, $2 url, extra args: headers
  local label=$1 url=$2; shift 2
  local out rps p99
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@" "$url")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-28s %12s req/s   p99 %s\n' "$label" "$rps" "$p99" >&2
  echo "$rps"
}

echo "wrk: $THREADS threads, $CONNECTIONS connections, $DURATION each, loopback" >&2
NGINX_RPS=$(run_wrk "nginx fixed JSON" "http://127.0.0.1:$NGINX_PORT/")
HEALTH_RPS=$(run_wrk "daemon GET /health" "http://127.0.0.1:$PORT/health")
ROUTE_RPS=$(run_wrk "daemon GET $ROUTE" "http://127.0.0.1:$PORT$ROUTE" -H "authorization: Bearer $TOKEN")

echo "health / nginx ratio: $(echo "scale=3; $HEALTH_RPS / $NGINX_RPS" | bc)"
echo "$ROUTE / nginx ratio: $(echo "scale=3; $ROUTE_RPS / $NGINX_RPS" | bc)"
echo "start-up to 'Daemon listener bound' (existing database): ${STARTUP}s"
echo "idle RSS 5 s after start-up: $((RSS_KB / 1024)) MiB"
