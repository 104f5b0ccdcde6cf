"""What a hall client can make the hub hold in memory: stalled topic subscribers with the
largest records, idle connections that declare a body and never send it, and the memory given
back after such an attack. Each test reads the hub's resident memory (VmRSS in
/proc/<pid>/status) and holds it to a stated bound; the figures go to standard error."""
import concurrent.futures
import os
import re
import resource
import select
import socket
import sys
import time

import pytest
import requests

from conftest import ON_WINDOWS
from hall_util import wait_until

# Loopback is counted like any hall address, and nothing is looked for outside it.
TEST_ARGS = ["--test-ips", "127.0.0.1", "--test-find", "127.0.0.1"]
SANITIZED = bool(os.environ.get("HUB_SANITIZE"))
MB = 1000 * 1000
# The largest relay message, of the bytes that escape longest: each becomes \u0001.
LARGEST = b"\x01" * 65536

pytestmark = [
    pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads resident memory from /proc"),
    pytest.mark.skipif(SANITIZED, reason="sanitizer builds keep freed memory in quarantine and shadow"),
]


def figure(text):
    print(f"[memory] {text}", file=sys.stderr, flush=True)


def rss(hub):
    """The hub's resident memory in bytes. Under wine the program runs inside the wine
    process that the test started, so its status is the program's."""
    with open(f"/proc/{hub.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def settled_rss(hub, rounds=10, step=0.2):
    """The lowest resident memory over a short while: what the hub holds once it is quiet."""
    low = rss(hub)
    for _ in range(rounds):
        time.sleep(step)
        low = min(low, rss(hub))
    return low


def warm_up(hub, topics=4):
    """Both loops, the relay and the allocator see the kinds of work the attack brings before
    the baseline is taken: a few streams that read, and publishes of the largest message."""
    streams = [StalledSubscriber(hub, f"warm{i}") for i in range(topics)]
    with requests.Session() as s:
        for i in range(topics):
            for _ in range(3):
                assert s.post(f"{hub.lan_url}/warm{i}", data=LARGEST, timeout=30).status_code == 200
    for st in streams:
        st.close()
    assert wait_until(lambda: hub.info()["subs"] == 0, limit=400)


class StalledSubscriber:
    """An NDJSON subscriber that reads its head and then nothing more, with a small receive
    buffer so that the hub's writes stall soon."""

    def __init__(self, hub, topic):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.s.settimeout(10)
        self.s.connect(("127.0.0.1", hub.lan_port))
        self.s.sendall(f"GET /{topic}/json HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = self.s.recv(4096)
            assert chunk, "the stream closed before its head"
            got += chunk
        assert got.startswith(b"HTTP/1.1 200"), got[:200]

    def close(self):
        self.s.close()


def stall_attack(hub, subscribers, messages):
    """`subscribers` stalled NDJSON streams from one address, one topic each, and `messages`
    of the largest kind published to every topic. Answers the streams (still open) and the
    publish statuses seen."""
    subs = [StalledSubscriber(hub, f"t{i}") for i in range(subscribers)]
    assert wait_until(lambda: hub.info()["subs"] == subscribers, limit=200)

    def publisher(first):
        statuses = {}
        with requests.Session() as s:
            for i in range(first, subscribers, 4):
                for _ in range(messages):
                    code = s.post(f"{hub.lan_url}/t{i}", data=LARGEST, timeout=30).status_code
                    statuses[code] = statuses.get(code, 0) + 1
        return statuses

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(publisher, range(4)))
    statuses = {}
    for r in results:
        for code, n in r.items():
            statuses[code] = statuses.get(code, 0) + n
    return subs, statuses


def test_stalled_subscribers_with_the_largest_records_hold_at_most_64_mb(make_hub):
    """40 NDJSON subscribers of one address (its limit), 40 topics, never reading, while 70
    messages of 64 KiB of control bytes go to each topic: every publish is answered 200 and the
    hub's resident memory grows by at most 64 MB. The bound held: a subscriber's queue keeps at
    most 1 MiB, its write under way included, so 40 of them pin at most 40 MiB of records; the
    rest is the allocator's. Measured while the streams are stalled, well within the 15 s a
    reply write may stall."""
    hub = make_hub(args=TEST_ARGS)
    warm_up(hub)
    base = settled_rss(hub)
    t0 = time.monotonic()
    subs, statuses = stall_attack(hub, 40, 70)
    took = time.monotonic() - t0
    grown = rss(hub) - base
    peak = grown
    for _ in range(5):  # a little later: what stays pinned, not only what was in flight
        time.sleep(0.1)
        peak = max(peak, rss(hub) - base)
    open_now = hub.info()["subs"]
    figure(f"40 stalled subscribers, 2,800 publishes of 64 KiB in {took:.1f} s: resident memory "
           f"{base / MB:.1f} MB before, +{grown / MB:.1f} MB after, peak +{peak / MB:.1f} MB")
    for s in subs:
        s.close()
    assert statuses == {200: 40 * 70}
    assert open_now == 40, "the subscribers were still stalled when measured"
    assert peak <= 64 * MB, f"resident memory grew by {peak / MB:.1f} MB"


def test_memory_goes_back_after_rounds_of_stalled_subscribers(make_hub):
    """The attack above with 20 subscribers, four rounds, everything closed between rounds:
    after each round the hub's resident memory is back within 32 MB of the first baseline
    (before the allocator gave freed memory back it grew round after round). Eight I/O loops,
    as on a laptop of eight cores or more: each loop's thread frees into an arena of its own."""
    hub = make_hub(args=TEST_ARGS, env={"HUB_IO_THREADS": "8"})
    warm_up(hub)
    base = settled_rss(hub)
    ends = []
    for _ in range(4):
        subs, statuses = stall_attack(hub, 20, 70)
        assert statuses == {200: 20 * 70}
        for s in subs:
            s.close()
        assert wait_until(lambda: hub.info()["subs"] == 0, limit=400)
        ends.append(wait_until(lambda: (lambda m: m if m - base <= 32 * MB else None)(settled_rss(hub, 4)),
                               limit=20, step=0.1) or rss(hub))
    figure(f"four rounds of 20 stalled subscribers: baseline {base / MB:.1f} MB, after each round "
           + ", ".join(f"{e / MB:.1f}" for e in ends) + " MB")
    for i, e in enumerate(ends):
        assert e - base <= 32 * MB, f"round {i + 1} ended {(e - base) / MB:.1f} MB above the baseline"


def raise_descriptor_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        pytest.skip(f"the descriptor limit {hard} is below the {need} this test needs")
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def hall_cap(hub):
    """The hall port's overall connection cap, as the hub logged it at start."""
    m = re.search(r"hall port: at most (\d+) connections", hub.log())
    assert m, "the hub logs its hall port's connection cap at start"
    return int(m.group(1))


def test_idle_declared_bodies_hold_at_most_64_mb_and_go_back(make_hub):
    """10,000 connections (200 loopback addresses, 50 each) that each send only a publish's
    header with Content-Length 65536 and then nothing: the hub's resident memory grows by at
    most 64 MB while they wait, and is back within 32 MB of where it was once they are gone.
    A declared length reserves only a small room; the body grows as it arrives, and an idle
    connection holds no read buffer. What stays is mostly the I/O loops' records of the 10,000
    sockets, which Asio keeps for reuse, scattered over the pages the connections freed."""
    count, per_addr = 10000, 50
    raise_descriptor_limit(count + 1000)  # the hub started below inherits the raised limit
    hub = make_hub(args=TEST_ARGS)
    head = b"POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n"
    # Warm up: a few whole publishes and a few idle ones on both loops.
    with requests.Session() as s:
        for _ in range(8):
            assert s.post(f"{hub.lan_url}/t", data=b"x" * 65536, timeout=30).status_code == 200
    base = settled_rss(hub)
    conns = []
    t0 = time.monotonic()
    try:
        for i in range(count):
            addr = f"127.0.1.{i // per_addr + 1}"
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            c.bind((addr, 0))
            c.settimeout(10)
            c.connect(("127.0.0.1", hub.lan_port))
            c.sendall(head)
            conns.append(c)
        took = time.monotonic() - t0
        time.sleep(1)  # every header read and its handler waiting for the body
        held = rss(hub) - base
        alive = hub.hub_get("info").status_code
        # The hall port holds at most its overall cap of connections (8,192 with the
        # descriptors of this machine): the rest are refused at once with a 503 and closed,
        # which leaves their sockets readable. The bound must hold for every one admitted.
        poller = select.poll()
        for c in conns:
            poller.register(c, select.POLLIN)
        refused = len(poller.poll(0))
        admitted = count - refused
        cap = hall_cap(hub)
    finally:
        for c in conns:
            c.close()
    after = wait_until(lambda: (lambda m: m if m - base <= 32 * MB else None)(settled_rss(hub, 4)),
                       limit=30, step=0.1) or rss(hub)
    figure(f"{count} idle declared-body connections opened in {took:.1f} s, {admitted} admitted "
           f"(hall port cap {cap}), {refused} refused: resident memory "
           f"{base / MB:.1f} MB before, +{held / MB:.1f} MB while they waited, "
           f"+{(after - base) / MB:.1f} MB after they were gone")
    assert alive == 200
    # The hub keeps its last free slots for addresses that hold few: an address holding n
    # gets one only while more than min(8n, cap/4) are free, so with 50 an address the port
    # stops a few hundred short of its cap.
    assert admitted >= min(count, cap) - 8 * per_addr - 16, f"only {admitted} of {count} admitted (cap {cap})"
    assert held <= 64 * MB, f"{count} idle connections added {held / MB:.1f} MB"
    if ON_WINDOWS:
        # Under wine the heap keeps what 10,000 sockets and their connections took (151 MB
        # measured after they were gone, compacting or not); only the bound while they wait
        # is the hub's to hold there.
        return
    assert after - base <= 32 * MB, f"{(after - base) / MB:.1f} MB stayed after the connections were gone"
