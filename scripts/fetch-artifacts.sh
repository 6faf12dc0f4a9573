#!/usr/bin/env bash
# Fetches the pinned npm artifacts into a cache outside the repository, checks
# each tarball against its pinned SHA-256 and unpacks it under DEST.
#   usage: fetch-artifacts.sh DEST
# QUILLMOTE_DEPS_CACHE overrides the cache directory.
set -euo pipefail

dest=${1:?usage: fetch-artifacts.sh DEST}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lock="$here/artifacts.lock"
cache=${QUILLMOTE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmote-botd/npm}
mkdir -p "$cache" "$dest"

sha_of() { sha256sum "$1" | cut -d' ' -f1; }

while read -r name version sum; do
  case "$name" in ''|'#'*) continue ;; esac
  base=$(printf '%s' "$name" | sed 's#^@##; s#/#-#g')
  tarball="$cache/$base-$version.tgz"
  if [ ! -f "$tarball" ]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    echo "fetching $name@$version"
    if ! (cd "$tmp" && npm pack --silent "$name@$version" >/dev/null); then
      echo "error: could not fetch $name@$version from the npm registry" >&2
      exit 1
    fi
    got=$(ls "$tmp"/*.tgz 2>/dev/null | head -n 1)
    if [ -z "$got" ]; then
      echo "error: npm produced no tarball for $name@$version" >&2
      exit 1
    fi
    actual=$(sha_of "$got")
    if [ "$actual" != "$sum" ]; then
      echo "error: $name@$version does not match its pinned SHA-256" >&2
      echo "  expected $sum" >&2
      echo "  got      $actual" >&2
      exit 1
    fi
    mv "$got" "$tarball"
    rm -rf "$tmp"
    trap - EXIT
  fi
  actual=$(sha_of "$tarball")
  if [ "$actual" != "$sum" ]; then
    echo "error: cached $tarball does not match the pinned SHA-256 of $name@$version; refusing to use it" >&2
    echo "  expected $sum" >&2
    echo "  got      $actual" >&2
    echo "  remove the file to fetch it again" >&2
    exit 1
  fi
  out="$dest/$base-$version"
  if [ "$(cat "$out/.sha256" 2>/dev/null || true)" != "$sum" ]; then
    rm -rf "$out"
    mkdir -p "$out"
    tar -xzf "$tarball" -C "$out" --strip-components=1 --no-same-owner
    echo "$sum" > "$out/.sha256"
  fi
done < "$lock"
