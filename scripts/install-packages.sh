#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: the
# package index is refreshed only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  clang-19 lld-19
  libclang-rt-19-dev
  wabt
  libboost1.81-all-dev
  libnghttp2-dev
  nlohmann-json3-dev
  libcurl4-openssl-dev ca-certificates curl
  libxapian-dev
  libsecret-1-dev gnome-keyring dbus libglib2.0-dev
  libspdlog-dev
  libcli11-dev
  libpcre2-dev
  libicu-dev
  libgmime-3.0-dev
  libhowardhinnant-date-dev tzdata
  libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  wrk bc
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm fetches the pinned artifacts; a Node.js install may already carry it.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
