# Shared by the daemon bench scripts (sourced): a temporary application root
# with a fallback API key, the built daemon and helpers to start it and to
# read its memory. Sets BUILD, BIN, TOKEN, WORK, ROOT, DB.
# DAEMON_BIN runs another daemon binary (a read-only build, for "before"
# figures) with this build's bench programs.
BUILD=${1:-build}
# The benchmark programs are outside the default build.
if [ -n "${DAEMON_BIN:-}" ]; then
  BIN=$DAEMON_BIN
  cmake --build "$BUILD" --target bench_fake_model_service >/dev/null
else
  BIN=$(cd "$BUILD" && pwd)/bin/quillmote-botd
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

# $1: log file. Sets DAEMON_PID and PORT; prints the seconds to the listener line.
start_daemon() {
  local log=$1 t0 t1
  t0=$(date +%s.%N)
  (cd "$WORK" && exec "$BIN" --port 0 --db "$DB" >"$log" 2>&1) &
  DAEMON_PID=$!
  BENCH_PIDS+=("$DAEMON_PID")
  for _ in $(seq 1 2000); do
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
