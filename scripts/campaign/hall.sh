#!/usr/bin/env bash
# The hall on a slow, lossy Wi-Fi: how often a search finds every hub of four at 20, 50 and 100 ms
# per link and 0, 2 and 5 % loss, written as a Markdown table (bench/results/hall-wifi.md). Then a
# mat laptop whose link is cut without a goodbye while another hub forwards its stream and
# televisions follow it: the forwarded stream ends after 90 s of silence, the television's
# waiting writes are cut after 15 s, the other laptops serve throughout (about two minutes).
# Needs root and network namespaces. Usage: bash scripts/campaign/hall.sh [--searches N] [--delays
# 20,50] [--losses 0,5] [--out file] (all for the table); HUB_BIN picks the binary (default: the
# normal build).
set -euo pipefail
cd "$(dirname "$0")/../.."
export HUB_BIN=${HUB_BIN:-$PWD/build/brimvale-hub}
echo "== hall: searches on a slow, lossy Wi-Fi, $HUB_BIN"
/usr/bin/python3 scripts/campaign/hall_wifi.py "$@"
echo "== hall: a mat laptop whose link is cut without a goodbye"
cd tests/e2e
HALL_LONG=1 /usr/bin/python3 -m pytest -q -s -p no:cacheprovider test_hall_netns.py -k link_is_cut_without_a_goodbye
