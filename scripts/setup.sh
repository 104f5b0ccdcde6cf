#!/usr/bin/env bash
# Installs everything the hub needs to build and test, from Debian's packages and npm.
# Safe to run again: it does nothing (and says nothing) when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

# The Windows program: cross tool-chain (posix thread model), wine to run it, makensis for
# its installer. "setup.sh windows" installs only these and what the cross build needs.
windows=(cmake ninja-build libboost1.81-dev g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
         wine64 nsis)
if [ "${1:-}" = windows ]; then
  pkgs=("${windows[@]}")
else
  pkgs=(
    build-essential cmake ninja-build pkg-config
    libboost1.81-dev libre2-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    python3 python3-pytest python3-requests python3-websocket python3-websockets
    python3-gi gir1.2-glib-2.0
    clang libclang-rt-14-dev
    chromium
    strace valgrind
    slowhttptest faketime
    "${windows[@]}"
  )
  # Node may come from elsewhere (it ships its own npm); Debian's nodejs and npm only when absent.
  if ! command -v npm >/dev/null 2>&1; then pkgs+=(nodejs npm); fi
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ "${1:-}" = windows ] && exit 0

# Browser tests drive Debian's chromium through playwright-core; it never downloads a browser.
if [ -f tests/browser/package.json ] && [ ! -d tests/browser/node_modules/playwright-core ]; then
  echo "setup: npm install in tests/browser"
  (cd tests/browser && npm install --no-audit --no-fund --silent)
fi
