"""Board states and live streams: posts, snapshots, limits, slow screens and the keepalive."""
import json
import socket
import threading
import time

import pytest
import requests

from board_helpers import KEY_A, board_rows, grant, lan_post, post_state, raw_post, stream, wait_subs
from board_helpers import chunked as chunked_body

TEST_IPS = ["--test-ips", "192.168.0.1"]


def json_of_size(n):
    """A valid JSON text (one string) of exactly n bytes."""
    return b'"' + b"a" * (n - 2) + b'"'


@pytest.fixture
def khub(make_hub):
    """A hub whose mats 1 to 9 open with KEY_A."""
    h = make_hub()
    grant(h, {"keys": {str(m): KEY_A for m in range(1, 10)}})
    return h


@pytest.mark.parametrize("via", ["lan", "app"])
@pytest.mark.parametrize("size,chunked,status", [
    (65536, False, 200), (65537, False, 400), (65536, True, 200), (65537, True, 400)])
def test_state_size_limit(khub, via, size, chunked, status):
    body = json_of_size(size)
    if via == "lan":
        port, path, headers = khub.lan_port, f"/board/2/k/{KEY_A}", []
    else:
        port, path, headers = khub.app_port, "/hub/board?mat=2", [("X-BV-Hub", "1")]
    if chunked:
        headers.append(("Transfer-Encoding", "chunked"))
        body_bytes = chunked_body(body)
    else:
        headers.append(("Content-Length", str(len(body))))
        body_bytes = body
    got, head, reply = raw_post("127.0.0.1", port, path, body_bytes, headers)
    assert got == status
    if status == 200:
        assert reply == b'{"ok":1}'
        with stream(khub, "/board/2/json") as s:
            s.line()
            assert s.line()["d"] == body[1:-1].decode()
    else:
        assert reply == b"bad\n"
        assert "\r\nAccess-Control-Allow-Origin: *\r\n" in head
        assert 2 not in board_rows(khub)


@pytest.mark.parametrize("body,ok", [
    (b"", False), (b"{", False), (b"[1,]", False), (b"1 2", False), (b"{'a':1}", False),
    (b"nul", False), (b'"\x01"', False), (b"01", False), (b'{"a":1}}', False),
    (b"null", True), (b" 7 \n", True), (b'"<&>"', True), (b"[]", True), (b'"\xff"', True),
])
def test_only_one_valid_json_text_is_a_state(khub, body, ok):
    r = lan_post(khub, f"board/4/k/{KEY_A}", body)
    assert r.status_code == (200 if ok else 400)
    assert (4 in board_rows(khub)) == ok


def test_document_is_pushed_as_one_line_with_its_tokens_unchanged(khub):
    doc = b'{\n  "a": 1.50,\n  "b": [1e3, -0, 1E+2],\n  "s": "<b>&amp;\\u00e9\\/"\n}\n'
    want = (b'{"ageMs":0,"d":{"a":1.50,"b":[1e3,-0,1E+2],"s":"<b>&amp;\\u00e9\\/"},'
            b'"event":"state","mat":5}')
    with stream(khub, "/board/5/json") as s1, stream(khub, "/board/5/json") as s2:
        assert s1.raw_line() == b'{"event":"open","mat":5}'
        assert s2.raw_line() == b'{"event":"open","mat":5}'
        assert lan_post(khub, f"board/5/k/{KEY_A}", doc).content == b'{"ok":1}'
        assert s1.raw_line() == want
        assert s2.raw_line() == want
        assert post_state(khub, 5, b"null").status_code == 200
        assert s1.raw_line() == b'{"ageMs":0,"d":null,"event":"state","mat":5}'
    # null is a state: a late screen gets it as its snapshot.
    assert board_rows(khub)[5]["state"] is True
    with stream(khub, "/board/5/json") as s:
        s.line()
        snap = s.line()
        assert snap["event"] == "state" and snap["d"] is None and "d" in snap


def test_late_screen_gets_the_state_with_its_age(khub):
    assert post_state(khub, 6, b'{"x":1}').status_code == 200
    time.sleep(1.1)
    with stream(khub, "/board/6/json") as s:
        assert s.line() == {"event": "open", "mat": 6}
        snap = s.line()
        assert snap["event"] == "state" and snap["d"] == {"x": 1} and snap["mat"] == 6
        assert snap["ageMs"] >= 1100
        assert board_rows(khub)[6]["age"] >= 1
        post_state(khub, 6, b'{"x":2}')
        assert s.line() == {"ageMs": 0, "d": {"x": 2}, "event": "state", "mat": 6}


@pytest.mark.parametrize("args,sources", [
    ([], ["127.0.0.1"] * 17),                                  # loopback: only the per-mat cap
    (TEST_IPS, [f"127.0.0.{i}" for i in range(2, 19)]),      # counted, every one from elsewhere
])
def test_seventeenth_stream_of_a_mat_is_refused(make_hub, args, sources):
    hub = make_hub(args=args)
    opened = []
    try:
        for src in sources[:16]:
            s = stream(hub, "/board/3/json", source=src)
            opened.append(s)
            assert s.status == 200 and s.line()["event"] == "open"
        with stream(hub, "/board/3/json", source=sources[16]) as s:
            assert s.status == 503
            assert s.body == b"too many screens\n"
            assert s.headers["content-type"] == "text/plain; charset=utf-8"
        # The refused screen's address slot was given back: it may follow mat 4.
        with stream(hub, "/board/4/json", source=sources[16]) as s:
            assert s.status == 200
        assert board_rows(hub)[3]["subs"] == 16
        opened.pop().close()
        wait_subs(hub, 3, 15)
        with stream(hub, "/board/3/json", source=sources[16]) as s:
            assert s.status == 200
    finally:
        for s in opened:
            s.close()
    wait_subs(hub, 3, 0)
    wait_subs(hub, 4, 0)


def test_seventh_stream_from_one_hall_address_is_refused(make_hub):
    hub = make_hub(args=TEST_IPS)
    opened = [stream(hub, "/board/3/json", source="127.0.0.1") for _ in range(6)]
    try:
        assert [s.status for s in opened] == [200] * 6
        with stream(hub, "/board/3/json", source="127.0.0.1") as s:
            assert s.status == 503 and s.body == b"too many screens\n"
        with stream(hub, "/board/4/json", source="127.0.0.1") as s:
            assert s.status == 200
        with stream(hub, "/board/3/json", source="127.0.0.2") as s:
            assert s.status == 200
        opened.pop().close()
        wait_subs(hub, 3, 5)
        opened.append(stream(hub, "/board/3/json", source="127.0.0.1"))
        assert opened[-1].status == 200
    finally:
        for s in opened:
            s.close()
    wait_subs(hub, 3, 0)
    # Nothing of the address is left counted: six streams open again.
    again = [stream(hub, "/board/3/json", source="127.0.0.1") for _ in range(6)]
    assert [s.status for s in again] == [200] * 6
    for s in again:
        s.close()


# A screen's queue holds 256 lines and 1 MiB (its write under way included): with small states
# the count drops a stalled screen, with large ones the bytes do.
QUEUE_LINES, QUEUE_BYTES = 256, 1 << 20


@pytest.mark.parametrize("pad_len", [3000, 60000], ids=["count bound", "byte bound"])
def test_stalled_screen_is_dropped_while_others_keep_receiving(khub, pad_len):
    pad = "x" * pad_len
    # A line counts for its string's room: the state and some 50 bytes, with up to 64 spare.
    line_room = len(json.dumps({"seq": 0, "pad": pad})) + 128
    queued_at_least = min(QUEUE_LINES, QUEUE_BYTES // line_room)
    with stream(khub, "/board/8/json", rcvbuf=4096) as slow, stream(khub, "/board/8/json") as fast:
        assert slow.line()["event"] == "open"
        assert fast.line()["event"] == "open"
        session = requests.Session()
        posted = 0
        for i in range(3000):
            assert post_state(khub, 8, json.dumps({"seq": i, "pad": pad}), session=session).status_code == 200
            posted += 1
            got = fast.state()
            assert got["d"]["seq"] == i and got["ageMs"] == 0
            if i >= 256 and i % 16 == 0 and board_rows(khub)[8]["subs"] == 1:
                break
        assert board_rows(khub)[8]["subs"] == 1, "the stalled screen was never dropped"
        # The dropped screen still gets what it had queued, in order, then its response ends.
        slow.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)  # now read it quickly
        seqs = []
        while (ln := slow.state()) is not None:
            seqs.append(ln["d"]["seq"])
        assert slow.ended
        assert queued_at_least <= len(seqs) < posted
        assert seqs == list(range(len(seqs)))
        # The other screen goes on.
        post_state(khub, 8, b'{"after":1}', session=session)
        assert fast.state()["d"] == {"after": 1}
    wait_subs(khub, 8, 0)


def test_post_and_subscribe_race_gives_the_new_state_exactly_once(khub):
    """Both requests wait for their last byte, then go together, one of them a little earlier
    now and then; whichever wins, the screen sees the new state exactly once."""
    session = requests.Session()
    outcomes = set()
    for i in range(40):
        post_state(khub, 7, json.dumps({"v": "old", "i": i}), session=session)
        body = json.dumps({"v": "new", "i": i}).encode()
        poster = socket.create_connection(("127.0.0.1", khub.app_port), timeout=15)
        req = (f"POST /hub/board?mat=7 HTTP/1.1\r\nHost: 127.0.0.1:{khub.app_port}\r\nX-BV-Hub: 1\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
        poster.sendall(req[:-1])
        go = threading.Barrier(2)
        replies = []

        def post_last():
            go.wait()
            if i % 4 == 1:
                time.sleep(0.002)
            poster.sendall(req[-1:])
            reply = b""
            while b := poster.recv(1000):
                reply += b
            replies.append(reply)

        t = threading.Thread(target=post_last)
        t.start()
        with stream(khub, "/board/7/json", defer=True) as s:
            go.wait()
            if i % 4 == 2:
                time.sleep(0.002)
            s.start()
            t.join()
            poster.close()
            assert replies[0].endswith(b'{"ok":1}')
            post_state(khub, 7, json.dumps({"v": "end", "i": i}), session=session)
            assert s.line() == {"event": "open", "mat": 7}
            states = s.lines_until(lambda ln: ln["d"] == {"v": "end", "i": i})
        seen = [ln["d"]["v"] for ln in states]
        assert seen in (["old", "new", "end"], ["new", "end"]), (i, seen)
        assert [ln["d"]["i"] for ln in states] == [i] * len(states)
        assert [ln["ageMs"] for ln in states[1:]] == [0] * (len(states) - 1)
        outcomes.add(seen[0])
    print("snapshots seen:", sorted(outcomes))


def test_keepalive_and_a_slow_body(khub):
    """A stream of a mat without a state gets "open" and then, 25 s on, a keepalive; meanwhile a
    keyed post whose body never completes gets 400 when its 15 s run out, delaying no one."""
    with stream(khub, "/board/9/json", timeout=60) as s:
        assert s.line() == {"event": "open", "mat": 9}
        assert board_rows(khub)[9] == {"n": 9, "subs": 1, "age": -1, "state": False}
        slow = socket.create_connection((khub.lan_bind, khub.lan_port), timeout=60)
        try:
            slow.sendall(f"POST /board/9/k/{KEY_A} HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n[1,".encode())
            # Others are served while that body is outstanding.
            assert post_state(khub, 1, b"1").status_code == 200
            assert s.line() == {"event": "keepalive"}
            reply = b""
            while not reply.endswith(b"bad\n"):
                b = slow.recv(1000)
                assert b, reply
                reply += b
            assert reply.startswith(b"HTTP/1.1 400 ")
        finally:
            slow.close()
        assert board_rows(khub)[9]["state"] is False


def test_adtest_reaches_every_screen(khub):
    r = khub.hub_post("adtest")
    assert r.text == '{"screens":0}\n'
    streams = [stream(khub, f"/board/{m}/json") for m in (1, 1, 1, 2, 2)]
    try:
        for s in streams:
            s.line()
        before = int(time.time() * 1000)
        r = khub.hub_post("adtest", data=b"ignored")
        assert r.status_code == 200 and r.text == '{"screens":5}\n'
        assert r.headers["Content-Type"] == "application/json; charset=utf-8"
        for s in streams:
            ln = s.line()
            assert list(ln) == ["at", "event"] and ln["event"] == "adtest"
            assert ln["at"] >= before - 1000
    finally:
        for s in streams:
            s.close()
