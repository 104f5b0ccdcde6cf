"""How often a search finds every hub of a hall whose Wi-Fi is slow and lossy.

Four hubs, each a host of its own on the hall's /24, joined to one access point by VDE links
that hold every frame a fixed time in each direction (wirefilter), with nftables dropping a share
of the frames at every host's interface, both ways. For each delay and loss, a number of searches
(/hub/find, one hub after another), first each with every ARP cache emptied, then with the
caches warm, and how many of them listed every other hub. A figure for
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


def forget_neighbours(laptops):
    """Every hub's ARP cache emptied, as after a quiet while in the hall."""
    for h in laptops:
        h.ip("neigh", "flush", "all", check=False)


def searches_of(laptops, searches, cold):
    everyone = {f"http://{h.addr}:{LAN_PORT}" for h in laptops}
    full, missed, times = 0, 0, []
    for i in range(searches):
        h = laptops[i % len(laptops)]
        if cold:
            forget_neighbours(laptops)
        hubs, took = h.hub.find()
        expected = everyone - {f"http://{h.addr}:{LAN_PORT}"}
        assert set(hubs) <= expected, f"{h.name} found {hubs}"
        full += set(hubs) == expected
        missed += len(expected - set(hubs))
        times.append(took)
    return full, missed, times


def cell(laptops, loss, searches):
    """`searches` searches with every ARP cache emptied before each, then as many right after
    one another (the caches warm); the frames the loss rules dropped meanwhile."""
    for h in laptops:
        h.lose(loss)
    cold = searches_of(laptops, searches, True)
    searches_of(laptops, 1, False)   # every hub learns the others' addresses again
    warm = searches_of(laptops, searches, False)
    dropped = sum(h.dropped() for h in laptops)
    return cold, warm, dropped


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
                    cold, warm, dropped = cell(laptops, loss, a.searches)
                    if first is None:
                        first = connect_ms(laptops[0], laptops[1])
                    rows.append((d, loss, cold, warm, dropped, first))
                    for name, (full, missed, times) in (("cold", cold), ("warm", warm)):
                        print(f"hall: {d} ms, {loss} %, {name} ARP: {full}/{a.searches} searches found every hub, "
                              f"{missed} hubs missed, search {statistics.median(times):.2f} s median, "
                              f"{max(times):.2f} s max", flush=True)
                    print(f"hall: {d} ms, {loss} %: {dropped} frames dropped", flush=True)
            finally:
                reports = hall.close()
            assert not reports, "sanitizer reports:\n" + "\n".join(reports)
    sweep_leftovers()

    peers = a.searches * (len(HOSTS) - 1)
    out = ["# Searches on a slow, lossy hall Wi-Fi", "",
           f"{len(HOSTS)} hubs on one /24, each joined to the access point by its own link (VDE wirefilter: the "
           "delay is per link and per direction, so a frame between two hubs is held twice and a round trip "
           "takes four times the delay); nftables drops the given share of IP frames at every hub's interface, "
           "in and out, so a frame between two hubs has two chances to be lost (ARP is not dropped). Per cell "
           f"{a.searches} searches, one hub after another, with every hub's ARP cache emptied before each "
           f"(cold: the first search after a quiet while), then {a.searches} with the caches warm. A search "
           "gives a probe 600 ms to connect and 1.2 s in all. Delay from the kernel's netem was not possible: "
           f"{(netem or 'netem is present on this kernel').rstrip('.')}.", "",
           "| delay per link | loss per link | every hub found, cold | hubs missed, cold | every hub found, warm "
           "| hubs missed, warm | search time median / max | frames dropped | TCP connect between two hubs |",
           "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for d, loss, cold, warm, dropped, first in rows:
        rtt = f"{first:.0f} ms" if first is not None else "none"
        times = cold[2] + warm[2]
        out.append(f"| {d} ms | {loss} % | {cold[0]}/{a.searches} | {cold[1]} of {peers} | {warm[0]}/{a.searches} | "
                   f"{warm[1]} of {peers} | {statistics.median(times):.2f} / {max(times):.2f} s | {dropped} | {rtt} |")
    text = "\n".join(out) + "\n"
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    with open(a.out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
