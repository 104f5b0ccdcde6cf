"""The WebSocket side of topic subscriptions, byte for byte."""
import json
import time

import pytest
import requests

from hall_util import SAMPLE_ACCEPT, SAMPLE_KEY, RawWS, frame, publish, record_len_overhead, wait_until


@pytest.fixture
def ws_open(hub):
    made = []

    def open_(path="/t/ws", **kw):
        w = RawWS(hub.lan_bind, hub.lan_port, path, **kw)
        made.append(w)
        return w

    yield open_
    for w in made:
        w.close()


def test_handshake_bytes_and_open_frame(ws_open):
    w = ws_open("/a,b/ws")
    assert w.head == ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      f"Sec-WebSocket-Accept: {SAMPLE_ACCEPT}\r\n\r\n").encode()
    b0, op, payload, hl = w.recv_frame()
    assert (b0, op) == (0x81, 1)
    rec = json.loads(payload)
    assert list(rec) == ["event", "id", "time", "topic"]
    assert (rec["event"], rec["topic"]) == ("open", "a,b")
    assert not payload.endswith(b"\n")


@pytest.mark.parametrize("upgrade", ["WebSocket", "WEBSOCKET", "websocket"])
def test_upgrade_header_in_any_case(ws_open, upgrade):
    w = ws_open(upgrade=upgrade)
    assert w.status == 101


@pytest.mark.parametrize("upgrade,key", [(None, SAMPLE_KEY), ("h2c", SAMPLE_KEY), ("websocket", None),
                                         ("websocket", "")])
def test_not_an_upgrade(hub, ws_open, upgrade, key):
    w = ws_open(upgrade=upgrade, key=key)
    assert (w.status, w.body) == (400, b"websocket only\n")
    assert w.headers["content-type"] == "text/plain; charset=utf-8"
    assert "access-control-allow-origin" not in w.headers
    assert hub.info()["subs"] == 0


def test_key_is_used_exactly_as_received(ws_open):
    w = ws_open(key="not base64 at all")
    assert w.status == 101
    import base64
    import hashlib
    want = base64.b64encode(hashlib.sha1(b"not base64 at all258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    assert w.headers["sec-websocket-accept"] == want.decode()


@pytest.mark.parametrize("payload,mask,form", [
    (b"abc", True, None),
    (b"", True, None),
    (b"abc", False, None),      # unmasked client frames are accepted
    (b"abc", True, 127),        # a 127 length form carrying a small length
    (b"p" * 125, True, 126),    # the largest control payload, its length in the 126 form
])
def test_ping_is_answered_with_the_same_payload(ws_open, payload, mask, form):
    w = ws_open()
    w.recv_record()
    w.send_frame(9, payload, mask=mask, form=form)
    b0, op, got, hl = w.recv_frame()
    assert (b0, op, got) == (0x8A, 10, payload)
    assert hl == 2


def test_close_is_answered_with_136_0_then_the_connection_ends(hub, ws_open):
    w = ws_open()
    w.recv_record()
    w.send_frame(8, b"\x03\xe8bye")
    assert w.c.exact(2) == bytes([136, 0])
    assert w.c.at_eof()
    assert wait_until(lambda: hub.info()["subs"] == 0)


def test_largest_client_frame_is_read_and_ignored(ws_open):
    w = ws_open()
    w.recv_record()
    w.send_frame(2, b"\x00" * 65536)
    w.send_frame(9, b"after")
    b0, op, got, _ = w.recv_frame()
    assert (op, got) == (10, b"after"), "the connection went on after a 65,536-byte frame"


@pytest.mark.parametrize("mask", [True, False])
def test_oversize_client_frame_ends_the_connection_without_close_frame(hub, ws_open, mask):
    w = ws_open()
    w.recv_record()
    # Only the header is sent: the hub must not wait for the payload.
    w.c.s.sendall(frame(1, b"x" * 65537, mask=mask)[:14 if mask else 10])
    assert w.c.at_eof(), "ended, and nothing (no close frame) was sent"
    assert wait_until(lambda: hub.info()["subs"] == 0)


def test_client_text_frames_are_ignored(hub, ws_open):
    w = ws_open("/t/ws")
    w.recv_record()
    other = ws_open("/t/ws")
    other.recv_record()
    w.send_frame(1, b'{"event":"message","message":"echo?"}')
    w.send_frame(2, b"bin")
    w.send_frame(10, b"unsolicited pong")
    w.send_frame(1, b"frag", fin=False)
    w.send_frame(0, b"ment")
    publish(hub, "t", b"sentinel")
    for x in (w, other):
        rec = x.recv_record()
        assert (rec["event"], rec["message"]) == ("message", "sentinel"), "nothing echoed, nothing published"


@pytest.mark.parametrize("size,header", [
    (125, b"\x81\x7d"),
    (126, b"\x81\x7e\x00\x7e"),
    (65536, b"\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00"),
])
def test_server_header_length_forms(hub, ws_open, size, header):
    w = ws_open("/t/ws")
    w.recv_record()
    n = size - record_len_overhead("t")
    publish(hub, "t", b"a" * n)
    b0, op, payload, hl = w.recv_frame()
    assert len(payload) == size
    assert w.last_header == header
    assert json.loads(payload)["message"] == "a" * n


def test_handshake_with_frames_already_behind_it(hub):
    """Bytes the client sent right behind its request are the first frames read."""
    import socket
    with socket.create_connection((hub.lan_bind, hub.lan_port), timeout=10) as s:
        req = (f"GET /t/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {SAMPLE_KEY}\r\n\r\n").encode()
        s.sendall(req + frame(9, b"early"))
        got = b""
        want = b"\x8a\x05early"
        while want not in got:
            b = s.recv(4096)
            assert b, got
            got += b
        assert got.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")


@pytest.mark.parametrize("cut", [1, 2, 5, 9])
def test_client_gone_inside_a_frame(hub, cut):
    """A frame cut off by the client's going away ends that connection cleanly."""
    w = RawWS(hub.lan_bind, hub.lan_port, "/t/ws")
    w.recv_record()
    assert hub.info()["subs"] == 1
    w.c.s.sendall(frame(9, b"abcdefgh")[:cut])
    w.close()
    assert wait_until(lambda: hub.info()["subs"] == 0)
    other = RawWS(hub.lan_bind, hub.lan_port, "/t/ws")
    try:
        assert other.recv_record()["event"] == "open"
    finally:
        other.close()


def _read_to_eof(s, limit=1 << 20):
    """Everything the hub sends until it closes (bounded by `limit` bytes and the socket time-out)."""
    got = b""
    while len(got) < limit:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        got += b
    return got


@pytest.mark.parametrize("run", range(20))
@pytest.mark.parametrize("behind,close", [
    (lambda: frame(8, b""), bytes([136, 0])),
    (lambda: frame(8, b"\x03\xe8bye"), bytes([136, 0])),
    # A control frame over 125 bytes is answered with close, "protocol error" (1002).
    (lambda: frame(9, b"p" * 126), bytes([136, 2, 0x03, 0xEA])),
], ids=["close", "close-with-status", "long-ping"])
def test_nothing_follows_the_close_frame_when_it_came_with_the_handshake(hub, behind, close, run):
    """Once the hub has sent its close frame it sends no other frame, not even the "open" record."""
    import socket
    with socket.create_connection((hub.lan_bind, hub.lan_port), timeout=10) as s:
        req = (f"GET /t/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {SAMPLE_KEY}\r\n\r\n").encode()
        s.sendall(req + behind())
        got = _read_to_eof(s)
    want_head = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 f"Sec-WebSocket-Accept: {SAMPLE_ACCEPT}\r\n\r\n").encode()
    assert got == want_head + close
    assert wait_until(lambda: hub.info()["subs"] == 0)
