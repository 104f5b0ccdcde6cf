"""The hall-screen programme: posts to /hub/screen on the app port and what the screens on the
hall port receive."""
import hashlib
import http.client
import json
import socket
import time

import pytest

from screen_client import Screen, events, post, posted, programme, slide, svg_text

A = slide("a", "<svg><text>A</text></svg>")
B = slide("b", "<svg><text>B &amp; Б</text></svg>")
BASE = programme([A, B])
LIMIT = 25165824


def slide_hash(s):
    return hashlib.sha1(s["label"].encode() + b"\0" + s["svg"].encode()).hexdigest()[:12]


def items_of(state):
    return [(i["k"], i["label"], i["mat"], i["at"], i["h"]) for i in state["items"]]


def change_records(scr, sentinel_ver):
    """Everything a screen received up to the state record of the sentinel post."""
    out = []
    while True:
        r = scr.record()
        if r["event"] == "state" and r["ver"] == sentinel_ver:
            return out
        out.append(r)


def test_state_before_any_post(hub):
    scr = Screen(hub)
    try:
        assert scr.status == 200
        assert scr.header("Content-Type") == "application/x-ndjson; charset=utf-8"
        assert scr.header("Cache-Control") == "no-store"
        assert scr.header("X-Accel-Buffering") == "no"
        assert scr.header("Access-Control-Allow-Origin") == "*"
        assert scr.header("Access-Control-Allow-Private-Network") == "true"
        assert scr.line() == b'{"event":"open"}\n'
        assert scr.line() == b'{"event":"state","interval":0,"items":[],"on":false,"sub":"","title":"","ver":0}\n'
        assert scr.line() == b'{"event":"ready","ver":0}\n'
        info = hub.info()
        assert (info["screenVer"], info["screens"]) == (0, 1)
    finally:
        scr.close()


def test_post_reply_and_stream_lines_keep_html_characters(hub):
    prog = programme([slide("x", "<svg>&lt;</svg>", label="L<&>")], title="<b>&", sub="S")
    r = post(hub, prog)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.content == b'{"changed":1,"screens":0,"ver":1}\n'
    scr = Screen(hub)
    try:
        assert scr.line() == b'{"event":"open"}\n'
        h = slide_hash(prog["items"][0])
        assert scr.line() == (
            '{"event":"state","interval":10,"items":[{"k":"x","label":"L<&>","mat":1,'
            f'"at":"2024-05-01T10:00:00Z","h":"{h}"}}],"on":true,"sub":"S","title":"<b>&","ver":1}}\n').encode()
        assert scr.line() == f'{{"d":"<svg>&lt;</svg>","event":"svg","h":"{h}","i":0,"k":"x","n":1}}\n'.encode()
        assert scr.line() == b'{"event":"ready","ver":1}\n'
        assert hub.info()["screenVer"] == 1
    finally:
        scr.close()


def moved(s, **kw):
    return dict(s, **kw)


# (id, second post, raw body instead, changed, new version, events of the change, check of the
# stored programme afterwards)
CASES = [
    ("same programme", BASE, None, 0, False, [], None),
    ("title only", programme([A, B], title="Финал"), None, 0, True, ["state", "ready"],
     lambda st: st["title"] == "Финал"),
    ("reorder only", programme([B, A]), None, 0, True, ["state", "ready"],
     lambda st: [i["k"] for i in st["items"]] == ["b", "a"]),
    ("at only", programme([A, moved(B, at="2024-05-01T10:05:00Z")]), None, 1, True, ["state", "svg:b#0", "ready"],
     lambda st: st["items"][1]["at"] == "2024-05-01T10:05:00Z" and st["items"][1]["h"] == slide_hash(B)),
    ("mat only", programme([A, moved(B, mat=7)]), None, 0, False, [],
     lambda st: st["items"][1]["mat"] == 1),
    ("label only", programme([A, moved(B, label="Б2")]), None, 1, True, ["state", "svg:b#0", "ready"],
     lambda st: st["items"][1]["h"] == slide_hash(moved(B, label="Б2"))),
    ("off with slides", programme([A, B], on=False), None, 0, True, ["state", "ready"],
     lambda st: st["items"] == [] and st["on"] is False),
    ("null body", None, b"null", 0, True, ["state", "ready"],
     lambda st: (st["on"], st["title"], st["sub"], st["interval"], st["items"]) == (False, "", "", 12, [])),
    ("on, no slides", programme([]), None, 0, True, ["state", "ready"], lambda st: st["items"] == [] and st["on"]),
    ("duplicate key: first counts", programme([A, B, slide("a", "<svg>second</svg>")]), None, 0, False, [], None),
    ("empty key ignored", programme([A, slide("", "<svg>x</svg>"), B]), None, 0, False, [], None),
    ("slide removed", programme([B]), None, 0, True, ["state", "ready"], lambda st: [i["k"] for i in st["items"]] == ["b"]),
    ("interval 4", programme([A, B], interval=4), None, 0, True, ["state", "ready"], lambda st: st["interval"] == 12),
    ("interval 5", programme([A, B], interval=5), None, 0, True, ["state", "ready"], lambda st: st["interval"] == 5),
    ("interval 60", programme([A, B], interval=60), None, 0, True, ["state", "ready"], lambda st: st["interval"] == 60),
    ("interval 61", programme([A, B], interval=61), None, 0, True, ["state", "ready"], lambda st: st["interval"] == 12),
    ("interval missing", programme([A, B], interval=None), None, 0, True, ["state", "ready"],
     lambda st: st["interval"] == 12),
]


@pytest.mark.parametrize("name,second,raw,changed,bumps,evs,check", CASES, ids=[c[0] for c in CASES])
def test_change_detection(make_hub, name, second, raw, changed, bumps, evs, check):
    hub = make_hub()
    first = posted(hub, BASE)
    scr = Screen(hub)
    try:
        snap = scr.opened()
        assert events(snap) == ["state", "svg:a#0", "svg:b#0", "ready"]
        reply = post(hub, second, raw=raw).json()
        assert reply == {"changed": changed, "screens": 1, "ver": first["ver"] + (1 if bumps else 0)}
        # A later post that surely changes something: whatever the screen got before its state
        # record came from the post under test, and nothing more arrives in between.
        sentinel = posted(hub, programme([], title="sentinel"))
        got = change_records(scr, sentinel["ver"])
        assert events(got) == evs
        if got:
            assert got[0]["ver"] == got[-1]["ver"] == reply["ver"]
        for r in got:
            if r["event"] == "svg":
                src = next(s for s in (second or {}).get("items", []) if s["k"] == r["k"])
                assert (r["d"], r["h"]) == (src["svg"], slide_hash(src))
        if check:
            stored = got[0] if got else snap[0]
            assert check(stored), stored
    finally:
        scr.close()


def test_switching_on_again_sends_every_slide(hub):
    posted(hub, BASE)
    scr = Screen(hub)
    try:
        scr.opened()
        assert posted(hub, programme([A, B], on=False))["changed"] == 0
        again = posted(hub, BASE)
        assert again["changed"] == 2
        assert events(scr.until_ready()) == ["state", "ready"]
        got = scr.until_ready()
        assert events(got) == ["state", "svg:a#0", "svg:b#0", "ready"]
        assert got[-1]["ver"] == again["ver"]
    finally:
        scr.close()


def test_301_slides_keep_the_first_300(hub):
    items = [slide(f"s{i}", f"<svg>{i}</svg>") for i in range(301)]
    r = posted(hub, programme(items))
    assert r["changed"] == 300
    scr = Screen(hub)
    try:
        snap = scr.opened()
        assert [i["k"] for i in snap[0]["items"]] == [f"s{i}" for i in range(300)]
        assert sum(1 for rec in snap if rec["event"] == "svg") == 300
        assert "s300" not in {rec.get("k") for rec in snap}
    finally:
        scr.close()


def test_svg_chunks(hub):
    items = [
        slide("s30000", "a" * 30000),
        slide("s30001", "b" * 30001),
        slide("across", "c" * 29999 + "é" + "z"),  # é takes bytes 29999 and 30000
        slide("wide", "d" * 29998 + "😀" + "e" * 30000),  # 😀 takes bytes 29998 to 30001
        slide("empty", ""),
    ]
    posted(hub, programme(items))
    scr = Screen(hub)
    try:
        snap = scr.opened()
    finally:
        scr.close()
    shape = {}
    for r in snap:
        if r["event"] == "svg":
            shape.setdefault(r["k"], []).append((r["i"], r["n"], len(r["d"].encode())))
            assert r["h"] == slide_hash(next(s for s in items if s["k"] == r["k"]))
    assert shape == {
        "s30000": [(0, 1, 30000)],
        "s30001": [(0, 2, 30000), (1, 2, 1)],
        "across": [(0, 2, 29999), (1, 2, 3)],
        "wide": [(0, 3, 29998), (1, 3, 30000), (2, 3, 4)],
        "empty": [(0, 1, 0)],
    }
    for s in items:
        assert svg_text(snap, s["k"]) == s["svg"]


def big_body(size):
    head, tail = b'{"on":true,"title":"big","items":[{"k":"big","label":"L","svg":"', b'"}]}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


def app_conn(hub):
    return http.client.HTTPConnection("127.0.0.1", hub.app_port, timeout=120)


def test_body_of_24_mib_is_taken_and_one_byte_more_refused(hub):
    body = big_body(LIMIT)
    assert len(body) == LIMIT
    r = post(hub, None, raw=body)
    assert r.status_code == 200, r.text
    assert r.json() == {"changed": 1, "screens": 0, "ver": 1}

    # One byte more, declared: refused on the length alone, before a byte of it is sent.
    c = app_conn(hub)
    c.putrequest("POST", "/hub/screen", skip_accept_encoding=True)
    c.putheader("X-BV-Hub", "1")
    c.putheader("Content-Length", str(LIMIT + 1))
    c.endheaders()
    resp = c.getresponse()
    assert resp.status == 413
    assert resp.getheader("Content-Type") == "text/plain; charset=utf-8"
    assert resp.read() == b'{"err":"too large"}\n'
    c.close()

    scr = Screen(hub)
    try:
        snap = scr.opened()
    finally:
        scr.close()
    assert snap[0]["ver"] == 1 and snap[0]["title"] == "big"
    svg = svg_text(snap, "big")
    assert len(svg) == LIMIT - len(big_body(0)) and set(svg) == {"x"}
    assert snap[1]["n"] == -(-len(svg) // 30000)


def test_cut_body_is_too_large_and_changes_nothing(hub):
    posted(hub, BASE)
    with socket.create_connection(("127.0.0.1", hub.app_port), timeout=30) as s:
        s.sendall(f"POST /hub/screen HTTP/1.1\r\nHost: 127.0.0.1:{hub.app_port}\r\nX-BV-Hub: 1\r\n"
                  "Content-Length: 100\r\n\r\n{\"on\":false".encode())
        s.shutdown(socket.SHUT_WR)
        resp = http.client.HTTPResponse(s)
        resp.begin()
        assert resp.status == 413
        assert resp.read() == b'{"err":"too large"}\n'
    assert hub.info()["screenVer"] == 1


BAD = [b"", b"[]", b"{", b"{} {}", b'{"on":"yes"}', b'{"title":1}', b'{"interval":12.5}', b'{"interval":"12"}',
       b'{"items":{}}', b'{"items":[1]}', b'{"items":[{"k":5}]}', b'{"items":[{"mat":"1"}]}']


# From 64 KiB on, a body is read by the hub while it arrives: the same bodies padded past that
# size (white space after the document, which changes nothing) are refused alike.
PAD = b" " * 70000


def test_bad_json_changes_nothing(hub):
    posted(hub, BASE)
    scr = Screen(hub)
    try:
        scr.opened()
        for body in BAD + [b + PAD for b in BAD] + [b'{"on":true}' + PAD + b"x"]:
            r = post(hub, None, raw=body)
            assert (r.status_code, r.content) == (400, b'{"err":"bad json"}\n'), body
            assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
        sentinel = posted(hub, programme([], title="sentinel"))
        assert sentinel["ver"] == 2
        assert change_records(scr, 2) == []
    finally:
        scr.close()


@pytest.mark.parametrize("pad", [b"", PAD], ids=["small", "large"])
def test_lone_surrogates_and_invalid_utf8_read_as_replacement_characters(make_hub, pad):
    hub = make_hub()
    body = b'{"on":true,"items":[{"k":"a","label":"\\udc00L","svg":"<svg>\\ud800\xff</svg>"}]}' + pad
    r = post(hub, None, raw=body)
    assert r.status_code == 200, r.text
    scr = Screen(hub)
    try:
        snap = scr.opened()
    finally:
        scr.close()
    assert snap[0]["items"][0]["label"] == "\ufffdL"
    assert svg_text(snap, "a") == "<svg>\ufffd\ufffd</svg>"
    assert snap[0]["items"][0]["h"] == slide_hash({"label": "\ufffdL", "svg": "<svg>\ufffd\ufffd</svg>"})


def test_only_a_marked_post_reaches_the_programme(hub):
    r = hub.hub_post("screen", data=json.dumps(BASE).encode(), marker=False)
    assert (r.status_code, r.content) == (403, b'{"err":"forbidden"}\n')
    r = hub.hub_get("screen", headers={"X-BV-Hub": "1"})
    assert r.status_code == 403
    assert hub.info()["screenVer"] == 0


def test_status_counts_screens_and_version(hub):
    v = posted(hub, BASE)["ver"]
    s1, s2 = Screen(hub), Screen(hub)
    try:
        s1.opened()
        s2.opened()
        info = hub.info()
        assert (info["screenVer"], info["screens"]) == (v, 2)
        assert list(info).index("screenVer") + 1 == list(info).index("screens")
        s1.close()
        for _ in range(200):  # the hub notices the closed connection on its own time
            if hub.info()["screens"] == 1:
                break
            time.sleep(0.02)
        assert hub.info()["screens"] == 1
    finally:
        s2.close()
