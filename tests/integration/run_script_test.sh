#!/usr/bin/env bash
# scripts/run.sh in a scratch clone: it builds only the daemon and the
# configuration program, the daemon's database, logs and secrets land in the
# application root outside the clone, and the clone stays clean.
#   usage: run_script_test.sh SOURCE_DIR BINARY_DIR
# The compiler is not run again: a stand-in cmake on PATH records what the
# scripts ask of it and "builds" by linking the clone's build/bin to the tree
# already built in BINARY_DIR. Everything else runs as a user would run it.
set -euo pipefail
src=$1
built=$(cd "$2/bin" && pwd)
work=$(mktemp -d)
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

# The clone: the files a clone of the source tree would hold, committed.
clone=$work/clone
mkdir -p "$clone"
(cd "$src" && git ls-files -z --cached --others --exclude-standard --deduplicate |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$clone"
git -C "$clone" init -q
git -C "$clone" add -A
git -C "$clone" -c user.name=test -c user.email=test@example.invalid commit -q -m clone

mkdir -p "$work/fakebin"
cat >"$work/fakebin/cmake" <<EOF
#!/bin/sh
echo "\$*" >>"$work/cmake-calls"
if [ "\$1" = --build ]; then mkdir -p build && ln -sfn "$built" build/bin; fi
EOF
# Nothing may be installed from here: a missing package fails the run.
printf '#!/bin/sh\necho "not installing: $*" >&2\nexit 1\n' >"$work/fakebin/sudo"
cp "$work/fakebin/sudo" "$work/fakebin/apt-get"
chmod +x "$work/fakebin/"*

# Runs run.sh from `cwd` with a clean environment plus the given variables.
# Called in a subshell, which becomes run.sh and then the daemon.
run() {
  local cwd=$1
  shift
  cd "$cwd"
  exec env -i PATH="$work/fakebin:$PATH" HOME="$work/home" LANG=C.UTF-8 QUILLMOTE_BOT_DISABLE_KEYRING=1 NO_COLOR=1 \
    "$@" "$clone/scripts/run.sh" --port 0
}

clean_clone() {
  local status
  status=$(git -C "$clone" status --porcelain --untracked-files=all)
  [ -z "$status" ] || fail "$1: the clone is not clean: $status"
  # Nothing but the build tree, not even ignored files.
  status=$(git -C "$clone" status --porcelain --ignored --untracked-files=all | grep -v '^!! build/' || true)
  [ -z "$status" ] || fail "$1: the run wrote into the clone: $status"
}

mode() { stat -c %a "$1"; }

# The first start of each way to name the root: no API key yet, so the daemon
# makes its database, key and token, names where the key goes and exits 1.
mkdir -p "$work/elsewhere"
cases=(
  "xdg|$clone|$work/xdg/quillmote-bot|XDG_DATA_HOME=$work/xdg"
  "relative root|$work/elsewhere|$work/elsewhere/rel root|QUILLMOTE_BOT_APP_ROOT= rel root "
  "relative xdg|$clone|$work/home/.local/share/quillmote-bot|XDG_DATA_HOME=rel"
  "home|$clone|$work/home/.local/share/quillmote-bot|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name cwd want vars <<<"$c"
  rm -rf "$work/home" "$work/xdg" "$work/elsewhere/rel root" "$work/cmake-calls"
  args=()
  [ -n "$vars" ] && args=("$vars")
  status=0
  out=$(run "$cwd" ${args[@]+"${args[@]}"} 2>&1) || status=$?
  [ "$status" = 1 ] || fail "$name: run.sh ended with $status: $out"
  grep -qF "application root $want" <<<"$out" || fail "$name: root not printed: $out"
  grep -qF "daemon token in $want/secrets/fallback/ZGFlbW9uX2F1dGhfdG9rZW4" <<<"$out" || fail "$name: token: $out"
  grep -qF "file=\"$want/secrets/fallback/b3BlbmFpX2FwaV9rZXk\"" <<<"$out" ||
    grep -qF "file=$want/secrets/fallback/b3BlbmFpX2FwaV9rZXk" <<<"$out" || fail "$name: key file not named: $out"
  grep -qF 'keyring_command="secret-tool store' <<<"$out" || fail "$name: keyring command not named: $out"
  grep -qF 'Error: Config("Missing OpenAI API key.' <<<"$out" || fail "$name: no exit message: $out"
  [ "$(printf '%s\n' "--preset default" "--build --preset default --target quillmote-botd quillmote-bot-config")" = \
    "$(cat "$work/cmake-calls")" ] || fail "$name: built more than the daemon: $(cat "$work/cmake-calls")"
  [ "$(mode "$want")" = 700 ] || fail "$name: root mode $(mode "$want")"
  for f in data/quillmote-bot.db secrets/db_encryption_key secrets/daemon_auth_token \
    secrets/fallback/ZGFlbW9uX2F1dGhfdG9rZW4; do
    [ -f "$want/$f" ] || fail "$name: $f missing under the root"
    [ "$(mode "$want/$f")" = 600 ] || fail "$name: $f mode $(mode "$want/$f")"
  done
  cmp -s "$want/secrets/daemon_auth_token" "$want/secrets/fallback/ZGFlbW9uX2F1dGhfdG9rZW4" ||
    fail "$name: the token file and its mirror differ"
  clean_clone "$name"
done
# run.sh made the levels above the default root owner-only too.
[ "$(mode "$work/home/.local")" = 700 ] || fail "~/.local mode $(mode "$work/home/.local")"

# The quick start: the key in its file, a model service (here one that is not
# there) set with the configuration program, a second start that serves.
root=$work/home/.local/share/quillmote-bot
(umask 077 && printf 'sk-not-a-real-key' >"$root/secrets/fallback/b3BlbmFpX2FwaV9rZXk")
QUILLMOTE_BOT_APP_ROOT=$root QUILLMOTE_BOT_DISABLE_KEYRING=1 NO_COLOR=1 \
  "$built/quillmote-bot-config" set openai.base_url '"http://127.0.0.1:9/v1"' >/dev/null 2>&1 ||
  fail "the configuration program did not save the model address"
(run "$clone") >"$work/daemon.out" 2>&1 &
daemon_pid=$!
port=
for _ in $(seq 1 300); do
  port=$(sed -n 's/.*Daemon listener bound .*port=\([0-9]*\).*/\1/p' "$work/daemon.out")
  [ -n "$port" ] && break
  kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon ended: $(cat "$work/daemon.out")"
  sleep 0.1
done
[ -n "$port" ] || fail "no listener: $(cat "$work/daemon.out")"
health=$(curl -sS "http://127.0.0.1:$port/health") || fail "GET /health failed"
grep -q '"status"' <<<"$health" || fail "GET /health answered $health"
token=$(cat "$root/secrets/fallback/ZGFlbW9uX2F1dGhfdG9rZW4")
code=$(curl -sS -o /dev/null -w '%{http_code}' -H "x-api-key: $token" "http://127.0.0.1:$port/autonomy/status?user_id=user")
[ "$code" = 200 ] || fail "the printed token was refused: $code"
# The start-up heartbeat's events reach the UI event log beside the database.
for _ in $(seq 1 300); do
  [ -s "$root/data/ui_events.log" ] && break
  sleep 0.1
done
[ -s "$root/data/ui_events.log" ] || fail "no UI event log under the root: $(ls -R "$root")"
[ "$(mode "$root/data/ui_events.log")" = 600 ] || fail "UI event log mode $(mode "$root/data/ui_events.log")"
kill "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
daemon_pid=
clean_clone "serving"

# Should a daemon ever run from the clone itself, what it writes is ignored.
for f in data/quillmote-bot.db data/ui_events.log secrets/db_encryption_key secrets/fallback/x build/CMakeCache.txt; do
  git -C "$clone" check-ignore -q "$f" || fail "$f is not ignored"
done
echo "run.sh keeps the clone clean"
