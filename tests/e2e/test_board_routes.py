"""The hall routes under board/: which path and method go where, and the replies' headers."""
import json

import pytest
import requests

from board_helpers import KEY_A, grant, lan_post, raw_exchange, stream

CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
    "Access-Control-Allow-Headers": "*",
    "Access-Control-Allow-Private-Network": "true",
    "Access-Control-Max-Age": "600",
}


def assert_cors(headers):
    for k, v in CORS.items():
        assert headers.get(k) == v, k


@pytest.fixture
def bhub(make_hub):
    h = make_hub()
    assert grant(h, {"keys": {"3": KEY_A}}).json() == {"mats": 1, "ok": 1}
    return h


# (method, path, status); 200 streams are opened raw and closed again.
ROUTES = [
    ("GET", "/board/info", 200),
    ("GET", "/board/info/", 200),
    ("POST", "/board/info", 404),
    ("HEAD", "/board/info", 404),
    ("GET", "/board/ads.json", 200),
    ("POST", "/board/ads.json", 404),
    ("GET", "/board/file/nothere", 404),
    ("GET", "/board/file/a/b", 404),
    ("GET", "/board/file/a.b", 404),
    ("GET", "/board/3/json", 200),
    ("GET", "/board/03/json", 200),
    ("GET", "/board/+3/json", 200),
    ("GET", "/board/3/json/", 200),
    ("GET", "//board/30/json//", 200),
    ("GET", "/board/0/json", 404),
    ("GET", "/board/31/json", 404),
    ("GET", "/board/-3/json", 404),
    ("GET", "/board/x/json", 404),
    ("GET", "/board/3.0/json", 404),
    ("HEAD", "/board/3/json", 404),
    ("POST", "/board/3/json", 404),
    ("GET", "/board/3/json/x", 404),
    ("GET", "/board/3", 404),
    ("GET", "/board/3/k/" + KEY_A, 404),
    ("PUT", "/board/3/k/" + KEY_A, 404),
    ("POST", "/board/3/x/" + KEY_A, 404),
    ("POST", "/board/3/k/" + KEY_A + "/more", 404),
    ("POST", "/board/3//" + KEY_A, 404),
    ("POST", "/board/31/k/" + KEY_A, 404),
    ("POST", "/board/0", 404),
    ("POST", "/board/3", 403),
    ("POST", "/board/03/", 403),
    ("POST", "/board/3/k/" + KEY_A, 200),
    ("POST", "/board/3/k/" + KEY_A + "/", 200),
    ("POST", "/board/4/k/" + KEY_A, 403),
    ("POST", "/board/3/k/short", 403),
]


@pytest.mark.parametrize("method,path,status", ROUTES)
def test_route_table(bhub, method, path, status):
    if status == 200 and path.rstrip("/").endswith("/json") and method == "GET":
        with stream(bhub, path) as s:
            assert s.status == 200
            assert s.headers["content-type"] == "application/x-ndjson; charset=utf-8"
            first = s.line()
            assert first["event"] == "open"
            assert first["mat"] == int(path.strip("/").split("/")[1])
        return
    r = requests.request(method, bhub.lan_url + path, data=b"{}" if method == "POST" else None, timeout=10)
    assert r.status_code == status, r.text
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    if status == 404:
        assert r.text == ("404 page not found\n" if method != "HEAD" else "")
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
        assert "Access-Control-Allow-Origin" not in r.headers
    elif status == 403:
        assert r.text == '{"err":"key"}\n'
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
        assert_cors(r.headers)
    elif "/k/" in path:
        assert r.content == b'{"ok":1}'
        assert r.headers["Content-Type"] == "application/json"
        assert_cors(r.headers)
    else:
        assert r.headers["Content-Type"] == "application/json; charset=utf-8"
        assert r.headers["Cache-Control"] == "no-store"
        assert_cors(r.headers)
        assert r.text.endswith("\n")
        json.loads(r.text)


def test_fresh_hub_summary_and_advert_configuration(bhub):
    r = requests.get(bhub.lan_url + "/board/info", timeout=10)
    assert r.text == '{"ads":false,"count":0,"mats":[]}\n'
    r = requests.get(bhub.lan_url + "/board/ads.json", timeout=10)
    assert r.text == '{"cfg":null,"files":[]}\n'


@pytest.mark.parametrize("expect", [False, True])
def test_refused_post_is_answered_without_reading_the_body(bhub, expect):
    """The 403 comes while the declared body has not been sent (and no 100 Continue first)."""
    head = (f"POST /board/3/k/{'Z' * 16} HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n"
            + ("Expect: 100-continue\r\n" if expect else "") + "\r\n").encode()
    status, text, rest, s = raw_exchange(bhub.lan_bind, bhub.lan_port, head)
    try:
        assert status == 403
        assert "Access-Control-Allow-Origin: *" in text
        body = rest
        while len(body) < len(b'{"err":"key"}\n'):
            body += s.recv(100)
        assert body == b'{"err":"key"}\n'
    finally:
        s.close()
    assert bhub.info()["brdDeny"]["n"] == 1


def test_accepted_post_stores_the_state(bhub):
    assert lan_post(bhub, "board/3/k/" + KEY_A, b'{"score": [1, 2]}').status_code == 200
    with stream(bhub, "/board/3/json") as s:
        assert s.line() == {"event": "open", "mat": 3}
        st = s.line()
        assert st["event"] == "state" and st["d"] == {"score": [1, 2]} and st["mat"] == 3
