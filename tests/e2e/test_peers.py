"""Other hubs: discovery on the hall port, forwarding to another hub, and the app window.

Every hub here that could sweep or forward runs with test-find or test-ips on loopback
addresses, and every target is on 127.0.0.0/8: nothing leaves this computer."""
import os
import socket
import stat
import subprocess
import threading
import urllib.parse

import pytest
import requests

from conftest import HUB_BIN, ON_WINDOWS, Hub, free_port, hub_command
from hall_util import Closed, NdjsonStream, back_to, open_fds, publish, wait_until

MARK = {"X-BV-Hub": "1"}


def host(n):
    return f"127.0.0.{n}"


def common_port(hosts):
    """A port that is free on every one of `hosts`."""
    for _ in range(50):
        p = free_port()
        socks = []
        try:
            for h in hosts:
                s = socket.socket()
                socks.append(s)
                s.bind((h, p))
            return p
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no common free port")


# For hubs that are not the subject of a search: should anything ever ask them to search,
# they too look only at loopback.
LOOPBACK_ONLY = ["--test-find", "127.0.0.1"]


def start_hub(make_hub, addr, port, *args):
    """A hub whose hall server listens on addr:port (app port on 127.0.0.1 as always)."""
    args = list(args) or LOOPBACK_ONLY
    h = make_hub(lan_bind=addr, args=args, start=False)
    h.lan_port = port
    h.start()
    return h


def find(h, **params):
    r = requests.get(f"{h.app_url}/hub/find", params=params, headers=MARK, timeout=60)
    assert r.status_code == 200
    assert r.headers["content-type"] == "application/json; charset=utf-8"
    assert r.headers["cache-control"] == "no-store"
    assert r.content.endswith(b"}\n")
    return r.json()["hubs"]


class Peer:
    """A small TCP server on a loopback address; `serve(conn)` runs for each connection on a
    thread of its own."""

    def __init__(self, addr, port, serve):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, port))
        self.sock.listen(512)
        self.serve = serve
        self.lock = threading.Lock()
        self.accepted = 0
        self.requests = []  # request heads as received
        self.client_closed = threading.Event()  # some client closed its side
        self.stop = threading.Event()
        self.conns = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            c.settimeout(30)
            with self.lock:
                self.accepted += 1
                self.conns.append(c)
            threading.Thread(target=self._run, args=(c,), daemon=True).start()

    def _run(self, c):
        try:
            self.serve(self, c)
        except OSError:
            pass

    def read_head(self, c):
        buf = b""
        while b"\r\n\r\n" not in buf:
            b = c.recv(65536)
            if not b:
                raise OSError("closed")
            buf += b
        head, rest = buf.split(b"\r\n\r\n", 1)
        with self.lock:
            self.requests.append(head.decode("latin-1"))
        return head.decode("latin-1"), rest

    def wait_client_close(self, c):
        """Blocks until the client closes its side (or 30 s pass)."""
        try:
            while c.recv(65536):
                pass
        except OSError:
            pass
        self.client_closed.set()

    def close(self):
        # shutdown wakes the threads blocked in accept and recv; close alone would not.
        self.stop.set()
        with self.lock:
            socks = [self.sock] + self.conns
        for c in socks:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
        self.thread.join(5)


def replying(status, body, extra=""):
    def serve(peer, c):
        peer.read_head(c)
        c.sendall(f"HTTP/1.1 {status} X\r\nContent-Length: {len(body)}\r\n{extra}Connection: close\r\n\r\n".encode()
                  + body)
        peer.wait_client_close(c)
    return serve


def silent(peer, c):
    """Accepts, reads the request and never answers."""
    peer.read_head(c)
    peer.wait_client_close(c)


@pytest.fixture
def peers():
    made = []

    def factory(addr, port, serve):
        p = Peer(addr, port, serve)
        made.append(p)
        return p

    yield factory
    for p in made:
        p.close()


# ---- discovery ----

def test_find_probes_test_find_in_byte_order_and_skips_itself(make_hub):
    port = common_port([host(n) for n in range(2, 6)])
    me = start_hub(make_hub, host(2), port, "--test-ips", host(2),
                   "--test-find", ",".join([host(4), host(5), host(2), host(3), "localhost", ""]))
    start_hub(make_hub, host(3), port)
    start_hub(make_hub, host(4), port)
    assert me.info()["lan"] is True
    want = [f"http://{host(3)}:{port}", f"http://{host(4)}:{port}"]
    # Its own address is skipped while its hall server is up; nothing listens on .5; a name is
    # never looked up and an empty piece names nothing.
    assert find(me) == want
    # The port: a decimal 1..65535 from the query (sign and leading zeros allowed), else lan-port.
    for bad in ["0", "65536", "abc", "", "1.5"]:
        assert find(me, port=bad) == want, bad
    assert find(me, port=f"+{port}") == want
    assert find(me, port=f"0{port}") == want
    assert find(me, port=str(free_port())) == []


def test_find_without_marker_or_with_post_is_refused(make_hub):
    me = make_hub(args=["--test-find", host(1)])
    r = requests.get(f"{me.app_url}/hub/find", timeout=10)
    assert (r.status_code, r.text) == (403, '{"err":"forbidden"}\n')
    r = requests.post(f"{me.app_url}/hub/find", headers=MARK, timeout=10)
    assert (r.status_code, r.text) == (404, '{"err":"unknown"}\n')


def test_own_addresses_are_probed_only_while_the_hall_server_is_down(make_hub):
    port = common_port([host(3)])
    up = start_hub(make_hub, host(3), port, "--test-ips", host(3))
    # A second hub on the same hall address and port cannot bind it: its hall server is down.
    down = start_hub(make_hub, host(3), port, "--test-ips", host(3))
    assert up.info()["lan"] is True
    assert wait_until(lambda: down.info()["lan"] is False)
    assert "сеть зала: порт" in down.log()
    # test-ips alone: the candidates are the own addresses themselves.
    assert find(up) == []
    assert find(down) == [f"http://{host(3)}:{port}"]


def test_replies_that_are_not_a_hub_are_not_listed(make_hub, peers):
    port = common_port([host(n) for n in range(2, 12)])
    cases = {
        2: (replying(200, b'{"hub":1}'), True),
        3: (replying(200, b'{"role":"hub","x":1}'), True),  # the quoted text is all that counts
        4: (replying(200, b"x" * 251 + b'"hub"'), True),     # ends at byte 256
        5: (replying(200, b"x" * 252 + b'"hub"'), False),    # ends at byte 257
        6: (replying(200, b'{"hu b":1} hub'), False),
        7: (replying(404, b'{"hub":1}'), False),
        8: (replying(500, b'{"hub":1}'), False),
        9: (replying(302, b'{"hub":1}', f"Location: http://{host(2)}:{port}/hub/ping\r\n"), False),
        10: (silent, False),  # accepts and never answers: the probe's own limit ends it
    }
    made = {n: peers(host(n), port, serve) for n, (serve, _) in cases.items()}
    me = start_hub(make_hub, host(11), port, "--test-ips", host(11),
                   "--test-find", ",".join(host(n) for n in cases))
    got = find(me)
    assert got == sorted(f"http://{host(n)}:{port}" for n, (_, ok) in cases.items() if ok)
    # The probes asked for the ping without the marker, and gave up on the silent peer themselves.
    head = made[2].requests[0]
    assert head.startswith("GET /hub/ping HTTP/1.1\r\n")
    assert "x-bv-hub" not in head.lower()
    assert made[10].client_closed.wait(10)


def test_nine_hubs_give_the_eight_smallest_in_byte_order(make_hub):
    port = common_port([host(n) for n in range(2, 12)])
    for n in range(2, 11):
        start_hub(make_hub, host(n), port)
    order = [7, 10, 2, 9, 3, 8, 4, 6, 5]
    me = start_hub(make_hub, host(11), port, "--test-ips", host(11), "--test-find", ",".join(host(n) for n in order))
    # ".10" sorts before ".2"; ".9" is the ninth and is cut.
    assert find(me) == [f"http://{host(n)}:{port}" for n in [10, 2, 3, 4, 5, 6, 7, 8]]


def test_sweep_runs_at_most_64_probes_at_once_without_a_thread_each(make_hub, peers):
    port = common_port([host(7), host(8)])
    peer = peers(host(7), port, silent)
    me = start_hub(make_hub, host(8), port, "--test-ips", host(8), "--test-find", ",".join([host(7)] * 200))
    base_fds = open_fds(me)
    samples = []  # (threads, open files) of the hub while the sweep runs
    done = threading.Event()

    def sample():
        while not ON_WINDOWS and not done.is_set():  # (Linux: /proc, sampled fast)
            try:
                samples.append((len(os.listdir(f"/proc/{me.proc.pid}/task")), open_fds(me)))
            except OSError:
                pass
            done.wait(0.05)

    t = threading.Thread(target=sample, daemon=True)
    t.start()
    try:
        assert find(me) == []
    finally:
        done.set()
        t.join()
    assert wait_until(lambda: peer.accepted == 200), "every piece of test-find is probed, repeats included"
    # Each silent peer holds its probe for the whole limit, so the gate is full most of the time;
    # one more file is the app's own request.
    if not ON_WINDOWS:
        most = max(f for _, f in samples) - base_fds
        assert 1 < most <= 64 + 1
        assert max(n for n, _ in samples) < 16


# ---- forwarding ----

def fwd_url(h, u):
    return f"{h.app_url}/hub/fwd?u={urllib.parse.quote(u, safe='')}"


def fwd_get(h, u, **kw):
    return requests.get(fwd_url(h, u), headers=MARK, timeout=30, **kw)


def fwd_post(h, u, data=b"x", method="POST"):
    return requests.request(method, fwd_url(h, u), data=data, headers=MARK, timeout=30)


def fwd_stream(h, u):
    return NdjsonStream("127.0.0.1", h.app_port, "/hub/fwd?u=" + urllib.parse.quote(u, safe=""),
                        headers="X-BV-Hub: 1\r\n")


@pytest.fixture
def pair(make_hub):
    """A hub that forwards (test-ips set) and a target hub on 127.0.0.1."""
    return make_hub(args=["--test-ips", "127.0.0.1"]), make_hub(args=LOOPBACK_ONLY)


BAD_URL = (400, '{"err":"bad url"}\n')


def test_forwarded_stream_patterns(pair):
    me, target = pair
    base = f"http://127.0.0.1:{target.lan_port}"
    passing = {f"{base}/t1,t-2_x/json": "t1,t-2_x", f"{base}/screen/json": None}
    for u, topics in passing.items():
        s = fwd_stream(me, u)
        try:
            assert s.status == 200, u
            assert s.headers["content-type"] == "application/x-ndjson; charset=utf-8"
            assert s.headers["cache-control"] == "no-store"
            rec = s.line()
            assert rec["event"] == "open", rec
            if topics:
                assert rec["topic"] == topics
        finally:
            s.close()
    # Addresses outside loopback are written with a group above 255, so that even a wrong
    # verdict could never connect anywhere.
    refused = [
        f"http://172.15.0.256:{target.lan_port}/t/json",
        f"http://172.32.0.256:{target.lan_port}/t/json",
        f"http://8.8.8.256:{target.lan_port}/t/json",
        f"http://localhost:{target.lan_port}/t/json",
        f"https://127.0.0.1:{target.lan_port}/t/json",
        "http://127.0.0.1/t/json",
        "http://127.0.0.1:8/t/json",
        f"{base}/t/json/",
        f"{base}/t/json?x=1",
        f"{base}/board/1/json",
        f"{base}/t/json\n",
        f"http://10.0.0.1:80@127.0.0.1:{target.lan_port}/t/json",
        "",
    ]
    for u in refused:
        r = fwd_get(me, u)
        assert (r.status_code, r.text) == BAD_URL, u
        assert r.headers["content-type"] == "text/plain; charset=utf-8"
        assert r.headers["cache-control"] == "no-store"
    # Passes the pattern but is no usable number: never looked up, the request cannot be made.
    for u in ["http://10.0.0.256:80/t/json", "http://10.0.0.1:99999/t/json", "http://10.0.0.01:80/t/json"]:
        r = fwd_get(me, u)
        assert (r.status_code, r.text) == BAD_URL, u


def test_forwarded_stream_target_length_limit(pair, peers):
    me, _ = pair
    port = common_port(["127.0.0.1"])
    peer = peers("127.0.0.1", port, replying(200, b'{"ok":1}\n'))
    head, tail = f"http://192.168.0.1:{port}/", "/json"
    at = head + "a" * (5000 - len(head) - len(tail)) + tail
    over = head + "a" * (5001 - len(head) - len(tail)) + tail
    assert (len(at), len(over)) == (5000, 5001)
    r = fwd_get(me, at)
    assert (r.status_code, r.text) == (200, '{"ok":1}\n')
    assert peer.requests[0].startswith("GET /" + "a" * (5000 - len(head) - len(tail)) + "/json HTTP/1.1\r\n")
    assert f"\r\nHost: 127.0.0.1:{port}\r\n" in peer.requests[0], "the stand-in address is turned back"
    r = fwd_get(me, over)
    assert (r.status_code, r.text) == BAD_URL
    assert len(peer.requests) == 1


def test_forwarded_stream_line_by_line(pair, peers):
    me, _ = pair
    port = common_port(["127.0.0.1"])
    go_on = threading.Event()
    long_line = b"L" * 10000 + b"\n"

    def serve(peer, c):
        peer.read_head(c)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Target: 1\r\nConnection: close\r\n\r\n"
                  b"first\n")
        # The next lines only after the app has the first one: each line is flushed alone.
        go_on.wait(30)
        c.sendall(b"\n" + long_line[:3000])
        c.sendall(long_line[3000:] + b"tail without line feed")
        c.close()

    peers("127.0.0.1", port, serve)
    s = fwd_stream(me, f"http://127.0.0.1:{port}/t/json")
    try:
        assert s.status == 200
        assert s.headers["content-type"] == "application/x-ndjson; charset=utf-8"
        assert "x-target" not in s.headers, "no header of the target is copied"
        assert s.raw_line() == b"first\n"
        go_on.set()
        # A bare line feed is a line too; the long one comes whole; the last piece is written.
        assert s.raw_line() == b"\n"
        assert s.raw_line() == long_line
        rest = b""
        try:
            while True:
                rest += s._chunk()
        except Closed:
            pass
        assert s.body + rest == b"tail without line feed"
    finally:
        go_on.set()
        s.close()


def test_forwarded_stream_ends_when_the_target_never_ends_a_chunk_line(pair, peers):
    """A target that sends a line and then an endless chunk extension cannot fill the hub's
    memory: the hub stops reading it after a bounded amount and the app's stream ends."""
    me, _ = pair
    port = common_port(["127.0.0.1"])
    sent = []

    def serve(peer, c):
        peer.read_head(c)
        c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n5;")
        junk, n = b"e" * 65536, 0
        try:
            while n < 256 * 1024 * 1024:
                c.sendall(junk)
                n += len(junk)
        except OSError:
            pass
        sent.append(n)
        c.close()

    peers("127.0.0.1", port, serve)
    s = fwd_stream(me, f"http://127.0.0.1:{port}/t/json")
    try:
        assert s.raw_line() == b"first\n"
        with pytest.raises(Closed):
            s.raw_line()
    finally:
        s.close()
    assert wait_until(lambda: sent, limit=400)
    assert sent[0] < 64 * 1024 * 1024, f"the hub read {sent[0] >> 20} MiB of one chunk line"


def test_forwarded_stream_error_status_is_passed_on(pair, peers):
    me, _ = pair
    port = common_port(["127.0.0.1"])
    peers("127.0.0.1", port, replying(404, b"no such stream\n", "X-Target: 1\r\n"))
    r = fwd_get(me, f"http://127.0.0.1:{port}/t/json")
    assert (r.status_code, r.content) == (404, b"no such stream\n")
    assert r.headers["content-type"] == "application/x-ndjson; charset=utf-8"
    assert "x-target" not in r.headers


def test_forwarded_redirect_is_not_followed(pair, peers):
    me, target = pair
    port = common_port(["127.0.0.1"])
    peers("127.0.0.1", port, replying(302, b"", f"Location: http://127.0.0.1:{target.lan_port}/t/json\r\n"))
    r = fwd_get(me, f"http://127.0.0.1:{port}/t/json", allow_redirects=False)
    assert (r.status_code, r.content) == (302, b"")
    assert "location" not in r.headers


def test_unreachable_targets_are_502(pair):
    me, _ = pair
    closed = free_port()
    for r in [fwd_get(me, f"http://127.0.0.1:{closed}/t/json"), fwd_post(me, f"http://127.0.0.1:{closed}/t")]:
        assert (r.status_code, r.text) == (502, '{"err":"unreachable"}\n')


def test_forwarded_stream_ends_when_the_app_goes_away(pair):
    me, target = pair
    fds = open_fds(me)
    s = fwd_stream(me, f"http://127.0.0.1:{target.lan_port}/gone1/json")
    assert s.line()["event"] == "open"
    assert wait_until(lambda: target.info()["subs"] == 1)
    publish(target, "gone1", b"hello")
    assert s.line()["message"] == "hello"
    s.close()
    # The request to the target is cancelled and its connection closed: the subscriber goes.
    assert wait_until(lambda: target.info()["subs"] == 0)
    assert back_to(me, fds)


def test_app_leaving_before_the_target_answers_cancels_the_request(pair, peers):
    me, _ = pair
    port = common_port(["127.0.0.1"])
    peer = peers("127.0.0.1", port, silent)
    c = socket.create_connection(("127.0.0.1", me.app_port), timeout=10)
    u = urllib.parse.quote(f"http://127.0.0.1:{port}/t/json", safe="")
    c.sendall(f"GET /hub/fwd?u={u} HTTP/1.1\r\nHost: 127.0.0.1:{me.app_port}\r\nX-BV-Hub: 1\r\n\r\n".encode())
    assert wait_until(lambda: len(peer.requests) == 1)
    c.close()
    assert peer.client_closed.wait(20), "the target's connection was closed"


def test_forwarded_post_patterns_and_acknowledgement(pair):
    me, target = pair
    base = f"http://127.0.0.1:{target.lan_port}/"
    t64 = "p" * 64
    s = NdjsonStream(target.lan_bind, target.lan_port, f"/{t64}/json")
    try:
        s.line()
        r = fwd_post(me, base + t64, data="через хаб".encode())
        assert (r.status_code, r.content) == (200, b'{"ok":1}')
        rec = s.line()
        assert (rec["event"], rec["topic"], rec["message"]) == ("message", t64, "через хаб")
    finally:
        s.close()
    # A key the target does not know: it answers 403, the app still gets the acknowledgement.
    r = fwd_post(me, base + "board/3/k/" + "k" * 16, data=b'{"a":1}')
    assert (r.status_code, r.content) == (200, b'{"ok":1}')
    assert target.info()["brdDeny"]["n"] == 1, "the target did refuse it"
    for u in [base + "p" * 65, base + "board/3/k/" + "k" * 15, base + "t/json", base + "board/100", base + "t?x=1",
              "http://172.15.0.256:80/t", "http://172.32.0.256:80/t", "http://8.8.8.256:80/t",
              f"http://localhost:{target.lan_port}/t", "http://127.0.0.1/t", ""]:
        r = fwd_post(me, u)
        assert (r.status_code, r.text) == BAD_URL, u
    # These pass the pattern, but their host or port is no usable number: never looked up, the
    # send fails. (The same hosts with 172.15 or 172.32 are refused above.)
    for u in ["http://172.16.0.256:80/t", "http://172.31.300.1:80/board/3", "http://10.0.0.1:99999/t"]:
        r = fwd_post(me, u)
        assert (r.status_code, r.text) == (502, '{"err":"unreachable"}\n'), u


def test_forwarded_post_body_limit(pair, peers):
    me, _ = pair
    port = common_port(["127.0.0.1"])
    got = []

    def serve(peer, c):
        head, rest = peer.read_head(c)
        n = int([l for l in head.split("\r\n") if l.lower().startswith("content-length:")][0].split(":")[1])
        while len(rest) < n:
            rest += c.recv(65536)
        got.append((head, rest))
        c.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\nConnection: close\r\n\r\nforbidden")
        peer.wait_client_close(c)

    peers("127.0.0.1", port, serve)
    body = bytes(range(256)) * 256
    assert len(body) == 65536
    r = fwd_post(me, f"http://127.0.0.1:{port}/topic", data=body)
    assert (r.status_code, r.content) == (200, b'{"ok":1}')
    head, sent = got[0]
    assert sent == body
    assert head.startswith("POST /topic HTTP/1.1\r\n")
    assert "\r\nContent-Type: text/plain; charset=utf-8" in head
    assert "\r\nContent-Length: 65536" in head
    r = fwd_post(me, f"http://127.0.0.1:{port}/topic", data=body + b"!")
    assert (r.status_code, r.text) == (413, '{"err":"too large"}\n')
    assert len(got) == 1


def test_forwarded_post_to_a_target_that_never_answers_gives_up(pair, peers):
    me, _ = pair
    port = common_port(["127.0.0.1"])
    peer = peers("127.0.0.1", port, silent)
    r = fwd_post(me, f"http://127.0.0.1:{port}/t")
    assert (r.status_code, r.text) == (502, '{"err":"unreachable"}\n')
    assert peer.client_closed.wait(10), "the hub closed its connection to the target"


@pytest.mark.parametrize("goodbye", ["fin", "rst"])
def test_forwarded_stream_ends_at_once_when_the_target_closes(pair, peers, goodbye):
    """A target that says goodbye ends the app's stream then, not after the silence limit."""
    me, _ = pair
    port = common_port(["127.0.0.1"])
    go = threading.Event()

    def serve(peer, c):
        peer.read_head(c)
        c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n{\"event\":\"open\"}\n\r\n")
        go.wait(30)
        if goodbye == "rst":
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        c.close()

    peers("127.0.0.1", port, serve)
    s = fwd_stream(me, f"http://127.0.0.1:{port}/t/json")
    try:
        assert s.line() == {"event": "open"}
        go.set()
        # Far below the 90 s limit: the stream's socket gives up after 10 s.
        with pytest.raises(Closed):
            s.raw_line()
    finally:
        go.set()
        s.close()


INTERIM = {
    "100": b"HTTP/1.1 100 Continue\r\n\r\n",
    "103": b"HTTP/1.1 103 Early Hints\r\nLink: </app/style.css>; rel=preload; as=style\r\n\r\n",
    "101": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: something\r\nConnection: Upgrade\r\n\r\n",
}
# (interim replies in order, whether each goes in a write of its own): a target's interim
# replies are skipped, however many up to the hub's bound of 32, whether they come alone or
# together with the final reply.
INTERIM_CASES = [
    (["100"], True), (["103"], True), (["101"], True), (["100", "103", "101"], False),
    (["100", "103", "101"], True), (["103"] * 32, False),
]


def interim_target(kinds, apart, final, read_body=False, before_final=None):
    """A target that answers with the interim replies `kinds`, then `final`."""
    def serve(peer, c):
        head, rest = peer.read_head(c)
        if read_body:
            n = int([l for l in head.split("\r\n") if l.lower().startswith("content-length:")][0].split(":")[1])
            while len(rest) < n:
                rest += c.recv(65536)
        out = [INTERIM[k] for k in kinds]
        if apart:
            for piece in out:
                c.sendall(piece)
            out = []
        if before_final:
            c.sendall(b"".join(out))
            out = []
            before_final(c)
        c.sendall(b"".join(out) + final)
        peer.wait_client_close(c)
    return serve


@pytest.mark.parametrize("kinds,apart", INTERIM_CASES)
def test_forwarded_stream_skips_interim_replies(pair, peers, kinds, apart):
    me, _ = pair
    port = common_port(["127.0.0.1"])
    body = b'{"event":"open","n":1}\nsecond\n'
    final = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
             + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
    peers("127.0.0.1", port, interim_target(kinds, apart, final))
    r = fwd_get(me, f"http://127.0.0.1:{port}/t/json")
    assert (r.status_code, r.content) == (200, body)
    assert r.headers["content-type"] == "application/x-ndjson; charset=utf-8"
    assert "link" not in r.headers and "upgrade" not in r.headers


@pytest.mark.parametrize("kinds,apart", INTERIM_CASES)
def test_forwarded_post_waits_for_the_final_reply_behind_interim_ones(pair, peers, kinds, apart):
    """The hub keeps the target's connection until the final reply, and only then
    acknowledges: closed after an interim reply, the target could lose the post."""
    me, _ = pair
    port = common_port(["127.0.0.1"])
    seen = {}

    def before_final(c):
        # The hub must still be waiting (its side open) well after the interim replies.
        c.settimeout(0.3)
        try:
            seen["open"] = c.recv(1) != b""
        except socket.timeout:
            seen["open"] = True
        finally:
            c.settimeout(30)
        seen["final"] = True

    final = b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"
    peers("127.0.0.1", port, interim_target(kinds, apart, final, read_body=True, before_final=before_final))
    r = fwd_post(me, f"http://127.0.0.1:{port}/topic", data=b"post")
    assert (r.status_code, r.content) == (200, b'{"ok":1}')
    assert seen == {"open": True, "final": True}


def test_more_interim_replies_than_the_bound_fail_the_request(pair, peers):
    me, _ = pair
    port = common_port(["127.0.0.1"])
    final = b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n"
    peers("127.0.0.1", port, interim_target(["100"] * 33, False, final))
    r = fwd_get(me, f"http://127.0.0.1:{port}/t/json")
    assert (r.status_code, r.text) == (502, '{"err":"unreachable"}\n')
    r = fwd_post(me, f"http://127.0.0.1:{port}/t")
    assert (r.status_code, r.text) == (502, '{"err":"unreachable"}\n')


def test_other_methods_and_missing_marker(pair):
    me, target = pair
    u = f"http://127.0.0.1:{target.lan_port}/t"
    for method in ["PUT", "DELETE", "PATCH"]:
        for target_u in [u, ""]:
            r = fwd_post(me, target_u, method=method)
            assert (r.status_code, r.text) == (405, '{"err":"method"}\n'), (method, target_u)
            assert r.headers["cache-control"] == "no-store"
    r = requests.post(fwd_url(me, u), data=b"x", timeout=10)
    assert (r.status_code, r.text) == (403, '{"err":"forbidden"}\n')


def test_without_test_ips_a_loopback_target_is_refused(make_hub):
    me, target = make_hub(args=LOOPBACK_ONLY), make_hub(args=LOOPBACK_ONLY)
    r = fwd_get(me, f"http://127.0.0.1:{target.lan_port}/t/json")
    assert (r.status_code, r.text) == BAD_URL
    r = fwd_post(me, f"http://127.0.0.1:{target.lan_port}/t")
    assert (r.status_code, r.text) == BAD_URL


# ---- the app window ----

FAKE_BROWSER = """#!/bin/sh
out="$FAKE_BROWSER_REC/$$"
{
  for a in "$@"; do printf 'arg %s\\n' "$a"; done
  for f in /proc/$$/fd/*; do printf 'fd %s\\n' "$(readlink "$f")"; done
} > "$out.tmp" && mv "$out.tmp" "$out"
"""


@pytest.fixture
def browser(tmpdir_path):
    """A fake browser first on PATH: each start leaves a record of its arguments and open files."""
    if ON_WINDOWS:
        # The Windows browser search (LOCALAPPDATA, ProgramFiles...) is covered by the unit
        # tests of the search rules; a shell script cannot stand in for a Windows browser.
        pytest.skip("the fake browser is a POSIX shell script on PATH")
    bindir = os.path.join(tmpdir_path, "bin")
    rec = os.path.join(tmpdir_path, "rec")
    os.makedirs(bindir)
    os.makedirs(rec)
    exe = os.path.join(bindir, "microsoft-edge")
    with open(exe, "w") as f:
        f.write(FAKE_BROWSER)
    os.chmod(exe, stat.S_IRWXU)

    class B:
        env = {"PATH": bindir + ":" + os.environ.get("PATH", ""), "FAKE_BROWSER_REC": rec}

        @staticmethod
        def records():
            out = []
            for name in os.listdir(rec):
                if not name.endswith(".tmp"):
                    with open(os.path.join(rec, name)) as f:
                        lines = f.read().splitlines()
                    out.append(([l[4:] for l in lines if l.startswith("arg ")],
                                [l[3:] for l in lines if l.startswith("fd ")]))
            return out

    return B


class WindowHub(Hub):
    """A hub started without --no-browser (the conftest hub always passes it)."""

    def __init__(self, root, window_args=(), **kw):
        self.window_args = list(window_args)
        super().__init__(root, **kw)

    def argv(self):
        return [a for a in super().argv() if a != "--no-browser"] + LOOPBACK_ONLY + self.window_args


def test_app_window_opens_in_app_mode_after_start(tmpdir_path, browser):
    quiet = [WindowHub(os.path.join(tmpdir_path, n), window_args=a, env=browser.env)
             for n, a in [("hidden", ["--hidden"]), ("nobrowser", ["--no-browser"])]]
    h = WindowHub(os.path.join(tmpdir_path, "shown"), env=browser.env)
    try:
        assert wait_until(lambda: len(browser.records()) >= 1, limit=400)
        wait_until(lambda: len(browser.records()) > 1, limit=20)
        recs = browser.records()
        assert [r[0] for r in recs] == [[f"--app=http://localhost:{h.app_port}/"]], \
            "only the hub without hidden or no-browser opens a window"
        assert not [fd for fd in recs[0][1] if fd.startswith("socket:")], "the browser gets none of the hub's sockets"
    finally:
        for x in quiet + [h]:
            x.stop()
    for x in quiet + [h]:
        assert not x.sanitizer_reports()


def test_second_start_opens_the_running_hubs_window_at_once(make_hub, browser):
    hub = make_hub(args=LOOPBACK_ONLY)

    def second(*opts):
        env = dict(hub.env)
        env.update(browser.env)
        env["LOCALAPPDATA"] = os.path.join(hub.root, "second")
        p = subprocess.run([*hub_command(), "--root", hub.app, "--app-port", str(hub.app_port), "--lan-port",
                            str(free_port()), "--lan-bind", "127.0.0.1", *LOOPBACK_ONLY, *opts], env=env,
                           capture_output=True, timeout=60)
        return p.returncode

    assert second("--hidden") == 0
    assert second("--no-browser") == 0
    assert second() == 0
    assert wait_until(lambda: len(browser.records()) >= 1, limit=400)
    wait_until(lambda: len(browser.records()) > 1, limit=20)
    assert [r[0] for r in browser.records()] == [[f"--app=http://localhost:{hub.app_port}/"]]
    assert hub.proc.poll() is None, "the running hub goes on"
