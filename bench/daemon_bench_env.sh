# Shared by the daemon bench scripts (sourced): a temporary application root
# with a fallback API key, the built daemon and helpers to start it and to
# read its memory. Sets BUILD, BIN, TOKEN, WORK, ROOT, DB.
BUILD=${1:-build}
BIN=$(cd "$BUILD" && pwd)/bin/quillmote-botd
# The benchmark programs are outside the default build. A directory with no
# build tree (binaries copied from another build, for a before-and-after run)
# is used as it is.
if [ -f "$BUILD/build.ninja" ]; then
  cmake --build "$BUILD" --target quillmote-botd bench_fake_model_service >/dev/null
fi
TOKEN=bench-token-0123456789

WORK=$(mktemp -d)
ROOT=$WORK/root
DB=$ROOT/data/quillmote-bot.db
BENCH_PIDS=()
cleanup() {
  for pid in "${BENCH_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

export QUILLMOTE_BOT_APP_ROOT=$ROOT QUILLMOTE_BOT_DISABLE_KEYRING=1 QUILLMOTE_BOT_TOKEN=$TOKEN NO_COLOR=1
mkdir -p "$ROOT/secrets/fallback"
key_file=$(printf 'openai_api_key' | base64 | tr '+/' '-_' | tr -d '=')
printf 'sk-bench' >"$ROOT/secrets/fallback/$key_file"
chmod 600 "$ROOT/secrets/fallback/$key_file"

# $1: log file; any further words run the daemon under them (a profiler,
# which starts it slowly: the listener is waited for up to 600 s instead of
# 20). Sets DAEMON_PID and PORT; prints the seconds to the listener line.
start_daemon() {
  local log=$1 t0 t1 waits=2000
  shift
  [ $# -eq 0 ] || waits=60000
  t0=$(date +%s.%N)
  (cd "$WORK" && exec "$@" "$BIN" --port 0 --db "$DB" >"$log" 2>&1) &
  DAEMON_PID=$!
  BENCH_PIDS+=("$DAEMON_PID")
  for _ in $(seq 1 "$waits"); do
    if grep -q 'Daemon listener bound' "$log"; then break; fi
    sleep 0.01
  done
  t1=$(date +%s.%N)
  PORT=$(grep -o 'Daemon listener bound.*port=[0-9]*' "$log" | grep -o '[0-9]*$')
  echo "$t1 - $t0" | bc
}

stop_daemon() {
  kill "$DAEMON_PID" 2>/dev/null || true
  wait "$DAEMON_PID" 2>/dev/null || true
}

rss_mib() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

# The fake model service (answering at once) with the configuration for $DB
# pointing at it; it serves until the script ends.
start_fake_model() {
  mkfifo "$WORK/model.in"
  "$(cd "$BUILD" && pwd)/bin/bench_fake_model_service" "$ROOT" "$DB" <"$WORK/model.in" >"$WORK/model.out" &
  BENCH_PIDS+=("$!")
  exec 9>"$WORK/model.in"
  for _ in $(seq 1 500); do
    if grep -q '^ready' "$WORK/model.out"; then return 0; fi
    sleep 0.01
  done
  echo "the fake model service did not start" >&2
  return 1
}

# Starts the daemon and samples its resident memory every 0.25 s into
# $WORK/rss; sets RSS_BEFORE after it settled.
start_daemon_watching_rss() {
  start_daemon "$WORK/daemon.log" >/dev/null
  sleep 3
  RSS_BEFORE=$(rss_mib "$DAEMON_PID")
  (while kill -0 "$DAEMON_PID" 2>/dev/null; do rss_mib "$DAEMON_PID"; echo; sleep 0.25; done) >"$WORK/rss" &
  BENCH_PIDS+=("$!")
}

# Once the load is over: the memory right after, the peak, and after $1
# seconds idle, as one line.
report_rss() {
  local idle=$1 after peak
  after=$(rss_mib "$DAEMON_PID")
  peak=$(sort -n "$WORK/rss" | tail -1)
  sleep "$idle"
  echo "RSS before: ${RSS_BEFORE} MiB, peak: ${peak} MiB, right after: ${after} MiB, after ${idle} s idle: $(rss_mib "$DAEMON_PID") MiB (target < 100)"
}

# wrk beside nginx (for the scripts that compare with it): installs both
# from Debian when missing.
need_wrk_and_nginx() {
  if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk nginx-light >/dev/null
  fi
}

# nginx serving a fixed small JSON body on loopback until the script ends;
# sets NGINX_PORT.
start_nginx() {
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
}

# $1 label, $2 url, then extra wrk arguments (headers, a script). The figures
# line goes to stderr, the req/s to stdout. Uses THREADS, CONNECTIONS, DURATION.
run_wrk() {
  local label=$1 url=$2; shift 2
  local out rps p50 p99
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@" "$url")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-40s %12s req/s   p50 %-9s p99 %s\n' "$label" "$rps" "$p50" "$p99" >&2
  if grep -q 'Non-2xx' <<<"$out"; then echo "  $(grep 'Non-2xx' <<<"$out")" >&2; fi
  echo "$rps"
}
ratio() { echo "scale=3; $1 / $2" | bc; }
