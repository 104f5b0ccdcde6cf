#!/usr/bin/env bash
# Installs what the side-by-side benchmark needs besides the hub's own build tools: nginx with the
# nchan module as the peer, wrk as the HTTP load generator, Google Benchmark for the
# microbenchmarks, and time/procps. Only bench/bench.sh calls this; the tests never need nginx.
# Safe to run again: it does nothing (and says nothing) when all is present.
set -euo pipefail

pkgs=(nginx libnginx-mod-nchan wrk libbenchmark-dev time procps python3 curl)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # The package would start the system's nginx on port 80 at once; a policy-rc.d that refuses
  # every service start keeps it down during the install. Our nginx runs from its own prefix.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    made_policy=1
  fi
  trap 'if [ "$made_policy" = 1 ]; then $SUDO rm -f "$policy"; fi' EXIT
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# An nginx service started earlier (by an install without the guard above) would only hold
# port 80; the benchmark never uses it, so it is stopped rather than left to compete for the CPU.
if command -v service >/dev/null 2>&1 && [ -x /etc/init.d/nginx ]; then
  if $SUDO service nginx status >/dev/null 2>&1; then
    echo "setup: stopping the system's nginx service (the benchmark runs its own nginx)"
    $SUDO service nginx stop >/dev/null 2>&1 || true
  fi
fi
