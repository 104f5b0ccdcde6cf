"""What one client on the hall port can make the hub hold: a reply that the client takes nothing
of is cut after 15 s of no progress (a slow reader is not), one address holds at most its share
of the connections, the hall port as a whole holds no more than the descriptor limit leaves beside
the app port, and a stalled download of a replaced advert keeps no old version in memory.

Whether the hub still holds a connection is read from the system's table of TCP connections
(/proc/net/tcp): a client that reads nothing cannot see the hub's close (its end waits behind the
bytes the client never took), but a connection the hub has closed belongs to no process any
more."""
import json
import os
import resource
import socket
import sys
import threading
import time

import pytest
import requests

from board_helpers import post_state
from conftest import ON_WINDOWS
from hall_util import RawWS, publish, wait_until

# Every client is counted per address (test-ips set), and nothing is looked for outside loopback.
TEST_ARGS = ["--test-ips", "127.0.0.1", "--test-find", "127.0.0.1"]
MIB = 1 << 20
BIG = (bytes(range(251)) * (8 * MIB // 251 + 1))[:8 * MIB]
REFUSED = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
           b"X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: 5\r\n\r\nbusy\n")
ASAN = os.environ.get("HUB_SANITIZE", "").upper() in ("1", "ON", "TRUE", "YES")
PER_ADDRESS = 256  # connections one address may hold on the hall port (net/conn_limit.cpp)


def figure(text):
    print(f"[holds] {text}", file=sys.stderr, flush=True)


def hex_endpoint(host, port):
    """An IPv4 endpoint as /proc/net/tcp writes it."""
    return "%08X:%04X" % (int.from_bytes(socket.inet_aton(host), "little"), port)


def hub_holds(hub, socks):
    """Of the client sockets `socks`, those whose connection the hub still holds: the hub's end
    of it exists and belongs to a process (an orphaned end, closed by the hub but still sending
    what it had, has inode 0)."""
    held = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            if parts[1].endswith(":%04X" % hub.lan_port) and parts[9] != "0":
                held.add(parts[2])
    return [s for s in socks if hex_endpoint(*s.getsockname()) in held]


def stalled(hub, path, source=None, headers=""):
    """A client that sends one request and never reads (a small receive buffer, so that the
    hub's side fills soon)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    if source:
        s.bind((source, 0))
    s.settimeout(10)
    s.connect((hub.lan_bind, hub.lan_port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n{headers}\r\n".encode())
    return s


def read_all(s, limit=60):
    """Everything the peer sends until it closes (bounded): the bytes."""
    s.settimeout(limit)
    out = bytearray()
    try:
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            out += b
    except (ConnectionResetError, socket.timeout):
        pass
    return bytes(out)


def body_of(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return head, body


def test_a_client_that_takes_nothing_is_cut_a_slow_reader_is_not(make_hub):
    """Side by side: a download, an NDJSON topic stream, a WebSocket topic stream and a board
    stream whose clients read nothing while the hub has bytes for them are each cut 15 s after
    the last byte went (not before 10 s, by 30 s for the download; the streams first take a few
    seconds of records to fill the buffers), while a client that reads 64 KiB a second for 20 s
    gets the whole 8 MiB file afterwards."""
    h = make_hub(args=TEST_ARGS, app_files={"index.html": b"<!doctype html>", "big.bin": BIG})
    t0 = time.monotonic()
    cases = {
        "download": (stalled(h, "/app/big.bin"), 30),
        "ndjson": (stalled(h, "/t/json"), 40),
        "websocket": (RawWS(h.lan_bind, h.lan_port, "/t/ws", rcvbuf=4096).c.s, 40),
        "board": (stalled(h, "/board/3/json"), 40),
    }
    flowing = threading.Event()
    flowing.set()

    def records():
        # Control bytes: each is six in a topic record, so the streams' buffers fill in seconds.
        msg = b"\x01" * 65536
        state = json.dumps({"pad": "x" * 60000})
        session = requests.Session()
        for _ in range(240):  # at most 60 s
            if not flowing.is_set():
                return
            publish(h, "t", msg)
            post_state(h, 3, state, session=session)
            time.sleep(0.25)

    slow = {"got": bytearray(), "early": 0}

    def slow_reader():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(30)
        s.connect((h.lan_bind, h.lan_port))
        s.sendall(b"GET /app/big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        end = time.monotonic() + 20
        while time.monotonic() < end:
            want = 65536
            while want > 0:
                b = s.recv(want)
                if not b:
                    return
                slow["got"] += b
                want -= len(b)
            time.sleep(1)
        slow["early"] = len(slow["got"])
        slow["got"] += read_all(s)
        s.close()

    feeder = threading.Thread(target=records)
    reader = threading.Thread(target=slow_reader)
    feeder.start()
    reader.start()
    ended = {}
    try:
        while len(ended) < len(cases) and time.monotonic() - t0 < 50:
            held = hub_holds(h, [s for s, _ in cases.values()])
            for name, (s, _) in cases.items():
                if name not in ended and s not in held:
                    ended[name] = time.monotonic() - t0
            time.sleep(0.25)
    finally:
        flowing.clear()
        feeder.join()
        reader.join()
    figure("cut after (s): " + ", ".join(f"{k} {v:.1f}" for k, v in sorted(ended.items())) +
           f"; the slow reader had {slow['early']} bytes after 20 s, then all {len(body_of(slow['got'])[1])}")
    for name, (s, bound) in cases.items():
        assert name in ended, f"the stalled {name} was never cut"
        assert 10 <= ended[name] <= bound, (name, ended[name])
        # The cut is a close: once the client reads, what was on its way comes, then the end.
        rest = read_all(s, limit=20)
        assert len(rest) < len(BIG), name
        s.close()
    head, body = body_of(bytes(slow["got"]))
    assert head.startswith(b"HTTP/1.1 200"), head[:100]
    assert slow["early"] < len(BIG) // 2, "the reply was not still going when the slow reader sped up"
    assert body == BIG
    assert "took nothing of its reply for 15 s" in h.log()
    assert h.proc.poll() is None


@pytest.mark.skipif(ON_WINDOWS, reason="Windows has no descriptor limit to set (setrlimit); the C runtime's "
                                       "table of open files is fixed")
def test_1100_stalled_downloads_leave_both_ports_answering(make_hub):
    """With soft and hard descriptor limits of 1024 (so raising cannot help), 1,100 downloads of
    an 8 MiB file from 49 addresses that never read: the hall port takes only its share (the
    rest get the 503), the hub stays under its limit, /hub/info on the app port and /hub/ping
    from a fresh address are answered, and once the stalled downloads are cut everything is
    served again."""
    h = make_hub(args=TEST_ARGS, app_files={"index.html": b"<!doctype html>", "big.bin": BIG}, start=False)
    h.preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
    h.start()
    with open(f"/proc/{h.proc.pid}/limits") as f:
        assert any(ln.startswith("Max open files") and ln.split()[3:5] == ["1024", "1024"] for ln in f)
    assert "descriptors: 1024 (was 1024, the system's most 1024); hall port: at most 384 connections" in h.log()
    fd_dir = f"/proc/{h.proc.pid}/fd"
    most_fds = [len(os.listdir(fd_dir))]

    def sample():
        most_fds[0] = max(most_fds[0], len(os.listdir(fd_dir)))

    socks = []
    t0 = time.monotonic()
    for i in range(1100):
        socks.append(stalled(h, "/app/big.bin", source=f"127.0.0.{2 + i % 49}"))
        if i % 50 == 0:
            sample()
    opened = time.monotonic() - t0
    # Each client learns what it got: the head of the file's reply, or the refusal (or a reset,
    # when the close of the unread connection overtook the 503).
    admitted, refused = [], 0
    for s in socks:
        s.settimeout(5)
        try:
            got = s.recv(len(REFUSED))
        except ConnectionResetError:
            got = b""
        except socket.timeout:
            raise AssertionError("a connection got neither its reply nor a refusal")
        if got.startswith(b"HTTP/1.1 200"):
            admitted.append(s)
        else:
            assert got in (REFUSED, b""), got[:80]
            refused += 1
    sample()
    # Both ports answer while the hall port is full.
    t1 = time.monotonic()
    assert requests.get(h.app_url + "/hub/info", timeout=5).status_code == 200
    info_took = time.monotonic() - t1
    fresh = socket.socket()
    fresh.bind(("127.0.0.51", 0))
    fresh.settimeout(5)
    fresh.connect((h.lan_bind, h.lan_port))
    fresh.sendall(b"GET /hub/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert read_all(fresh, limit=5).startswith(b"HTTP/1.1 200")
    fresh.close()
    sample()
    figure(f"1100 stalled downloads opened in {opened:.1f} s: {len(admitted)} admitted, {refused} refused; "
           f"/hub/info in {info_took * 1000:.0f} ms; at most {most_fds[0]} descriptors")
    assert 0 < len(admitted) <= 384 and refused == 1100 - len(admitted)
    assert most_fds[0] < 1024
    # The stalled ones are cut in the end, and the hub serves everyone again.
    wait_until(lambda: (sample(), not hub_holds(h, admitted))[1], limit=160, step=0.25)
    assert not hub_holds(h, admitted), "stalled downloads still held after 40 s"
    took = time.monotonic() - t0
    for s in socks:
        s.close()
    again = socket.socket()
    again.bind(("127.0.0.2", 0))
    again.settimeout(30)
    again.connect((h.lan_bind, h.lan_port))
    again.sendall(b"GET /app/big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, body = body_of(read_all(again))
    again.close()
    assert head.startswith(b"HTTP/1.1 200") and body == BIG
    assert requests.get(h.lan_url + "/hub/ping", timeout=5).status_code == 200
    log = h.log()
    figure(f"all cut {took:.1f} s after the first opened; at most {most_fds[0]} descriptors")
    assert "accept failed" not in log
    assert "refused: the port holds" in log
    assert most_fds[0] < 1024
    assert h.proc.poll() is None


def test_one_address_holds_at_most_its_share(make_hub):
    """One address opens 10 connections more than its cap: exactly those 10 are refused with the
    503 at once, another address is still served, and once the first address's connections end
    it is served again."""
    h = make_hub(args=TEST_ARGS)
    held = []
    for _ in range(PER_ADDRESS + 10):
        s = socket.socket()
        s.bind(("127.0.0.60", 0))
        s.settimeout(5)
        s.connect((h.lan_bind, h.lan_port))
        held.append(s)
    time.sleep(1)  # the refusals are written at the accept; the others wait for a request
    refused = 0
    for s in held:
        s.setblocking(False)
        try:
            got = s.recv(len(REFUSED))
        except BlockingIOError:
            continue  # admitted: the hub waits for its request
        except ConnectionResetError:
            got = b""
        assert got in (REFUSED, b""), got[:80]
        refused += 1
    figure(f"{PER_ADDRESS + 10} connections from one address: {refused} refused")
    assert refused == 10
    assert requests.get(h.lan_url + "/hub/ping", timeout=5).status_code == 200
    assert "refused: that address holds 256 connections already" in h.log()
    for s in held:
        s.close()

    def served():
        s = socket.socket()
        s.bind(("127.0.0.60", 0))
        s.settimeout(5)
        s.connect((h.lan_bind, h.lan_port))
        s.sendall(b"GET /hub/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        ok = read_all(s, limit=5).startswith(b"HTTP/1.1 200")
        s.close()
        return ok

    assert wait_until(served, limit=100, step=0.1)


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def test_stalled_downloads_keep_no_replaced_advert(make_hub):
    """Six versions of a 40 MiB advert, each replaced by the next while a download of it that
    never reads is open: the hub's resident memory stays within 64 MB above its level before
    the first upload (the current version alone is 42 MB; six held versions would be 252 MB),
    and a reader gets the current version whole."""
    env = {}
    if ASAN:
        # The sanitizer keeps freed blocks in its quarantine (256 MB by default): capped for
        # this hub, so that it cannot hide versions held, nor count freed ones as held.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8"
    h = make_hub(args=TEST_ARGS, env=env)
    size = 40 * MIB
    before = rss_mb(h.proc.pid)
    downloads = []
    t0 = time.monotonic()
    for v in range(6):
        data = bytes([v + 1]) * size
        r = h.hub_post("adfile?id=promo", data=data, headers={"Content-Type": "video/mp4"})
        assert r.status_code == 200, r.text
        del data
        s = stalled(h, "/board/file/promo")
        downloads.append(s)
        wait_until(lambda: hub_holds(h, [s]), limit=40)
    time.sleep(1)  # the last download's first bytes have gone; it waits now
    after = rss_mb(h.proc.pid)
    within = time.monotonic() - t0
    still = len(hub_holds(h, downloads))
    figure(f"six 40 MiB versions, each held by a stalled download: {before:.0f} MB before, {after:.0f} MB after "
           f"({still} downloads still held, {within:.1f} s after the first)")
    assert still == 6 or within >= 14, "a stalled download ended before the memory was read"
    assert after - before <= (80 if ASAN else 64)  # (the sanitizer's shadow of 40 MiB: 5 MB more)
    r = requests.get(h.lan_url + "/board/file/promo", timeout=60)
    assert r.status_code == 200 and r.headers["Content-Type"] == "video/mp4"
    assert len(r.content) == size and r.content == bytes([6]) * size
    # The downloads of replaced versions end once their client reads (their bytes are gone):
    # each got a part of its own version. The current version's goes on (unless its 15 s
    # without progress are over by now).
    for v, s in enumerate(downloads):
        head, body = body_of(read_all(s, limit=30))
        assert head.startswith(b"HTTP/1.1 200") and body == bytes([v + 1]) * len(body)
        if v < 5:
            assert len(body) < size, v
        s.close()
    assert h.proc.poll() is None
