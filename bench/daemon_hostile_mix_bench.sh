#!/usr/bin/env bash
# Resident memory and the answer times of a fresh client while 512 hostile
# connections of every kind hold the daemon at once (bench/hostile_mix_clients.py
# names the kinds): half-sent HTTP/2 heads, token-less heads left open,
# 1-byte window openers, re-askers on every reset, unread HTTP/1.1 answers,
# unread HTTP/2 POST answers, unread job-list event streams and 20 MB lists
# at window 1. The daemon's RSS is read every second; a fresh /health and a
# token GET are timed every 0.5 s. The stored data: two contacts with 2 MB
# notes (a 4 MB list), ten more for another user (a 20 MB list), one contact
# whose update answers 2 MB, and 500 queued jobs for the stream.
# Usage: bench/daemon_hostile_mix_bench.sh [build-dir]; HOLD (seconds, 60),
# MIX ("kind=count ...") override the defaults; TRIM_PROBE=1 (needs gdb) adds
# the allocator's figures at the end of the hold.
set -euo pipefail
source "$(dirname "$0")/daemon_bench_env.sh"
HOLD=${HOLD:-60}
MIX=${MIX:-"half=64 notoken=64 opener=64 reasker=64 h1unread=64 h2post=64 stream=64 biglist=64"}
# The daemon's request and answer budgets (ServerLimits::max_held_bytes, each).
BUDGETS_MIB=64

store() {
  python3 - "$PORT" "$TOKEN" <<'PY'
import http.client, json, sys
port, token = int(sys.argv[1]), sys.argv[2]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
def post(path, body):
    c.request("POST", path, json.dumps(body), {"x-api-key": token, "content-type": "application/json"})
    r = c.getresponse(); r.read()
    assert r.status == 200, (path, r.status)
notes = "n" * 2000000
post("/crm/contacts/create", {"user_id": "upd", "full_name": "Updated", "notes": notes})
for i in range(2):
    post("/crm/contacts/create", {"user_id": "unread", "full_name": "Unread %d" % i, "notes": notes})
for i in range(10):
    post("/crm/contacts/create", {"user_id": "big", "full_name": "Big %d" % i, "notes": notes})
post("/crm/contacts/create", {"user_id": "fresh", "full_name": "Fresh"})
for i in range(500):
    post("/agent/jobs", {"user_id": "jobs", "title": "job %d" % i, "payload_json": json.dumps({"t": "p" * 1200}),
                         "scheduled_at": 4102444800})
for path in ("/crm/contacts?user_id=unread", "/crm/contacts?user_id=big"):
    c.request("GET", path, headers={"x-api-key": token}); r = c.getresponse()
    print("  GET %s answers %d bytes" % (path, len(r.read())))
PY
}

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
start_daemon "$WORK/daemon.log" >/dev/null
store
sleep 2
python3 "$(dirname "$0")/hostile_mix_clients.py" "$PORT" "$TOKEN" "$DAEMON_PID" "$HOLD" $MIX | tee "$WORK/mix.out"
read -r idle peak < <(sed -n 's/IDLE_KIB=\([0-9]*\) PEAK_KIB=\([0-9]*\)/\1 \2/p' "$WORK/mix.out")
echo "  RSS idle $((idle / 1024)) MiB, peak $((peak / 1024)) MiB; idle + budgets $((idle / 1024 + BUDGETS_MIB)) MiB"
if [ "${TRIM_PROBE:-}" = 1 ]; then
  echo "  allocator (malloc_stats, all arenas): $(grep -c '^Arena' "$WORK/daemon.log") arenas;" \
    "$(grep -A2 '^Total (incl. mmap)' "$WORK/daemon.log" | tr -s ' \n' ' ')"
fi
status=0
wait "$DAEMON_PID" || status=$?
echo "  exit status after the SIGTERM: $status"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
