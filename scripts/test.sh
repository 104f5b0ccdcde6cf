#!/usr/bin/env bash
# Builds and runs every test: a normal build, the Windows build under wine, an AddressSanitizer
# + UBSan build, a ThreadSanitizer build and short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test

jobs=$(nproc)
# Every build here fails on a compiler warning (newcomers' builds only show them): a new
# warning is a failed run, not a line nobody reads.
export HUB_WERROR=ON
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DHUB_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900)
}

# The parts of src/ form layers (platform, base, net, the subsystems, the hub's state, the
# routers, the start sequence): an include that closes a cycle between them fails the run.
echo "== include cycles between the parts of src/"
python3 scripts/include_cycles.py

# The Windows side of the platform layer is built by no Linux target: compile it with
# mingw-w64 and link it into a probe that takes every platform operation, so a Windows
# definition that is missing or does not compile fails the run.
echo "== Windows platform layer (mingw-w64)"
win=$(mktemp -d)
x86_64-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Werror -Isrc -static -o "$win/probe.exe" \
  tests/windows/platform_probe.cpp src/host/platform_windows.cpp src/host/platform_rules.cpp src/unicode/unicode.cpp \
  -liphlpapi -ladvapi32 -luser32 -lshell32 -lws2_32 -lbcrypt
rm -rf "$win"

echo "== normal build"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUB_TESTS=ON

# The Windows program as its users get it: cross-built with mingw-w64, packed into its
# installer, and put through the same black-box tests under wine (plus the Windows group).
echo "== Windows build, installer, black-box tests under wine"
bash scripts/build-windows.sh
bash tests/windows/run_e2e.sh build-win/brimvale-hub.exe
echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DHUB_SANITIZE=ON

# ThreadSanitizer on what runs on more than one thread: connections spread over two I/O loops
# (topic, board and screen streams fed from connections on the other loop), the worker pool
# (the screen programme's preparation, the identity file, the autostart switch), and the net
# layer's queue, server and client. Only the hub and the unit tests are built.
echo "== thread sanitizer build"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUB_SANITIZE=thread -DHUB_WERROR=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target brimvale-hub unit_tests
export TSAN_OPTIONS="second_deadlock_stack=1 history_size=4 suppressions=$PWD/tests/tsan.supp"
build-tsan/tests/unit_tests --gtest_brief=1 \
  --gtest_filter='ScreenStore*:Who*:SubQueue*:ServerFixture*:ServerLoops*:LineReader*:BoardStore*:Relay*'
(cd tests/e2e && HUB_BIN="$PWD/../../build-tsan/brimvale-hub" HUB_SANITIZE=thread \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider test_screen_programme.py test_screen_stream.py \
  test_identity.py test_autostart.py test_reliability_faults.py test_hall_streams.py test_hall_websocket.py \
  test_board_stream.py test_board_routes.py test_board_keys.py test_status.py -k 'not endless_line')
unset TSAN_OPTIONS

# A short libFuzzer run of every fuzz target on its seed corpus (tests/fuzz; the long runs are
# scripts/campaign/fuzz.sh). Only the fuzz targets are built, with clang, ASan and UBSan.
echo "== fuzz build (clang, libFuzzer)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DHUB_FUZZ=ON -DHUB_TESTS=OFF -DHUB_WERROR=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets
(cd build-fuzz && ctest --output-on-failure -j"$jobs" -L fuzz)
