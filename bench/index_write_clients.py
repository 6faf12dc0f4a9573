#!/usr/bin/env python3
"""Indexed record writes against a running daemon, over keep-alive HTTP/1.1.

Phases (each prints one line):
  contacts1  one client, POST /crm/contacts/create, names of words new to the index
  todos1     one client, POST /crm/todos, titles of new words
  bulk       C clients share N contacts and N/4 deals (POST /crm/deals/create)
  search     one client, POST /search/unified for the bulk user right after a write of it

Usage: index_write_clients.py PORT TOKEN [--one N] [--contacts N] [--clients C]
"""
import argparse
import http.client
import json
import random
import string
import threading
import time


def words(rng, n):
    return " ".join("".join(rng.choice(string.ascii_lowercase) for _ in range(8)) for _ in range(n))


class Client:
    def __init__(self, port, token):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.headers = {"content-type": "application/json", "authorization": "Bearer " + token}

    def post(self, path, body):
        start = time.perf_counter()
        self.conn.request("POST", path, json.dumps(body), self.headers)
        reply = self.conn.getresponse()
        data = reply.read()
        elapsed = (time.perf_counter() - start) * 1000
        if reply.status != 200:
            raise RuntimeError(f"{path}: {reply.status} {data[:200]!r}")
        return elapsed, data


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def line(label, lat, extra=""):
    print(f"{label:<44} n={len(lat):<6} p50 {pct(lat, 0.5):7.2f} ms  p99 {pct(lat, 0.99):7.2f} ms{extra}", flush=True)


def one_client(port, token, path, n, body):
    c = Client(port, token)
    rng = random.Random()
    lat = [c.post(path, body(rng, i))[0] for i in range(n)]
    line(f"POST {path}, one client", lat)


def bulk(port, token, contacts, clients):
    deals = contacts // 4
    jobs = [("/crm/contacts/create", i) for i in range(contacts)] + [("/crm/deals/create", i) for i in range(deals)]
    random.Random(3).shuffle(jobs)
    lock = threading.Lock()
    lat, errors = [], []

    def work(k):
        c = Client(port, token)
        rng = random.Random()
        mine = []
        for path, i in jobs[k::clients]:
            if path == "/crm/contacts/create":
                body = {"user_id": "bulk", "full_name": f"{words(rng, 2)} {i}", "notes": words(rng, 3)}
            else:
                body = {"user_id": "bulk", "title": f"{words(rng, 2)} {i}", "notes": words(rng, 3)}
            try:
                mine.append(c.post(path, body)[0])
            except Exception as e:  # noqa: BLE001 - counted and shown
                with lock:
                    errors.append(str(e))
                c = Client(port, token)
        with lock:
            lat.extend(mine)

    start = time.perf_counter()
    threads = [threading.Thread(target=work, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    extra = f"  {len(lat) / wall:7.0f} records/s"
    if errors:
        extra += f"  {len(errors)} failed, first: {errors[0]}"
    line(f"{contacts} contacts + {deals} deals, {clients} clients", lat, extra)


def search_after_write(port, token, n):
    c = Client(port, token)
    rng = random.Random()
    lat, totals = [], set()
    for i in range(n):
        c.post("/crm/contacts/create", {"user_id": "bulk", "full_name": f"{words(rng, 2)} s{i}"})
        elapsed, data = c.post("/search/unified", {"user_id": "bulk", "query": "", "limit": 25})
        lat.append(elapsed)
        totals.add(json.loads(data)["total"])
    line("POST /search/unified after a write, blank", lat, f"  last total {max(totals)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("token")
    ap.add_argument("--one", type=int, default=1000)
    ap.add_argument("--contacts", type=int, default=10000)
    ap.add_argument("--clients", type=int, default=16)
    a = ap.parse_args()
    one_client(a.port, a.token, "/crm/contacts/create", a.one,
               lambda rng, i: {"user_id": "one", "full_name": words(rng, 2), "notes": words(rng, 2),
                               "company": words(rng, 1)})
    one_client(a.port, a.token, "/crm/todos", a.one,
               lambda rng, i: {"user_id": "one", "title": words(rng, 2), "notes": words(rng, 2)})
    bulk(a.port, a.token, a.contacts, a.clients)
    search_after_write(a.port, a.token, 200)


if __name__ == "__main__":
    main()
