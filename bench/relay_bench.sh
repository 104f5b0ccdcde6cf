#!/usr/bin/env bash
# Relay benchmark: builds the hub and the load client, then runs each scenario against a
# fresh hub on free loopback ports. Usage: bench/relay_bench.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build-bench}
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$B" -j2 brimvale-hub relay_bench >/dev/null

tmp=$(mktemp -d)
pid=
stop_hub() { if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=; fi; }
trap 'stop_hub; rm -rf "$tmp"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start_hub() {
  stop_hub
  rm -rf "$tmp"/*; mkdir -p "$tmp/app" "$tmp/apk" "$tmp/lad"
  echo '<!doctype html><title>bench</title>' >"$tmp/app/index.html"
  lan=$(free_port); app=$(free_port)
  LOCALAPPDATA="$tmp/lad" "$B/brimvale-hub" --root "$tmp/app" --apk "$tmp/apk" --app-port "$app" \
    --lan-port "$lan" --lan-bind 127.0.0.1 --no-browser &
  pid=$!
  for _ in $(seq 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $lan), 0.2)" 2>/dev/null; then return; fi
    sleep 0.05
  done
  echo "hub did not start" >&2; exit 1
}

run() { start_hub; "$B/bench/relay_bench" --port "$lan" --hub-pid "$pid" "$@"; }

echo "== $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
run --mode latency --subs 400 --ws-share 0.5 --rate 100 --seconds 10
run --mode latency --subs 400 --ws-share 0.5 --rate 200 --seconds 10
run --mode throughput --subs 400 --ws-share 0.5 --depth 32 --seconds 10
run --mode throughput --subs 400 --ws-share 0 --depth 32 --seconds 10
run --mode throughput --subs 400 --ws-share 1 --depth 32 --seconds 10
run --mode idle --subs 400 --ws-share 0
run --mode idle --subs 400 --ws-share 1
