#!/usr/bin/env bash
# Builds the hub and starts it on the bundled sample app folder, then prints the addresses to
# open on this computer, on a phone and on a television. Extra arguments go to the hub.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

app_port=47815
for ((i = 1; i <= $#; i++)); do
  a=${!i}
  case $a in
    -app-port=*|--app-port=*) app_port=${a#*=} ;;
    -app-port|--app-port) j=$((i + 1)); app_port=${!j:-$app_port} ;;
  esac
done
data="${LOCALAPPDATA:-${TMPDIR:-/tmp}}/Brimvale"

# A hub that already runs on the app port would take this start over (it only opens its page):
# say so plainly instead.
if /usr/bin/python3 -c "import json, sys, urllib.request
sys.exit(json.load(urllib.request.urlopen(sys.argv[1], timeout=1)).get('hub') != 1)" \
    "http://127.0.0.1:$app_port/hub/info" 2>/dev/null; then
  echo "run: a hub already runs on port $app_port (http://localhost:$app_port/). Quit it (\"Quit the hub\" on" >&2
  echo "run: its app page, or Ctrl+C where it was started) to start this one, or give --app-port <another port>." >&2
  exit 1
fi

# A build folder of its own, optimised and without debug information (the quickest build of a
# fast hub); the test command builds into build/ and the others.
out=build-run
if [ ! -f "$out/build.ninja" ]; then
  echo "run: configuring the build in $out/"
  cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUB_TESTS=OFF >/dev/null ||
    { echo "run: cmake could not configure the build (see above)" >&2; exit 1; }
fi
if [ ! -x "$out/brimvale-hub" ]; then
  echo "run: building the hub for the first time ($(nproc) jobs; about two minutes on two cores)"
fi
: >"$out/last-build.txt"
cmake --build "$out" -j"$(nproc)" --target brimvale-hub >>"$out/last-build.txt" 2>&1 &
build=$!
# Ninja's own progress lines ("[12/53] Building ..."), as they come; the whole output is kept.
tail -n +1 -f --pid="$build" "$out/last-build.txt" |
  grep --line-buffered -v -e "^ninja: no work to do" -e "Re-checking globbed directories" || true
if ! wait "$build"; then
  echo "run: the build failed; its output is in $out/last-build.txt" >&2
  exit 1
fi

"./$out/brimvale-hub" --root demo/app --apk demo/apk "$@" &
hub=$!
trap 'kill "$hub" 2>/dev/null || true' INT TERM

# The hall addresses come from the hub itself (best first), once it answers.
ready=0
/usr/bin/python3 - "$app_port" "$data" "$hub" <<'EOF' || ready=$?
import json, sys, time, urllib.request
port, data, pid = sys.argv[1], sys.argv[2], int(sys.argv[3])


def running():
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


info = None
deadline = time.monotonic() + 20
while info is None and time.monotonic() < deadline and running():
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/hub/info", timeout=1) as r:
            info = json.load(r)
    except Exception:
        time.sleep(0.2)
if info is None:
    sys.exit(2 if running() else 1)
lan = info["port"]
print()
print("  The hub is ready.")
print(f"  On this computer (the sample app):  http://localhost:{port}/")
if not info.get("lan"):
    print(f"  The hall network is not served: port {lan} is taken by another program (see the log), so phones")
    print("  and televisions cannot connect. Close that program and start again, or start with --lan-port <port>.")
ips = info.get("ips") or []
if not ips:
    print("  No hall address found: join the hall's Wi-Fi or network; the app page shows the address then.")
for n, ip in enumerate(ips):
    base = f"http://{ip}:{lan}"
    print(f"  Hall address {ip}{' (best)' if n == 0 else ''}:")
    print(f"    phone page   {base}/")
    print(f"    TV menu      {base}/tv")
    print(f"    hall screen  {base}/screen?tv=1")
if ips and info.get("lan"):
    print("  Phones and televisions must be on the same network. If they cannot open these addresses, a")
    print(f"  firewall on this computer may block port {lan}: allow incoming TCP connections to it.")
print(f"  Log: {data}/hub.log")
print("  Stop: Ctrl+C, or \"Quit the hub\" on the app page.")
print()
EOF
case $ready in
  0) ;;
  2)
    echo "run: the hub runs but does not answer on port $app_port after 20 s; its log: $data/hub.log" >&2
    kill "$hub" 2>/dev/null || true
    exit 1 ;;
  *)
    status=0
    wait "$hub" || status=$?
    echo "run: the hub stopped at its start (exit status $status): see its message above, and its log" >&2
    echo "run: $data/hub.log, which ends with:" >&2
    tail -n 3 "$data/hub.log" 2>/dev/null | sed 's/^/run:   /' >&2 || true
    exit 1 ;;
esac
wait "$hub"
