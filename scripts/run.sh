#!/usr/bin/env bash
# Builds the hub and starts it on the bundled sample app folder, then prints the addresses to
# open on this computer, on a phone and on a television. Extra arguments go to the hub.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target brimvale-hub

app_port=47815
for ((i = 1; i <= $#; i++)); do
  a=${!i}
  case $a in
    -app-port=*|--app-port=*) app_port=${a#*=} ;;
    -app-port|--app-port) j=$((i + 1)); app_port=${!j:-$app_port} ;;
  esac
done
data="${LOCALAPPDATA:-${TMPDIR:-/tmp}}/Brimvale"

./build/brimvale-hub --root demo/app --apk demo/apk "$@" &
hub=$!
trap 'kill "$hub" 2>/dev/null || true' INT TERM

# The hall addresses come from the hub itself (best first), once it answers.
/usr/bin/python3 - "$app_port" "$data" <<'EOF' || true
import json, sys, time, urllib.request
port, data = sys.argv[1], sys.argv[2]
info = None
for _ in range(50):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/hub/info", timeout=1) as r:
            info = json.load(r)
        break
    except Exception:
        time.sleep(0.2)
if info is None:
    print(f"The hub does not answer on port {port}; see the log: {data}/hub.log")
    sys.exit(0)
lan = info["port"]
print()
print(f"  On this computer (the sample app):  http://localhost:{port}/")
if not info.get("lan"):
    print(f"  The hall network is not served (port {lan} taken?): phones and televisions cannot connect.")
ips = info.get("ips") or []
if not ips:
    print("  No hall address found: join the hall's Wi-Fi or network, then look again on the app page.")
for n, ip in enumerate(ips):
    base = f"http://{ip}:{lan}"
    print(f"  Hall address {ip}{' (best)' if n == 0 else ''}:")
    print(f"    phone page   {base}/")
    print(f"    TV menu      {base}/tv")
    print(f"    hall screen  {base}/screen?tv=1")
print(f"  Log: {data}/hub.log")
print("  Stop: Ctrl+C, or \"Quit the hub\" on the app page.")
print()
EOF
wait "$hub"
