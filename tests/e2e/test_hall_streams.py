"""Topic subscriptions: NDJSON and WebSocket streams, admission, records, slow readers."""
import json
import socket
import time

import pytest
import requests
import websocket  # websocket-client

from hall_util import CORS, NdjsonStream, RawWS, back_to, open_fds, publish, record_len_overhead, wait_until

TEST_IP = "192.168.0.1"


def test_ndjson_stream_open_record_and_headers(hub):
    s = NdjsonStream(hub.lan_bind, hub.lan_port, "/a,b/json")
    try:
        assert s.status == 200
        assert s.headers["content-type"] == "application/x-ndjson; charset=utf-8"
        assert s.headers["cache-control"] == "no-cache"
        assert s.headers["x-content-type-options"] == "nosniff"
        for k, v in CORS.items():
            assert s.headers[k.lower()] == v
        raw = s.raw_line()
        rec = json.loads(raw)
        assert list(rec) == ["event", "id", "time", "topic"]
        assert (rec["event"], rec["topic"]) == ("open", "a,b")
        assert len(rec["id"]) == 12 and int(rec["id"], 16) >= 0
        assert abs(rec["time"] - time.time()) < 120
        assert raw.endswith(b"}\n") and b" " not in raw
    finally:
        s.close()


def test_message_record_members_and_escaping(hub):
    s = NdjsonStream(hub.lan_bind, hub.lan_port, "/t/json")
    try:
        s.line()
        cases = [
            (b"x<y & z", b'"message":"x\\u003cy \\u0026 z"', "x<y & z"),
            ("a\u2028b\u2029c".encode(), b'"message":"a\\u2028b\\u2029c"', "a\u2028b\u2029c"),
            (b"a\xffb\xc3", b'"message":"a\\ufffdb\\ufffd"', "a\ufffdb\ufffd"),
            (b'{"k":[1,2]}\n', b'"message":"{\\"k\\":[1,2]}\\n"', '{"k":[1,2]}\n'),
            ("Ёжик".encode(), '"message":"Ёжик"'.encode(), "Ёжик"),
            (b"", b'"message":""', ""),
        ]
        for body, wire, text in cases:
            reply = publish(hub, "t", body)
            assert reply.status_code == 200
            raw = s.raw_line()
            assert wire in raw, raw
            rec = json.loads(raw)
            assert list(rec) == ["event", "id", "message", "time", "topic"]
            assert (rec["event"], rec["message"], rec["topic"]) == ("message", text, "t")
            assert rec["id"] != json.loads(reply.content)["id"], "the sender's receipt has its own id"
    finally:
        s.close()


def test_subscribers_get_their_topics_only_and_the_same_record(hub):
    ab = NdjsonStream(hub.lan_bind, hub.lan_port, "/a,b/json")
    a2 = RawWS(hub.lan_bind, hub.lan_port, "/a/ws")
    c = NdjsonStream(hub.lan_bind, hub.lan_port, "/c/json")
    try:
        ab.line(), a2.recv_record(), c.line()
        publish(hub, "a", b"to-a")
        publish(hub, "c", b"to-c")
        publish(hub, "b", b"to-b")
        r1, r2 = ab.line(), ab.line()
        assert [r1["message"], r2["message"]] == ["to-a", "to-b"]
        w = a2.recv_record()
        assert w == r1, "every subscriber gets the same bytes (same id and time)"
        assert c.line()["message"] == "to-c"
    finally:
        for x in (ab, a2, c):
            x.close()


def test_websocket_client_library_receives_records(hub):
    ws = websocket.create_connection(f"ws://{hub.lan_bind}:{hub.lan_port}/news,x/ws", timeout=10)
    try:
        rec = json.loads(ws.recv())
        assert (rec["event"], rec["topic"]) == ("open", "news,x")
        publish(hub, "news", "héllo <b>".encode())
        rec = json.loads(ws.recv())
        assert (rec["event"], rec["message"], rec["topic"]) == ("message", "héllo <b>", "news")
        ws.ping(b"p1")
        opcode, frame = ws.recv_data_frame(True)
        assert (opcode, frame.data) == (websocket.ABNF.OPCODE_PONG, b"p1")
    finally:
        ws.close()
    assert wait_until(lambda: hub.info()["subs"] == 0)


def test_websockets_library_receives_records(hub):
    import asyncio

    import websockets

    async def run():
        async with websockets.connect(f"ws://{hub.lan_bind}:{hub.lan_port}/q/ws", open_timeout=10,
                                      close_timeout=5) as ws:
            rec = json.loads(await asyncio.wait_for(ws.recv(), 10))
            assert rec["event"] == "open"
            await asyncio.get_running_loop().run_in_executor(None, publish, hub, "q", b"42")
            rec = json.loads(await asyncio.wait_for(ws.recv(), 10))
            assert (rec["message"], rec["topic"]) == ("42", "q")
            pong = await ws.ping(b"x")
            await asyncio.wait_for(pong, 10)

    asyncio.run(run())
    assert wait_until(lambda: hub.info()["subs"] == 0)


def test_per_address_limit_in_test_mode(make_hub):
    """40 topic streams per address, NDJSON and WebSocket together; refusals carry no cors."""
    h = make_hub(args=["--test-ips", TEST_IP])
    streams = []
    try:
        for i in range(40):
            s = NdjsonStream(h.lan_bind, h.lan_port, f"/t{i}/json") if i % 2 else RawWS(h.lan_bind, h.lan_port,
                                                                                     f"/t{i}/ws")
            assert s.status in (200, 101), i
            streams.append(s)
        assert h.info()["subs"] == 40
        over = [NdjsonStream(h.lan_bind, h.lan_port, "/x/json"), RawWS(h.lan_bind, h.lan_port, "/x/ws")]
        for s in over:
            assert s.status == 503
            assert s.body == b"busy\n"
            assert s.headers["content-type"] == "text/plain; charset=utf-8"
            assert "access-control-allow-origin" not in s.headers
            s.close()
        assert h.info()["subs"] == 40, "a refusal registers nothing"
        streams.pop().close()
        assert wait_until(lambda: h.info()["subs"] == 39)
        again = NdjsonStream(h.lan_bind, h.lan_port, "/x/json")
        assert again.status == 200, "a freed slot can be used again"
        streams.append(again)
    finally:
        for s in streams:
            s.close()
    assert wait_until(lambda: h.info()["subs"] == 0)
    # Every slot came back: 40 can open again.
    streams = [NdjsonStream(h.lan_bind, h.lan_port, "/y/json") for _ in range(40)]
    try:
        assert all(s.status == 200 for s in streams)
    finally:
        for s in streams:
            s.close()


def test_loopback_client_is_not_limited_per_address(hub):
    streams = [NdjsonStream(hub.lan_bind, hub.lan_port, "/t/json") for _ in range(45)]
    try:
        assert [s.status for s in streams] == [200] * 45
    finally:
        for s in streams:
            s.close()


def test_relay_limit_of_400_applies_to_everyone(hub):
    base_fds = open_fds(hub)
    streams = []
    try:
        for i in range(400):
            s = NdjsonStream(hub.lan_bind, hub.lan_port, "/many/json") if i % 4 else RawWS(hub.lan_bind, hub.lan_port,
                                                                                         "/many/ws")
            assert s.status in (200, 101), i
            streams.append(s)
        assert hub.info()["subs"] == 400
        for extra in (NdjsonStream(hub.lan_bind, hub.lan_port, "/other/json"),
                      RawWS(hub.lan_bind, hub.lan_port, "/other/ws")):
            assert (extra.status, extra.body) == (503, b"busy\n")
            extra.close()
        publish(hub, "many", b"all")
        for s in streams[:8]:
            s.line() if isinstance(s, NdjsonStream) else s.recv_record()  # open
            rec = s.line() if isinstance(s, NdjsonStream) else s.recv_record()
            assert rec["message"] == "all"
    finally:
        for s in streams:
            s.close()
    assert wait_until(lambda: hub.info()["subs"] == 0)
    assert back_to(hub, base_fds), "every connection's descriptor is released"
    s = NdjsonStream(hub.lan_bind, hub.lan_port, "/other/json")
    assert s.status == 200
    s.close()


# A subscriber's queue holds 64 records and 1 MiB (its write under way included): with short
# messages the count makes a stalled subscriber lose records, with long ones the bytes do.
QUEUE_RECORDS, QUEUE_BYTES = 64, 1 << 20


@pytest.mark.parametrize("total,size", [(1200, 8000), (240, 60000)], ids=["count bound", "byte bound"])
def test_stalled_subscriber_loses_only_its_own_records(hub, total, size):
    """A subscriber that stops reading loses records; another of the same topic gets every one."""
    stalled = NdjsonStream(hub.lan_bind, hub.lan_port, "/t/json", rcvbuf=4096)
    reader = NdjsonStream(hub.lan_bind, hub.lan_port, "/t/json")
    # A record counts for its string's room: the message and its members, with some spare.
    queued_at_least = min(QUEUE_RECORDS, QUEUE_BYTES // (size + record_len_overhead("t") + size // 8 + 64))
    try:
        stalled.line()
        reader.line()
        for i in range(total):
            assert publish(hub, "t", b"%06d" % i + b"m" * (size - 6)).status_code == 200
            rec = reader.line()
            assert rec["message"][:6] == "%06d" % i, "the reading subscriber misses nothing"
        publish(hub, "t", b"end")
        assert reader.line()["message"] == "end"
        # Only now does the stalled one read: it gets a prefix in order (what its queue and
        # the socket buffers held), the rest was lost for it alone.
        got = []
        stalled.c.s.settimeout(2)
        try:
            while True:
                got.append(stalled.line()["message"][:6])
        except (socket.timeout, TimeoutError):
            pass
        nums = [int(m) for m in got if m != "end"]
        assert queued_at_least <= len(nums) < total
        assert nums == list(range(len(nums)))
        assert hub.info()["subs"] == 2, "still registered"
        # Room again: later records reach it.
        publish(hub, "t", b"after")
        stalled.c.s.settimeout(10)
        assert stalled.line()["message"] == "after"
    finally:
        stalled.close()
        reader.close()
    assert wait_until(lambda: hub.info()["subs"] == 0)


def test_stalled_websocket_is_dropped_and_cleaned_up(make_hub):
    """A WebSocket client that never reads is cut off once a frame cannot be written within 15 s;
    its subscriber and address slot are freed, and other clients are not held up."""
    h = make_hub(args=["--test-ips", TEST_IP])
    stalled = RawWS(h.lan_bind, h.lan_port, "/t/ws", rcvbuf=4096)
    reader = NdjsonStream(h.lan_bind, h.lan_port, "/t/json")
    try:
        reader.line()
        big = b"m" * 60000
        for i in range(200):
            publish(h, "t", big)
            assert reader.line()["topic"] == "t"
        assert wait_until(lambda: h.info()["subs"] == 1, limit=800), "dropped within 15 s of a blocked write"
        publish(h, "t", b"still")
        assert reader.line()["message"] == "still"
    finally:
        stalled.close()
        reader.close()
    assert wait_until(lambda: h.info()["subs"] == 0)
    streams = [NdjsonStream(h.lan_bind, h.lan_port, "/u/json") for _ in range(40)]
    try:
        assert all(s.status == 200 for s in streams), "no address slot was left behind"
    finally:
        for s in streams:
            s.close()


def test_vanishing_clients_leave_nothing_behind(make_hub):
    h = make_hub(args=["--test-ips", TEST_IP])
    base_fds = open_fds(h)
    for round_ in range(3):
        streams = [NdjsonStream(h.lan_bind, h.lan_port, "/v/json") for _ in range(20)]
        sockets = [RawWS(h.lan_bind, h.lan_port, "/v/ws") for _ in range(20)]
        for s in streams:
            s.line()
        for w in sockets:
            w.recv_record()
        publish(h, "v", b"x" * 1000)
        # Gone mid-stream, with unread records and (for some) an RST instead of a FIN.
        for i, s in enumerate(streams + sockets):
            c = s.c.s
            if i % 3 == 0:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        assert wait_until(lambda: h.info()["subs"] == 0), round_
    assert back_to(h, base_fds)
    streams = [NdjsonStream(h.lan_bind, h.lan_port, "/w/json") for _ in range(40)]
    try:
        assert all(s.status == 200 for s in streams)
    finally:
        for s in streams:
            s.close()


def test_keepalive_every_30_seconds_while_messages_flow(hub):
    """The one slow test: waits for one keepalive on each kind of stream."""
    nd = NdjsonStream(hub.lan_bind, hub.lan_port, "/k1,k2/json", timeout=60)
    ws = RawWS(hub.lan_bind, hub.lan_port, "/k1,k2/ws", timeout=60)
    try:
        nd.line()
        ws.recv_record()
        seen = {"nd": None, "ws": None}
        for i in range(40):  # about 45 s at most; a keepalive is due after 30
            publish(hub, "k2", b"%d" % i)
            for name, read in (("nd", nd.line), ("ws", ws.recv_record)):
                rec = read()
                while rec["event"] == "keepalive":
                    seen[name] = rec
                    rec = read()
                assert rec["message"] == "%d" % i
            if all(seen.values()):
                break
            time.sleep(1.1)
        for rec in seen.values():
            assert rec is not None, "a keepalive arrived although messages kept flowing"
            assert list(rec) == ["event", "id", "time", "topic"]
            assert rec["topic"] == "k1,k2"
    finally:
        nd.close()
        ws.close()
