"""How often a search finds every hub of a hall whose Wi-Fi is slow and lossy.

Four hubs, each a host of its own on the hall's /24, joined to one access point by VDE links
that hold every frame a fixed time in each direction (wirefilter), with nftables dropping a share
of the frames at every host's interface, both ways. For each delay and loss, a number of searches
(/hub/find, one hub after another) and how many of them listed every other hub. A figure for
the guide, not a test: the script fails only when the hall could not be built or a search was
not answered at all.

Needs root, `ip netns`, `setpriv`, vde2 and nftables (scripts/setup.sh test)."""
import argparse
import os
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../tests/e2e"))
from hall_netns import (LAN_PORT, Hall, netem_missing, sigterm_unwinds, sweep_leftovers,  # noqa: E402
                        unavailable, wifi_unavailable)

NET = "10.213.0"
HOSTS = [2, 9, 10, 100]


def connect_ms(client, server, tries=5):
    """The median time of a TCP connect from `client` to the hub of `server` (the handshake: one
    round trip across both their links), ARP already learnt; None when none succeeded."""
    took = []
    with client.inside():
        for _ in range(tries):
            began = time.monotonic()
            try:
                socket.create_connection((server.addr, LAN_PORT), timeout=5).close()
            except OSError:
                continue
            took.append((time.monotonic() - began) * 1000)
    return statistics.median(took) if took else None


def cell(laptops, loss, searches):
    for h in laptops:
        h.lose(loss)
    everyone = {f"http://{h.addr}:{LAN_PORT}" for h in laptops}
    full, missed, times = 0, 0, []
    for i in range(searches):
        h = laptops[i % len(laptops)]
        hubs, took = h.hub.find()
        expected = everyone - {f"http://{h.addr}:{LAN_PORT}"}
        assert set(hubs) <= expected, f"{h.name} found {hubs}"
        full += set(hubs) == expected
        missed += len(expected - set(hubs))
        times.append(took)
    dropped = sum(h.dropped() for h in laptops)
    return full, missed, times, dropped


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--delays", default="20,50,100", help="ms per link and direction, comma-separated")
    ap.add_argument("--losses", default="0,2,5", help="%% of frames lost per link and direction")
    ap.add_argument("--searches", type=int, default=10, help="searches per cell")
    ap.add_argument("--out", default="bench/results/hall-wifi.md")
    a = ap.parse_args()
    delays = [int(x) for x in a.delays.split(",")]
    losses = [int(x) for x in a.losses.split(",")]
    for why in (unavailable(), wifi_unavailable()):
        if why:
            sys.exit(f"hall: cannot build the hall here: {why}")
    netem = netem_missing()
    sweep_leftovers()
    rows = []
    with sigterm_unwinds():
        for d in delays:
            hall = Hall(f"wifi{d}")
            try:
                hall.open()
                laptops = []
                for n in HOSTS:
                    h = hall.wifi_host(f"l{n}", f"{NET}.{n}/24", d)
                    laptops.append(h)
                hall.check_closed()
                for h in laptops:
                    h.start_hub()
                first = None
                for loss in losses:
                    full, missed, times, dropped = cell(laptops, loss, a.searches)
                    if first is None:
                        first = connect_ms(laptops[0], laptops[1])
                    rows.append((d, loss, full, missed, times, dropped, first))
                    print(f"hall: {d} ms, {loss} %: {full}/{a.searches} searches found every hub, {missed} hubs "
                          f"missed, search {statistics.median(times):.2f} s median, {max(times):.2f} s max, "
                          f"{dropped} frames dropped", flush=True)
            finally:
                reports = hall.close()
            assert not reports, "sanitizer reports:\n" + "\n".join(reports)
    sweep_leftovers()

    out = ["# Searches on a slow, lossy hall Wi-Fi", "",
           f"{len(HOSTS)} hubs on one /24, each joined to the access point by its own link (VDE wirefilter: the "
           "delay is per link and per direction, so a frame between two hubs is held twice and a round trip "
           "four times); nftables drops the given share of frames at every hub's interface, in and out. "
           f"{a.searches} searches per cell, one hub after another, on the same hall for every loss of a delay "
           "(the first search of a delay starts with cold ARP caches). Delay from the kernel's netem was "
           f"not possible: {(netem or 'netem is present on this kernel').rstrip('.')}.", "",
           "| delay per link | loss per link | searches finding every hub | hubs missed | search time median / max "
           "| frames dropped | TCP connect between two hubs |",
           "|---:|---:|---:|---:|---:|---:|---:|"]
    for d, loss, full, missed, times, dropped, first in rows:
        rtt = f"{first:.0f} ms" if first is not None else "none"
        out.append(f"| {d} ms | {loss} % | {full}/{a.searches} | {missed} of {a.searches * (len(HOSTS) - 1)} | "
                   f"{statistics.median(times):.2f} / {max(times):.2f} s | {dropped} | {rtt} |")
    text = "\n".join(out) + "\n"
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    with open(a.out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
