"""Slow and stalled clients on the hall port: whatever one client does, every other client
keeps being served, and what the slow one held is given back.

Figures (how many slow connections were held, the normal client's latencies meanwhile) go to
standard error; scripts/campaign/slow.sh runs the long versions and shows them."""
import json
import os
import re
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

import pytest
import requests

from board_helpers import KEY_A, Stream, board_rows, grant, post_state
from conftest import ON_WINDOWS
from hall_util import NdjsonStream, RawWS, publish, wait_until
from screen_client import Screen

ASAN = os.environ.get("HUB_SANITIZE", "").upper() in ("1", "ON", "TRUE", "YES")
# Every client is counted per address (test-ips set), and nothing is ever looked for
# outside loopback.
TEST_ARGS = ["--test-ips", "127.0.0.1", "--test-find", "127.0.0.1"]
SLOW_HEADERS = int(os.environ.get("SLOW_HEADERS", "150" if ASAN else "400"))


def figure(text):
    print(f"[slow] {text}", file=sys.stderr, flush=True)


def get_ok(url, session):
    t0 = time.monotonic()
    r = session.get(url, timeout=10)
    assert r.status_code == 200
    return time.monotonic() - t0


def test_slow_headers_are_cut_while_another_client_is_served(make_hub):
    """Hundreds of clients trickle a header line every 2 s and never finish it: each is cut
    at the 10 s header time-out, without a reply, while a normal client keeps being served."""
    h = make_hub(args=TEST_ARGS)
    sel = selectors.DefaultSelector()
    opened = {}
    for i in range(SLOW_HEADERS):
        s = socket.socket()
        s.bind((f"127.0.{1 + i // 200}.{1 + i % 200}", 0))
        s.connect((h.lan_bind, h.lan_port))
        s.sendall(b"GET /hub/ping HTTP/1.1\r\nHost: x\r\n")
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        opened[s] = time.monotonic()
    held = wait_until(lambda: len(os.listdir(f"/proc/{h.proc.pid}/fd")) >= SLOW_HEADERS, limit=100)
    figure(f"slow-header connections held by the hub at once: {SLOW_HEADERS} (all accepted: {bool(held)})")

    cut = {}  # socket -> (seconds from its opening to the hub's close, bytes it got)
    latencies = []
    session = requests.Session()
    next_line = time.monotonic() + 2
    end = time.monotonic() + 30  # bound of the loop; the time-out is 10 s
    while len(cut) < len(opened) and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.02):
            s = key.fileobj
            try:
                got = s.recv(4096)
            except (ConnectionResetError, BlockingIOError):
                got = b""
            sel.unregister(s)
            cut[s] = (time.monotonic() - opened[s], got)
        if time.monotonic() >= next_line:
            for s in opened:
                if s not in cut:
                    try:
                        s.send(b"X-Trickle: a\r\n")
                    except OSError:
                        pass
            next_line += 2
        latencies.append(get_ok(h.lan_url + "/hub/ping", session))  # kept alive
        latencies.append(get_ok(h.lan_url + "/hub/ping", requests))  # a fresh connection
    for s in opened:
        s.close()
    waits = sorted(t for t, _ in cut.values())
    figure(f"normal requests while they were held: {len(latencies)}, latency p50 "
           f"{statistics.median(latencies) * 1000:.1f} ms, max {max(latencies) * 1000:.1f} ms")
    if waits:
        figure(f"slow-header connections cut after {waits[0]:.1f} s to {waits[-1]:.1f} s")
    assert len(cut) == len(opened), f"{len(opened) - len(cut)} slow connections were never cut"
    assert all(got == b"" for _, got in cut.values()), "a timed-out header gets no reply"
    assert waits[-1] < 20


def test_slowhttptest_slowloris_leaves_the_service_available(make_hub, tmp_path):
    """Debian's slowhttptest in slow-header mode; its own probe checks the service throughout."""
    tool = shutil.which("slowhttptest")
    assert tool, "slowhttptest is missing: run scripts/setup.sh"
    h = make_hub(args=TEST_ARGS)
    out = tmp_path / "slowloris"
    conns = 100 if ASAN else 300
    run = subprocess.run([tool, "-H", "-c", str(conns), "-r", "300", "-i", "3", "-l", "40", "-p", "5",
                          "-u", f"{h.lan_url}/hub/ping", "-g", "-o", str(out)],
                         check=True, capture_output=True, text=True, timeout=120)
    # It stops early when the hub has closed every connection, and at the time limit else.
    exit_status = re.sub(r"\x1b\[[0-9;]*m", "", run.stdout).split("Exit status:")[-1].strip().splitlines()[0]
    with open(f"{out}.csv") as f:
        rows = [line.strip().split(",") for line in f if line.strip()]
    head, rows = rows[0], rows[1:]
    col = {name.strip().lower(): i for i, name in enumerate(head)}
    # The availability column holds the connection count while the probe got its reply, 0 when not.
    avail = [int(r[col["service available"]]) > 0 for r in rows]
    connected = max(int(r[col["connected"]]) for r in rows)
    figure(f"slowhttptest slowloris: {conns} connections, at most {connected} connected at once, "
           f"service available in {sum(avail)}/{len(avail)} samples, ended after {len(rows)} s: {exit_status}")
    assert rows and all(avail)
    assert exit_status == "No open connections left", "the hub never cut the slow headers"
    assert requests.get(h.lan_url + "/hub/ping", timeout=10).status_code == 200


def trickle(host, port, head, pieces, every, limit):
    """Sends `head`, then one piece every `every` seconds until a reply arrives (or `limit`
    seconds pass); answers (reply bytes, seconds until the hub closed)."""
    s = socket.create_connection((host, port), timeout=limit)
    t0 = time.monotonic()
    got = b""
    try:
        s.sendall(head)
        s.settimeout(every)
        for piece in pieces:
            try:
                b = s.recv(65536)
                if not b:
                    break
                got += b
                break
            except socket.timeout:
                pass
            try:
                s.sendall(piece)
            except OSError:
                break
        s.settimeout(max(1.0, limit - (time.monotonic() - t0)))
        while True:
            try:
                b = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not b:
                break
            got += b
    finally:
        s.close()
    return got, time.monotonic() - t0


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


# A byte a second (or a chunk a second) keeps the connection busy but never completes the
# body: the 15 s deadline is for the whole body, not for the gaps between its pieces.
SLOW_BODIES = [
    # name, path, framing header, pieces, status, reply text
    ("publish, declared length", "/slow", "Content-Length: 40", [b"a"] * 40, 413, b"too large\n"),
    ("publish, chunked", "/slow", "Transfer-Encoding: chunked", [chunk(b"a")] * 40, 413, b"too large\n"),
    ("board score, declared length", f"/board/9/k/{KEY_A}", "Content-Length: 40", [b" "] * 40, 400, b"bad\n"),
    ("board score, chunked", f"/board/9/k/{KEY_A}", "Transfer-Encoding: chunked", [chunk(b" ")] * 40, 400,
     b"bad\n"),
]


def test_trickled_bodies_are_refused_at_the_body_deadline(make_hub):
    h = make_hub(args=TEST_ARGS)
    grant(h, {"keys": {"9": KEY_A}})
    sub = NdjsonStream(h.lan_bind, h.lan_port, "/slow,done/json", timeout=60)
    assert sub.line()["event"] == "open"
    results = {}

    def run(case):
        name, path, framing, pieces, _, _ = case
        head = f"POST {path} HTTP/1.1\r\nHost: x\r\n{framing}\r\n\r\n".encode()
        results[name] = trickle(h.lan_bind, h.lan_port, head, pieces, 1.0, 30)

    threads = [threading.Thread(target=run, args=(c,)) for c in SLOW_BODIES]
    for t in threads:
        t.start()
    # The hub serves others meanwhile.
    latencies = []
    while any(t.is_alive() for t in threads):
        latencies.append(get_ok(h.lan_url + "/board/info", requests))
        time.sleep(0.2)
    for t in threads:
        t.join()
    for name, _, _, _, status, text in SLOW_BODIES:
        got, took = results[name]
        figure(f"trickled body ({name}): refused after {took:.1f} s")
        assert got.startswith(b"HTTP/1.1 %d " % status), (name, got[:200])
        assert got.endswith(b"\r\n\r\n" + text), (name, got[-200:])
        assert took < 25, name
    figure(f"normal requests meanwhile: {len(latencies)}, max latency {max(latencies) * 1000:.1f} ms")
    # Nothing was published or stored.
    publish(h, "done")
    assert sub.line()["topic"] == "done"
    sub.close()
    assert board_rows(h).get(9, {"state": False})["state"] is False


def open_board_streams(h, source, mat, n):
    streams = [Stream(h.lan_bind, h.lan_port, f"/board/{mat}/json", source=source) for _ in range(n)]
    statuses = [s.status for s in streams]
    for s in streams:
        s.close()
    return statuses


def open_screens(h, source, n):
    screens = [Screen(h, source=source, timeout=10) for _ in range(n)]
    statuses = [s.status for s in screens]
    for s in screens:
        s.close()
    return statuses


def all_admitted(statuses):
    return all(s == 200 for s in statuses)


def test_stalled_board_stream_is_dropped_and_gives_back_its_slot(make_hub):
    """A board screen that stops reading for good is dropped once its queue fills; then its
    connection must not keep the address slot forever: the writes left after the drop have
    15 s each. The poster and the other screen are never held up."""
    h = make_hub(args=TEST_ARGS)
    stalled = Stream(h.lan_bind, h.lan_port, "/board/4/json", source="127.0.0.44", rcvbuf=4096)
    reader = Stream(h.lan_bind, h.lan_port, "/board/4/json", source="127.0.0.45")
    assert (stalled.status, reader.status) == (200, 200)
    assert reader.line()["event"] == "open"
    assert open_board_streams(h, "127.0.0.44", 4, 6) == [200] * 5 + [503], "the stalled screen holds a slot"
    pad = "x" * 60000
    session = requests.Session()
    posts = 0
    for i in range(3000):
        assert post_state(h, 4, json.dumps({"seq": i, "pad": pad}), session=session).status_code == 200
        posts += 1
        assert reader.state()["d"]["seq"] == i
        if i >= 256 and i % 16 == 0 and board_rows(h)[4]["subs"] == 1:
            break
    assert board_rows(h)[4]["subs"] == 1, "the stalled screen was never dropped"
    dropped = time.monotonic()
    # The stalled client never reads again. Its slot comes back once the hub gives up writing.
    freed = wait_until(lambda: all_admitted(open_board_streams(h, "127.0.0.44", 4, 6)), limit=80, step=0.5)
    figure(f"stalled board screen: dropped after {posts} posts, slot back after "
           f"{time.monotonic() - dropped:.1f} s")
    assert freed, "the dropped screen's connection kept its address slot"
    post_state(h, 4, b'{"after":1}', session=session)
    assert reader.state()["d"] == {"after": 1}
    stalled.close()
    reader.close()


def test_stalled_screen_stream_is_dropped_and_gives_back_its_slot(make_hub):
    h = make_hub(args=TEST_ARGS)
    big = "x" * (6 << 20)  # more than the socket buffers between the hub and a stalled screen
    prog = {"on": True, "title": "t", "items": [{"k": "big", "label": "b", "svg": big, "at": "0"}]}
    assert h.hub_post("screen", data=json.dumps(prog)).status_code == 200
    stalled = Screen(h, source="127.0.0.46", rcvbuf=4096, timeout=30)
    reader = Screen(h, source="127.0.0.47", timeout=30)
    assert (stalled.status, reader.status) == (200, 200)
    reader.opened()
    assert open_screens(h, "127.0.0.46", 8) == [200] * 7 + [503], "the stalled screen holds a slot"
    replies = []
    for n in range(40):
        items = [{"k": f"s{i}", "label": "l", "svg": f"<svg>{i}</svg>", "at": f"{n}"} for i in range(300)]
        r = h.hub_post("screen", data=json.dumps({"on": True, "title": "t", "items": items}))
        assert r.status_code == 200
        replies.append(r.json())
        assert reader.until_ready()[-1]["ver"] == replies[-1]["ver"]
        if replies[-1]["screens"] == 1:
            break
    assert replies[-1]["screens"] == 1, "the stalled screen was never dropped"
    dropped = time.monotonic()
    freed = wait_until(lambda: all_admitted(open_screens(h, "127.0.0.46", 8)), limit=80, step=0.5)
    figure(f"stalled hall screen: dropped after {len(replies)} changes, slot back after "
           f"{time.monotonic() - dropped:.1f} s")
    assert freed, "the dropped screen's connection kept its address slot"
    assert wait_until(lambda: h.info()["screens"] == 1)
    stalled.close()
    reader.close()
    assert wait_until(lambda: h.info()["screens"] == 0)


def stalled_client(h, source, path, ws=False):
    """A stream request from `source` whose client then never reads a byte."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((source, 0))
    s.connect((h.lan_bind, h.lan_port))
    up = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" if ws else ""
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n{up}\r\n".encode())
    return s


def next_message(read):
    while (rec := read())["event"] == "keepalive":
        pass
    return rec


def test_stalled_clients_of_every_kind_at_once(make_hub):
    """Clients of every stream kind stop reading while records keep coming. Every post returns
    and a reading client of each kind gets every record in order. Then, as each kind is
    specified: the WebSocket clients are dropped after a blocked 15 s frame write, the board and
    hall screens when their queues fill (and their connections and slots within 15 s of that),
    and the NDJSON topic streams, which lose records rather than being dropped, once their
    client has taken nothing for 15 s (their connections and slots with them)."""
    h = make_hub(args=TEST_ARGS)
    src = "127.0.0.60"
    stalled = ([stalled_client(h, src, "/t/json") for _ in range(5)] +
               [stalled_client(h, src, "/t/ws", ws=True) for _ in range(5)] +
               [stalled_client(h, src, "/board/6/json") for _ in range(3)] +
               [stalled_client(h, src, "/screen/json") for _ in range(3)])
    nd = NdjsonStream(h.lan_bind, h.lan_port, "/t/json", timeout=30)
    ws = RawWS(h.lan_bind, h.lan_port, "/t/ws", timeout=30)
    board = Stream(h.lan_bind, h.lan_port, "/board/6/json", source="127.0.0.61", timeout=30)
    screen = Screen(h, source="127.0.0.61", timeout=30)
    assert nd.line()["event"] == "open" and ws.recv_record()["event"] == "open"
    assert board.line()["event"] == "open"
    screen.opened()
    assert wait_until(lambda: (h.info()["subs"], h.info()["screens"], board_rows(h)[6]["subs"]) == (12, 4, 4))

    pad = "x" * 60000
    session = requests.Session()
    rounds = 0
    for i in range(1000):
        rounds += 1
        msg = b"%06d" % i + b"m" * 60000
        assert session.post(f"{h.lan_url}/t", data=msg, timeout=30).status_code == 200
        assert next_message(nd.line)["message"][:6] == "%06d" % i
        assert next_message(ws.recv_record)["message"][:6] == "%06d" % i
        assert post_state(h, 6, json.dumps({"seq": i, "pad": pad}), session=session).status_code == 200
        assert board.state()["d"]["seq"] == i
        if h.info()["screens"] > 1:
            items = [{"k": f"s{j}", "label": "l", "svg": f"<svg>{j}</svg>" + "y" * 3000, "at": f"{i}"}
                     for j in range(300)]
            r = h.hub_post("screen", data=json.dumps({"on": True, "title": "t", "items": items}))
            assert r.status_code == 200
            assert screen.until_ready()[-1]["ver"] == r.json()["ver"]
        if i >= 300 and i % 25 == 0 and board_rows(h)[6]["subs"] == 1 and h.info()["screens"] == 1:
            break
    t0 = time.monotonic()
    assert board_rows(h)[6]["subs"] == 1 and h.info()["screens"] == 1, "stalled screens were dropped"
    assert wait_until(lambda: h.info()["subs"] == 2, limit=800), \
        "the stalled WebSocket and NDJSON clients were not dropped"
    figure(f"stalled clients of every kind: {rounds} rounds of records, every post returned and every "
           f"reader got every record; WebSocket and NDJSON clients dropped {time.monotonic() - t0:.1f} s after "
           f"the board drop")
    # Slots: every stalled stream's comes back once its connection is given up.
    assert wait_until(lambda: all_admitted(open_board_streams(h, src, 6, 6)), limit=80, step=0.5)
    assert wait_until(lambda: all_admitted(open_screens(h, src, 8)), limit=80, step=0.5)
    topic = [Stream(h.lan_bind, h.lan_port, "/u/json", source=src) for _ in range(41)]
    assert [t.status for t in topic] == [200] * 40 + [503]
    for t in topic:
        t.close()
    for c in stalled:
        c.close()
    for c in (nd, ws, board, screen):
        c.close()
    assert wait_until(lambda: (h.info()["subs"], h.info()["screens"], board_rows(h)[6]["subs"]) == (0, 0, 0))


FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
SPEED = 10  # hub seconds per real second under faketime


@pytest.mark.skipif(ON_WINDOWS, reason="libfaketime speeds up the clocks of Linux programs, not wine's")
def test_idle_kept_alive_connection_is_closed_after_90_seconds(make_hub):
    """The 90 s idle time-out, with the hub's clocks running ten times faster under libfaketime
    (it speeds up CLOCK_MONOTONIC, hence the steady clock and Asio's timers; the header
    time-out below shows the same speed-up). The real 90 s are measured in the campaign."""
    assert os.path.exists(FAKETIME_LIB), "libfaketime is missing: run scripts/setup.sh"
    env = {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": f"+0 x{SPEED}", "FAKETIME_NO_CACHE": "1"}
    if ASAN:
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    h = make_hub(args=TEST_ARGS, env=env)
    req = b"GET /hub/ping HTTP/1.1\r\nHost: x\r\n\r\n"

    def served(s):
        s.sendall(req)
        head = b""
        while b"\r\n\r\n" not in head:
            b = s.recv(4096)
            assert b, "closed instead of serving"
            head += b
        assert head.startswith(b"HTTP/1.1 200 ")
        n = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
        body = head.split(b"\r\n\r\n", 1)[1]
        while len(body) < n:
            body += s.recv(4096)

    with socket.create_connection((h.lan_bind, h.lan_port), timeout=60) as s:
        # Requests 50 hub seconds apart keep one connection going: the time-out counts from
        # the end of the last request, not from the connection's start.
        for _ in range(3):
            served(s)
            time.sleep(50 / SPEED)
        served(s)
        t0 = time.monotonic()
        assert s.recv(100) == b"", "an idle connection is closed without a reply"
        idle = (time.monotonic() - t0) * SPEED
    with socket.create_connection((h.lan_bind, h.lan_port), timeout=60) as s:
        s.sendall(b"GET /hub/ping HTTP/1.1\r\n")
        t0 = time.monotonic()
        assert s.recv(100) == b""
        header = (time.monotonic() - t0) * SPEED
    figure(f"under faketime x{SPEED}: idle connection closed after {idle:.0f} hub seconds, "
           f"unfinished header after {header:.0f}")
    assert 50 < idle < 300 and header < 50


@pytest.mark.skipif(ON_WINDOWS, reason="a descriptor limit (prlimit) is a Linux fact; Windows has none of its kind")
def test_out_of_descriptors_the_hub_recovers(make_hub, tmp_path):
    """With a small descriptor limit, more slow-header clients than descriptors: the hall port
    takes only its share of them and refuses the rest, and once the header time-out has cut the
    slow ones it serves again (on both ports) without a restart."""
    wrapper = tmp_path / "hub-nofile"
    wrapper.write_text(f"#!/bin/sh\nexec prlimit --nofile=96:96 {os.path.abspath(h_bin())} \"$@\"\n")
    wrapper.chmod(0o755)
    env = {}
    if ASAN:
        # UBSan tests that a vtable pointer is readable by writing it into a pipe; with no
        # descriptor left that pipe cannot be made and the check reports a valid error
        # category (a time-out's) as having an invalid vptr. Only that report is silenced,
        # only for this hub; AddressSanitizer and every other check stay on.
        supp = tmp_path / "ubsan.supp"
        supp.write_text("vptr:boost/system/detail/error_category.hpp\n")
        env["UBSAN_OPTIONS"] = os.environ.get("UBSAN_OPTIONS", "") + f":suppressions={supp}"
    h = make_hub(args=TEST_ARGS, bin=str(wrapper), env=env)
    assert requests.get(h.lan_url + "/hub/ping", timeout=10).status_code == 200
    slow = []
    for i in range(160):
        s = socket.socket()
        s.bind((f"127.0.3.{1 + i}", 0))
        s.settimeout(30)
        s.connect((h.lan_bind, h.lan_port))  # completed by the kernel, accepted or not
        s.sendall(b"GET /hub/ping HTTP/1.1\r\nHost: x\r\n")
        slow.append(s)
    with open(f"/proc/{h.proc.pid}/limits") as f:
        assert any(ln.startswith("Max open files") and ln.split()[3:5] == ["96", "96"] for ln in f)
    fd_dir = f"/proc/{h.proc.pid}/fd"
    wait_until(lambda: len(os.listdir(fd_dir)) >= 90, limit=100)
    held = len(os.listdir(fd_dir))
    # Every slow client is cut in the end: the accepted ones by the time-out; those past the
    # hall port's share of the descriptors are refused at once with a 503 (or a reset, when
    # the close of the unread connection overtakes the reply).
    t0 = time.monotonic()
    refused = 0
    for s in slow:
        try:
            got = s.recv(len(REFUSED) + 1)
        except ConnectionResetError:
            got = b""
        if got:
            assert got == REFUSED
            refused += 1
        s.close()
    took = time.monotonic() - t0
    figure(f"descriptor limit 96: {len(slow)} slow-header clients, {held} descriptors in use at the peak, "
           f"{refused} refused with 503, all cut after {took:.1f} s")
    assert refused > 0, "no connection was refused: the hall port took every descriptor"
    assert requests.get(h.lan_url + "/hub/ping", timeout=30).status_code == 200
    assert h.info()["subs"] == 0
    assert h.proc.poll() is None


REFUSED = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
           b"X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: 5\r\n\r\nbusy\n")


def h_bin():
    from conftest import HUB_BIN
    return HUB_BIN
