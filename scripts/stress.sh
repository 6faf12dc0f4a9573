#!/usr/bin/env bash
# The long checks, each bounded in time, each printing its figures:
#   fuzz   every libFuzzer target for FUZZ_SECONDS (default 60) from its seeds
#          (the "fuzz" preset: clang, AddressSanitizer + UndefinedBehaviorSanitizer)
#   asan   the whole unit suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan   the threaded unit tests under ThreadSanitizer
#   load   wrk on a mix of read and write routes for LOAD_SECONDS (default 60)
#          after a warm-up: no errors, resident memory after the warm-up
#          growing no more than its bounded caches allow
#   claim  the daemon's eight workers over 1,000 queued jobs, each run once
#   differential  the gate's reading of recipients beside Python's `email`
#          (getaddresses and policy.default) over DIFF_CASES (default 40000)
#          generated header values and raw messages, for at most DIFF_SECONDS
#          (default 120): no mailbox either finds that the gate neither
#          counts nor holds in doubt
# usage: scripts/stress.sh [STEP...]   (default: all, in the order above)
#   env: FUZZ_SECONDS, LOAD_SECONDS, WARMUP_SECONDS (default 15), JOBS (build
#   parallelism, default 3), RSS_GROWTH_LIMIT_KIB (default 20480), DIFF_CASES,
#   DIFF_SECONDS, DIFF_SEED (default 71)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
LOAD_SECONDS=${LOAD_SECONDS:-60}
WARMUP_SECONDS=${WARMUP_SECONDS:-15}
JOBS=${JOBS:-3}
# The mix's job creates grow the database, and each pooled connection's page
# cache fills with its pages up to SQLite's default of 2000 KiB; the load
# keeps up to ten connections of the one file open, so resident memory may
# still rise by up to 10 x 2000 KiB after the warm-up and then stays there
# (an eight-minute run levelled off after four minutes at 13 MiB, with six
# connections open; with the caches held to 256 KiB it grew 1.3 MiB).
RSS_GROWTH_LIMIT_KIB=${RSS_GROWTH_LIMIT_KIB:-20480}
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(fuzz asan tsan load claim differential)

"$root/scripts/install-packages.sh"
failed=()
note() { printf '== %s\n' "$*"; }
context() { note "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"; }

configure() {  # $1 preset, $2 build dir
  [ -f "$2/build.ninja" ] || cmake --preset "$1" >/dev/null
}

step_fuzz() {
  configure fuzz build-fuzz || return 1
  cmake --build build-fuzz -j"$JOBS" --target qm_fuzz_targets || return 1
  local work rc=0
  work=$(mktemp -d)
  for seeds in tests/fuzz/corpus/*/; do
    local name corpus log
    name=$(basename "$seeds")
    corpus="$work/$name" log="$work/$name.log"
    mkdir -p "$corpus" "$work/artifacts-$name"
    [ "$name" = wasm_module ] && cp build-fuzz/wasm/qm_wasm_*_tool.wasm "$corpus/"
    context
    "build-fuzz/bin/fuzz_$name" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$work/artifacts-$name/" \
      "$corpus" "$seeds" >"$log" 2>&1
    local status=$? execs secs cov
    execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
    secs=$(awk '/stat::average_exec_per_sec/ {print $2}' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    printf 'fuzz %-16s %10s execs in %ss (%s exec/s), %s, corpus %s inputs, exit %d\n' \
      "$name" "${execs:-?}" "$FUZZ_SECONDS" "${secs:-?}" "${cov:-cov: ?}" "$(ls "$corpus" | wc -l)" "$status"
    if [ "$status" -ne 0 ]; then
      rc=1
      grep -m1 -A30 'ERROR:\|check failed\|runtime error' "$log"
      echo "failing input kept in $work/artifacts-$name/"
    fi
  done
  [ "$rc" -eq 0 ] && rm -rf "$work"
  return "$rc"
}

step_asan() {
  configure asan build-asan || return 1
  cmake --build build-asan -j"$JOBS" || return 1
  context
  ctest --preset asan -j"$(nproc)" --timeout 1200
}

# The unit tests that run threads of their own.
tsan_targets=(unit_daemon_core unit_daemon_http unit_db unit_agent_jobs unit_agent_job_workers unit_llm_budget
  unit_scheduler unit_memory unit_plugins unit_reminders)
step_tsan() {
  configure tsan build-tsan || return 1
  cmake --build build-tsan -j"$JOBS" --target "${tsan_targets[@]}" || return 1
  context
  local rc=0 t
  for t in "${tsan_targets[@]}"; do
    if TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/sanitizers/tsan.supp" \
      timeout 1200 tests/support/with-keyring.sh "build-tsan/bin/$t" --gtest_brief=1 >"build-tsan/$t.tsan.log" 2>&1; then
      echo "tsan $t: passed"
    else
      echo "tsan $t: FAILED (build-tsan/$t.tsan.log)"
      grep -m1 -A25 'WARNING: ThreadSanitizer\|FAILED' "build-tsan/$t.tsan.log"
      rc=1
    fi
  done
  return "$rc"
}

step_load() {
  [ -x build/bin/quillmote-botd ] || "$root/scripts/build.sh" default || return 1
  (
    set -e
    source bench/daemon_bench_env.sh build
    start_fake_model
    start_daemon "$WORK/daemon.log" >/dev/null
    AUTH="authorization: Bearer $TOKEN"
    cat >"$WORK/mix.lua" <<'LUA'
-- Reads and writes in turn: health, job list, budget, history, inbox, a job create.
local auth = os.getenv("LOAD_AUTH")
local n = 0
local routes = {
  {"GET", "/health", nil},
  {"GET", "/agent/jobs?user_id=load-user&limit=20", nil},
  {"GET", "/llm/budget/summary", nil},
  {"GET", "/chat_history?user_id=load-user&limit=10", nil},
  {"GET", "/inbox?user_id=load-user", nil},
  {"POST", "/agent/jobs", "job"},
}
request = function()
  n = n + 1
  local r = routes[(n % #routes) + 1]
  local headers = {["authorization"] = auth}
  local body = nil
  if r[3] == "job" then
    headers["content-type"] = "application/json"
    body = string.format('{"user_id":"load-user","title":"load job %d","scheduled_at":4102444800}', n)
  end
  return wrk.format(r[1], r[2], headers, body)
end
LUA
    export LOAD_AUTH="Bearer $TOKEN"
    url="http://127.0.0.1:$PORT"
    run() { wrk -t2 -c8 -d"$1" --timeout 10s --latency -s "$WORK/mix.lua" "$url"; }
    rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$DAEMON_PID/status"; }
    echo "load: rss at start $(rss_kib) KiB"
    run "${WARMUP_SECONDS}s" >"$WORK/warmup.out"
    sleep 2
    before=$(rss_kib)
    echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the run"
    run "${LOAD_SECONDS}s" >"$WORK/run.out"
    sleep 2
    after=$(rss_kib)
    cat "$WORK/run.out"
    reqs=$(awk '/requests in/ {print $1}' "$WORK/run.out")
    rps=$(awk '/Requests\/sec/ {print $2}' "$WORK/run.out")
    non2xx=$(awk '/Non-2xx/ {print $NF}' "$WORK/run.out")
    sockerr=$(awk '/Socket errors/ {gsub(/,/, ""); print $4 + $6 + $8 + $10}' "$WORK/run.out")
    echo "load: ${reqs} requests in ${LOAD_SECONDS}s, ${rps} req/s, non-2xx ${non2xx:-0}, socket errors ${sockerr:-0}"
    echo "load: rss after warm-up ${before} KiB, after the run ${after} KiB (growth $((after - before)) KiB)"
    echo "load: $(cut -d' ' -f1-3 /proc/loadavg) load average after the run"
    kill -0 "$DAEMON_PID"
    [ "${non2xx:-0}" -eq 0 ] && [ "${sockerr:-0}" -eq 0 ] && [ $((after - before)) -le "$RSS_GROWTH_LIMIT_KIB" ]
  )
}

step_claim() {
  cmake --build build -j"$JOBS" --target stress_daemon || return 1
  context
  build/bin/stress_daemon
}

step_differential() {
  cmake --build build -j"$JOBS" --target address_reading || return 1
  context
  local findings
  findings=$(mktemp)
  if python3 tests/stress/address_differential.py build/bin/address_reading --findings "$findings"; then
    rm -f "$findings"
  else
    echo "differential: every mismatch kept in $findings"
    return 1
  fi
}

for s in "${steps[@]}"; do
  note "step $s"
  start=$(date +%s)
  if ! "step_$s"; then failed+=("$s"); fi
  note "step $s took $(($(date +%s) - start)) s"
done
if [ ${#failed[@]} -ne 0 ]; then
  note "FAILED: ${failed[*]}"
  exit 1
fi
note "all passed: ${steps[*]}"
