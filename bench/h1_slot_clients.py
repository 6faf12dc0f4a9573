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
"""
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


def main():
    port, token, pid, mode = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if mode == "leave":
        leave(port, token, pid, int(sys.argv[5]))
    else:
        trickle(port, token, pid, int(sys.argv[5]), sys.argv[6] == "1")


if __name__ == "__main__":
    main()
