#!/usr/bin/env bash
# Runs the black-box tests against the Windows build under wine: one wine prefix and one
# wineserver for the run, no display (a message box returns at once; windows use wine's null
# driver), and every test file in its own pytest process, two at a time.
# Usage: bash tests/windows/run_e2e.sh <brimvale-hub.exe> [test files or pytest arguments...]
set -euo pipefail
exe=$(realpath "$1"); shift
cd "$(dirname "$0")/../e2e"
files=("$@")
if [ ${#files[@]} -eq 0 ]; then files=(test_*.py); fi

wine=/usr/lib/wine/wine64
work=$(mktemp -d /tmp/hub-wine-XXXXXX)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine reads the environment and the command line in the Unix locale's code page: UTF-8, or
# Cyrillic folders would not reach the hub intact.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Wine's own output goes to a file and its helpers get no terminal: they inherit descriptors
# and could keep a pipe open after the tests have ended.
mkdir -p "$WINEPREFIX"
{
  /usr/lib/wine/wineserver -p
  "$wine" wineboot -i
} >"$work/wine-setup.log" 2>&1 </dev/null || { cat "$work/wine-setup.log"; exit 1; }

# The tests' window on the Windows side (handle counts, the messages of a sign-out).
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra ${HUB_WERROR:+-Werror} -municode -static -o "$work/hub_probe.exe" \
  ../windows/hub_probe.cpp
export HUB_WIN_PROBE="$work/hub_probe.exe"
# The platform layer's own checks on a thread of the process (the hold that keeps the system
# awake, the words of a socket error): run by test_awake_and_stop.py.
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra ${HUB_WERROR:+-Werror} -static -I../../src \
  -o "$work/platform_probe.exe" ../windows/platform_probe.cpp ../../src/host/platform_windows.cpp \
  ../../src/host/platform_rules.cpp ../../src/unicode/unicode.cpp -liphlpapi -ladvapi32 -luser32 -lshell32 -lws2_32 -lbcrypt
export HUB_WIN_PLATFORM_PROBE="$work/platform_probe.exe"

export HUB_BIN="$exe"
failed=0
run_one() {
  local f=$1
  if /usr/bin/python3 -m pytest -q -p no:cacheprovider -rfEs "$f" >"$work/$f.log" 2>&1; then
    echo "passed: $f ($(tail -1 "$work/$f.log"))"
  else
    echo "FAILED: $f"
    cat "$work/$f.log"
    return 1
  fi
}
export -f run_one
export work
# Some files run alone, after the others, one at a time:
# - the Windows group writes the Run key, which every hub of the prefix reads;
# - the fault group kills hubs outright (SIGKILL), and wine's server cleans up after a killed
#   process in its own time: a hub of another file started meanwhile has been seen to miss
#   from the process list, or to start with another profile folder;
# - the churn group counts a hub's handles among all processes of the prefix.
parallel=() alone=()
for f in "${files[@]}"; do
  case "$f" in
    test_reliability_faults.py | test_reliability_churn.py) alone=("$f" "${alone[@]}") ;;
    test_windows.py) alone+=("$f") ;;
    *) parallel+=("$f") ;;
  esac
done
if [ ${#parallel[@]} -gt 0 ]; then
  printf '%s\n' "${parallel[@]}" | xargs -P 2 -I{} bash -c 'run_one "$@"' _ {} || failed=1
fi
for f in "${alone[@]}"; do run_one "$f" || failed=1; done
exit $failed
