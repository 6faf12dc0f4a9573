#!/usr/bin/env python3
"""Keep-alive HTTP clients for bench/daemon_crm_bench.sh.

  crm_clients.py PORT TOKEN one KIND COUNT USER
      COUNT requests of KIND (contact, todo, job) one after another on one
      connection; prints the latency line.
  crm_clients.py PORT TOKEN bulk CLIENTS CONTACTS DEALS USER [NOTE_BYTES]
      CONTACTS contacts and DEALS deals created by CLIENTS processes, each on
      its own connection, the deals spread among the contacts; prints the
      throughput and latency line.
  crm_clients.py PORT TOKEN get PATH COUNT
      COUNT GETs of PATH one after another on one connection; any answer
      but 200 stops it.

Every contact name carries words no earlier request used, so each create
adds new terms to the search index.
"""
import http.client
import json
import multiprocessing
import statistics
import sys
import time

PATHS = {"contact": "/crm/contacts/create", "deal": "/crm/deals/create", "todo": "/crm/todos", "job": "/agent/jobs"}


def word(n, salt):
    # A letters-only word per (n, salt): "kq" + n in base 26, so no two
    # requests of one run share it.
    letters = "abcdefghijklmnopqrstuvwxyz"
    out = ""
    n = n * 131 + salt
    while True:
        out = letters[n % 26] + out
        n //= 26
        if n == 0:
            break
    return "kq" + out


def body(kind, n, user, note_bytes=0):
    if kind == "contact":
        b = {"user_id": user, "full_name": f"{word(n, 1).title()} {word(n, 2).title()}",
             "email": f"c{n}@{word(n, 3)}.example.com", "company": f"{word(n, 4).title()} Ltd",
             "job_title": "Buyer"}
        if note_bytes:
            b["notes"] = ("note " + word(n, 5) + " ") * (note_bytes // (len(word(n, 5)) + 6))
        return b
    if kind == "deal":
        return {"user_id": user, "title": f"{word(n, 6).title()} renewal {n}", "account_name": word(n, 7),
                "value_cents": 1000 * (n % 97 + 1), "stage": ["lead", "qualified", "proposal"][n % 3]}
    if kind == "todo":
        return {"user_id": user, "title": f"Call {word(n, 8)} about {word(n, 9)}", "notes": "follow up"}
    if kind == "job":
        return {"user_id": user, "title": f"job {n}", "payload_json": json.dumps({"n": n})}
    raise ValueError(kind)


class Client:
    def __init__(self, port, token):
        self.port, self.token = port, token
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def post(self, path, payload):
        return self.send("POST", path, json.dumps(payload).encode())

    def send(self, method, path, data=None):
        headers = {"authorization": "Bearer " + self.token}
        if data is not None:
            headers["content-type"] = "application/json"
        t0 = time.perf_counter()
        try:
            self.conn.request(method, path, data, headers)
            reply = self.conn.getresponse()
            text = reply.read()
            status = reply.status
        except (http.client.HTTPException, OSError) as e:
            self.conn.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
            status, text = 0, str(e).encode()
        return time.perf_counter() - t0, status, text


def pct(sorted_ms, p):
    if not sorted_ms:
        return float("nan")
    i = min(len(sorted_ms) - 1, max(0, round(p / 100 * (len(sorted_ms) - 1))))
    return sorted_ms[i]


def latency_text(ms):
    ms = sorted(ms)
    return (f"p50 {pct(ms, 50):.2f} ms  p90 {pct(ms, 90):.2f} ms  p99 {pct(ms, 99):.2f} ms  "
            f"mean {statistics.fmean(ms):.2f} ms")


def run_one(port, token, kind, count, user):
    client = Client(port, token)
    ms, failed, first_failure = [], 0, None
    base = int(time.time() * 1000) % 1000000 * 1000
    for i in range(count):
        took, status, text = client.post(PATHS[kind], body(kind, base + i, user))
        ms.append(took * 1000)
        if status != 200:
            failed += 1
            first_failure = first_failure or f"{status} {text[:200]!r}"
    line = f"{count} requests, {failed} failed; {latency_text(ms)}"
    if first_failure:
        line += f"; first failure: {first_failure}"
    print(line)


def bulk_worker(args):
    port, token, items, user, note_bytes = args
    client = Client(port, token)
    out, failures = [], []
    for kind, n in items:
        took, status, text = client.post(PATHS[kind], body(kind, n, user, note_bytes if kind == "contact" else 0))
        out.append(took * 1000)
        if status != 200:
            failures.append(f"{status} {text[:200]!r}")
    return out, failures


def run_bulk(port, token, clients, contacts, deals, user, note_bytes):
    base = int(time.time() * 1000) % 1000000 * 1000
    items = [("contact", base + i) for i in range(contacts)]
    # Deals spread evenly among the contacts.
    step = contacts / deals if deals else 0
    for d in range(deals):
        items.insert(int((d + 1) * step) + d, ("deal", base + d))
    shares = [items[c::clients] for c in range(clients)]
    with multiprocessing.Pool(clients) as pool:
        t0 = time.perf_counter()
        results = pool.map(bulk_worker, [(port, token, s, user, note_bytes) for s in shares])
        wall = time.perf_counter() - t0
    ms = [m for r, _ in results for m in r]
    failures = [f for _, fs in results for f in fs]
    line = (f"{len(ms)} records by {clients} clients in {wall:.1f} s: {len(ms) / wall:.0f} records/s, "
            f"{len(failures)} failed; {latency_text(ms)}")
    if failures:
        line += f"; first failure: {failures[0]}"
    print(line)


def main():
    port, token, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    if mode == "one":
        run_one(port, token, sys.argv[4], int(sys.argv[5]), sys.argv[6])
    elif mode == "get":
        client = Client(port, token)
        for _ in range(int(sys.argv[5])):
            _, status, text = client.send("GET", sys.argv[4])
            if status != 200:
                raise SystemExit(f"{sys.argv[4]}: {status} {text[:200]!r}")
    elif mode == "bulk":
        note_bytes = int(sys.argv[8]) if len(sys.argv) > 8 else 0
        run_bulk(port, token, int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), sys.argv[7], note_bytes)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
