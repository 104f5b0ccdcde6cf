"""Hostile HTTP framing on both ports: each request gets the standard's answer, the connection
closes after it, and nothing sent behind it on the same connection is served."""
import os
import socket
import threading
import time

import pytest

from hall_util import NdjsonStream, RawWS, wait_until
from test_reliability_faults import rss_kib


def exchange(port, data, timeout=5.0):
    """Sends `data` and reads until the hub closes. Answers (bytes received, closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = b""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                b = s.recv(65536)
            except socket.timeout:
                return got, False
            except ConnectionResetError:
                return got, True
            if not b:
                return got, True
            got += b
        return got, False


def chunked(*parts):
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in parts) + b"0\r\n\r\n"


SMUGGLED_HALL = b"POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nSMUGGLED"

# (name, header lines after the request line and Host, body, status)
CASES = [
    # A Transfer-Encoding whose last coding is not chunked: the body's end is unknown.
    ("te-gzip", "Transfer-Encoding: gzip\r\n", SMUGGLED_HALL, 400),
    ("te-xchunked", "Transfer-Encoding: xchunked\r\n", SMUGGLED_HALL, 400),
    ("te-chunked-identity", "Transfer-Encoding: chunked, identity\r\n", chunked(b"ab"), 400),
    ("te-chunked-twice", "Transfer-Encoding: chunked, chunked\r\n", chunked(b"ab"), 400),
    ("te-chunked-param", "Transfer-Encoding: chunked;q=1\r\n", chunked(b"ab"), 400),
    ("te-empty", "Transfer-Encoding: \r\n", chunked(b"ab"), 400),
    ("te-gzip-with-length", "Transfer-Encoding: gzip\r\nContent-Length: %d\r\n" % len(SMUGGLED_HALL),
     SMUGGLED_HALL, 400),
    # A coding under the chunked one would reach the handler still encoded.
    ("te-gzip-chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked(b"ab"), 501),
    ("te-gzip-then-chunked-lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked(b"ab"), 501),
    # Content-Length beside Transfer-Encoding, in either order, and two lengths.
    ("length-then-chunked", "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n", chunked(b"ab"), 400),
    ("chunked-then-length", "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n", chunked(b"ab"), 400),
    ("two-lengths", "Content-Length: 2\r\nContent-Length: 3\r\n", b"abc", 400),
    # Malformed chunk sizes and lines.
    ("size-leading-space", "Transfer-Encoding: chunked\r\n", b" 2\r\nab\r\n0\r\n\r\n", 400),
    ("size-plus", "Transfer-Encoding: chunked\r\n", b"+2\r\nab\r\n0\r\n\r\n", 400),
    ("size-0x", "Transfer-Encoding: chunked\r\n", b"0x2\r\nab\r\n0\r\n\r\n", 400),
    ("size-bare-lf", "Transfer-Encoding: chunked\r\n", b"2\nab\r\n0\r\n\r\n", 400),
    ("data-missing-crlf", "Transfer-Encoding: chunked\r\n", b"2\r\nabXY0\r\n\r\n", 400),
    ("size-overflow", "Transfer-Encoding: chunked\r\n", b"10000000000000000\r\nab\r\n0\r\n\r\n", 400),
    ("size-not-hex", "Transfer-Encoding: chunked\r\n", b"zz\r\nab\r\n0\r\n\r\n", 400),
    # Lines the parser would wait for without end: one chunk extension, the trailers. Each
    # must fit into the port's header limit (16 KiB on the hall port, 64 KiB on the app port).
    ("endless-extension", "Transfer-Encoding: chunked\r\n", b"2;" + b"a" * 300000, 400),
    ("long-extension", "Transfer-Encoding: chunked\r\n", b"2;" + b"a" * 70000 + b"\r\nab\r\n0\r\n\r\n", 400),
    ("trailers-too-large", "Transfer-Encoding: chunked\r\n",
     b"2\r\nab\r\n0\r\n" + b"".join(b"X%d: %s\r\n" % (i, b"v" * 1000) for i in range(70)) + b"\r\n", 431),
    ("one-huge-trailer", "Transfer-Encoding: chunked\r\n", b"2\r\nab\r\n0\r\nXn: " + b"v" * 70000 + b"\r\n\r\n", 431),
    ("endless-trailer", "Transfer-Encoding: chunked\r\n", b"2\r\nab\r\n0\r\nXn: " + b"v" * 300000, 431),
    # Header fields the standard refuses.
    ("bare-cr", "X-A: a\rb\r\n", b"", 400),
    ("bare-lf", "X-A: a\nX-B: b\r\n", b"", 400),
    ("nul-in-value", "X-A: a\x00b\r\n", b"", 400),
]


def port_of(hub, which):
    return hub.app_port if which == "app" else hub.lan_port


def request(hub, which, lines, body, host=None, method="POST", version="1.1"):
    """A request on `which` port to a route that reads its body, then a plain GET behind it."""
    if which == "app":
        host = host or f"localhost:{hub.app_port}"
        head = f"{method} /hub/who HTTP/{version}\r\nHost: {host}\r\nX-BV-Hub: 1\r\n"
        follow = f"GET /hub/info HTTP/1.1\r\nHost: localhost:{hub.app_port}\r\n\r\n"
    else:
        host = host or f"127.0.0.1:{hub.lan_port}"
        head = f"{method} /t HTTP/{version}\r\nHost: {host}\r\n"
        follow = "GET /hub/ping HTTP/1.1\r\nHost: x\r\n\r\n"
    return head.encode() + lines.encode("latin-1") + b"\r\n" + body, follow.encode()


def replies(data):
    return data.count(b"HTTP/1.1 ")


@pytest.mark.parametrize("which", ["app", "hall"])
@pytest.mark.parametrize("name,lines,body,status", CASES, ids=[c[0] for c in CASES])
def test_hostile_framing_is_refused_and_ends_the_connection(hub, which, name, lines, body, status):
    req, follow = request(hub, which, lines, body)
    got, closed = exchange(port_of(hub, which), req + follow)
    assert got.startswith(b"HTTP/1.1 %d " % status), got[:200]
    assert b"Connection: close\r\n" in got.split(b"\r\n\r\n")[0] + b"\r\n"
    assert replies(got) == 1, "something behind the refused request was served: %r" % got[:400]
    assert closed
    assert b"internal error" not in got
    assert "handler failed" not in hub.log()


@pytest.mark.parametrize("which", ["app", "hall"])
def test_sound_chunked_bodies_with_extensions_and_trailers_are_served(hub, which):
    """The bounds leave room for what clients really send; the connection then carries on."""
    body = b"1;name=value;x\r\n{\r\n1;" + b"e" * 8000 + b"\r\n}\r\n0;last\r\nX-Check: 1\r\nX-Other: " + \
        b"t" * 8000 + b"\r\n\r\n"
    req, follow = request(hub, which, "Transfer-Encoding: chunked\r\n", body)
    got, _ = exchange(port_of(hub, which), req + follow, timeout=2)
    assert replies(got) == 2, got[:400]
    assert got.startswith(b"HTTP/1.1 200 ")


@pytest.mark.parametrize("which", ["app", "hall"])
def test_folded_header_line_is_read_as_one_value(hub, which):
    """A folded (obs-fold) line is taken as its value with the fold turned into spaces, which
    the standard allows: the request is served and so is the next."""
    req, follow = request(hub, which, "X-A: a\r\n b\r\nContent-Length: 2\r\n", b"{}")
    got, _ = exchange(port_of(hub, which), req + follow, timeout=2)
    assert got.startswith(b"HTTP/1.1 200 ") and replies(got) == 2, got[:400]


def test_chunk_size_past_every_limit_is_refused_by_its_route(hub):
    """A chunk announcing 2^64-1 bytes is framing a handler may judge: the publish route reads
    one byte past its limit and refuses the body as too large."""
    req, follow = request(hub, "hall", "Transfer-Encoding: chunked\r\n", b"ffffffffffffffff\r\n" + b"a" * 70000)
    got, closed = exchange(hub.lan_port, req + follow)
    assert got.startswith(b"HTTP/1.1 413 ")
    assert got.endswith(b"too large\n")
    assert replies(got) == 1 and closed


def test_smuggled_request_reaches_no_subscriber(hub):
    sub = NdjsonStream("127.0.0.1", hub.lan_port, "/s/json", timeout=3)
    assert sub.line()["event"] == "open"
    for te in ("gzip", "xchunked", "chunked, identity"):
        req, _ = request(hub, "hall", f"Transfer-Encoding: {te}\r\n", SMUGGLED_HALL)
        got, closed = exchange(hub.lan_port, req)
        assert got.startswith(b"HTTP/1.1 400 ") and closed
    # A real message afterwards is the first thing the subscriber sees.
    exchange(hub.lan_port, b"POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nreal")
    assert sub.line()["message"] == "real"
    sub.close()


@pytest.mark.parametrize("which", ["app", "hall"])
def test_two_host_lines_are_refused(hub, which):
    good = f"localhost:{hub.app_port}"
    for first, second in ((good, "evil.example"), ("evil.example", good)):
        req = (f"GET /hub/info HTTP/1.1\r\nHost: {first}\r\nHost: {second}\r\n\r\n").encode()
        got, closed = exchange(port_of(hub, which), req)
        assert got.startswith(b"HTTP/1.1 400 ") and closed, got[:200]


def test_transfer_encoding_in_http10_is_refused(hub):
    req, follow = request(hub, "hall", "Transfer-Encoding: chunked\r\n", chunked(b"ab"), version="1.0")
    got, closed = exchange(hub.lan_port, req + follow)
    assert got.startswith(b"HTTP/1.1 400 ") and replies(got) == 1 and closed


@pytest.mark.parametrize("target_host,host,status", [
    ("evil.example:{port}", "localhost:{port}", 403),   # the authority in the target counts
    ("localhost:{port}", "evil.example", 200),           # ... and a good one passes whatever Host says
    ("LOCALHOST:{port}", "localhost:{port}", 200),
    ("127.0.0.1:{port}", "localhost:{port}", 200),
    ("localhost", "localhost:{port}", 403),
])
def test_absolute_form_target_is_checked_like_host(hub, target_host, host, status):
    p = hub.app_port
    req = (f"GET http://{target_host.format(port=p)}/hub/info HTTP/1.1\r\nHost: {host.format(port=p)}\r\n"
           "Connection: close\r\n\r\n").encode()
    got, _ = exchange(p, req)
    assert got.startswith(b"HTTP/1.1 %d " % status), got[:200]


def test_absolute_form_without_authority_is_refused(hub):
    got, closed = exchange(hub.app_port, f"GET http:///hub/info HTTP/1.1\r\nHost: localhost:{hub.app_port}\r\n\r\n"
                           .encode())
    assert got.startswith(b"HTTP/1.1 400 ") and closed


def test_absolute_form_on_the_hall_port_names_the_host_of_the_phone_page(hub):
    got, _ = exchange(hub.lan_port, b"GET http://10.1.2.3:47816/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Connection: close\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 200 ")
    assert b"http://10.1.2.3:47816/tv" in got


@pytest.mark.parametrize("opcode", [9, 10, 8])
def test_control_frame_over_125_bytes_is_a_protocol_error(hub, opcode):
    w = RawWS("127.0.0.1", hub.lan_port, "/t/ws", timeout=5)
    w.recv_record()
    w.send_frame(opcode, b"p" * 126)
    b0, op, payload, _ = w.recv_frame()
    assert (b0, op, payload) == (0x88, 8, b"\x03\xea"), "a close frame with status 1002"
    assert w.c.at_eof()
    assert wait_until(lambda: hub.info()["subs"] == 0)
    w.close()


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads resident memory from /proc")
def test_endless_extensions_and_trailers_keep_memory_bounded(make_hub):
    """16 clients send endless chunk extensions and trailers at full speed, reconnecting each
    time the hub refuses them; the hub's resident memory stays within 16 MiB of where it
    started and comes back afterwards. FRAMING_FLOOD_SECONDS sets how long (the campaign: 15)."""
    if os.environ.get("HUB_SANITIZE"):
        pytest.skip("sanitizer builds keep freed memory in quarantine")
    hub = make_hub()
    seconds = float(os.environ.get("FRAMING_FLOOD_SECONDS", "3"))
    # Warm up both loops and the allocator with ordinary requests first.
    for _ in range(20):
        exchange(hub.lan_port, b"POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab")
    base = rss_kib(hub.proc.pid)
    peak = base
    stop = time.monotonic() + seconds
    refused = []
    junk = b"a" * 65536

    def client(i):
        n = 0
        while time.monotonic() < stop:
            head = b"POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            head += b"2;" if i % 2 == 0 else b"2\r\nab\r\n0\r\nXn: "
            try:
                with socket.create_connection(("127.0.0.1", hub.lan_port), timeout=5) as s:
                    s.sendall(head)
                    while time.monotonic() < stop:
                        s.sendall(junk)
            except OSError:
                n += 1  # refused and closed: start again
        refused.append(n)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        peak = max(peak, rss_kib(hub.proc.pid))
        time.sleep(0.05)
    for t in threads:
        t.join()
    print(f"framing flood: {len(threads)} clients for {seconds:.0f} s, {sum(refused)} connections refused, "
          f"resident memory {base // 1024} MiB at the start, peak +{(peak - base) / 1024:.1f} MiB")
    assert sum(refused) >= 16, "every client was refused at least once"
    assert peak - base < 16 * 1024, f"resident memory grew by {(peak - base) // 1024} MiB"
    assert hub.info()["subs"] == 0
    assert wait_until(lambda: rss_kib(hub.proc.pid) - base < 4 * 1024, limit=100), \
        f"resident memory stayed {(rss_kib(hub.proc.pid) - base) // 1024} MiB above its start"
