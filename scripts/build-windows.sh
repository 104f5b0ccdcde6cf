#!/usr/bin/env bash
# Builds the Windows program and its installer on this Linux machine with mingw-w64 and
# makensis: build-win/brimvale-hub.exe and build-win/brimvale-hub-setup.exe (the installer
# holds the exe, the sample app folder demo/app and the APK folder, empty unless HUB_APK_DIR
# names one to ship).
# Usage: bash scripts/build-windows.sh [--no-installer]   (HUB_JOBS=N: N compile jobs, else one per core)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh windows

out=build-win
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DHUB_TESTS=OFF -DHUB_WERROR="${HUB_WERROR:-OFF}" >/dev/null
cmake --build "$out" -j"${HUB_JOBS:-$(nproc)}" --target brimvale-hub
x86_64-w64-mingw32-strip -o "$out/brimvale-hub-stripped.exe" "$out/brimvale-hub.exe"

if [ "${1:-}" != "--no-installer" ]; then
  version=$(sed -n 's/^project(brimvale_hub VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  # The Android packages to ship, if any: HUB_APK_DIR names their folder.
  apk=()
  if [ -n "${HUB_APK_DIR:-}" ]; then apk=(-DAPK="$(realpath "$HUB_APK_DIR")"); fi
  # The welcome and finish pages' side picture: the app's logo on its own dark blue, in the
  # 164x314 and the plain 24-bit BMP that MUI's pages take (ImageMagick's own convert: a
  # convert earlier on the PATH may be another program).
  /usr/bin/convert -size 164x314 xc:'#0f1a33' \( demo/app/logo-192.png -resize 136x136 \) \
    -gravity center -geometry +0-48 -composite -alpha off -type TrueColor "BMP3:$out/installer-side.bmp"
  # -WX: a warning fails the build, among them a text missing from one language's table.
  makensis -V2 -WX -DEXE="$PWD/$out/brimvale-hub-stripped.exe" -DAPP="$PWD/demo/app" "${apk[@]}" \
    -DVERSION="$version" -DICON="$PWD/src/host/windows/hub.ico" \
    -DWIZARD="$PWD/$out/installer-side.bmp" -DOUT="$PWD/$out/brimvale-hub-setup.exe" \
    packaging/windows/installer.nsi
  echo "installer: $out/brimvale-hub-setup.exe"
fi
echo "program: $out/brimvale-hub.exe"
