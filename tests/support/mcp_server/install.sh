#!/bin/sh
# Installs the test MCP server's pinned packages with `npm ci` into DEST:
#   install.sh SRC_DIR DEST_DIR
# Nothing is done again while DEST already holds this package-lock.json.
set -eu
src=$1
dest=$2
mkdir -p "$dest"
# Each file is replaced by a rename: a server another test is starting from
# DEST never reads one half-copied.
for f in package.json package-lock.json server.mjs; do
  if ! cmp -s "$src/$f" "$dest/$f"; then
    cp "$src/$f" "$dest/.$f.tmp"
    mv -f "$dest/.$f.tmp" "$dest/$f"
  fi
done
if [ -d "$dest/node_modules" ] && cmp -s "$src/package-lock.json" "$dest/node_modules/.installed-lock.json"; then
  exit 0
fi
cd "$dest"
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json node_modules/.installed-lock.json
