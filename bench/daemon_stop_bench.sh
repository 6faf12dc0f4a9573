#!/usr/bin/env bash
# Seconds from SIGTERM to the daemon's exit, and its exit status, while
# clients hold it: the unread kinds of bench/hostile_mix_clients.py (unread
# HTTP/1.1 and HTTP/2 answers, job-list streams, half-sent HEADERS, 20 MB
# lists at window 1) after a short hold, while they still hold answers;
# 300 connections each holding a 20 MB list at window 1; and a stop right
# after a burst of 500 accepted connections (half of them silent, half an
# HTTP/2 preface with a GET); and a stop while an agent job waits on a model
# reply that comes only after 60 s. Each case runs on a fresh daemon.
# Usage: bench/daemon_stop_bench.sh [build-dir]; HOLD (seconds, 8).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
HOLD=${HOLD:-8}

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
mix() {
  local label=$1 out
  out=$(HOLD=$HOLD MIX=$2 "$here/daemon_hostile_mix_bench.sh" "$build")
  printf '  %-46s %s, %s\n' "$label:" "$(grep -o 'ended in [0-9.]* s' <<<"$out")" \
    "$(grep -o 'exit status after the SIGTERM: [0-9]*' <<<"$out" | sed 's/.*: /status /')"
}
mix "unread kinds, SIGTERM after ${HOLD} s" "half=64 h1unread=64 h2post=64 stream=64 biglist=64"
mix "300 x 20 MB lists at window 1" "biglist=300"

source "$here/daemon_bench_env.sh" "$build"
start_daemon "$WORK/daemon.log" >/dev/null
# The connections are held by a client of their own while the stop is timed here.
python3 - "$PORT" "$WORK/opened" <<'PY' &
import socket, struct, sys, time
port, marker = int(sys.argv[1]), sys.argv[2]
def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload
get = b"\x82\x86\x84\x41\x09127.0.0.1"  # GET, http, /, :authority
held = []
for i in range(500):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    if i % 2:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(1, 5, 1, get))
    held.append(s)
open(marker, "w").close()
time.sleep(30)
PY
BENCH_PIDS+=("$!")
while [ ! -e "$WORK/opened" ]; do sleep 0.01; done
t0=$(date +%s.%N)
kill -TERM "$DAEMON_PID"
status=0
wait "$DAEMON_PID" || status=$?
printf '  %-46s ended in %.1f s, status %s\n' "a burst of 500 accepted connections:" "$(echo "$(date +%s.%N) - $t0" | bc)" "$status"
stop_daemon 2>/dev/null || true

# A job whose model request is under way: the stop drops it instead of
# waiting for the reply (or for the 10 s grace).
CHAT_DELAY_MS=60000 start_fake_model
start_daemon "$WORK/daemon-job.log" >/dev/null
curl -s -o /dev/null -H "authorization: Bearer $TOKEN" -H 'content-type: application/json' \
  -d '{"user_id":"bench","title":"waits on the model"}' "http://127.0.0.1:$PORT/agent/jobs"
sleep 3  # the worker claims it and asks the model
t0=$(date +%s.%N)
kill -TERM "$DAEMON_PID"
status=0
wait "$DAEMON_PID" || status=$?
printf '  %-46s ended in %.1f s, status %s\n' "a job waiting 60 s on its model reply:" "$(echo "$(date +%s.%N) - $t0" | bc)" "$status"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
