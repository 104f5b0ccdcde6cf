"""Limits at their exact boundary, with the request arriving in pieces: the header limit of
the hall port (split at every awkward place, also behind a pipelined request) and every body
limit, exactly at the limit and one byte over, declared and chunked, sent slowly."""
import json
import socket
import time

import pytest
import requests

from board_helpers import KEY_A, board_rows, grant
from hall_util import NdjsonStream, publish

TEST_ARGS = ["--test-ips", "127.0.0.1", "--test-find", "127.0.0.1"]
HEADER_LIMIT = 16384
REPLY_431 = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Connection: close\r\n\r\n431 Request Header Fields Too Large")


@pytest.fixture(scope="module")
def mhub(tmp_path_factory):
    """One hub for the whole file; its sanitizer reports are checked at the end."""
    from conftest import Hub
    h = Hub(str(tmp_path_factory.mktemp("hub")), args=TEST_ARGS)
    grant_keys(h)
    yield h
    h.stop()
    assert not h.sanitizer_reports(), h.sanitizer_reports()


def grant_keys(h):
    assert grant(h, {"keys": {str(m): KEY_A for m in range(1, 31)}}).status_code == 200


def exchange(host, port, pieces, gap=0.05, timeout=30):
    """Sends the pieces with a pause between them, then reads until the hub closes (or
    `timeout`). A hub that refuses early may reset the rest of the upload: the reply it sent
    before is still read."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        for i, p in enumerate(pieces):
            if i:
                time.sleep(gap)
            try:
                s.sendall(p)
            except (BrokenPipeError, ConnectionResetError):
                break
        got = b""
        while True:
            try:
                b = s.recv(1 << 20)
            except (ConnectionResetError, socket.timeout):
                break
            if not b:
                break
            got += b
    return got


def cut(data, points):
    """`data` split at the given offsets (negative ones count from the end)."""
    offs = sorted({p % len(data) for p in points} - {0})
    return [data[a:b] for a, b in zip([0] + offs, offs + [len(data)])]


def header_of(total, port, close=True):
    """A GET whose header, request line to blank line, is exactly `total` bytes."""
    start = f"GET /hub/ping HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{'Connection: close' if close else 'X-A: b'}\r\nX-Pad: "
    end = "\r\n\r\n"
    return (start + "a" * (total - len(start) - len(end)) + end).encode()


# Split points: inside the final "\r\n\r\n" at each of its places, byte by byte through it,
# and across the whole header.
SPLITS = {
    "before the blank line": [-4],
    "inside it, after CR": [-3],
    "inside it, after CR LF": [-2],
    "inside it, before the last LF": [-1],
    "byte by byte through it": [-4, -3, -2, -1],
    "three pieces across": [1, 8192, -2],
}


@pytest.mark.parametrize("split", list(SPLITS), ids=list(SPLITS))
@pytest.mark.parametrize("pipelined", [False, True], ids=["alone", "behind a pipelined request"])
@pytest.mark.parametrize("total", [HEADER_LIMIT, HEADER_LIMIT + 1])
def test_header_limit_in_pieces(mhub, total, pipelined, split):
    req = header_of(total, mhub.lan_port)
    first = header_of(200, mhub.lan_port, close=False) if pipelined else b""
    pieces = cut(req, SPLITS[split])
    pieces[0] = first + pieces[0]
    got = exchange(mhub.lan_bind, mhub.lan_port, pieces)
    replies = got.split(b"HTTP/1.1 ")[1:]
    if pipelined:
        assert replies[0].startswith(b"200 "), got[:300]
        replies = replies[1:]
    assert len(replies) == 1, got[:600]
    if total == HEADER_LIMIT:
        assert replies[0].startswith(b"200 ") and replies[0].endswith(b'{"hub":1}'), got[-300:]
    else:
        assert b"HTTP/1.1 " + replies[0] == REPLY_431


def test_unfinished_header_past_the_limit_is_refused_at_once(mhub):
    """An unfinished header that has already passed the limit gets the 431 as it stands, not
    the header time-out's silent close."""
    req = header_of(HEADER_LIMIT + 4000, mhub.lan_port)[:-4]  # no blank line, ever
    with socket.create_connection((mhub.lan_bind, mhub.lan_port), timeout=30) as s:
        s.sendall(req[:8000])
        time.sleep(0.1)
        s.sendall(req[8000:])
        got = b""
        while True:
            b = s.recv(4096)
            if not b:
                break
            got += b
    assert got == REPLY_431


# --- bodies ---------------------------------------------------------------------------------

KiB, MiB = 1024, 1024 * 1024


def publish_body(n):
    return b"p" * n


def json_string(n):
    return b'"' + b"s" * (n - 2) + b'"'


def who_body(n):
    return b'{"role":"hub"}' + b" " * (n - 14)


def screen_body(n):
    head, tail = b'{"on":true,"title":"big","items":[{"k":"big","label":"L","svg":"', b'"}]}'
    return head + b"x" * (n - len(head) - len(tail)) + tail


def advert_body(n):
    return b"\xab" * n


class Route:
    """A route with a body limit: where it is, how to make a valid body of a given size, the
    reply to a body at the limit (status, exact body or None) and to one over it."""

    def __init__(self, name, port, path, headers, limit, body, ok, over_status, over_text):
        self.name, self.port, self.path, self.headers = name, port, path, headers
        self.limit, self.body, self.ok = limit, body, ok
        self.over_status, self.over_text = over_status, over_text


ROUTES = {
    "relay publish": Route("relay publish", "lan", "/edge", "", 64 * KiB, publish_body,
                           (200, None), 413, b"too large\n"),
    "board score with key": Route("board score with key", "lan", f"/board/5/k/{KEY_A}", "", 64 * KiB, json_string,
                                  (200, b'{"ok":1}'), 400, b"bad\n"),
    "identity": Route("identity", "app", "/hub/who", "X-BV-Hub: 1\r\n", 1 * KiB, who_body,
                      (200, b'{"role":"hub"}\n'), 400, b'{"err":"bad json"}\n'),
    "screen programme": Route("screen programme", "app", "/hub/screen", "X-BV-Hub: 1\r\n", 24 * MiB, screen_body,
                              (200, None), 413, b'{"err":"too large"}\n'),
    "advert upload": Route("advert upload", "app", "/hub/adfile?id=edge", "X-BV-Hub: 1\r\n", 40 * MiB, advert_body,
                           (200, b'{"ok":1}'), 413, b'{"err":"too large"}\n'),
}

# (route, framing, bytes over the limit). The small limits in every combination; the big
# bodies (24 and 40 MiB) only where the existing tests do not already send them.
BODY_CASES = [(r, f, over) for r in ("relay publish", "board score with key", "identity")
              for f in ("declared", "chunked") for over in (0, 1)] + [
    ("screen programme", "chunked", 0), ("screen programme", "chunked", 1), ("advert upload", "chunked", 0)]


def framed(body, framing):
    """The body as sent, and split points that fall inside its framing."""
    if framing == "declared":
        return f"Content-Length: {len(body)}\r\n".encode(), body, [1, len(body) // 2, -1]
    # Three chunks, cut inside the line end after the first one's data, inside the second
    # one's size line and inside the closing chunk.
    a, b = len(body) // 3, 2 * len(body) // 3
    parts = [body[:a], body[a:b], body[b:]]
    out = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in parts if p) + b"0\r\n\r\n"
    first_end = out.index(b"\r\n", out.index(b"\r\n") + 2 + a)
    assert out[first_end + 2:first_end + 4] == (b"%x" % (b - a))[:2]
    return b"Transfer-Encoding: chunked\r\n", out, [first_end + 1, first_end + 3, len(out) - 3, -1]


def state_of(h, route):
    """What the route changes, read from outside."""
    if route.name == "board score with key":
        return board_rows(h).get(5, {}).get("state")
    if route.name == "identity":
        return h.info()["who"]
    if route.name == "screen programme":
        return h.info()["screenVer"]
    if route.name == "advert upload":
        return requests.get(f"{h.lan_url}/board/ads.json", timeout=10).json()["files"]
    return None


@pytest.mark.parametrize("name,framing,over", BODY_CASES,
                         ids=[f"{n}-{f}-{'over' if o else 'exact'}" for n, f, o in BODY_CASES])
def test_body_limit_in_slow_pieces(make_hub, name, framing, over):
    route = ROUTES[name]
    h = make_hub(args=TEST_ARGS)
    grant_keys(h)
    size = route.limit + over
    body = route.body(size)
    assert len(body) == size
    frame_header, wire, points = framed(body, framing)
    port = h.lan_port if route.port == "lan" else h.app_port
    head = (f"POST {route.path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n{route.headers}"
            .encode() + frame_header + b"\r\n")
    sub = NdjsonStream(h.lan_bind, h.lan_port, "/edge,done/json") if name == "relay publish" else None
    if sub:
        assert sub.line()["event"] == "open"
    before = state_of(h, route)

    got = exchange("127.0.0.1", port, [head] + cut(wire, points), gap=0.2, timeout=120)
    status = int(got.split(b" ", 2)[1])
    reply = got.split(b"\r\n\r\n", 1)[1]
    if over:
        assert (status, reply) == (route.over_status, route.over_text), got[:300]
        assert state_of(h, route) == before, "a refused body changes nothing"
    else:
        assert status == route.ok[0], got[:300]
        if route.ok[1] is not None:
            assert reply == route.ok[1]
        if name == "screen programme":
            assert json.loads(reply) == {"changed": 1, "screens": 0, "ver": 1}
        if name == "advert upload":
            r = requests.get(f"{h.lan_url}/board/file/edge", timeout=60)
            assert r.status_code == 200 and r.content == body
        if name == "board score with key":
            assert board_rows(h)[5]["state"] is True
    if sub:
        publish(h, "done")
        rec = sub.line()
        if not over:
            assert (rec["topic"], rec["message"]) == ("edge", body.decode())
            rec = sub.line()
        assert rec["topic"] == "done", "a refused body is not published"
        sub.close()
