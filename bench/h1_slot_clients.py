#!/usr/bin/env python3
"""Raw HTTP/1.1 clients for bench/daemon_h1_slots_bench.sh.

  h1_slot_clients.py PORT TOKEN PID leave COUNT
      COUNT connections that each send POST /doctor with the token and close
      at once; then how long a fresh /health and /doctor take, the daemon's
      CPU seconds and open descriptors over the next seconds.
  h1_slot_clients.py PORT TOKEN PID trickle COUNT WITH_TOKEN
      COUNT connections that each send the head of POST /crm/contacts/create
      announcing 2,000,000 bytes (with the token or without), then 1,000
      bytes, and hold; what they were answered, /health's time while they
      hold, and the daemon's resident memory.
  h1_slot_clients.py PORT TOKEN PID lists COUNT
      Stores ten contacts with 2 MB notes (a 20 MB list, once), then COUNT
      clients ask for that list at once and read it whole: each one's time,
      the median and the longest (answer room goes to the longest waiter).
  h1_slot_clients.py PORT TOKEN PID slowstreams COUNT
      Stores 500 jobs with 1.2 KB payloads (job-list snapshots of 0.7 MB)
      and a 4 MB contact list; COUNT HTTP/1.1 readers of the job stream each
      take 1,000 bytes every 0.25 s; after 5 s the 4 MB list is timed, and
      after 45 s the readers the daemon has cut are counted.
  h1_slot_clients.py PORT TOKEN PID idle COUNT
      COUNT idle connections, those the daemon closes opened again (twice
      over), then how long a fresh /health and a token GET take.
"""
import json
import threading
import os
import socket
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) / 1024
    return 0.0


def request(port, head, timeout=60):
    """Seconds until the whole answer came (None: no answer), and its status line."""
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(timeout)
    s.sendall(head.encode())
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    s.close()
    line = data.split(b"\r\n", 1)[0].decode(errors="replace")
    return (time.monotonic() - t0 if data else None), line


def health(port):
    return request(port, "GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")


def doctor(port, token):
    return request(port, f"POST /doctor HTTP/1.1\r\nhost: x\r\nx-api-key: {token}\r\nconnection: close\r\n"
                         "content-length: 0\r\n\r\n")


def leave(port, token, pid, count):
    head = f"POST /doctor HTTP/1.1\r\nhost: x\r\nx-api-key: {token}\r\ncontent-length: 0\r\n\r\n".encode()
    cpu0 = cpu_seconds(pid)
    t0 = time.monotonic()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head)
        s.close()
    sent = time.monotonic() - t0
    fd_after = fds(pid)
    h, hline = health(port)
    d, dline = doctor(port, token)
    time.sleep(5)
    print(f"{count} clients that leave: sent in {sent:.2f} s; descriptors right after: {fd_after}; "
          f"fresh /health: {hline or 'no answer'} in {h if h is None else round(h, 3)} s; "
          f"fresh /doctor: {dline or 'no answer'} in {d if d is None else round(d, 3)} s; "
          f"daemon CPU over the burst and 5 s after: {cpu_seconds(pid) - cpu0:.1f} s")


def trickle(port, token, pid, count, with_token):
    auth = f"x-api-key: {token}\r\n" if with_token else ""
    head = (f"POST /crm/contacts/create HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n{auth}"
            "content-length: 2000000\r\n\r\n").encode()
    rss0 = rss_mib(pid)
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head + b" " * 1000)
        held.append(s)
    time.sleep(1)
    answers = {}
    for s in held:
        s.setblocking(False)
        try:
            line = s.recv(4096).split(b"\r\n", 1)[0].decode(errors="replace") or "closed"
        except BlockingIOError:
            line = "no answer yet"
        except OSError:
            line = "reset"
        answers[line] = answers.get(line, 0) + 1
    h, hline = health(port)
    rss_held = rss_mib(pid)
    for s in held:
        s.close()
    print(f"{count} trickled bodies {'with' if with_token else 'without'} the token: answers {answers}; "
          f"/health while held: {hline or 'no answer'} in {h if h is None else round(h, 3)} s; "
          f"RSS {rss0:.1f} -> {rss_held:.1f} MiB")


def lists(port, token, count):
    notes = "n" * 2000000
    for i in range(10):
        body = json.dumps({"user_id": "biglist", "full_name": "Big %d" % i, "notes": notes})
        request(port, f"POST /crm/contacts/create HTTP/1.1\r\nhost: x\r\nx-api-key: {token}\r\n"
                      f"content-type: application/json\r\nconnection: close\r\ncontent-length: {len(body)}\r\n\r\n"
                      + body)
    head = f"GET /crm/contacts?user_id=biglist HTTP/1.1\r\nhost: x\r\nx-api-key: {token}\r\nconnection: close\r\n\r\n"
    request(port, head)  # its size is known from now on
    times, lines = [None] * count, [None] * count

    def one(i):
        times[i], lines[i] = request(port, head)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done = sorted(t for t in times if t is not None)
    statuses = {}
    for line in lines:
        statuses[line or "no answer"] = statuses.get(line or "no answer", 0) + 1
    print(f"{count} clients of a 20 MB list at once: answers {statuses}; seconds each "
          f"{[round(t, 2) for t in done]}; median {done[len(done) // 2]:.2f} s, longest {done[-1]:.2f} s")


def post_json(port, token, path, value):
    body = json.dumps(value)
    return request(port, f"POST {path} HTTP/1.1\r\nhost: x\r\nx-api-key: {token}\r\ncontent-type: application/json\r\n"
                         f"connection: close\r\ncontent-length: {len(body)}\r\n\r\n" + body)


def slowstreams(port, token, count):
    for i in range(2):
        post_json(port, token, "/crm/contacts/create", {"user_id": "four", "full_name": "Four %d" % i, "notes": "n" * 2000000})
    for i in range(500):
        post_json(port, token, "/agent/jobs", {"user_id": "jobs", "title": "job %d" % i,
                                               "payload_json": json.dumps({"t": "p" * 1200}), "scheduled_at": 4102444800})
    head = f"GET /agent/jobs/stream?user_id=jobs&limit=500 HTTP/1.1\r\nhost: x\r\nx-api-key: {token}\r\n\r\n".encode()
    readers = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(head)
        s.setblocking(False)
        readers.append(s)
    t0 = time.monotonic()
    cut_at = [None] * count
    list_time = [None]

    def timed_list():
        list_time[0], _ = request(port, f"GET /crm/contacts?user_id=four HTTP/1.1\r\nhost: x\r\nx-api-key: {token}\r\n"
                                        "connection: close\r\n\r\n", timeout=60)

    lister = None
    while time.monotonic() - t0 < 45:
        if lister is None and time.monotonic() - t0 >= 5:
            lister = threading.Thread(target=timed_list)
            lister.start()
        for i, s in enumerate(readers):
            if cut_at[i] is not None:
                continue
            try:
                if s.recv(1000) == b"":
                    cut_at[i] = time.monotonic() - t0
            except BlockingIOError:
                pass
            except OSError:
                cut_at[i] = time.monotonic() - t0
        time.sleep(0.25)
    lister.join()
    cut = sorted(t for t in cut_at if t is not None)
    print(f"{count} job-stream readers at 4 KB/s: the 4 MB list took {list_time[0] if list_time[0] is None else round(list_time[0], 2)} s; "
          f"{len(cut)} readers cut within 45 s" + (f" (first at {cut[0]:.1f} s, last at {cut[-1]:.1f} s)" if cut else ""))
    for s in readers:
        s.close()


def idle(port, token, count):
    held = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    for _ in range(2):
        for i, s in enumerate(held):
            s.setblocking(False)
            try:
                closed = s.recv(1) == b""
            except BlockingIOError:
                closed = False
            except OSError:
                closed = True
            if closed:
                s.close()
                held[i] = socket.create_connection(("127.0.0.1", port))
    h, hline = health(port)
    t, tline = request(port, f"GET /agent/jobs/health HTTP/1.1\r\nhost: x\r\nx-api-key: {token}\r\n"
                             "connection: close\r\n\r\n", timeout=20)
    print(f"{count} idle connections kept open: fresh /health: {hline or 'no answer'} in "
          f"{h if h is None else round(h, 3)} s; token GET: {tline or 'no answer'} in {t if t is None else round(t, 3)} s")
    for s in held:
        s.close()


def main():
    port, token, pid, mode = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if mode == "leave":
        leave(port, token, pid, int(sys.argv[5]))
    elif mode == "lists":
        lists(port, token, int(sys.argv[5]))
    elif mode == "slowstreams":
        slowstreams(port, token, int(sys.argv[5]))
    elif mode == "idle":
        idle(port, token, int(sys.argv[5]))
    else:
        trickle(port, token, pid, int(sys.argv[5]), sys.argv[6] == "1")


if __name__ == "__main__":
    main()
