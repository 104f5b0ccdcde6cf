"""This computer's identity: POST /hub/who, the file who.json, the status member and /hub/ping."""
import json
import os
import threading

import pytest
import requests

CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
    "Access-Control-Allow-Headers": "*",
    "Access-Control-Allow-Private-Network": "true",
    "Access-Control-Max-Age": "600",
}


def who_file(h):
    return os.path.join(h.data, "who.json")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def put(h, body):
    return h.hub_post("who", data=body if isinstance(body, bytes) else json.dumps(body).encode())


def ping(h, method="GET"):
    return requests.request(method, f"{h.lan_url}/hub/ping", timeout=10)


GRIN = "\U0001F600"

# (what, posted record, cleaned record)
CLEAN_CASES = [
    ("mat with spaces around the name", {"role": "mat", "mat": 3, "name": "  Mat 3  "},
     {"role": "mat", "mat": 3, "name": "Mat 3"}),
    ("mat 31", {"role": "mat", "mat": 31, "name": "x"}, {}),
    ("mat 0", {"role": "mat", "mat": 0, "name": "x"}, {}),
    ("mat -1", {"role": "mat", "mat": -1, "name": "x"}, {}),
    ("hub drops the mat", {"role": "hub", "mat": 5, "name": "Chief"}, {"role": "hub", "name": "Chief"}),
    ("role Hub", {"role": "Hub", "name": "x"}, {}),
    ("role with a space", {"role": " hub", "name": "x"}, {}),
    ("only a name", {"name": "lonely"}, {}),
    ("40 characters keep 32", {"role": "hub", "name": "abcd" * 10}, {"role": "hub", "name": "abcd" * 8}),
    ("32 four-byte characters stay", {"role": "hub", "name": GRIN * 32}, {"role": "hub", "name": GRIN * 32}),
    ("controls, quotes, backslashes, angle brackets go",
     {"role": "hub", "name": 'a\tb\nc"d\\e<f>g'}, {"role": "hub", "name": "abcdefg"}),
    ("control then space keeps the space", {"role": "hub", "name": "\x01 abc"}, {"role": "hub", "name": " abc"}),
    ("Unicode white space and C1 controls", {"role": "mat", "mat": 30, "name": "\u3000\u00a0a\u0085b\u009f\u2003"},
     {"role": "mat", "mat": 30, "name": "ab"}),
    ("unknown members are ignored", {"role": "hub", "extra": [1, 2]}, {"role": "hub"}),
    ("member names without regard to case", {"ROLE": "mat", "Mat": 2}, {"role": "mat", "mat": 2}),
]


@pytest.mark.parametrize("what,posted,want", CLEAN_CASES, ids=[c[0] for c in CLEAN_CASES])
def test_post_cleans_and_every_view_agrees(hub, what, posted, want):
    r = put(hub, posted)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.headers["Cache-Control"] == "no-store"
    assert r.content.endswith(b"\n")
    assert r.json() == want
    assert hub.info()["who"] == want
    if want:
        assert json.loads(read_bytes(who_file(hub))) == want
    else:
        assert not os.path.exists(who_file(hub))  # still the empty record: nothing to write
    p = ping(hub).json()
    if want:
        assert p == {"hub": 1, "mat": want.get("mat", 0), "name": want.get("name", ""), "role": want["role"]}
    else:
        assert p == {"hub": 1}


def test_reply_and_file_bytes(hub):
    r = put(hub, {"name": "a&b\u2028c", "mat": 12, "role": "mat"})
    assert r.content == b'{"role":"mat","mat":12,"name":"a\\u0026b\\u2028c"}\n'
    # The file: the same form, without the line feed.
    assert read_bytes(who_file(hub)) == b'{"role":"mat","mat":12,"name":"a\\u0026b\\u2028c"}'
    assert os.stat(who_file(hub)).st_mode & 0o777 == 0o644
    # Nothing but the file is left in the data folder's listing of who files.
    assert [n for n in os.listdir(hub.data) if n.startswith("who")] == ["who.json"]


BAD_BODIES = [
    ("1025 bytes of valid JSON", b'{"role":"hub"}' + b" " * (1025 - 14)),
    ("not JSON", b"role=hub"),
    ("empty", b""),
    ("an array", b"[]"),
    ("a string", b'"hub"'),
    ("mat as text", b'{"role":"mat","mat":"3"}'),
    ("mat as a fraction", b'{"role":"mat","mat":3.5}'),
    ("mat written 3.0", b'{"role":"mat","mat":3.0}'),
    ("role as a number", b'{"role":1}'),
    ("trailing bytes", b'{"role":"hub"}x'),
    ("cut off", b'{"role":"hub"'),
]


@pytest.mark.parametrize("what,body", BAD_BODIES, ids=[c[0] for c in BAD_BODIES])
def test_bad_bodies_change_nothing(hub, what, body):
    assert put(hub, {"role": "hub", "name": "before"}).status_code == 200
    before = read_bytes(who_file(hub))
    r = put(hub, body)
    assert r.status_code == 400
    assert r.content == b'{"err":"bad json"}\n'
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert hub.info()["who"] == {"role": "hub", "name": "before"}
    assert read_bytes(who_file(hub)) == before


def test_body_of_exactly_1024_bytes_is_read(hub):
    body = b'{"role":"hub"}' + b" " * (1024 - 14)
    r = put(hub, body)
    assert r.status_code == 200 and r.json() == {"role": "hub"}


def test_null_clears_and_writes_the_empty_object(hub):
    put(hub, {"role": "mat", "mat": 4})
    r = put(hub, b"null")
    assert r.status_code == 200 and r.content == b"{}\n"
    assert read_bytes(who_file(hub)) == b"{}"
    assert hub.info()["who"] == {}
    assert ping(hub).content == b'{"hub":1}'


def test_same_record_twice_writes_the_file_once(hub):
    put(hub, {"role": "hub", "name": "one"})
    # Change the file behind the hub's back: a second write would put it back.
    with open(who_file(hub), "wb") as f:
        f.write(b"sentinel")
    assert put(hub, {"role": "hub", "name": "one", "mat": 9}).json() == {"role": "hub", "name": "one"}
    assert read_bytes(who_file(hub)) == b"sentinel"
    put(hub, {"role": "hub", "name": "two"})
    assert read_bytes(who_file(hub)) == b'{"role":"hub","name":"two"}'


def test_identity_survives_a_restart(make_hub):
    h = make_hub()
    put(h, {"role": "mat", "mat": 7, "name": "Ковёр 7"})
    h.stop()
    h.start()
    assert h.info()["who"] == {"role": "mat", "mat": 7, "name": "Ковёр 7"}
    assert ping(h).json() == {"hub": 1, "mat": 7, "name": "Ковёр 7", "role": "mat"}


# (what, file content at start, identity then)
START_FILES = [
    ("damaged", b'{"role":"hub",', {}),
    ("mat out of range", b'{"role":"mat","mat":40,"name":"x"}', {}),
    ("wrong type", b'{"role":5}', {}),
    ("not an object", b"[1]", {}),
    ("empty", b"", {}),
    ("cleaned on load", b'{"role":"hub","mat":4,"name":"  x<y>  "}', {"role": "hub", "name": "xy"}),
]


@pytest.mark.parametrize("what,content,want", START_FILES, ids=[c[0] for c in START_FILES])
def test_file_at_start(make_hub, what, content, want):
    h = make_hub(start=False)
    os.makedirs(h.data, exist_ok=True)
    with open(who_file(h), "wb") as f:
        f.write(content)
    h.start()
    assert h.info()["who"] == want
    assert read_bytes(who_file(h)) == content  # read at start, never rewritten by it


def test_ping_replies(hub):
    for method in ("GET", "POST", "PUT"):
        r = ping(hub, method)
        assert r.status_code == 200
        assert r.content == b'{"hub":1}'
        assert r.headers["Content-Type"] == "application/json"
        assert r.headers["X-Content-Type-Options"] == "nosniff"
        for k, v in CORS.items():
            assert r.headers[k] == v
    put(hub, {"role": "hub"})
    assert ping(hub).content == b'{"hub":1,"mat":0,"name":"","role":"hub"}'
    put(hub, {"role": "mat", "mat": 2, "name": "A&B"})
    assert ping(hub).content == b'{"hub":1,"mat":2,"name":"A\\u0026B","role":"mat"}'


def test_ping_of_the_longest_name_stays_within_250_bytes(hub):
    # 32 characters that each take six bytes escaped: the longest name a post can leave.
    put(hub, {"role": "mat", "mat": 30, "name": "&" * 32})
    body = ping(hub).content
    assert len(body) <= 250
    assert json.loads(body)["name"] == "&" * 32
    assert b'"hub"' in body


def test_ping_is_not_on_the_app_port(hub):
    r = hub.hub_get("ping")
    assert r.status_code == 403
    assert hub.hub_post("ping").status_code == 404


def test_post_needs_the_marker(hub):
    r = hub.hub_post("who", data=b'{"role":"hub"}', marker=False)
    assert r.status_code == 403
    assert hub.info()["who"] == {}


def test_overlapping_posts_leave_the_file_as_memory(hub):
    records = [{"role": "mat", "mat": m, "name": f"n{m}"} for m in range(1, 31)]
    for _ in range(5):
        threads = [threading.Thread(target=put, args=(hub, rec)) for rec in records[:12]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert json.loads(read_bytes(who_file(hub))) == hub.info()["who"]
        records = records[12:] + records[:12]


def test_unwritable_data_folder_keeps_the_identity_in_memory(make_hub, tmpdir_path):
    # Root ignores permission bits; a data folder below a regular file cannot be made by anyone.
    blocker = os.path.join(tmpdir_path, "plain-file")
    with open(blocker, "w") as f:
        f.write("x")
    h = make_hub(env={"LOCALAPPDATA": os.path.join(blocker, "lad")})
    r = put(h, {"role": "mat", "mat": 5, "name": "kept"})
    assert r.status_code == 200 and r.json() == {"role": "mat", "mat": 5, "name": "kept"}
    assert h.info()["who"] == {"role": "mat", "mat": 5, "name": "kept"}
    assert ping(h).json() == {"hub": 1, "mat": 5, "name": "kept", "role": "mat"}
    assert put(h, {"role": "hub"}).json() == {"role": "hub"}
    assert h.proc.poll() is None
    assert not os.path.exists(os.path.join(blocker, "lad"))


def test_a_save_that_fails_is_logged_with_the_file_and_the_reply_stands(make_hub):
    # A folder where the identity file belongs: the data folder (and the log in it) stays
    # writable, and no one, root included, can rename a file over a folder.
    h = make_hub(start=False)
    os.makedirs(os.path.join(h.data, "who.json"))
    h.start()
    r = put(h, {"role": "mat", "mat": 2, "name": "held"})
    assert r.status_code == 200 and r.json() == {"role": "mat", "mat": 2, "name": "held"}
    assert h.info()["who"] == {"role": "mat", "mat": 2, "name": "held"}
    lines = [l for l in h.log().splitlines() if "who: saving " in l]
    assert len(lines) == 1, h.log()
    # The path as the hub names it (a Windows path under wine): the test's own folder in it.
    assert "who.json failed: " in lines[0] and os.path.basename(h.root) in lines[0] and "Brimvale" in lines[0]
    # Saved only when the record changes: the same post again writes (and fails) nothing more.
    assert put(h, {"role": "mat", "mat": 2, "name": "held"}).status_code == 200
    assert len([l for l in h.log().splitlines() if "who: saving " in l]) == 1
