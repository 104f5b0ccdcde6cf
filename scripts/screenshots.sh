#!/usr/bin/env bash
# Makes the pictures of the hall guide (docs/guide.md) anew, from the real pages: the built hub on
# the sample app folder, on loopback addresses only, driven in Chromium. The PNG files go to
# docs/guide/, replacing the earlier set once every picture is made. HUB_BIN names another hub
# binary; without it, build/brimvale-hub (built first when missing).
#
#   bash scripts/screenshots.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test

hub=${HUB_BIN:-build/brimvale-hub}
if [ -z "${HUB_BIN:-}" ] && [ ! -x "$hub" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" --target brimvale-hub
fi
if [ ! -x "$hub" ]; then
  echo "screenshots: no hub program at $hub" >&2
  exit 1
fi

# The pictures are made in a folder of their own and replace the old ones only when all are made.
shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT

# The clocks and times in the pictures are those of the hall's time zone, whatever this computer's.
export TZ=Europe/Moscow
HUB_BIN=$(realpath "$hub") node tests/browser/guide_shots.mjs "$shots" &
node_pid=$!
# Ctrl+C or a kill of this script reaches the picture run, which stops the hubs it started.
trap 'kill -TERM "$node_pid" 2>/dev/null || true; wait "$node_pid" 2>/dev/null || true; exit 130' INT TERM
wait "$node_pid"

mkdir -p docs/guide
rm -f docs/guide/*.png
cp "$shots"/*.png docs/guide/
echo "screenshots: docs/guide/ holds $(ls docs/guide/*.png | wc -l) pictures, $(du -sh docs/guide | cut -f1) in all"
