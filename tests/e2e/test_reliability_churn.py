"""Churn: many thousands of streams of every kind opened and abandoned at random points, many
at once. Afterwards nothing may be left behind: no subscriber, no screen, no address slot, no
descriptor, and no memory beyond a small allocator margin.

CHURN_CYCLES sets the cycles per kind (scripts/campaign/slow.sh runs 10,000)."""
import asyncio
import json
import os
import random
import socket
import struct
import sys
import time

from hall_util import FIRST_USE_HANDLES, open_fds, wait_until

ASAN = os.environ.get("HUB_SANITIZE", "").upper() in ("1", "ON", "TRUE", "YES")
CYCLES = int(os.environ.get("CHURN_CYCLES", "1000" if ASAN else "10000"))
WARMUP = max(200, CYCLES // 10)
IN_FLIGHT = 32  # per kind
# The churning clients come from these addresses; each is checked afterwards.
SOURCES = [f"127.0.5.{i}" for i in range(1, 9)]
MATS = range(1, 9)
TEST_ARGS = ["--test-ips", "127.0.0.1", "--test-find", "127.0.0.1"]
# Resident memory may grow this much over a full round after the warm-up round: allocator
# arenas and free lists settle at slightly different sizes. Under ASan freed memory also sits
# in its quarantine, capped here (for this hub only) so that it cannot hide a real growth.
RSS_MARGIN_MB = 32 if ASAN else 8
ASAN_QUARANTINE_MB = 16

KINDS = ["ndjson", "ws", "board", "screen"]
HOWS = ["partial-header", "after-header", "after-first-record", "mid-frame"]


def figure(text):
    print(f"[churn] {text}", file=sys.stderr, flush=True)


def request(kind, host, port):
    if kind == "ndjson":
        path = "/c%d,d/json" % random.randrange(4)
    elif kind == "ws":
        path = "/c%d,d/ws" % random.randrange(4)
    elif kind == "board":
        path = "/board/%d/json" % random.choice(MATS)
    else:
        path = "/screen/json"
    extra = ""
    if kind == "ws":
        extra = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" \
                "Sec-WebSocket-Version: 13\r\n"
    return f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n{extra}\r\n".encode()


async def first_record(kind, reader):
    """Reads the reply's head and the start of the first record; answers the status."""
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    if kind == "ws" and status == 101:
        await reader.readexactly(2)  # the open record's frame header
    elif status == 200:
        await reader.readuntil(b"\n")  # a chunk size line, then the open line follows
        await reader.readuntil(b"\n")
    return status


async def cycle(kind, host, port, stats):
    how = random.choice(HOWS if kind == "ws" else HOWS[:3])
    rst = random.random() < 0.3
    req = request(kind, host, port)
    try:
        reader, writer = await asyncio.open_connection(host, port, local_addr=(random.choice(SOURCES), 0))
    except OSError:
        stats["connect failed"] = stats.get("connect failed", 0) + 1
        return
    try:
        if how == "partial-header":
            writer.write(req[:random.randrange(1, len(req) - 1)])
        else:
            writer.write(req)
        await writer.drain()
        if how in ("after-first-record", "mid-frame"):
            status = await first_record(kind, reader)
            stats[status] = stats.get(status, 0) + 1
            if how == "mid-frame" and status == 101:
                # A masked frame cut inside its payload.
                writer.write(bytes([0x81, 0x80 | 100]) + os.urandom(4) + b"x" * random.randrange(0, 100))
                await writer.drain()
    except (OSError, asyncio.IncompleteReadError, ValueError):
        stats["cut by the hub"] = stats.get("cut by the hub", 0) + 1
    finally:
        sock = writer.get_extra_info("socket")
        if rst and sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            writer.transport.abort()
        else:
            writer.close()
        stats[how] = stats.get(how, 0) + 1


async def producer(host, app_port, lan_port, stop):
    """Records keep coming while the streams churn, so that writes meet vanishing clients."""
    n = 0
    while not stop.is_set():
        n += 1
        for port, req in (
                (lan_port, b"POST /d HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\nConnection: close\r\n\r\n"
                 + b"m" * 3000),
                (app_port, b"POST /hub/board?mat=%d HTTP/1.1\r\nHost: x\r\nX-BV-Hub: 1\r\nContent-Length: 9\r\n"
                 b"Connection: close\r\n\r\n[%07d]" % (random.choice(MATS), n))):
            try:
                r, w = await asyncio.open_connection(host, port)
                w.write(req)
                await w.drain()
                await r.read()
                w.close()
            except OSError:
                pass
        await asyncio.sleep(0.01)


async def churn(host, app_port, lan_port, per_kind):
    stats = {k: {} for k in KINDS}
    stop = asyncio.Event()
    prod = asyncio.create_task(producer(host, app_port, lan_port, stop))

    async def worker(kind, n):
        for _ in range(n):
            await cycle(kind, host, lan_port, stats[kind])

    t0 = time.monotonic()
    await asyncio.gather(*[worker(k, per_kind // IN_FLIGHT + (1 if i < per_kind % IN_FLIGHT else 0))
                           for k in KINDS for i in range(IN_FLIGHT)])
    stop.set()
    await prod
    return stats, time.monotonic() - t0


def rss_kb(h):
    with open(f"/proc/{h.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def quiet(h):
    """Waits (bounded) until no stream of any kind is left; answers the status record."""
    def done():
        info = h.info()
        return info["subs"] == 0 and info["screens"] == 0 and all(b["subs"] == 0 for b in info["boards"])
    assert wait_until(done, limit=400), h.info()
    return h.info()


def settle(h, base):
    """The descriptor count, once it is back to `base` (bounded wait: connections cut by their
    clients before finishing the header end at once, cut ones in the header time-out at most)."""
    wait_until(lambda: open_fds(h) <= base + FIRST_USE_HANDLES, limit=300)
    return open_fds(h)


def open_raw(src, h, req):
    """A request from `src`; answers the socket (left open) and the reply's status."""
    c = socket.socket()
    c.bind((src, 0))
    c.settimeout(10)
    c.connect((h.lan_bind, h.lan_port))
    c.sendall(req)
    head = b""
    while b"\r\n\r\n" not in head:
        b = c.recv(4096)
        assert b, "closed before the reply's head"
        head += b
    return c, int(head.split(b" ", 2)[1])


def limits_are_free(h):
    """Every churning address can again open its maximum of each kind of stream, and the
    stream one past it is refused (so the counting itself still works)."""
    nd = b"GET /free/json HTTP/1.1\r\nHost: x\r\n\r\n"
    ws = request("ws", "x", 0).replace(b"/c", b"/free", 1)
    for src in SOURCES:
        for reqs, want in (
                ([nd, ws] * 20 + [nd], [200, 101] * 20 + [503]),  # topic streams, both kinds: 40
                *[([b"GET /board/%d/json HTTP/1.1\r\nHost: x\r\n\r\n" % m] * 7, [200] * 6 + [503]) for m in MATS],
                ([b"GET /screen/json HTTP/1.1\r\nHost: x\r\n\r\n"] * 9, [200] * 8 + [503])):
            conns = []
            try:
                for req in reqs:
                    conns.append(open_raw(src, h, req))
                assert [st for _, st in conns] == want, (src, reqs[0])
            finally:
                for c, _ in conns:
                    c.close()
            quiet(h)


def test_churn_leaves_nothing_behind(make_hub):
    env = {}
    if ASAN:
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + f":quarantine_size_mb={ASAN_QUARANTINE_MB}"
    h = make_hub(args=TEST_ARGS, env=env)
    # A programme with some weight, so that a screen can vanish inside its snapshot.
    items = [{"k": f"s{i}", "label": "l", "svg": "<svg>" + "x" * 4000 + "</svg>", "at": "0"} for i in range(20)]
    assert h.hub_post("screen", data=json.dumps({"on": True, "title": "t", "items": items})).status_code == 200

    stats, took = asyncio.run(churn(h.lan_bind, h.app_port, h.lan_port, WARMUP))
    quiet(h)
    base_fds = open_fds(h)
    base_fds = settle(h, base_fds)
    base_rss = rss_kb(h)
    figure(f"warm-up: {WARMUP} cycles per kind in {took:.1f} s; {base_fds} descriptors, RSS {base_rss} kB")

    stats, took = asyncio.run(churn(h.lan_bind, h.app_port, h.lan_port, CYCLES))
    figure(f"churn: {CYCLES} cycles per kind ({len(KINDS) * CYCLES} connections, {IN_FLIGHT} in flight per "
           f"kind) in {took:.1f} s")
    for k in KINDS:
        figure(f"  {k}: " + ", ".join(f"{key}: {v}" for key, v in sorted(stats[k].items(), key=str)))
    info = quiet(h)
    assert info["subs"] == 0 and info["screens"] == 0
    after_fds = settle(h, base_fds)
    after_rss = rss_kb(h)
    figure(f"after: {after_fds} descriptors (before {base_fds}), RSS {after_rss} kB (before {base_rss} kB, "
           f"margin {RSS_MARGIN_MB} MB)")
    assert after_fds <= base_fds + FIRST_USE_HANDLES
    assert after_rss - base_rss < RSS_MARGIN_MB * 1024
    # Every churned stream kind was really admitted at times, not only refused.
    for k in KINDS:
        assert stats[k].get(101 if k == "ws" else 200, 0) > 0, (k, stats[k])
    limits_are_free(h)
