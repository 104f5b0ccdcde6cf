"""Mat keys given by the app, keyed score posts from the hall network, and counted refusals."""
import json
import re

import pytest
import requests

from board_helpers import grant

LOG_LINE = "табло ковра {mat}: счёт из сети зала без ключа ковра — отказ (всего {n})"


def k(i, n=16):
    """A distinct valid key (16 characters unless told)."""
    return (f"key{i:03d}-" + "x" * 64)[:n]


def opens(hub, mat, key, session=None):
    s = session or requests
    r = s.post(f"{hub.lan_url}/board/{mat}/k/{key}", data=b'{"s":1}', timeout=10)
    assert r.status_code in (200, 403), r.text
    return r.status_code == 200


# (grant body, reply mats, {mat: [keys that open it]}, {mat: [keys that do not]})
GRANTS = [
    ({"keys": {"1": [k(i) for i in range(10)]}}, 1, {1: [k(i) for i in range(8)]}, {1: [k(8), k(9)]}),
    ({"keys": {"1": [k(0), 5, k(2), None, k(4), k(5), k(6), k(7), k(8)]}}, 1,
     {1: [k(0), k(2), k(4), k(7)]}, {1: [k(8)]}),
    ({"keys": {"2": k(1)}}, 1, {2: [k(1)]}, {1: [k(1)], 3: [k(1)]}),
    ({"keys": {"2": k(1), "3": [k(1)]}}, 2, {2: [k(1)], 3: [k(1)]}, {4: [k(1)]}),
    ({"keys": {"0": k(1), "31": k(2), "x": k(3), "": k(4), "07": k(5), "+8": k(6)}}, 2,
     {7: [k(5)], 8: [k(6)]}, {1: [k(1)], 30: [k(2)], 3: [k(3)]}),
    ({"keys": {"4": [k(1, 15), k(2, 65), "abcdefghijklmno!", k(3, 64), k(4, 16)]}}, 1,
     {4: [k(3, 64), k(4, 16)]}, {4: [k(1, 15), k(2, 65), "abcdefghijklmno!"]}),
    ({"keys": {"5": 7, "6": {"a": k(1)}, "9": True}}, 0, {}, {5: [k(1)], 6: [k(1)]}),
    ({"KEYS": {"5": k(1)}, "other": [1, 2]}, 1, {5: [k(1)]}, {}),
    ({"drop": True, "keys": {}}, 0, {}, {}),
    (None, 0, {}, {}),
]


@pytest.mark.parametrize("body,mats,good,bad", GRANTS)
def test_grants(make_hub, body, mats, good, bad):
    hub = make_hub()
    r = grant(hub, body)
    assert r.status_code == 200
    assert r.text == json.dumps({"mats": mats, "ok": 1}, separators=(",", ":")) + "\n"
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    s = requests.Session()
    for mat, keys in good.items():
        for key in keys:
            assert opens(hub, mat, key, s), (mat, key)
    for mat, keys in bad.items():
        for key in keys:
            assert not opens(hub, mat, key, s), (mat, key)


@pytest.mark.parametrize("body", [
    b'{"keys":[]}', b'{"keys":"1"}', b'{"keys":{"1":"' + k(1).encode() + b'"},"drop":1}',
    b'{"drop":"true"}', b"[]", b'"keys"', b"", b"{", b'{"keys":{}} x',
    b'{"keys":{"1":"' + k(1).encode() + b'"},"pad":"' + b"p" * 65536 + b'"}',
])
def test_bad_grants_change_nothing(make_hub, body):
    hub = make_hub()
    assert grant(hub, {"keys": {"1": k(0)}}).json()["mats"] == 1
    r = grant(hub, body)
    assert r.status_code == 400
    assert r.text == '{"err":"bad json"}\n'
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert r.headers["Cache-Control"] == "no-store"
    assert opens(hub, 1, k(0))
    assert not opens(hub, 1, k(1))


def test_seventeenth_key_removes_the_one_given_longest_ago(make_hub):
    hub = make_hub()
    for i in range(16):
        assert grant(hub, {"keys": {"3": k(i)}}).json() == {"mats": 1, "ok": 1}
    assert grant(hub, {"keys": {"3": [k(0), k(16)]}}).json() == {"mats": 1, "ok": 1}  # k0 given again
    s = requests.Session()
    assert not opens(hub, 3, k(1), s)
    for i in [0] + list(range(2, 17)):
        assert opens(hub, 3, k(i), s), i


def test_drop_forgets_every_key(make_hub):
    hub = make_hub()
    grant(hub, {"keys": {"1": k(1), "2": k(2)}})
    assert grant(hub, {"drop": True, "keys": {"3": k(3)}}).json() == {"mats": 1, "ok": 1}
    assert not opens(hub, 1, k(1))
    assert not opens(hub, 2, k(2))
    assert opens(hub, 3, k(3))


def test_refusals_are_counted_and_logged_at_a_limited_rate(make_hub):
    hub = make_hub()
    assert hub.info()["brdDeny"] == {"ago": -1, "mat": 0, "n": 0}
    grant(hub, {"keys": {"5": k(1)}})
    s = requests.Session()
    paths = ["board/5", f"board/5/k/{k(2)}", f"board/5/k/{k(1, 15)}", f"board/6/k/{k(1)}"]
    for i in range(25):
        r = s.post(f"{hub.lan_url}/{paths[i % 4]}", data=b"{}", timeout=10)
        assert r.status_code == 403 and r.text == '{"err":"key"}\n'
    assert opens(hub, 5, k(1), s)  # an accepted post is not counted
    info = hub.info()
    assert info["brdDeny"]["n"] == 25 and info["brdDeny"]["mat"] == 5 and info["brdDeny"]["ago"] >= 0
    want = [LOG_LINE.format(mat=6 if n % 4 == 0 else 5, n=n) for n in range(1, 21)]
    got = re.findall(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (табло ковра .*)$", hub.log(), re.M)
    assert got == want
    for i in range(25, 999):
        s.post(f"{hub.lan_url}/board/6", data=b"", timeout=10)
    got = re.findall(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (табло ковра .*)$", hub.log(), re.M)
    assert got == want + [LOG_LINE.format(mat=6, n=500)]
    s.post(f"{hub.lan_url}/board/7", timeout=10)
    got = re.findall(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (табло ковра .*)$", hub.log(), re.M)
    assert got[-1] == LOG_LINE.format(mat=7, n=1000) and len(got) == 22
    assert hub.info()["brdDeny"]["n"] == 1000


def test_status_record_carries_boards_and_refusals_in_name_order(make_hub):
    hub = make_hub()
    requests.post(f"{hub.lan_url}/board/12", timeout=10)
    hub.hub_post("board?mat=12", data=b"[]")
    text = hub.hub_get("info").text
    assert re.search(r'"boards":\[\{"n":12,"subs":0,"age":\d+,"state":true\}\],"brdDeny":\{"ago":\d+,"mat":12,"n":1\},"hub":', text)
    keys = list(json.loads(text))
    assert keys == sorted(keys)
