"""The app's board operations: posting a state, advert files with their limits, the advert
configuration with its keep-set, and the summary the screens read."""
import json
import socket

import pytest
import requests

from board_helpers import chunked, raw_exchange, raw_post

MiB = 1 << 20
FILE_MAX = 40 * MiB


def upload(hub, id_, data, ctype=None, session=None):
    headers = {"X-BV-Hub": "1"}
    if ctype is not None:
        headers["Content-Type"] = ctype
    s = session or requests
    return s.post(f"{hub.app_url}/hub/adfile", params={"id": id_}, data=data, headers=headers, timeout=120)


def ads(hub, body):
    return hub.hub_post("ads", data=body if isinstance(body, (bytes, str)) else json.dumps(body))


def fetch(hub, id_):
    return requests.get(f"{hub.lan_url}/board/file/{id_}", timeout=60)


def ads_json(hub):
    return requests.get(f"{hub.lan_url}/board/ads.json", timeout=10).text


@pytest.mark.parametrize("query,status,body", [
    ("mat=0", 400, '{"err":"bad mat"}\n'),
    ("mat=31", 400, '{"err":"bad mat"}\n'),
    ("", 400, '{"err":"bad mat"}\n'),
    ("mat=", 400, '{"err":"bad mat"}\n'),
    ("mat=x", 400, '{"err":"bad mat"}\n'),
    ("mat=3.0", 400, '{"err":"bad mat"}\n'),
    ("mat=07", 200, '{"ok":1}'),
    ("mat=%2B30", 200, '{"ok":1}'),
])
def test_board_operation_mat(hub, query, status, body):
    r = hub.hub_post("board?" + query, data=b'{"a":1}')
    assert r.status_code == status and r.text == body
    assert r.headers["Cache-Control"] == "no-store"
    rows = {row["n"] for row in hub.info()["boards"]}
    assert rows == ({int(query[4:].replace("%2B", ""))} if status == 200 else set())


def test_board_operation_bad_body_and_dispatch(hub):
    r = hub.hub_post("board?mat=3", data=b"{")
    assert r.status_code == 400 and r.text == "bad\n"
    for op in ("board?mat=3", "ads", "adfile?id=a", "adtest", "boardkeys"):
        assert hub.hub_post(op, data=b"{}", marker=False).status_code == 403
        r = requests.get(f"{hub.app_url}/hub/{op}", headers={"X-BV-Hub": "1"}, timeout=10)
        assert r.status_code == 403 and r.text == '{"err":"forbidden"}\n'
    assert hub.hub_post("board/1").status_code == 404
    assert hub.info()["boards"] == []


@pytest.mark.parametrize("query", ["", "id=", "id=a.b", "id=a/b", "id=" + "a" * 65, "id=%C3%A9"])
def test_advert_id_must_be_a_name(hub, query):
    r = requests.post(f"{hub.app_url}/hub/adfile?{query}", data=b"x", headers={"X-BV-Hub": "1"}, timeout=10)
    assert r.status_code == 400 and r.text == '{"err":"bad id"}\n'
    assert json.loads(ads_json(hub))["files"] == []


@pytest.mark.parametrize("sent,served", [
    ("video/mp4", "video/mp4"),
    ("image/svg+xml; charset=utf-8", "image/svg+xml; charset=utf-8"),
    ("image/", "image/"),
    ("text/html", "application/octet-stream"),
    ("Video/mp4", "application/octet-stream"),
    ("application/json", "application/octet-stream"),
    (None, "application/octet-stream"),
])
def test_advert_file_types_and_reply_headers(hub, sent, served):
    data = bytes(range(256)) * 3 + b"<script>"
    r = upload(hub, "a" * 64, data, sent)
    assert r.status_code == 200 and r.content == b'{"ok":1}'
    r = fetch(hub, "a" * 64)
    assert r.status_code == 200
    assert r.content == data
    h = r.headers
    assert h["Content-Type"] == served
    assert h["Content-Length"] == str(len(data))
    assert h["Content-Security-Policy"] == "default-src 'none'; style-src 'unsafe-inline'; sandbox"
    assert h["Cache-Control"] == "no-cache"
    assert h["X-Content-Type-Options"] == "nosniff"
    assert h["Access-Control-Allow-Origin"] == "*"
    assert requests.head(f"{hub.lan_url}/board/file/{'a' * 64}", timeout=10).status_code == 404


def test_empty_advert_file(hub):
    assert upload(hub, "e", b"").status_code == 200
    r = fetch(hub, "e")
    assert r.status_code == 200 and r.content == b"" and r.headers["Content-Length"] == "0"
    assert json.loads(ads_json(hub))["files"] == ["e"]


def test_oversized_uploads_are_refused(hub):
    # Declared one byte too many: refused before any of the body is sent.
    head = (f"POST /hub/adfile?id=big HTTP/1.1\r\nHost: 127.0.0.1:{hub.app_port}\r\nX-BV-Hub: 1\r\n"
            f"Content-Length: {FILE_MAX + 1}\r\n\r\n").encode()
    status, text, rest, s = raw_exchange("127.0.0.1", hub.app_port, head)
    try:
        assert status == 413
        while not rest.endswith(b"\n"):
            rest += s.recv(100)
        assert rest == b'{"err":"too large"}\n'
    finally:
        s.close()
    # Undeclared (chunked) and one byte over: refused once that byte has been read.
    status, _, body = raw_post("127.0.0.1", hub.app_port, "/hub/adfile?id=big",
                               chunked(b"z" * (FILE_MAX + 1), 4 * MiB),
                               [("X-BV-Hub", "1"), ("Transfer-Encoding", "chunked")], timeout=120)
    assert status == 413 and body == b'{"err":"too large"}\n'
    # A body shorter than declared.
    s = socket.create_connection(("127.0.0.1", hub.app_port), timeout=30)
    try:
        s.sendall(f"POST /hub/adfile?id=big HTTP/1.1\r\nHost: 127.0.0.1:{hub.app_port}\r\nX-BV-Hub: 1\r\n"
                  f"Content-Length: 100\r\n\r\n".encode() + b"y" * 50)
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while b := s.recv(1000):
            reply += b
        assert reply.startswith(b"HTTP/1.1 413 ") and reply.endswith(b'\r\n\r\n{"err":"too large"}\n')
    finally:
        s.close()
    assert fetch(hub, "big").status_code == 404
    assert json.loads(ads_json(hub))["files"] == []


def test_advert_total_is_400_mib_and_a_refused_upload_keeps_the_old_file(hub):
    big = b"\xab" * FILE_MAX
    s = requests.Session()
    for i in range(9):
        assert upload(hub, f"f{i}", big, "video/mp4", s).status_code == 200  # declared 41,943,040
    assert upload(hub, "f9", big[:FILE_MAX - 10], "video/mp4", s).status_code == 200
    assert upload(hub, "small", b"0123456789", "image/png", s).status_code == 200  # 400 MiB exactly

    r = upload(hub, "small", b"01234567890", "image/png", s)
    assert r.status_code == 507 and r.text == '{"err":"full"}\n'
    assert upload(hub, "new", b"x", None, s).status_code == 507
    r = fetch(hub, "small")
    assert r.content == b"0123456789" and r.headers["Content-Type"] == "image/png"
    assert upload(hub, "small", b"abcdefghij", "image/gif", s).status_code == 200  # same size
    r = fetch(hub, "small")
    assert r.content == b"abcdefghij" and r.headers["Content-Type"] == "image/gif"
    r = fetch(hub, "f3")
    assert r.headers["Content-Length"] == str(FILE_MAX) and r.content == big

    # A configuration that keeps only "small" frees the room of the others.
    assert ads(hub, {"list": [{"id": "small"}, {"id": "new"}]}).text == '{"have":["small"]}\n'
    assert upload(hub, "new", b"x", None, s).status_code == 200
    assert json.loads(ads_json(hub))["files"] == ["new", "small"]


def test_configuration_keeps_its_files_and_is_served_as_posted(hub):
    for id_ in ("a", "b", "poster-x", "poster-y", "z"):
        assert upload(hub, id_, id_.encode()).status_code == 200
    cfg = '{"list": [{"id": "b", "t": "<i>&"}, {"id": "a"}, {"id": 5}, 7],\n "comp": {"id": "x", "poster": 1},\n "mats": 4.9}'
    r = ads(hub, cfg)
    assert r.status_code == 200 and r.text == '{"have":["a","b","poster-x"]}\n'
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert ads_json(hub) == ('{"cfg":{"list":[{"id":"b","t":"\\u003ci\\u003e\\u0026"},{"id":"a"},{"id":5},7],'
                             '"comp":{"id":"x","poster":1},"mats":4.9},"files":["a","b","poster-x"]}\n')
    info = requests.get(f"{hub.lan_url}/board/info", timeout=10).json()
    assert info["ads"] is True and info["count"] == 4
    # An upload after the configuration stays until the next configuration.
    assert upload(hub, "late", b"l").status_code == 200
    assert fetch(hub, "late").status_code == 200

    # A broken configuration changes nothing.
    for bad in (b'{"list": [', b"", b"{} {}"):
        r = ads(hub, bad)
        assert r.status_code == 400 and r.text == '{"err":"bad json"}\n'
    assert json.loads(ads_json(hub))["files"] == ["a", "b", "late", "poster-x"]
    assert json.loads(ads_json(hub))["cfg"]["mats"] == 4.9

    r = ads(hub, {"comp": None, "list": [{"id": "poster-x"}], "mats": "4"})
    assert r.text == '{"have":["poster-x"]}\n'
    info = requests.get(f"{hub.lan_url}/board/info", timeout=10).json()
    assert info["count"] == 0 and info["ads"] is True
    assert fetch(hub, "a").status_code == 404

    assert ads(hub, b"null").text == '{"have":[]}\n'
    assert json.loads(ads_json(hub)) == {"cfg": None, "files": []}
    assert requests.get(f"{hub.lan_url}/board/info", timeout=10).json()["ads"] is True


def deep(n):
    """An array nested n deep."""
    return "[" * n + "]" * n


@pytest.mark.parametrize("depth", [10001, 60000])
@pytest.mark.parametrize("template,have", [
    # an unrelated member, before and after the ones read
    ('{{"x":{deep},"list":[{{"id":"a"}},{{"id":"b"}}],"comp":{{"id":"c"}},"mats":3,"y":{deep}}}',
     ["a", "b", "poster-c"]),
    # the poster, which is for the screens alone
    ('{{"list":[{{"id":"a"}},{{"id":"b"}}],"comp":{{"id":"c","poster":{deep}}},"mats":3}}', ["a", "b", "poster-c"]),
    # beside an element's id
    ('{{"list":[{{"id":"a","t":{deep}}},{{"id":"b"}}],"comp":{{"id":"c"}},"mats":3}}', ["a", "b", "poster-c"]),
    # an element that is no object at all: it names no file, the others still do
    ('{{"list":[{deep},{{"id":"b"}}],"comp":{{"id":"c"}},"mats":3}}', ["b", "poster-c"]),
], ids=["unrelated", "poster", "beside-id", "element"])
def test_configuration_with_one_member_nested_too_deep(hub, template, have, depth):
    """A member nested deeper than a parser would go does not hide the members read beside
    it: the files the list names stay, and the summary counts the mats."""
    for id_ in ("a", "b", "poster-c", "z"):
        assert upload(hub, id_, id_.encode()).status_code == 200
    cfg = template.format(deep=deep(depth))
    assert len(cfg) <= 262144
    r = ads(hub, cfg)
    assert (r.status_code, r.text) == (200, json.dumps({"have": have}, separators=(",", ":")) + "\n")
    assert fetch(hub, "z").status_code == 404
    for id_ in have:
        assert fetch(hub, id_).content == id_.encode()
    info = requests.get(f"{hub.lan_url}/board/info", timeout=10).json()
    assert (info["ads"], info["count"]) == (True, 3)
    # Served as posted (its text is already compact).
    assert ads_json(hub) == '{"cfg":' + cfg + ',"files":' + json.dumps(have, separators=(",", ":")) + '}\n'


@pytest.mark.parametrize("size,chunk,status", [
    (262144, False, 200), (262145, False, 400), (262144, True, 200), (262145, True, 400)])
def test_configuration_is_cut_at_256_kib(hub, size, chunk, status):
    body = b'{"list":[],"pad":"' + b"p" * (size - 20) + b'"}'
    assert len(body) == size
    headers = [("X-BV-Hub", "1")]
    if chunk:
        headers.append(("Transfer-Encoding", "chunked"))
        data = chunked(body, 100000)
    else:
        headers.append(("Content-Length", str(size)))
        data = body
    got, _, reply = raw_post("127.0.0.1", hub.app_port, "/hub/ads", data, headers)
    assert got == status
    assert reply == (b'{"have":[]}\n' if status == 200 else b'{"err":"bad json"}\n')
