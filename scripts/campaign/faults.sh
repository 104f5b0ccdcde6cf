#!/usr/bin/env bash
# Faults, long form: the hub killed 1,000 times in the middle of identity writes, hostile peers
# and descriptor exhaustion again and again, a whole gigabyte of one endless line through a
# forwarded stream, a forwarded stream whose target goes silent for 90 s, and the mat-key
# comparison under memcheck and timed.
# Usage: bash scripts/campaign/faults.sh   (KILLS=n ROUNDS=n to change the counts; BUILD_DIR=dir
# for another build folder than build/)
set -euo pipefail
cd "$(dirname "$0")/../.."
kills=${KILLS:-1000}
rounds=${ROUNDS:-10}
build=$PWD/${BUILD_DIR:-build}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target brimvale-hub mat_key_ct mat_key_timing
export HUB_BIN=$build/brimvale-hub
cd tests/e2e
pytest=(/usr/bin/python3 -m pytest -q -p no:cacheprovider)

echo "-- kill -9 during identity writes: $kills rounds"
FAULTS_KILLS=$kills "${pytest[@]}" test_reliability_faults.py -k kill

echo "-- one endless line of 1 GiB through a forwarded stream"
FAULTS_ENDLESS_MIB=1024 "${pytest[@]}" test_reliability_faults.py -k endless_line

echo "-- a forwarded stream whose target vanished without a goodbye: ended after 90 s of silence"
FAULTS_LONG=1 "${pytest[@]}" -s test_reliability_faults.py -k vanished_target

echo "-- disk faults, hostile peers and descriptor exhaustion: $rounds rounds"
for i in $(seq 1 "$rounds"); do
  "${pytest[@]}" test_reliability_faults.py -k 'not kill and not endless_line'
done

echo "-- mat-key comparison under memcheck"
valgrind --tool=memcheck --quiet "$build/tests/mat_key_ct"
echo "-- mat-key comparison timed (Welch's t of two classes of guesses)"
"$build/tests/mat_key_timing"
echo "faults: all passed"
