"""The hall router: route order, the publish route and the APK downloads."""
import json
import os
import socket

import pytest
import requests

from hall_util import CORS, NdjsonStream, RawWS, publish, wait_until

LOGO = b"\x89PNG\r\n\x1a\nlogo"
NOT_FOUND = "404 page not found\n"


@pytest.fixture
def lan(make_hub):
    h = make_hub(app_files={"index.html": "<!doctype html><title>app index</title>", "logo-192.png": LOGO})
    return h


def req(hub, method, path, **kw):
    return requests.request(method, hub.lan_url + path, timeout=20, allow_redirects=False, **kw)


def is_publish_reply(r, topic):
    if r.status_code != 200 or r.headers.get("Content-Type") != "application/json":
        return False
    try:
        rec = json.loads(r.text)
    except ValueError:
        return False
    return rec.get("event") == "message" and rec.get("topic") == topic


@pytest.mark.parametrize("path", ["/", "/tv", "/no/such/thing", "/a/json", "/apk/x.apk", "/board/1/json", "/t"])
def test_options_answers_preflight_everywhere(lan, path):
    r = req(lan, "OPTIONS", path)
    assert r.status_code == 204
    assert r.content == b""
    for k, v in CORS.items():
        assert r.headers[k] == v
    assert r.headers["X-Content-Type-Options"] == "nosniff"


@pytest.mark.parametrize("path", ["/", "//", "///", "/index.html", "/index.html/"])
@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "DELETE"])
def test_phone_page_for_every_method(lan, path, method):
    r = req(lan, method, path)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    assert "<title>Brimvale</title>" in r.text


def test_named_routes_are_never_published_to(lan):
    """POST to a route's own name is answered by that route; its topic hears nothing."""
    s = NdjsonStream(lan.lan_bind, lan.lan_port, "/tv,screen,logo,zz/json")
    try:
        assert s.line()["event"] == "open"
        for path, topic in [("/tv", "tv"), ("/screen", "screen"), ("/logo.png", "logo"), ("/hub/ping", None)]:
            r = req(lan, "POST", path, data=b"x")
            assert r.headers["X-Content-Type-Options"] == "nosniff"
            if topic:
                assert not is_publish_reply(r, topic), path
        r = req(lan, "POST", "/logo.png", data=b"x")
        assert (r.status_code, r.headers["Content-Type"], r.content) == (200, "image/png", LOGO)
        assert "Access-Control-Allow-Origin" not in r.headers
        assert is_publish_reply(publish(lan, "zz", b"sentinel"), "zz")
        rec = s.line()
        assert (rec["topic"], rec["message"]) == ("zz", "sentinel"), "nothing reached the named topics before"
    finally:
        s.close()


def test_app_redirect_and_index(lan):
    for method in ["GET", "POST"]:
        r = req(lan, method, "/app")
        assert r.status_code == 302
        assert r.headers["Location"] == "/app/"
        assert r.headers["X-Content-Type-Options"] == "nosniff"
    r = req(lan, "GET", "/app/")
    assert r.status_code == 200
    assert "app index" in r.text
    assert req(lan, "POST", "/app/index.html").text == NOT_FOUND


@pytest.mark.parametrize("topic", ["apk", "board", "a", "A-z_09", "x" * 64])
def test_publish_to_plain_names(lan, topic):
    r = publish(lan, topic, b"hello")
    assert is_publish_reply(r, topic)
    rec = json.loads(r.content)
    assert list(rec) == ["event", "id", "message", "time", "topic"]
    assert rec["message"] == "", "the sender's receipt carries no message"
    assert not r.content.endswith(b"\n")
    for k, v in CORS.items():
        assert r.headers[k] == v
    assert r.headers["X-Content-Type-Options"] == "nosniff"


@pytest.mark.parametrize("method,path,status,text", [
    ("POST", "/a.b", 404, NOT_FOUND),
    ("POST", "/a/b", 404, NOT_FOUND),
    ("POST", "/" + "x" * 65, 404, NOT_FOUND),
    ("POST", "/a%20b", 404, NOT_FOUND),
    ("GET", "/abc", 404, NOT_FOUND),
    ("PUT", "/abc", 404, NOT_FOUND),
    ("HEAD", "/a/json", 404, ""),
    ("POST", "/a/json", 404, NOT_FOUND),
    ("POST", "/screen/json", 404, NOT_FOUND),
    ("GET", "/a/b/json", 404, NOT_FOUND),
    ("GET", "/a/xml", 404, NOT_FOUND),
    ("GET", "/,/json", 400, "bad topic\n"),
    ("GET", "/a.b/json", 400, "bad topic\n"),
    ("GET", "/" + "x" * 65 + "/ws", 400, "bad topic\n"),
])
def test_refusals(lan, method, path, status, text):
    r = req(lan, method, path)
    assert r.status_code == status
    assert r.text == text
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    assert "Access-Control-Allow-Origin" not in r.headers
    if text:
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"


def test_topic_list_is_parsed_and_deduplicated(lan):
    s = NdjsonStream(lan.lan_bind, lan.lan_port, "/a,b,a/json")
    try:
        assert s.line()["topic"] == "a,b"
        publish(lan, "a", b"1")
        publish(lan, "b", b"2")
        publish(lan, "a", b"3")
        assert [s.line()["message"] for _ in range(3)] == ["1", "2", "3"], "each message of a exactly once"
    finally:
        s.close()


def test_screen_ws_is_a_topic_socket(lan):
    ws = RawWS(lan.lan_bind, lan.lan_port, "/screen/ws")
    try:
        assert ws.status == 101
        assert ws.recv_record()["topic"] == "screen"
    finally:
        ws.close()


@pytest.mark.parametrize("size,status", [(0, 200), (65536, 200), (65537, 413)])
def test_publish_body_limit(lan, size, status):
    s = NdjsonStream(lan.lan_bind, lan.lan_port, "/big,done/json")
    try:
        s.line()
        r = publish(lan, "big", b"m" * size)
        assert r.status_code == status
        if status == 413:
            assert r.text == "too large\n"
            for k, v in CORS.items():
                assert r.headers[k] == v, "the 413 comes after cors"
        publish(lan, "done", b"")
        rec = s.line()
        if status == 200:
            assert (rec["topic"], len(rec["message"])) == ("big", size)
            rec = s.line()
        assert rec["topic"] == "done", "a refused body is not published"
    finally:
        s.close()


@pytest.mark.parametrize("total,status", [(65536, 200), (65537, 413)])
def test_chunked_body_limit(lan, total, status):
    """Without a declared length the limit is counted on what arrives."""
    pieces = [b"z" * 16384] * (total // 16384) + [b"z" * (total % 16384)]
    body = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces if p) + b"0\r\n\r\n"
    with socket.create_connection((lan.lan_bind, lan.lan_port), timeout=20) as c:
        c.sendall(b"POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body)
        got = b""
        while True:
            b = c.recv(65536)
            if not b:
                break
            got += b
            if b"\r\n\r\n" in got and (got.endswith(b"}") or got.endswith(b"too large\n")):
                break
    assert got.startswith(b"HTTP/1.1 %d " % status)
    if status == 413:
        assert got.endswith(b"\r\n\r\ntoo large\n")


def test_slow_body_is_refused_after_its_deadline(lan):
    """A body that does not arrive within 15 s: 413, nothing published."""
    s = NdjsonStream(lan.lan_bind, lan.lan_port, "/slow,done/json")
    try:
        s.line()
        with socket.create_connection((lan.lan_bind, lan.lan_port), timeout=60) as c:
            c.sendall(f"POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcde".encode())
            got = b""
            while b"\r\n\r\n" not in got or not got.endswith(b"too large\n"):
                b = c.recv(4096)
                if not b:
                    break
                got += b
        assert got.startswith(b"HTTP/1.1 413 ")
        assert got.endswith(b"\r\n\r\ntoo large\n")
        publish(lan, "done")
        assert s.line()["topic"] == "done"
    finally:
        s.close()


def test_apk_downloads(lan):
    with open(os.path.join(lan.apk, "b.apk"), "wb") as f:
        f.write(b"PK-b")
    with open(os.path.join(lan.apk, "x.APK"), "wb") as f:
        f.write(b"PK-upper")
    os.makedirs(os.path.join(lan.apk, "d"))
    with open(os.path.join(lan.apk, "d", "x.apk"), "wb") as f:
        f.write(b"PK-sub")
    os.makedirs(os.path.join(lan.apk, "dir.apk"))

    for path in ["/apk/b.apk", "/apk/a%5Cb.apk", "/apk/b.apk/", "//apk/b.apk"]:
        r = req(lan, "GET", path)
        assert r.status_code == 200, path
        assert r.content == b"PK-b"
        assert r.headers["Content-Type"] == "application/vnd.android.package-archive"
        assert r.headers["Content-Disposition"] == 'attachment; filename="b.apk"'
        assert r.headers["X-Content-Type-Options"] == "nosniff"
    assert req(lan, "POST", "/apk/b.apk").content == b"PK-b", "any method"

    for path in ["/apk/x.APK", "/apk/d/x.apk", "/apk/", "/apk/missing.apk", "/apk/dir.apk", "/apk/apk",
                 "/apk//b.apk",
                 "/apk/con.apk", "/apk/a%3Ab.apk", "/apk/%01.apk", "/apk/..%5Cb.apk%5C.."]:
        r = req(lan, "GET", path)
        assert (r.status_code, r.text) == (404, NOT_FOUND), path
        assert r.headers["X-Content-Type-Options"] == "nosniff"


def test_status_counts_subscribers(lan):
    assert lan.info()["subs"] == 0
    streams = [NdjsonStream(lan.lan_bind, lan.lan_port, "/a,b,c/json"),
               NdjsonStream(lan.lan_bind, lan.lan_port, "/a/json")]
    ws = RawWS(lan.lan_bind, lan.lan_port, "/a/ws")
    try:
        for s in streams:
            s.line()
        ws.recv_record()
        assert lan.info()["subs"] == 3, "one per subscriber, however many topics"
    finally:
        for s in streams:
            s.close()
        ws.close()
    assert wait_until(lambda: lan.info()["subs"] == 0)
    keys = list(lan.info())
    assert keys == sorted(keys)
