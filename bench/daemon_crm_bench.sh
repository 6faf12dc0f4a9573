#!/usr/bin/env bash
# CRM figures of the daemon, all in one run on one fresh database:
#  - writes, one client on a keep-alive connection: POST /crm/contacts/create
#    (names of words new to the search index), POST /crm/todos, POST /agent/jobs;
#  - seeding: CONTACTS contacts and DEALS deals of one user created by CLIENTS
#    clients (records/s, p50, p99, failures), and BIG_COUNT contacts with
#    BIG_BYTES of notes each by BIG_CLIENTS clients (failures under large writes);
#  - reads under wrk beside GET /health and nginx serving a fixed JSON body:
#    GET /crm/contacts and GET /crm/deals (50 of the seeded user's records),
#    GET /inbox (50 items) and POST /search/unified, with their ratios to /health.
# Usage: bench/daemon_crm_bench.sh [build-dir]
#   env: CONTACTS=10000 DEALS=2500 CLIENTS=16 SAMPLES=300 BIG_COUNT=300 BIG_CLIENTS=8
#        BIG_BYTES=1572864 DURATION=10s CONNECTIONS=4 THREADS=2
# Pin it as a whole (daemon and clients inherit the mask), e.g.
#   taskset -c 0-7 bench/daemon_crm_bench.sh build
# Installs wrk and nginx from Debian when missing.
set -euo pipefail

CONTACTS=${CONTACTS:-10000}
DEALS=${DEALS:-2500}
CLIENTS=${CLIENTS:-16}
SAMPLES=${SAMPLES:-300}
BIG_COUNT=${BIG_COUNT:-300}
BIG_CLIENTS=${BIG_CLIENTS:-8}
BIG_BYTES=${BIG_BYTES:-1572864}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-4}
THREADS=${THREADS:-2}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/daemon_bench_env.sh"

need_wrk_and_nginx

start_fake_model
start_daemon "$WORK/daemon.log" >/dev/null
clients() { python3 "$HERE/crm_clients.py" "$PORT" "$TOKEN" "$@"; }
AUTH="authorization: Bearer $TOKEN"
SEEDED=crm-bench  # the user whose lists are read

echo "$(nproc --all) cores on the machine; this run on cores $(taskset -pc $$ | awk '{print $NF}')" \
  "($(nproc) usable); load $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== writes, one client"
echo "POST /crm/contacts/create (new words): $(clients one contact "$SAMPLES" crm-one)  (target p50 < 1.5 ms)"
echo "POST /crm/todos:                       $(clients one todo "$SAMPLES" crm-one)  (target p50 < 1.5 ms)"
echo "POST /agent/jobs:                      $(clients one job "$SAMPLES" crm-one)  (target p50 < 1 ms)"

echo "== seeding"
echo "$CONTACTS contacts + $DEALS deals: $(clients bulk "$CLIENTS" "$CONTACTS" "$DEALS" "$SEEDED")" \
  "(target >= 2000 records/s with 16 clients, p99 < 20 ms, 0 failed)"
if [ "$BIG_COUNT" -gt 0 ]; then
  echo "$BIG_COUNT contacts with $BIG_BYTES-byte notes: $(clients bulk "$BIG_CLIENTS" "$BIG_COUNT" 0 crm-big "$BIG_BYTES")" \
    "(target 0 failed)"
fi

start_nginx

cat >"$WORK/search.lua" <<LUA
wrk.method = "POST"
wrk.headers["content-type"] = "application/json"
wrk.body = '{"user_id":"$SEEDED","query":"renewal","limit":20}'
LUA

count() { curl -sf -H "$AUTH" "http://127.0.0.1:$PORT$1" | python3 -c "import json,sys; print(len(json.load(sys.stdin)['$2']))"; }

echo "== reads: wrk $THREADS threads, $CONNECTIONS connections, $DURATION each, loopback"
BASE="http://127.0.0.1:$PORT"
echo "listed: $(count "/crm/contacts?user_id=$SEEDED&limit=50" contacts) contacts," \
  "$(count "/crm/deals?user_id=$SEEDED&limit=50" deals) deals, $(count "/inbox?user_id=crm-one&limit=50" items) inbox items"
NGINX_RPS=$(run_wrk "nginx fixed JSON" "http://127.0.0.1:$NGINX_PORT/")
HEALTH_RPS=$(run_wrk "daemon GET /health" "$BASE/health")
CONTACTS_RPS=$(run_wrk "GET /crm/contacts (50 of $CONTACTS)" "$BASE/crm/contacts?user_id=$SEEDED&limit=50" -H "$AUTH")
DEALS_RPS=$(run_wrk "GET /crm/deals (50 of $DEALS)" "$BASE/crm/deals?user_id=$SEEDED&limit=50" -H "$AUTH")
STAGE_RPS=$(run_wrk "GET /crm/deals stage=lead (50)" "$BASE/crm/deals?user_id=$SEEDED&limit=50&stage=lead" -H "$AUTH")
INBOX_RPS=$(run_wrk "GET /inbox (50 items)" "$BASE/inbox?user_id=crm-one&limit=50" -H "$AUTH")
SEARCH_RPS=$(run_wrk "POST /search/unified (20 hits)" "$BASE/search/unified" -H "$AUTH" -s "$WORK/search.lua")

echo "/health / nginx:                $(ratio "$HEALTH_RPS" "$NGINX_RPS")"
echo "/crm/contacts / /health:        $(ratio "$CONTACTS_RPS" "$HEALTH_RPS")  (target >= 0.25)"
echo "/crm/deals / /health:           $(ratio "$DEALS_RPS" "$HEALTH_RPS")  (target >= 0.25)"
echo "/crm/deals?stage / /health:     $(ratio "$STAGE_RPS" "$HEALTH_RPS")"
echo "/inbox / /health:               $(ratio "$INBOX_RPS" "$HEALTH_RPS")"
echo "/search/unified / /health:      $(ratio "$SEARCH_RPS" "$HEALTH_RPS")"
