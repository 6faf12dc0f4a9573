#!/usr/bin/env bash
# Resident memory of the daemon under a stream of bad and large requests
# (2 MiB bodies: malformed JSON, over the limit, wrong content type, valid
# records with and without the token, a broken chunked body), then after a
# minute idle. Usage: bench/daemon_memory_bench.sh [build-dir]
#   (env: REQUESTS=2000 CLIENTS=16 IDLE=60)
set -euo pipefail

REQUESTS=${REQUESTS:-2000}
CLIENTS=${CLIENTS:-16}
IDLE=${IDLE:-60}
source "$(dirname "$0")/daemon_bench_env.sh"

start_daemon_watching_rss

python3 - "$PORT" "$TOKEN" "$REQUESTS" "$CLIENTS" <<'PY'
import socket, sys, threading
port, token, total, clients = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
MiB2 = 2 * 1024 * 1024
big_text = '{"user_id":"u","text":"' + 'x' * (MiB2 - 40) + '"}'
cases = [
    ("POST", "/process_text", "application/json", "{" + "x" * (MiB2 - 1), False),   # malformed JSON
    ("POST", "/process_text", "application/json", "x" * (MiB2 + 1), False),         # over the limit
    ("POST", "/clear_user_history", "text/plain", "x" * MiB2, True),                # wrong content type
    ("POST", "/memory_search", "application/json", big_text, False),                # valid, no token
    ("POST", "/clear_user_history", "application/json",
     '{"user_id":"' + "u" * (MiB2 - 16) + '"}', True),                              # valid, with token
    ("POST", "/no/such/path", "application/json", "x" * MiB2, False),
    ("POST", "/doctor", "text/plain", "x" * MiB2, True),
]
def request(sock, i):
    method, path, ctype, body, auth = cases[i % len(cases)]
    head = f"{method} {path} HTTP/1.1\r\nhost: x\r\ncontent-type: {ctype}\r\ncontent-length: {len(body)}\r\n"
    if auth:
        head += f"authorization: Bearer {token}\r\n"
    sock.sendall((head + "connection: close\r\n\r\n").encode() + body.encode())
def chunked(sock):
    sock.sendall(b"POST /process_text HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                 b"transfer-encoding: chunked\r\n\r\n100000\r\n" + b"x" * 0x100000 + b"\r\nzz\r\n")
counter = iter(range(total))
lock = threading.Lock()
def worker():
    while True:
        with lock:
            i = next(counter, None)
        if i is None:
            return
        try:
            s = socket.create_connection(("127.0.0.1", port))
            (chunked(s) if i % 8 == 7 else request(s, i))
            while s.recv(65536):
                pass
            s.close()
        except OSError:
            pass
threads = [threading.Thread(target=worker) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
PY
echo "$(nproc) cores; $REQUESTS requests of ~2 MiB from $CLIENTS clients"
report_rss "$IDLE"
