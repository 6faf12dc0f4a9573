#!/usr/bin/env bash
# Builds the daemon and the configuration program (not the tests) and runs the
# daemon on its embedded defaults; arguments go to the daemon. Its files live
# in the application root, never in the clone: QUILLMOTE_BOT_APP_ROOT when set,
# else ${XDG_DATA_HOME:-$HOME/.local/share}/quillmote-bot, created owner-only.
# The daemon runs from there, so its relative paths (./data/ui_events.log)
# land beside its database.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build.sh" default quillmote-botd quillmote-bot-config

app_root=$(printf '%s' "${QUILLMOTE_BOT_APP_ROOT:-}" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//')
if [ -z "$app_root" ]; then
  data_home=${XDG_DATA_HOME:-}
  case $data_home in
    /*) ;;
    *) data_home=$HOME/.local/share ;;  # unset or relative: the XDG default
  esac
  app_root=$data_home/quillmote-bot
fi
# Owner-only wherever this creates a level; an existing directory keeps its mode.
(umask 077 && mkdir -p -- "$app_root")
app_root=$(cd -- "$app_root" && pwd)
export QUILLMOTE_BOT_APP_ROOT=$app_root

echo "quillmote-bot: application root $app_root"
if [ -n "$(printf '%s' "${QUILLMOTE_BOT_TOKEN:-}" | tr -d '[:space:]')" ]; then
  echo "quillmote-bot: daemon token from QUILLMOTE_BOT_TOKEN"
else
  echo "quillmote-bot: daemon token in $app_root/secrets/fallback/ZGFlbW9uX2F1dGhfdG9rZW4 (made at the first start)"
fi
echo "quillmote-bot: configure with QUILLMOTE_BOT_APP_ROOT=$app_root $root/build/bin/quillmote-bot-config"
cd -- "$app_root"
exec "$root/build/bin/quillmote-botd" "$@"
