#!/usr/bin/env bash
# Builds the hub and starts it on the bundled sample app folder. Extra arguments go to the hub.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target brimvale-hub
data="${LOCALAPPDATA:-${TMPDIR:-/tmp}}/Brimvale"
echo "App on this computer: http://localhost:47815/   (log: $data/hub.log)"
exec ./build/brimvale-hub --root demo/app --apk demo/apk "$@"
