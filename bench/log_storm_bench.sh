#!/usr/bin/env bash
# The JSON-lines logs under a storm of big-payload requests: contacts created
# with ~1 MiB names (each one a UI event), then GET /audit/events?limit=2000
# back to back, then a minute idle. Prints the log sizes, the tail answers'
# size and time, and resident memory before, at its peak, right after and
# after the idle minute. Usage: bench/log_storm_bench.sh [build-dir]
#   (env: STORM=300 CLIENTS=8 TAILS=40 TAIL_CLIENTS=4 IDLE=60)
set -euo pipefail

STORM=${STORM:-300}
CLIENTS=${CLIENTS:-8}
TAILS=${TAILS:-40}
TAIL_CLIENTS=${TAIL_CLIENTS:-4}
IDLE=${IDLE:-60}
source "$(dirname "$0")/daemon_bench_env.sh"

start_daemon_watching_rss

python3 - "$PORT" "$TOKEN" "$STORM" "$CLIENTS" "$TAILS" "$TAIL_CLIENTS" <<'PY'
import http.client, json, sys, threading, time
port, token = int(sys.argv[1]), sys.argv[2]
storm, clients, tails, tail_clients = (int(a) for a in sys.argv[3:7])
MiB = 1024 * 1024

def run(total, nthreads, one):
    counter, lock, results = iter(range(total)), threading.Lock(), []
    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        while True:
            with lock:
                i = next(counter, None)
            if i is None:
                return
            try:
                results.append(one(conn, i))
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    threads = [threading.Thread(target=worker) for _ in range(nthreads)]
    for t in threads: t.start()
    for t in threads: t.join()
    return results

auth = {"authorization": "Bearer " + token}
def create(conn, i):
    name = ("n%d-" % i) + "x" * (MiB - 16)
    body = json.dumps({"user_id": "storm", "full_name": name, "notes": "y" * (MiB // 2)})
    conn.request("POST", "/crm/contacts/create", body, {**auth, "content-type": "application/json"})
    r = conn.getresponse(); body = r.read()
    return r.status, body[:120].decode(errors="replace")

t0 = time.time()
answered = run(storm, clients, create)
statuses = [s for s, _ in answered]
print("storm: %d creates in %.1f s, statuses %s" % (len(answered), time.time() - t0,
      {s: statuses.count(s) for s in set(statuses)}))
for text in sorted({t for s, t in answered if s != 200}):
    print("  refused:", text)

def tail(conn, i):
    path = "/audit/events?limit=2000" if i % 4 else "/reminders/delivery_events?limit=500"
    t = time.time()
    conn.request("GET", path, headers=auth)
    r = conn.getresponse(); body = r.read()
    return (path, r.status, len(body), len(json.loads(body)["events"]), time.time() - t)

answers = run(tails, tail_clients, tail)
audit = [a for a in answers if a[0].startswith("/audit")]
if audit:
    print("GET /audit/events?limit=2000 x%d: status %s, answer up to %.2f MiB, %d events, slowest %.3f s" % (
        len(audit), sorted({a[1] for a in audit}), max(a[2] for a in audit) / MiB, max(a[3] for a in audit),
        max(a[4] for a in audit)))
PY
echo "$(nproc) cores; $STORM creates of ~1.5 MiB from $CLIENTS clients, $TAILS tails from $TAIL_CLIENTS clients"
echo "logs: $(cd "$WORK/data" 2>/dev/null && ls -l --block-size=K ./*.log* 2>/dev/null | awk '{print $NF "=" $5}' | tr '\n' ' ')"
report_rss "$IDLE"
