#!/usr/bin/env bash
# Makes the pictures of the hall guide (docs/guide.ru.md and docs/guide.md) anew, from the real
# pages: the built hub on the sample app folder, on loopback addresses only, driven in Chromium,
# once in Russian and once in English. The PNG files go to docs/guide/ru/ and docs/guide/en/,
# replacing both earlier sets only once every picture of both is made, so the two guides never
# show pictures of different runs. HUB_BIN names another hub binary; without it,
# build/brimvale-hub (built first when missing).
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

# Both sets must be whole and alike: the same pictures in each language.
for lang in ru en; do
  if ! ls "$shots/$lang"/*.png >/dev/null 2>&1; then
    echo "screenshots: no pictures in the $lang set" >&2
    exit 1
  fi
done
if [ "$(cd "$shots/ru" && ls *.png)" != "$(cd "$shots/en" && ls *.png)" ]; then
  echo "screenshots: the ru and en sets hold different pictures" >&2
  exit 1
fi

# Two sets would weigh twice one: the pictures are reduced to a palette of at most 256 colours
# (pages of flat colour and text lose nothing a reader sees; a picture that would lose more than
# the quality floor allows, or not get smaller, stays as Chromium made it).
before=$(du -cb "$shots"/*/*.png | tail -1 | cut -f1)
for f in "$shots"/*/*.png; do
  pngquant --quality=70-100 --speed 1 --strip --skip-if-larger --force --output "$f" -- "$f" || true
done
after=$(du -cb "$shots"/*/*.png | tail -1 | cut -f1)
echo "screenshots: $((before / 1024)) KiB as made, $((after / 1024)) KiB after pngquant"

mkdir -p docs/guide/ru docs/guide/en
# The single set of earlier versions of the guide, in docs/guide/ itself, goes too.
rm -f docs/guide/*.png docs/guide/ru/*.png docs/guide/en/*.png
cp "$shots"/ru/*.png docs/guide/ru/
cp "$shots"/en/*.png docs/guide/en/
echo "screenshots: docs/guide/ru/ and docs/guide/en/ hold $(ls docs/guide/*/*.png | wc -l) pictures, $(du -sh docs/guide | cut -f1) in all"
