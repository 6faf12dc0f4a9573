#!/usr/bin/env python3
"""Hostile clients of many kinds at once against the daemon, with a prober.

Every kind holds its connections open for HOLD seconds:
  half     HTTP/2 HEADERS cut short (a frame header announcing 200 bytes,
           10 bytes of block, then silence)
  notoken  HTTP/2 token-less POST HEADERS without END_STREAM, 20 streams
           each with an 8 KB header field
  opener   window 1, a 4 MB GET, then 1 byte of window (stream and
           connection) every 10 s; asks again when reset
  reasker  window 1, a 4 MB GET asked again at once on every reset
  h1unread HTTP/1.1 4 MB GET, never read
  h2post   window 1, 8 POST /crm/contacts/update with a 2 MB answer, unread
  stream   unread job-list event streams: each h2 connection 50 streams,
           every other connection one HTTP/1.1 stream
  biglist  window 1, one 20 MB GET /crm/contacts
The prober opens a fresh HTTP/1.1 connection every 0.5 s for GET /health,
then one for a token GET (/agent/jobs/health) and one for a fresh user's
contact list (the route the hostile lists use), and the daemon's RSS is
read every second.
At the end, with TRIM_PROBE=1 in the environment, gdb has the daemon print
its allocator's figures (malloc_stats, to its log) and call malloc_trim(0)
while the clients still hold: the RSS before and after tells memory the
allocator keeps free from memory in use. Then the daemon gets SIGTERM while
the clients still hold.

usage: hostile_mix_clients.py PORT TOKEN PID HOLD KIND=COUNT ...
"""
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

PORT, TOKEN, PID, HOLD = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
MIX = dict((k, int(v)) for k, v in (a.split("=") for a in sys.argv[5:]))
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(n, prefix_bits=7):
    top = (1 << prefix_bits) - 1
    if n < top:
        return bytes([n])
    out, n = [top], n - top
    while n >= 128:
        out.append(n % 128 + 128)
        n //= 128
    return bytes(out + [n])


def headers_block(fields):
    out = b""
    for name, value in fields:  # literal without indexing, new name, no Huffman
        out += b"\x00" + hpack_int(len(name)) + name.encode() + hpack_int(len(value)) + value.encode()
    return out


def settings(window):
    return frame(4, 0, 0, struct.pack(">HI", 4, window) + struct.pack(">HI", 3, 100))


def request(stream, method, path, token=True, end=True, extra=()):
    fields = [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", path)]
    if token:
        fields.append(("x-api-key", TOKEN))
    fields += list(extra)
    return frame(1, 0x4 | (0x1 if end else 0), stream, headers_block(fields))


def connect(rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", PORT))
    s.setblocking(False)
    return s


def send_all(s, data):
    s.setblocking(True)
    s.settimeout(10)
    try:
        s.sendall(data)
    except OSError:
        pass
    s.setblocking(False)


class H2Reader:
    """A connection whose frames are read, to re-ask on resets."""

    def __init__(self, path, window, trickle):
        self.s = connect()
        self.path, self.trickle, self.next_id, self.buf = path, trickle, 1, b""
        self.live = set()
        self.resets = 0
        send_all(self.s, PREFACE + settings(window) + frame(8, 0, 0, struct.pack(">I", 1 << 30)))
        self.ask()

    def ask(self):
        sid, self.next_id = self.next_id, self.next_id + 2
        self.live.add(sid)
        send_all(self.s, request(sid, "GET", self.path))

    def readable(self):
        try:
            got = self.s.recv(1 << 16)
        except OSError:
            got = b""
        if not got:
            return False
        self.buf += got
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + length:
                break
            kind, flags, sid = self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            self.buf = self.buf[9 + length:]
            if kind == 4 and not flags & 1:
                send_all(self.s, frame(4, 1, 0))
            if kind == 3 and sid in self.live:  # reset: ask again at once
                self.live.discard(sid)
                self.resets += 1
                self.ask()
            if kind == 7:
                return False
        return True

    def tick(self):
        if self.trickle:
            send_all(self.s, frame(8, 0, 0, struct.pack(">I", 1)) +
                     b"".join(frame(8, 0, sid, struct.pack(">I", 1)) for sid in self.live))


def open_kind(kind, i, held, readers):
    if kind == "half":
        s = connect()
        send_all(s, PREFACE + settings(65535) + struct.pack(">I", 200)[1:] + bytes([1, 4]) + struct.pack(">I", 1) +
                 b"\x00" * 10)
        held.append(s)
    elif kind == "notoken":
        s = connect()
        big = ("x-filler", "f" * 8192)
        send_all(s, PREFACE + settings(65535) + b"".join(
            request(2 * k + 1, "POST", "/crm/contacts/create", False, False, [("content-type", "application/json"), big])
            for k in range(20)))
        held.append(s)
    elif kind in ("opener", "reasker"):
        readers.append(H2Reader("/crm/contacts?user_id=unread", 1, kind == "opener"))
    elif kind == "h1unread":
        s = connect(4096)
        send_all(s, ("GET /crm/contacts?user_id=unread HTTP/1.1\r\nHost: x\r\nx-api-key: %s\r\n\r\n" % TOKEN).encode())
        held.append(s)
    elif kind == "h2post":
        s = connect(4096)
        body = b'{"user_id":"upd","id":1,"phone":"1"}'
        out = PREFACE + settings(1) + frame(8, 0, 0, struct.pack(">I", 1 << 30))
        for k in range(8):
            out += request(2 * k + 1, "POST", "/crm/contacts/update", True, False,
                           [("content-type", "application/json")]) + frame(0, 1, 2 * k + 1, body)
        send_all(s, out)
        held.append(s)
    elif kind == "stream":
        path = "/agent/jobs/stream?user_id=jobs&limit=500"
        s = connect(4096)
        if i % 2 == 0:
            send_all(s, PREFACE + settings((1 << 31) - 1) + frame(8, 0, 0, struct.pack(">I", 1 << 30)) +
                     b"".join(request(2 * k + 1, "GET", path) for k in range(50)))
        else:
            send_all(s, ("GET %s HTTP/1.1\r\nHost: x\r\nx-api-key: %s\r\n\r\n" % (path, TOKEN)).encode())
        held.append(s)
    elif kind == "biglist":
        s = connect(4096)
        send_all(s, PREFACE + settings(1) + frame(8, 0, 0, struct.pack(">I", 1 << 30)) +
                 request(1, "GET", "/crm/contacts?user_id=big"))
        held.append(s)


def timed_get(path, token):
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        head = "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" % path
        if token:
            head += "x-api-key: %s\r\n" % TOKEN
        s.sendall((head + "\r\n").encode())
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        s.close()
        ok = got.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    return time.monotonic() - t0, ok


def rss_kib():
    with open("/proc/%d/status" % PID) as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return 0


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100.0 * len(values)))] if values else float("nan")


def main():
    idle = rss_kib()
    held, readers = [], []
    stop = threading.Event()
    probes = (("health", "/health", False), ("token", "/agent/jobs/health", True),
              ("list", "/crm/contacts?user_id=fresh", True))
    times = dict((name, []) for name, _, _ in probes)
    failed = dict((name, 0) for name, _, _ in probes)
    failed_at = []  # seconds after the first connection was opened
    slow_at = []    # tries over 100 ms: (name, seconds after, ms)
    peak = [idle]
    began = time.monotonic()

    def probe():
        while not stop.is_set():
            for name, path, token in probes:
                t, ok = timed_get(path, token)
                times[name].append(t)
                if ok and t > 0.1:
                    slow_at.append((name, time.monotonic() - began, 1000 * t))
                if not ok:
                    failed[name] += 1
                    failed_at.append(time.monotonic() - began)
            stop.wait(0.5)

    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kib())
            stop.wait(1)

    threads = [threading.Thread(target=probe), threading.Thread(target=watch)]
    for t in threads:
        t.start()
    t0 = time.monotonic()
    opened = 0
    for kind, count in MIX.items():
        for i in range(count):
            try:
                open_kind(kind, i, held, readers)
                opened += 1
            except OSError as e:
                print("  %s %d: %s" % (kind, i, e))
    print("  opened %d connections in %.1f s" % (opened, time.monotonic() - t0))
    last_tick = time.monotonic()
    while time.monotonic() - t0 < HOLD:
        socks = [r.s for r in readers]
        ready = select.select(socks, [], [], 0.5)[0] if socks else time.sleep(0.5) or []
        for r in list(readers):
            if r.s in ready and not r.readable():
                readers.remove(r)
        if time.monotonic() - last_tick >= 10:
            last_tick = time.monotonic()
            for r in readers:
                r.tick()
    stop.set()
    for t in threads:
        t.join()
    resets = sum(r.resets for r in readers)
    for name, path, _ in probes:
        ms = [1000 * t for t in times[name]]
        print("  %-6s %-28s %3d tries, %d failed: p50 %.0f ms, p99 %.0f ms, max %.0f ms" %
              (name, path, len(ms), failed[name], percentile(ms, 50), percentile(ms, 99),
               max(ms) if ms else float("nan")))
    if failed_at:
        print("  failed tries at %s s after the first connection" % ", ".join("%.1f" % t for t in failed_at))
    if slow_at:
        print("  tries over 100 ms: %s" % ", ".join("%s %.0f ms at %.1f s" % (n, ms, t) for n, t, ms in slow_at))
    print("  re-asks after a reset: %d" % resets)
    print("IDLE_KIB=%d PEAK_KIB=%d" % (idle, peak[0]))
    if os.environ.get("TRIM_PROBE") == "1":
        before = rss_kib()
        subprocess.run(["gdb", "-p", str(PID), "-batch", "-ex", "call (void)malloc_stats()",
                        "-ex", "call (int)malloc_trim(0)"], capture_output=True, timeout=300)
        print("  allocator: RSS %d MiB at the end of the hold, %d MiB after malloc_trim(0)" %
              (before // 1024, rss_kib() // 1024))
    # SIGTERM while the answers still sit unread: how long until it ends.
    t1 = time.monotonic()
    os.kill(PID, 15)
    while time.monotonic() - t1 < 30:
        try:
            with open("/proc/%d/status" % PID) as f:
                if any(line.startswith("State:") and "Z" in line for line in f):
                    break
        except OSError:
            break
        time.sleep(0.05)
    print("  SIGTERM with the clients still holding: ended in %.1f s" % (time.monotonic() - t1))
    for s in held + [r.s for r in readers]:
        s.close()


main()
