#!/usr/bin/env bash
# Resident memory of the daemon while HTTP/2 clients ask for large answers
# and never read them: each case starts a fresh daemon, stores two contacts
# with 2 MB notes (GET /crm/contacts then answers about 4 MB), and
# CONNECTIONS connections of STREAMS streams announcing INITIAL_WINDOW_SIZE
# WINDOW ask for it and stop reading, for HOLD seconds (past the daemon's
# 30 s write timeout), then let go. Last, a POST /doctor is timed, one
# connection opens and resets 800 POST /doctor streams, and a fresh /doctor
# is timed.
# Usage: bench/daemon_h2_unread_bench.sh [build-dir]
set -euo pipefail
source "$(dirname "$0")/daemon_bench_env.sh"
if [ -f "$BUILD/build.ninja" ]; then cmake --build "$BUILD" --target bench_h2_unread_client >/dev/null; fi
CLIENT=$(cd "$BUILD" && pwd)/bin/bench_h2_unread_client
HOLD=${HOLD:-40}

store_contacts() {
  local notes
  notes=$(head -c 2000000 /dev/zero | tr '\0' 'n')
  for i in 1 2; do
    printf '{"user_id":"unread","full_name":"Unread %s","notes":"%s"}' "$i" "$notes" |
      curl -sf -o /dev/null -H "x-api-key: $TOKEN" -H 'content-type: application/json' --data-binary @- \
        "http://127.0.0.1:$PORT/crm/contacts/create"
  done
  echo "  GET /crm/contacts answers $(curl -sf -H "x-api-key: $TOKEN" "http://127.0.0.1:$PORT/crm/contacts?user_id=unread" | wc -c) bytes"
}

echo "$(nproc) cores"
# connections streams window
for c in "1 100 0" "6 100 0" "1 100 1" "6 100 1" "32 100 1"; do
  read -r conns streams window <<<"$c"
  start_daemon_watching_rss
  store_contacts
  sleep 1
  base=$(rss_mib "$DAEMON_PID")
  mkfifo "$WORK/unread.in"
  "$CLIENT" "$PORT" "$TOKEN" "$conns" "$streams" "$window" "/crm/contacts?user_id=unread" \
    <"$WORK/unread.in" >"$WORK/unread.out" &
  client=$!
  exec 8>"$WORK/unread.in"
  for _ in $(seq 1 3000); do [ -s "$WORK/unread.out" ] && break; sleep 0.1; done
  sleep 3
  held=$(rss_mib "$DAEMON_PID")
  sleep "$HOLD"
  echo "$(head -1 "$WORK/unread.out")"
  late=$(rss_mib "$DAEMON_PID")
  exec 8>&-
  wait "$client" || true
  tail -n +2 "$WORK/unread.out"
  rm -f "$WORK/unread.in"
  sleep 2
  health=$(curl -s -o /dev/null -w '%{http_code} in %{time_total} s' --http2-prior-knowledge "http://127.0.0.1:$PORT/health")
  echo "  RSS with contacts stored: $base MiB, 3 s in: $held MiB, after ${HOLD} s: $late MiB, peak: $(sort -n "$WORK/rss" | tail -1) MiB, after letting go: $(rss_mib "$DAEMON_PID") MiB; h2 /health $health"
  stop_daemon
done

start_daemon_watching_rss
echo "  a POST /doctor before: $(curl -s -o /dev/null -w '%{http_code} in %{time_total} s' -X POST -H "x-api-key: $TOKEN" "http://127.0.0.1:$PORT/doctor")"
"$CLIENT" "$PORT" "$TOKEN" 1 100 0 /doctor reset 8
echo "  a fresh POST /doctor: $(curl -s -o /dev/null -w '%{http_code} in %{time_total} s' -X POST -H "x-api-key: $TOKEN" "http://127.0.0.1:$PORT/doctor")"
stop_daemon
