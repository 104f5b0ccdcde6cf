#!/usr/bin/env bash
# Installs what a task needs, from Debian's packages and npm. Safe to run again: it does nothing
# (and says nothing) when all is present.
#
#   setup.sh          building and running the hub (the run command)
#   setup.sh test     everything the test command needs: tests, sanitizers, fuzzing, the browser
#                     (and pngquant for the guide's pictures),
#                     slow-client and fault tools, `ip` and `setpriv` for the hall in network
#                     namespaces, VDE and nftables for its slow and lossy Wi-Fi (the campaign's
#                     hall part), the Windows cross build and wine, Xvfb and xdotool for the
#                     installer's screenshots
#   setup.sh windows  the Windows program and its installer only
set -euo pipefail
cd "$(dirname "$0")/.."

need=${1:-run}
run=(g++ cmake ninja-build libboost1.81-dev python3)
windows=(cmake ninja-build libboost1.81-dev g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
         wine64 nsis imagemagick)
case $need in
  run) pkgs=("${run[@]}") ;;
  windows) pkgs=("${windows[@]}") ;;
  test)
    pkgs=(
      "${run[@]}" build-essential pkg-config libre2-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      python3-pytest python3-requests python3-websocket python3-websockets
      python3-gi gir1.2-glib-2.0
      clang libclang-rt-14-dev
      chromium pngquant
      strace valgrind
      slowhttptest faketime
      iproute2 util-linux vde2 nftables
      "${windows[@]}" xvfb xauth xdotool
    )
    # Node may come from elsewhere (it ships its own npm); Debian's nodejs and npm only when absent.
    if ! command -v npm >/dev/null 2>&1; then pkgs+=(nodejs npm); fi
    ;;
  *) echo "setup: unknown need \"$need\" (run, test or windows)" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "setup: these Debian packages are missing: ${missing[*]}" >&2
      echo "setup: installing them needs root; run this as root or install sudo." >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  echo "setup: installing ${missing[*]}"
  echo "setup: reading the package lists (apt-get update)"
  if ! $SUDO apt-get update -qq; then
    echo "setup: apt-get update failed: is this machine on a network that reaches Debian's mirrors?" >&2
    exit 1
  fi
  # Progress one line per package, so a slow mirror shows it is still working.
  if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends \
      -o Dpkg::Use-Pty=0 "${missing[@]}" | grep --line-buffered -E '^(Get:|Setting up )' |
      sed -u -E 's/^Get:[0-9]+ [^ ]+ [^ ]+ [^ ]+ ([^ ]+) .*/setup:   fetch \1/; s/^Setting up ([^ ]+).*/setup:   set up \1/'; then
    echo "setup: apt-get install failed (see above): no network, no space, or a package lock held by another apt?" >&2
    exit 1
  fi
fi

[ "$need" = test ] || exit 0

# Browser tests drive Debian's chromium through playwright-core; it never downloads a browser.
if [ -f tests/browser/package.json ] && [ ! -d tests/browser/node_modules/playwright-core ]; then
  echo "setup: npm install in tests/browser"
  (cd tests/browser && npm install --no-audit --no-fund --silent)
fi
