#!/usr/bin/env bash
# The long reliability campaign: every part in scripts/campaign/, one after another.
# Usage: bash scripts/campaign.sh [part ...]   (part names without .sh; default: all)
# Each part prints its own figures; the run stops at the first part that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
parts=("$@")
if [ ${#parts[@]} -eq 0 ]; then
  for f in scripts/campaign/*.sh; do parts+=("$(basename "$f" .sh)"); done
fi
for p in "${parts[@]}"; do
  echo "== campaign: $p"
  bash "scripts/campaign/$p.sh"
done
echo "== campaign: all parts passed"
