#!/usr/bin/env bash
# Fuzzing, long form: every libFuzzer target (tests/fuzz) for a while on a copy of its seed
# corpus, one after another (one process each, so two cores stay usable). New inputs that add
# coverage are merged into a findings folder outside the tree, which later runs build on.
# Prints per target the executions, exec/s, final coverage and any crash file; fails when a
# target found something.
# Usage: bash scripts/campaign/fuzz.sh [seconds per target]   (or FUZZ_SECONDS; default 600)
#        FUZZ_OUT=<folder> for the work and findings folder (default /tmp/hub-fuzz),
#        FUZZ_TARGETS="fuzz_json fuzz_paths" to run only some targets.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
secs=${1:-${FUZZ_SECONDS:-600}}
out=${FUZZ_OUT:-/tmp/hub-fuzz}
build=$root/build-fuzz
targets=${FUZZ_TARGETS:-"fuzz_app_port fuzz_hall_port fuzz_websocket fuzz_json fuzz_paths fuzz_topics fuzz_options fuzz_identity fuzz_peer_replies"}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DHUB_FUZZ=ON -DHUB_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target fuzz_targets

mkdir -p "$out"/{work,findings,crashes,logs}
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
found=0
printf '%-18s %12s %9s %8s %8s  %s\n' target executions exec/s cov ft crashes
for t in $targets; do
  bin=$build/tests/fuzz/$t
  work=$out/work/$t
  rm -rf "$work" && mkdir -p "$work" "$out/findings/$t" "$out/logs/$t"
  cp -r "tests/fuzz/corpus/$t/." "$work/"
  # Earlier findings seed this run too.
  cp -r "$out/findings/$t/." "$work/" 2>/dev/null || true
  args=(-max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -jobs=1
        -artifact_prefix="$out/crashes/$t-")
  [ -f "tests/fuzz/$t.dict" ] && args+=(-dict="$root/tests/fuzz/$t.dict")
  # With -jobs the run's own output goes to fuzz-0.log in the current folder.
  (cd "$out/logs/$t" && rm -f fuzz-0.log && "$bin" "${args[@]}" "$work" >/dev/null 2>&1) || true
  log=$out/logs/$t/fuzz-0.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  crashes=$(ls "$out/crashes/$t-"* 2>/dev/null | tr '\n' ' ' || true)
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log" || [ -n "$crashes" ]; then
    found=1
    crashes=${crashes:-"(see $log)"}
  fi
  printf '%-18s %12s %9s %8s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${crashes:-none}"
  # Keep what adds coverage over the seed corpus and earlier findings: merge the run's inputs
  # into a folder that starts with both, then keep its files that are not seeds.
  m=$out/merge/$t
  rm -rf "$m" && mkdir -p "$m"
  cp -r "tests/fuzz/corpus/$t/." "$out/findings/$t/." "$m/"
  "$bin" -merge=1 "$m" "$work" >"$out/logs/$t/merge.log" 2>&1 || true
  for f in "$m"/*; do
    [ -e "tests/fuzz/corpus/$t/$(basename "$f")" ] || cp -n "$f" "$out/findings/$t/"
  done
done
echo "findings (inputs that add coverage): $out/findings/<target>; logs: $out/logs/<target>"
exit $found
