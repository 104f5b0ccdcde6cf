"""The status record GET /hub/info: its members and their order, the uptime, the hall addresses
("ips", with the test option), autostart and identity."""
import ipaddress
import json
import math
import time

import pytest

MEMBERS = ["apk", "autostart", "boards", "brdDeny", "hub", "ips", "lan", "os", "port", "screenVer", "screens",
           "subs", "up", "ver", "who"]


def test_all_fifteen_members_in_byte_order(make_hub, tmpdir_path):
    h = make_hub(env={"XDG_CONFIG_HOME": tmpdir_path + "/xdg"})
    r = h.hub_get("info")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.content.endswith(b"}\n")
    # Order as sent, not as a dict would sort it.
    keys = list(json.loads(r.content, object_pairs_hook=lambda pairs: [k for k, _ in pairs]))
    assert keys == MEMBERS
    assert keys == sorted(keys, key=lambda k: k.encode())
    rec = r.json()
    assert rec["autostart"] is False
    assert rec["who"] == {}
    assert rec["hub"] == 1 and rec["os"] == "windows" and rec["ver"] == "1.0"
    assert rec["port"] == h.lan_port


def test_who_member_follows_the_identity(hub):
    hub.hub_post("who", data=b'{"role":"mat","mat":2,"name":"M2"}')
    raw = hub.hub_get("info").content
    assert b'"who":{"role":"mat","mat":2,"name":"M2"}}\n' in raw


@pytest.mark.parametrize("opt,want", [
    ("192.168.0.1,10.0.0.9", ["192.168.0.1", "10.0.0.9"]),
    ("just-one-text", ["just-one-text"]),
    ("a,,b,", ["a", "", "b", ""]),
    (" 8.8.8.8 ,1,2,3,4,5", [" 8.8.8.8 ", "1", "2", "3", "4", "5"]),
])
def test_ips_with_the_test_option_are_taken_verbatim(make_hub, opt, want):
    h = make_hub(args=["--test-ips", opt])
    assert h.info()["ips"] == want


def test_ips_from_the_system_are_private_ipv4_at_most_four(hub):
    ips = hub.info()["ips"]
    assert isinstance(ips, list) and len(ips) <= 4
    private = [ipaddress.ip_network(n) for n in ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16")]
    for ip in ips:
        a = ipaddress.IPv4Address(ip)
        assert any(a in n for n in private), ip
        assert str(a) == ip  # dotted decimal, nothing else


def test_up_counts_whole_seconds(make_hub):
    # The hub's start time lies between `before` (the process did not exist yet) and `ready`
    # (its port answered). At a request sent at ts and answered at tr, the whole seconds since
    # then are at most tr - before and at least floor(ts - ready); a rounded value would pass
    # the upper bound as soon as half a second more than the truncated one.
    before = time.monotonic()
    h = make_hub()
    ready = time.monotonic()
    samples = []
    for _ in range(200):
        ts = time.monotonic()
        up = h.info()["up"]
        tr = time.monotonic()
        samples.append((ts, up, tr))
        if up >= 2:
            break
        time.sleep(0.02)
    assert isinstance(samples[-1][1], int) and samples[-1][1] >= 2
    for ts, up, tr in samples:
        assert up <= tr - before, (ts, up, tr, before)
        assert up >= math.floor(ts - ready), (ts, up, tr, ready)
    ups = [s[1] for s in samples]
    assert ups == sorted(ups)
