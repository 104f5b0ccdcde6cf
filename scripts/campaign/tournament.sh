#!/usr/bin/env bash
# The whole tournament as a soak in a hall of network namespaces: 4 laptops, 30 referee phones,
# 64 televisions and 20 phones for 10 minutes, one mat laptop killed and started again halfway,
# every record checked to arrive and every hub's memory and descriptors sampled; the figures go
# to bench/results/tournament.md. Needs root and network namespaces.
# Usage: bash scripts/campaign/tournament.sh [--seconds N] [--out file]; HUB_BIN picks the binary.
set -euo pipefail
cd "$(dirname "$0")/../.."
export HUB_BIN=${HUB_BIN:-$PWD/build/brimvale-hub}
echo "== tournament: the whole hall as a soak, $HUB_BIN"
/usr/bin/python3 scripts/campaign/tournament.py "$@"
