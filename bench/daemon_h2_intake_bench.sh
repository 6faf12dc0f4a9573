#!/usr/bin/env bash
# Hostile HTTP/2 clients against a fresh daemon each, held HOLD seconds
# while a fresh client probes every 0.5 s (bench/h2_intake_client.cpp):
#   cut      520 connections whose HEADERS frame stops after 10 of 200 bytes
#   open     520 connections, each a token-less POST head without its end
#   fat      29 connections x 100 token-less streams with 24 KB heads; the
#            probe adds a 1,000-byte token POST over HTTP/1.1
#   trickle  8 connections x 8 GETs of a 4 MB contact list, each window
#            opened by a byte every 10 s (held TRICKLE_HOLD seconds)
#   search   the daemon on two cores (CORES), 32 connections x 10 streams of
#            POST /search/unified kept busy; a search on a fresh HTTP/2
#            connection and one over HTTP/1.1 are timed in turn (CONTACTS
#            contacts of the searched words, 1000)
# Usage: bench/daemon_h2_intake_bench.sh [build-dir] [case...]
set -euo pipefail
source "$(dirname "$0")/daemon_bench_env.sh"
if [ -f "$BUILD/build.ninja" ]; then cmake --build "$BUILD" --target bench_h2_intake_client >/dev/null; fi
CLIENT=$(cd "$BUILD" && pwd)/bin/bench_h2_intake_client
HOLD=${HOLD:-40}
TRICKLE_HOLD=${TRICKLE_HOLD:-75}
CORES=${CORES:-0,1}
shift || true
CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(cut open fat trickle search)

api() {
  curl -sf -o /dev/null -H "x-api-key: $TOKEN" -H 'content-type: application/json' --data-binary @- \
    "http://127.0.0.1:$PORT$1"
}

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for c in "${CASES[@]}"; do
  echo "== $c"
  case $c in
    search) BIN_PREFIX=(taskset -c "$CORES") ;;
    *) BIN_PREFIX=() ;;
  esac
  start_daemon "$WORK/daemon.log" "${BIN_PREFIX[@]}" >/dev/null
  case $c in
    cut) "$CLIENT" "$PORT" "$TOKEN" "$HOLD" cut 520 ;;
    open) "$CLIENT" "$PORT" "$TOKEN" "$HOLD" open 520 ;;
    fat) "$CLIENT" "$PORT" "$TOKEN" "$HOLD" fat 29 100 ;;
    trickle)
      notes=$(head -c 2000000 /dev/zero | tr '\0' 'n')
      for i in 1 2; do
        printf '{"user_id":"trickle","full_name":"Trickle %s","notes":"%s"}' "$i" "$notes" | api /crm/contacts/create
      done
      "$CLIENT" "$PORT" "$TOKEN" "$TRICKLE_HOLD" trickle 8 "/crm/contacts?user_id=trickle"
      ;;
    search)
      echo "  daemon on cores $CORES"
      for i in $(seq 1 "${CONTACTS:-1000}"); do
        printf '{"user_id":"bench","full_name":"Alpha %s Beta","company":"Gamma works %s","notes":"alpha beta gamma delta %s"}' \
          "$i" "$i" "$i" | api /crm/contacts/create
      done
      sleep 3
      "$CLIENT" "$PORT" "$TOKEN" "$HOLD" search 32 10
      ;;
  esac
  echo "  RSS after: $(rss_mib "$DAEMON_PID") MiB"
  stop_daemon
done
