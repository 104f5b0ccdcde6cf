#!/usr/bin/env bash
# Pictures of the installer's and the uninstaller's pages under wine and Xvfb, in English and in
# Russian (wine takes the user's language from the Unix locale), for a person to look at:
#   <out>/<lang>-1-components.png  the components page with the description box
#   <out>/<lang>-2-directory.png   the folder page
#   <out>/<lang>-3-finish.png      the finish page with the side picture
#   <out>/<lang>-4-un-confirm.png  the uninstaller's first page
#   <out>/<lang>-5-un-finish.png   the uninstaller's finish page, the exe held open meanwhile:
#                                  its removal at the next restart
# A wine prefix of its own in /tmp, removed at the end; the firewall component goes to wine's
# own netsh. Needs xvfb-run, xdotool and ImageMagick's import (scripts/setup.sh test).
# Usage: bash tests/windows/installer_shots.sh <brimvale-hub-setup.exe> [out folder, /tmp/inst-shots]
set -euo pipefail
setup=$(realpath "$1")
out=${2:-/tmp/inst-shots}
mkdir -p "$out"
out=$(realpath "$out")

work=$(mktemp -d /tmp/hub-shots-XXXXXX)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# The Russian locale, built here: a machine may have none but C.
localedef -i ru_RU -f UTF-8 "$work/ru_RU.UTF-8" 2>/dev/null || true
export LOCPATH="$work"
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -municode -static -o "$work/hold_open.exe" \
  "$(dirname "$0")/hold_open.cpp"

xvfb-run -a -s "-screen 0 1024x768x24" bash -s "$setup" "$out" "$work" <<'INNER'
set -euo pipefail
setup=$1 out=$2 work=$3
wine=/usr/lib/wine/wine64
mkdir -p "$WINEPREFIX"
{ /usr/lib/wine/wineserver -p; "$wine" wineboot -i; } >"$work/wine-setup.log" 2>&1 </dev/null

# The window whose title names Brimvale, once it is there; empty after the limit.
window() {
  local id=""
  for _ in $(seq 1 300); do
    id=$(xdotool search --onlyvisible --name 'Brimvale' 2>/dev/null | tail -1 || true)
    [ -n "$id" ] && break
    sleep 0.1
  done
  echo "$id"
}
shot() {  # shot <window> <file>: the window alone, after it has drawn its page
  sleep 1.5
  import -window "$1" "$out/$2"
  echo "shot: $out/$2"
}
next() {  # next <window>: the page's default button
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
  xdotool key --window "$1" Return
}

for lang in en ru; do
  if [ "$lang" = ru ]; then export LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8; else export LANG=C.UTF-8 LC_ALL=C.UTF-8; fi
  "$wine" "$setup" >"$work/setup-$lang.log" 2>&1 </dev/null &
  w=$(window); [ -n "$w" ] || { echo "no installer window ($lang)" >&2; exit 1; }
  shot "$w" "$lang-1-components.png"
  next "$w"; shot "$w" "$lang-2-directory.png"
  next "$w"
  sleep 8  # the files, and the firewall's netsh
  w=$(window); shot "$w" "$lang-3-finish.png"
  # The finish page's "run" box is ticked: untick it, then finish.
  xdotool key --window "$w" space
  next "$w"; wait

  folder="$("$wine" cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')\\Programs\\Brimvale"
  rm -f "$work/held"
  "$wine" "$work/hold_open.exe" "$folder\\brimvale-hub.exe" "Z:$work/held" 120 >/dev/null 2>&1 </dev/null &
  holder=$!
  for _ in $(seq 1 300); do [ -e "$work/held" ] && break; sleep 0.1; done
  "$wine" "$folder\\uninstall.exe" >"$work/uninstall-$lang.log" 2>&1 </dev/null &
  sleep 2
  w=$(window); [ -n "$w" ] || { echo "no uninstaller window ($lang)" >&2; exit 1; }
  shot "$w" "$lang-4-un-confirm.png"
  next "$w"; sleep 6
  w=$(window); shot "$w" "$lang-5-un-finish.png"
  next "$w"; sleep 2
  rm -f "$work/held"; wait "$holder" || true
  # what the restart would have removed, so that the next language installs afresh
  rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/Programs/Brimvale
done
INNER
