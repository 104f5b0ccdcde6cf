#!/usr/bin/env bash
# Slow and stalled clients and stream churn, the long versions, with their figures: the
# reliability tests with bigger counts (output shown), a flood of endless chunk lines, then the
# real 90 s idle time-out and long slowhttptest runs against one hub.
# HUB_BIN picks the binary (default: the normal build); SLOW_HEADERS and CHURN_CYCLES the counts.
set -euo pipefail
cd "$(dirname "$0")/../.."
export HUB_BIN=${HUB_BIN:-$PWD/build/brimvale-hub}
export SLOW_HEADERS=${SLOW_HEADERS:-1000}
export CHURN_CYCLES=${CHURN_CYCLES:-10000}
echo "== slow: $HUB_BIN, $SLOW_HEADERS slow-header clients, $CHURN_CYCLES churn cycles per stream kind"
(cd tests/e2e && /usr/bin/python3 -m pytest -q -s -p no:cacheprovider \
  test_reliability_slow.py test_reliability_churn.py)
# Endless chunk extensions and trailers from 16 clients for 15 s: resident memory stays bounded.
(cd tests/e2e && FRAMING_FLOOD_SECONDS=${FRAMING_FLOOD_SECONDS:-15} /usr/bin/python3 -m pytest -q -s \
  -p no:cacheprovider test_http_framing.py -k memory)
/usr/bin/python3 scripts/campaign/slow_long.py
