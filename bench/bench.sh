#!/usr/bin/env bash
# Side-by-side benchmark: the hub against nginx (static files) and nginx with the nchan module
# (publish/subscribe), on the same machine in the same run, each workload against both servers
# in alternation. Prints medians, ranges and the ratio hub/peer, and writes the table to
# bench/results/latest.md.
#
#   bench/bench.sh            3 repetitions of every workload (about 20 minutes)
#   bench/bench.sh --quick    1 repetition with short phases (about 4 minutes)
#   options: --reps N, --only LIST (comma-separated: files,relay,nodelay,board,idle,startup,screen,
#            capacity,micro; and soak, which runs only when named), --build DIR (default
#            build-bench), --client-threads N (the load client's I/O threads, default 2; the
#            same for both servers), --soak-seconds N (length of the soak, default 600),
#            --wrk-threads N (wrk's threads in the files workload, default 2; a stronger client
#            shows what the servers can serve rather than what two client threads can ask for),
#            --pin [SERVERS:CLIENTS] (equal cores: both servers on the cores SERVERS with as many
#            I/O loops and workers as those cores, the load clients on the cores CLIENTS, e.g.
#            --pin 0-3:4-11; when no lists follow, the servers get 4 cores (half of a smaller
#            machine) and the clients up to twice as many; every process and thread is checked
#            with taskset -p and the report says what was used; unless given, wrk gets one
#            thread per server core and the load client three I/O threads for every four of
#            its cores, so that no client thread is the limit of a full-speed row)
#
# Everything runs on loopback addresses, on free ports, from a temporary folder; the nginx here
# is started with its own prefix and configuration (bench/nginx/peer.conf), never the system's.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

quick=0
reps=3
only="files,relay,nodelay,board,idle,startup,screen,capacity,micro"
B=build-bench
CLIENT_THREADS=
WRK_THREADS=
SOAK_SECONDS=600
PIN=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; reps=1 ;;
    --reps) reps=$2; shift ;;
    --only) only=$2; shift ;;
    --build) B=$2; shift ;;
    --client-threads) CLIENT_THREADS=$2; shift ;;
    --soak-seconds) SOAK_SECONDS=$2; shift ;;
    --wrk-threads) WRK_THREADS=$2; shift ;;
    --pin)
      if [[ "${2:-}" =~ ^[0-9,-]+:[0-9,-]+$ ]]; then PIN=$2; shift; else PIN=default; fi ;;
    *) echo "usage: bench/bench.sh [--quick] [--reps N] [--only files,relay,nodelay,board,idle,startup,screen,capacity,soak,micro] [--build DIR] [--client-threads N] [--soak-seconds N] [--wrk-threads N] [--pin [SERVERS:CLIENTS]]" >&2; exit 2 ;;
  esac
  shift
done
want() { [[ ",$only," == *",$1,"* ]]; }

# Equal cores. Unpinned, the servers and the load clients share every core, and a server with
# more threads than the other (nginx starts one worker per core, the hub at most 8 loops) gets
# more of the machine. Pinned, each server runs on the same cores with one loop or worker per
# core, and the clients on cores of their own, so neither side's figure is the other's cost.
SRV_RUN=()
CLI_RUN=()
SRV_N=
PIN_CHECKED=0
# A CPU list in the form taskset prints it (0-3 for 0,1,2,3), so two lists compare as text.
canon_cpus() { taskset -c "$1" sh -c 'taskset -cp $$' | sed 's/.*: //'; }
if [ -n "$PIN" ]; then
  if [ "$PIN" = default ]; then
    cores=$(nproc)
    k=$(( cores >= 8 ? 4 : (cores / 2 > 0 ? cores / 2 : 1) ))
    if [ "$cores" -lt 2 ]; then echo "bench: --pin needs two cores at least" >&2; exit 2; fi
    PIN="0-$((k - 1)):$k-$(( 3 * k - 1 < cores - 1 ? 3 * k - 1 : cores - 1 ))"
  fi
  SRV_CPUS=$(canon_cpus "${PIN%%:*}")
  CLI_CPUS=$(canon_cpus "${PIN##*:}")
  SRV_N=$(taskset -c "$SRV_CPUS" nproc)
  cli_n=$(taskset -c "$CLI_CPUS" nproc)
  : "${WRK_THREADS:=$SRV_N}"
  : "${CLIENT_THREADS:=$(( cli_n * 3 / 4 > 2 ? cli_n * 3 / 4 : 2 ))}"
  SRV_RUN=(taskset -c "$SRV_CPUS")
  CLI_RUN=(taskset -c "$CLI_CPUS")
fi

: "${WRK_THREADS:=2}"
: "${CLIENT_THREADS:=2}"

# check_pin WHAT PID CPUS: PID, its descendants and all their threads run on CPUS only.
check_pin() {
  local what=$1 pid=$2 want=$3 p t got
  [ -n "$PIN" ] || return 0
  local pids=("$pid")
  local i=0
  while [ "$i" -lt "${#pids[@]}" ]; do
    for p in $(pgrep -P "${pids[$i]}" || true); do pids+=("$p"); done
    i=$((i + 1))
  done
  for p in "${pids[@]}"; do
    for t in /proc/"$p"/task/*; do
      [ -d "$t" ] || continue
      got=$(taskset -cp "${t##*/}" 2>/dev/null | sed 's/.*: //') || continue
      [ -z "$got" ] && continue
      if [ "$got" != "$want" ]; then
        echo "bench: $what thread ${t##*/} (process $p) runs on cores $got, not $want" >&2
        exit 1
      fi
      PIN_CHECKED=$((PIN_CHECKED + 1))
    done
  done
}

# pinned_client OUT PROGRAM ARGS...: runs a load client on the clients' cores, output in OUT;
# its affinity is checked once its threads have started. Returns the client's exit status.
pinned_client() {
  local out=$1
  shift
  "${CLI_RUN[@]}" "$@" >"$out" 2>&1 &
  local pid=$!
  if [ -n "$PIN" ]; then
    sleep 0.5
    kill -0 "$pid" 2>/dev/null && check_pin "load client $1" "$pid" "$CLI_CPUS"
  fi
  wait "$pid"
}

if [ "$quick" = 1 ]; then SECS=3; WRK_D=3s; MICRO_MIN=0.05; IDLE_S=10; else SECS=10; WRK_D=10s; MICRO_MIN=0.3; IDLE_S=60; fi
RATE=50
t_start=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

bash scripts/setup.sh
bench/setup.sh

# Google Benchmark targets that bench/CMakeLists.txt defines, by their names (micro_* or *_bench).
micro_targets=()
if want micro; then
  while read -r t; do
    case "$t" in micro_* | *_bench) micro_targets+=("$t") ;; esac
  done < <(tr '\n' ' ' <bench/CMakeLists.txt | grep -o 'target_link_libraries( *[A-Za-z0-9_]*[^)]*benchmark::benchmark' |
    sed -E 's/target_link_libraries\( *([A-Za-z0-9_]+).*/\1/' | sort -u)
fi

echo "== building the hub (RelWithDebInfo) and the load client in $B"
tmp_build_log=$(mktemp /tmp/hub-bench-build.XXXXXX)
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUB_TESTS=OFF >/dev/null
ninja -C "$B" -j2 brimvale-hub relay_bench hall_bench nodelay_shim >/dev/null
# The microbenchmarks change while the hub is tuned; one that does not build is left out and
# said so, rather than costing the whole run.
built_micro=()
for t in "${micro_targets[@]}"; do
  if ninja -C "$B" -j2 "$t" >"$tmp_build_log" 2>&1; then built_micro+=("$t"); else
    echo "   microbenchmark $t does not build; left out:" >&2
    grep -m5 'error' "$tmp_build_log" | sed 's/^/     /' >&2
  fi
done
rm -f "$tmp_build_log"
HUB="$ROOT/$B/brimvale-hub"
CLIENT="$ROOT/$B/bench/relay_bench"
HALL_CLIENT="$ROOT/$B/bench/hall_bench"
NODELAY_SHIM="$ROOT/$B/bench/libnodelay_shim.so"
NGINX_MODULES=/usr/lib/nginx/modules

# 1,000 streams plus the servers' own descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

tmp=$(mktemp -d /tmp/hub-bench.XXXXXX)
# nginx's workers run as an unprivileged user and must be able to read the served files.
chmod 755 "$tmp"
hub_pid=
nginx_pid=
stop_servers() {
  if [ -n "$hub_pid" ]; then kill "$hub_pid" 2>/dev/null || true; wait "$hub_pid" 2>/dev/null || true; hub_pid=; fi
  if [ -n "$nginx_pid" ]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true  # fast shutdown: the master ends its workers
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}
cleanup() { stop_servers; rm -rf "$tmp"; }
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# The files both servers serve under /app/: the hub's app folder is nginx's /app/ as well.
APP="$tmp/www/app"
mkdir -p "$APP" "$tmp/apk"
chmod 755 "$tmp/www" "$APP"
echo '<!doctype html><title>bench</title>' >"$APP/index.html"
head -c 2048 /dev/urandom >"$APP/2k.bin"
head -c 1048576 /dev/urandom >"$APP/1m.bin"
# The whole-hall workloads download an APK of about 5 MB from the phone page's folder.
APK_NAME=bench-turnir-1.0.apk
if want capacity || want soak; then head -c 5000000 /dev/urandom >"$tmp/apk/$APK_NAME"; fi

PORT=
start_hub() {
  stop_servers
  rm -rf "$tmp/lad"
  mkdir -p "$tmp/lad"
  PORT=$(free_port)
  APP_PORT=$(free_port)
  # 127.0.0.1 counts as this computer for the per-address stream limits, so the many streams
  # of one client are limited only by the relay's and the boards' own totals. Discovery, which
  # the benchmark never asks for, stays on loopback all the same.
  LOCALAPPDATA="$tmp/lad" HUB_IO_THREADS="$SRV_N" "${SRV_RUN[@]}" "$HUB" --root "$APP" --apk "$tmp/apk" \
    --app-port "$APP_PORT" --lan-port "$PORT" --lan-bind 127.0.0.1 --no-browser --test-find 127.0.0.1 \
    >>"$tmp/hub.log" 2>&1 &
  hub_pid=$!
  wait_port "$PORT"
  wait_port "$APP_PORT"
  SERVER_PID=$hub_pid
  check_pin hub "$hub_pid" "${SRV_CPUS:-}"
}

# A fresh prefix folder for nginx with its configuration on a free port (PORT); sets PREFIX.
nginx_prefix() {
  PREFIX="$tmp/nginx"
  rm -rf "$PREFIX"
  mkdir -p "$PREFIX/tmp"
  PORT=$(free_port)
  sed -e "s|@MODULES@|$NGINX_MODULES|g; s|@PREFIX@|$PREFIX|g; s|@PORT@|$PORT|g; s|@APPDIR@|$APP|g" \
    bench/nginx/peer.conf >"$PREFIX/nginx.conf"
  if [ -n "$PIN" ]; then sed -i "s/^worker_processes .*/worker_processes $SRV_N;/" "$PREFIX/nginx.conf"; fi
}

start_nginx() {  # start_nginx [PRELOAD]: PRELOAD is loaded into nginx (LD_PRELOAD)
  stop_servers
  nginx_prefix
  local prefix=$PREFIX
  if [ -n "${1:-}" ]; then
    LD_PRELOAD="$1" "${SRV_RUN[@]}" nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
  else
    "${SRV_RUN[@]}" nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
  fi
  nginx_pid=$!
  wait_port "$PORT"
  SERVER_PID=$nginx_pid
  # The port answers once the master has bound it; its workers may come a moment later.
  if [ -n "$PIN" ]; then
    for _ in $(seq 100); do
      [ "$(pgrep -c -P "$nginx_pid" || true)" -ge "$SRV_N" ] && break
      sleep 0.05
    done
  fi
  check_pin nginx "$nginx_pid" "${SRV_CPUS:-}"
}

start() { if [ "$1" = hub ]; then start_hub; else start_nginx; fi; }

RESULTS="$tmp/results.tsv"
: >"$RESULTS"
LOG="$tmp/client.log"
record() { printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" >>"$RESULTS"; }

# Reads the client's "RESULT {...}" lines and records every figure under the workload.
record_client() {
  local workload=$1 side=$2 out=$3
  python3 - "$workload" "$side" "$out" >>"$RESULTS" <<'EOF'
import json, sys
w, side, path = sys.argv[1:4]
for line in open(path):
    if line.startswith("RESULT "):
        r = json.loads(line[7:])
        phase = r.pop("phase")
        for k, v in r.items():
            print(f"{w}\t{phase}\t{k}\t{side}\t{v}")
EOF
}

client() {  # client WORKLOAD SIDE ARGS...: relay_bench against the server of SIDE
  local server=hub
  [ "$2" != hub ] && server=nchan
  run_client "$CLIENT" "$1" "$2" --server "$server" "${@:3}"
}

run_client() {  # run_client PROGRAM WORKLOAD SIDE ARGS...
  local program=$1 workload=$2 side=$3
  shift 3
  local out="$tmp/out.txt"
  if ! pinned_client "$out" "$program" --port "$PORT" --pids "$SERVER_PID" --threads "$CLIENT_THREADS" --json "$@"; then
    echo "   client failed ($workload, $side):" >&2
    sed 's/^/     /' "$out" >&2
  fi
  grep -v "^RESULT " "$out" | sed "s/^/   [$side] /" || true
  cat "$out" >>"$LOG"
  record_client "$workload" "$side" "$out"
}

# --- workloads, each taking the side (hub or peer) -------------------------------------------

# CPU ticks (user + system) of the server's process and its child processes so far.
server_ticks() {
  local p t=0 v
  for p in "$SERVER_PID" $(pgrep -P "$SERVER_PID" || true); do
    v=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null) || continue
    t=$((t + v))
  done
  echo "$t"
}

files() {
  local side=$1 name size
  for name in 2k 1m; do
    start "$side"
    local out c0 c1
    # The CPU both sides used in the phase, so that a client-bound figure shows: wrk's from
    # time(1), the server's (nginx: master and workers) from /proc.
    c0=$(server_ticks)
    pinned_client "$tmp/wrk.txt" /usr/bin/time -o "$tmp/wrk.time" -f '%e %U %S' \
      wrk -t"$WRK_THREADS" -c64 -d"$WRK_D" --latency "http://127.0.0.1:$PORT/app/$name.bin" || true
    c1=$(server_ticks)
    out=$(cat "$tmp/wrk.txt")
    read -r el us sy < <(tail -n 1 "$tmp/wrk.time")
    record "files-$name" wrk client_cpu_pct "$side" "$(awk -v e="$el" -v u="$us" -v s="$sy" 'BEGIN {printf "%.1f", (u + s) * 100 / e}')"
    record "files-$name" wrk server_cpu_pct "$side" "$(awk -v e="$el" -v a="$c0" -v b="$c1" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", (b - a) * 100 / hz / e}')"
    local rps tps
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    tps=$(awk '/^Transfer\/sec:/ {v=$2; u=v; gsub(/[0-9.]/,"",u); gsub(/[A-Za-z]/,"",v);
      f=1; if (u=="KB") f=1/1024; if (u=="GB") f=1024; if (u=="B") f=1/1048576; printf "%.3f", v*f}' <<<"$out")
    # A server that answers with errors is fast for the wrong reason: count them beside the rate.
    local errs
    errs=$(awk '/Non-2xx/ {n+=$NF} /Socket errors/ {gsub(/,/,""); n+=$4+$6+$8+$10} END {print n+0}' <<<"$out")
    echo "   [$side] files $name: $rps requests/s, $tps MB/s, $errs errors"
    record "files-$name" wrk non2xx "$side" "$errs"
    [ -n "$rps" ] && record "files-$name" wrk req_s "$side" "$rps"
    [ -n "$tps" ] && record "files-$name" wrk transfer_mb_s "$side" "$tps"
    # The slowest replies: wrk's 99th percentile, in ms.
    local p99
    p99=$(awk '$1 == "99%" {v=$2; f=1; if (v ~ /us$/) f=0.001; if (v ~ /[0-9]s$/ && v !~ /ms$/) f=1000;
      gsub(/[a-z]+$/,"",v); printf "%.3f", v*f}' <<<"$out")
    [ -n "$p99" ] && record "files-$name" wrk p99_ms "$side" "$p99"
  done
}

relay() {
  local side=$1 proto n share
  for proto in ndjson ws; do
    if [ "$proto" = ws ]; then share=1; else share=0; fi
    for n in 16 100 400; do
      start "$side"
      echo "   [$side] relay $proto $n subscribers"
      client "relay-$proto-$n" "$side" --mode both --kind relay --subs "$n" --ws-share "$share" \
        --rate "$RATE" --seconds "$SECS" --depth 32 --topic "bench-$proto-$n"
    done
  done
}

# The reference run: the 400-subscriber relay workloads once more against nchan, this time with
# TCP_NODELAY on its sockets, as the hub has on all of its own (see bench/nodelay_shim.cpp).
# Its figures go beside the relay rows as "peer-nodelay"; the hub's side has nothing to add.
nodelay() {
  local side=$1 proto share
  [ "$side" = peer ] || return 0
  for proto in ndjson ws; do
    if [ "$proto" = ws ]; then share=1; else share=0; fi
    start_nginx "$NODELAY_SHIM"
    echo "   [peer-nodelay] relay $proto 400 subscribers"
    client "relay-$proto-400" peer-nodelay --mode both --kind relay --subs 400 --ws-share "$share" \
      --rate "$RATE" --seconds "$SECS" --depth 32 --topic "bench-$proto-400"
  done
}

BOARD_KEY=benchkey-0123456789abcdef
grant_keys() {
  local keys="" m
  for m in $(seq 30); do keys+="${keys:+,}\"$m\":\"$BOARD_KEY\""; done
  curl -sf -X POST -H 'X-BV-Hub: 1' --data-binary "{\"keys\":{$keys}}" "http://127.0.0.1:$APP_PORT/hub/boardkeys" >/dev/null
}

board() {
  local side=$1 mats
  for mats in 1 30; do
    start "$side"
    [ "$side" = hub ] && grant_keys
    echo "   [$side] board $mats mat(s) x 16 screens"
    client "board-${mats}x16" "$side" --mode both --kind board --mats "$mats" --per-mat 16 --key "$BOARD_KEY" \
      --rate "$RATE" --seconds "$SECS" --depth 32 --topic "board"
  done
}

# Both servers hold the same streams: 200 NDJSON (nchan: raw stream) and 200 WebSocket topic
# streams (the relay's whole room) and 16 screens on each of the 30 mats, 880 in all; then no
# traffic for IDLE_S seconds, in which the server's CPU time and wake-ups are read.
idle() {
  local side=$1
  start "$side"
  sleep 0.5
  client idle "$side" --mode idle --kind relay --subs 400 --ws-share 0.5 --mats 30 --per-mat 16 --topic idle \
    --idle-seconds "$IDLE_S"
}

# Start-up: exec until the ports answer, and the resident memory at rest, median of 5 starts.
startup() {
  local side=$1 out="$tmp/out.txt"
  stop_servers
  if [ "$side" = hub ]; then
    rm -rf "$tmp/lad"
    mkdir -p "$tmp/lad"
    local lan app
    lan=$(free_port)
    app=$(free_port)
    LOCALAPPDATA="$tmp/lad" HUB_IO_THREADS="$SRV_N" "${SRV_RUN[@]}" python3 bench/startup.py --ports "$lan,$app" --starts 5 -- "$HUB" --root "$APP" \
      --apk "$tmp/apk" --app-port "$app" --lan-port "$lan" --lan-bind 127.0.0.1 --no-browser --test-find 127.0.0.1 \
      >"$out" 2>&1 || { echo "   startup failed (hub):" >&2; sed 's/^/     /' "$out" >&2; }
  else
    nginx_prefix
    "${SRV_RUN[@]}" python3 bench/startup.py --ports "$PORT" --starts 5 -- nginx -p "$PREFIX" -c "$PREFIX/nginx.conf" \
      -e "$PREFIX/error.log" >"$out" 2>&1 || { echo "   startup failed (nginx):" >&2; sed 's/^/     /' "$out" >&2; }
  fi
  grep -v "^RESULT " "$out" | sed "s/^/   [$side] /" || true
  record_client startup "$side" "$out"
}

PROGRAMME="$tmp/programme.json"
screen_prog() {
  local side=$1
  [ -f "$PROGRAMME" ] || python3 bench/make_programme.py "$PROGRAMME" >/dev/null
  if [ "$side" = hub ]; then
    start hub
    client screen-24MiB hub --mode screen --app-port "$APP_PORT" --programme "$PROGRAMME" --screens 64
  else
    # The floor for the screens: nginx sending the bytes that one screen received (a file of
    # that size) to 64 clients at once, as wrk -c64 keeps 64 downloads going: the time for 64
    # copies is 64 / (requests/s).
    local bytes ms
    bytes=$(awk -F'\t' '$1 == "screen-24MiB" && $3 == "screen_bytes" && $4 == "hub" {v = $5} END {printf "%d", v}' "$RESULTS")
    if [ "${bytes:-0}" -gt 0 ]; then
      head -c "$bytes" /dev/urandom >"$APP/screen.bin"
      start_nginx
      local out rps
      pinned_client "$tmp/wrk.txt" wrk -t2 -c64 -d"$WRK_D" "http://127.0.0.1:$PORT/app/screen.bin" || true
      out=$(cat "$tmp/wrk.txt")
      rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
      if [ -n "$rps" ]; then
        ms=$(awk -v r="$rps" 'BEGIN {printf "%.3f", 64000 / r}')
        echo "   [nginx] $bytes bytes to 64 clients: $rps requests/s, 64 copies in $ms ms"
        record screen-24MiB screen last_ready_ms peer "$ms"
      fi
      rm -f "$APP/screen.bin"
    fi
    # The floor for the post's reply: hashing the same bytes once, from the page cache.
    cat "$PROGRAMME" >/dev/null
    local best= t0 t1 ms
    for _ in 1 2 3; do
      t0=$(date +%s%N)
      sha1sum "$PROGRAMME" >/dev/null
      t1=$(date +%s%N)
      ms=$(( (t1 - t0) / 1000 ))
      if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
    done
    ms=$(awk -v u="$best" 'BEGIN {printf "%.3f", u / 1000}')
    echo "   [sha1sum] $(stat -c %s "$PROGRAMME") bytes hashed in $ms ms"
    record screen-24MiB screen reply_ms peer "$ms"
  fi
}

# The whole hall at once, hub only (nchan has no boards, screens or phone page): every stream
# kind at its cap, the screen programme of 6 MiB re-posted every 10 s, phones at 10 requests/s,
# while the board post rate goes up in steps of one phase until a step fails (capacity), or stays
# at 5 posts/s per mat for SOAK_SECONDS (soak).
PROGRAMME_6M="$tmp/programme-6MiB.json"
hall() {  # hall WORKLOAD MODE-ARGS...
  local workload=$1
  shift
  [ -f "$PROGRAMME_6M" ] || python3 bench/make_programme.py "$PROGRAMME_6M" 6291456 300 >/dev/null
  start hub  # hall_bench gives the board keys itself, again every minute (they lapse after 10)
  echo "   [hub] $workload: 30 mats x 16 board streams, 400 topic subscribers, 64 screens, phones"
  run_client "$HALL_CLIENT" "$workload" hub --app-port "$APP_PORT" --key "$BOARD_KEY" --programme "$PROGRAMME_6M" \
    --apk "$APK_NAME" "$@"
}
capacity() { [ "$1" = hub ] || return 0; hall capacity --mode capacity --step-seconds "$SECS"; }
soak() { [ "$1" = hub ] || return 0; hall soak --mode soak --soak-seconds "$SOAK_SECONDS"; }

echo "== $(nproc) cores, load average $load_start; $reps repetition(s), phases of $SECS s; load client with $CLIENT_THREADS I/O threads"
[ -n "$PIN" ] && echo "== pinned: servers on cores $SRV_CPUS ($SRV_N loops / workers), load clients on cores $CLI_CPUS"
for rep in $(seq "$reps"); do
  for w in files relay nodelay board idle startup screen capacity soak; do
    want "$w" || continue
    for side in hub peer; do
      [ "$w" = nodelay ] && [ "$side" = hub ] && continue
      { [ "$w" = capacity ] || [ "$w" = soak ]; } && [ "$side" = peer ] && continue
      echo "-- repetition $rep: $w, $side"
      if [ "$w" = screen ]; then screen_prog "$side"; else "$w" "$side"; fi
    done
  done
  stop_servers
done

MICRO="$tmp/micro.txt"
: >"$MICRO"
for t in "${built_micro[@]}"; do
  echo "== microbenchmark $t"
  # Run from its folder, so that the output names no machine path.
  (cd "$ROOT/$B/bench" && "./$t" --benchmark_min_time="$MICRO_MIN") 2>&1 | tee -a "$MICRO" || echo "   $t failed" >&2
done

t_end=$(date +%s)
mkdir -p bench/results
python3 - "$tmp/meta.json" <<EOF
import json, subprocess, sys
cpu = "?"
for line in open("/proc/cpuinfo"):
    if line.startswith("model name"):
        cpu = line.split(":", 1)[1].strip()
        break
nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip().replace("nginx version: ", "")
nchan = subprocess.run(["dpkg-query", "-W", "-f", "\${Version}", "libnginx-mod-nchan"], capture_output=True, text=True).stdout
json.dump({
    "date": subprocess.run(["date", "-u", "+%Y-%m-%d %H:%M UTC"], capture_output=True, text=True).stdout.strip(),
    "cpu": cpu, "nproc": "$(nproc)", "kernel": "$(uname -r)",
    "load_start": "$load_start", "load_end": " ".join(open("/proc/loadavg").read().split()[:3]),
    "build": "RelWithDebInfo ($B)", "peer": f"{nginx}, nchan {nchan} (Debian packages)",
    "reps": $reps, "quick": $quick == 1, "seconds": $SECS, "wrk": "-t$WRK_THREADS -c64 -d$WRK_D",
    "client": "relay_bench with $CLIENT_THREADS I/O threads and one control and publisher thread",
    "elapsed": "$(( (t_end - t_start) / 60 )) min $(( (t_end - t_start) % 60 )) s",
    "pin": "${PIN:+servers on cores $SRV_CPUS (hub with $SRV_N I/O loops, nginx with $SRV_N workers), load clients on cores $CLI_CPUS; affinity checked with taskset -p on $PIN_CHECKED threads}",
}, open(sys.argv[1], "w"))
EOF
echo
python3 bench/report.py "$RESULTS" "$tmp/meta.json" bench/results/latest.md "$MICRO"
cp "$RESULTS" bench/results/latest.tsv
echo
echo "table written to bench/results/latest.md"
