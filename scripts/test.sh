#!/usr/bin/env bash
# Builds and runs every test twice: a normal build and an AddressSanitizer + UBSan build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900)
}

# The Windows side of the platform layer is built by no Linux target: compile it with
# mingw-w64 and link it into a probe that takes every platform operation, so a Windows
# definition that is missing or does not compile fails the run.
echo "== Windows platform layer (mingw-w64)"
win=$(mktemp -d)
x86_64-w64-mingw32-g++ -std=c++20 -Wall -Wextra -Isrc -static -o "$win/probe.exe" \
  tests/windows/platform_probe.cpp src/host/platform_windows.cpp src/host/platform_rules.cpp \
  -liphlpapi -ladvapi32 -luser32
rm -rf "$win"

echo "== normal build"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DHUB_SANITIZE=ON
