#!/usr/bin/env bash
# A tarball in the cache that no longer matches its pinned SHA-256 is refused.
#   usage: fetch_artifacts_tamper_test.sh SOURCE_DIR BINARY_DIR
set -euo pipefail
src=$1
cache_src=${QUILLMOTE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmote-botd/npm}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/cache"
cp "$cache_src"/*.tgz "$work/cache/"
victim="$work/cache/sqlite-vec-linux-x64-0.1.9.tgz"
printf 'x' | dd of="$victim" bs=1 seek=100 count=1 conv=notrunc status=none
if out=$(QUILLMOTE_DEPS_CACHE="$work/cache" "$src/scripts/fetch-artifacts.sh" "$work/dest" 2>&1); then
  echo "FAIL: a tampered tarball was accepted"
  exit 1
fi
if ! grep -q "does not match the pinned SHA-256 of sqlite-vec-linux-x64@0.1.9" <<<"$out"; then
  echo "FAIL: unexpected output: $out"
  exit 1
fi
if [ -e "$work/dest/sqlite-vec-linux-x64-0.1.9/vec0.so" ]; then
  echo "FAIL: the tampered artifact was unpacked"
  exit 1
fi
echo "tampered tarball refused"
