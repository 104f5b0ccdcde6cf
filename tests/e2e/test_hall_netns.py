"""A whole hall: hubs on laptops, phones and televisions, each a network namespace of its own on
one bridge (hall_netns.py). The hubs run without test-ips and test-find, so what is checked is
the real address list, the real sweep of the hall's /24, forwarding between real addresses and
the per-address counts between real devices.

Needs root and `ip netns`; skipped with the reason elsewhere, and under wine."""
import json
import os
import re
import resource
import select
import socket
import threading
import time
import urllib.parse

import pytest

from conftest import ON_WINDOWS
from hall_netns import (LAN_PORT, MARK, PREFIX, Hall, namespaces, sigterm_unwinds, sweep_leftovers, unavailable,
                        wifi_unavailable)
from hall_util import Closed, NdjsonStream, wait_until

pytestmark = pytest.mark.skipif(ON_WINDOWS, reason="the hall is Linux hubs in network namespaces; "
                                                   "the Windows build runs under wine on loopback")

NET = "10.213.0"          # the hall's /24; it exists only inside the test's namespaces
KEY = "hallKey-0123456789abcd"

# One subnet: 254 probes, at most 64 at once, each given up after 1.2 s, "within about 5 s".
# The bound is that figure with room for a busy machine, not a measure of speed.
ONE_SUBNET_LIMIT = 5.0 * 1.5
# A stream whose far end has gone must end; how soon is a figure for the report, not a test.
END_LIMIT = 15.0


@pytest.fixture(scope="session")
def hall_ready():
    reason = unavailable()
    if reason:
        pytest.skip(reason)
    sweep_leftovers()
    yield
    sweep_leftovers()


@pytest.fixture
def make_hall(hall_ready):
    """Factory of halls; every one is taken down after the test whatever happened in it."""
    halls = []

    def factory():
        hall = Hall(f"{len(halls)}")
        halls.append(hall)
        hall.open()
        return hall

    reports = []
    with sigterm_unwinds():
        try:
            yield factory
        finally:
            for hall in halls:
                reports += hall.close()
    left = [ns for ns in namespaces() if ns.startswith(PREFIX)]
    assert not left, f"namespaces left behind: {left}"
    assert not reports, "sanitizer reports from the hubs:\n" + "\n----\n".join(reports)


def base(addr):
    return f"http://{addr}:{LAN_PORT}"


def stream(host, addr, path, port=LAN_PORT, headers="", timeout=10.0):
    """A GET stream opened from inside `host` (its socket stays in that namespace)."""
    with host.inside():
        return NdjsonStream(addr, port, path, timeout=timeout, headers=headers)


def forwarded(laptop, u):
    """The app of `laptop` asks its hub to forward the stream at `u`."""
    q = urllib.parse.quote(u, safe="")
    return stream(laptop, "127.0.0.1", f"/hub/fwd?u={q}", port=laptop.hub.app_port, headers="X-BV-Hub: 1\r\n")


def fwd_post(laptop, u, data):
    q = urllib.parse.quote(u, safe="")
    return laptop.hub.hub_post(f"fwd?u={q}", data=data)


def ended_at(s, deadline):
    """Reads `s` until the stream ends: the moment (time.monotonic) it ended, or None if it was
    still open at `deadline`."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        s.c.s.settimeout(left)
        try:
            s.raw_line()
        except (Closed, ConnectionError):
            return time.monotonic()
        except socket.timeout:
            return None


def opened(s):
    return s.status == 200 and s.line()["event"] == "open"


def hall_of(make_hall, hubs, others=()):
    """A hall on one /24: a hub on each of the host numbers `hubs`, a bare host (nothing
    listening) on each of `others`."""
    hall = make_hall()
    laptops = []
    for n in hubs:
        h = hall.host(f"l{n}", f"{NET}.{n}/24")
        h.start_hub()
        laptops.append(h)
    bare = [hall.host(f"d{n}", f"{NET}.{n}/24") for n in others]
    hall.check_closed()
    return hall, laptops, bare


# ---- this computer's hall addresses ----

def test_each_hub_lists_its_own_hall_address_and_nothing_else(make_hall):
    _, laptops, _ = hall_of(make_hall, [2, 9, 10, 100])
    for h in laptops:
        rec = h.hub.info()
        assert rec["ips"] == [h.addr], h.name
        assert rec["lan"] is True


def test_ips_keep_private_ipv4_of_real_adapters_best_first(make_hall):
    """One laptop with many adapters; each row says what its addresses should come to."""
    hall = make_hall()
    me = hall.host("multi")
    adapters = [
        # name, addresses, network (None: no one else on it), up
        ("eth0", ["10.213.0.21/24"], "br0", True),                        # the hall, wired: kept
        ("wlan0", ["192.168.213.21/24"], "br1", True),                    # Wi-Fi: before every wired one
        ("eth1", ["172.20.213.21/24"], None, True),                       # 172.16/12: kept, last of its kind
        ("eth2", ["192.168.214.21/24"], None, False),                     # down: left out
        ("docker0", ["10.213.5.21/24"], None, True),                      # virtual adapter: left out
        ("lan-tun9", ["10.213.6.21/24"], None, True),                     # "tun" in its name: left out
        ("eth3", ["169.254.7.21/16", "198.51.100.21/24", "fd00:213::21/64"], None, True),  # link-local,
                                                                          # public, IPv6: left out
        ("eth4", ["192.168.216.21/24"], None, True),                      # 192.168: before 10 and 172
        ("eth5", ["10.213.7.21/24"], "br2", True),                        # same score as eth0: after it
    ]
    for name, addrs, lan, up in adapters:
        hall.attach(me, name, addrs, lan=lan, up=up)
    me.ip("addr", "add", "192.168.217.21/32", "dev", "lo")                # loopback adapter: left out
    hall.check_closed()
    me.start_hub()
    # Five qualify; the four best are listed.
    assert me.hub.info()["ips"] == ["192.168.213.21", "192.168.216.21", "10.213.0.21", "10.213.7.21"]


# ---- finding the other hubs ----

def test_find_on_each_of_four_hubs_lists_the_other_three(make_hall):
    """Four hubs on one /24 search at once; the other addresses hold a host that refuses, one whose
    listener never answers, and nothing at all."""
    hall, laptops, bare = hall_of(make_hall, [2, 9, 10, 100], others=[30, 31])
    refusing, mute = bare
    mute.listen_mute()
    results = {}

    def search(h):
        try:
            results[h.name] = h.hub.find()
        except Exception as e:  # said by the main thread below
            results[h.name] = e

    threads = [threading.Thread(target=search, args=(h,)) for h in laptops]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    everyone = {base(h.addr) for h in laptops}
    for h in laptops:
        assert isinstance(results.get(h.name), tuple), f"{h.name}: {results.get(h.name, 'no answer')!r}"
        hubs, took = results[h.name]
        assert hubs == sorted(everyone - {base(h.addr)}), h.name
        assert took < ONE_SUBNET_LIMIT, f"{h.name}: one subnet took {took:.2f} s"
    # The two are there (nothing else made them be left out): one refuses, one hangs.
    with pytest.raises(ConnectionRefusedError):
        with laptops[0].inside():
            socket.create_connection((refusing.addr, LAN_PORT), timeout=5).close()
    with laptops[0].inside():
        socket.create_connection((mute.addr, LAN_PORT), timeout=5).close()


def test_a_hub_started_late_is_found_and_one_stopped_is_not(make_hall):
    hall, (first, second), _ = hall_of(make_hall, [5, 6])
    assert first.hub.find()[0] == [base(second.addr)]
    late = hall.host("late", f"{NET}.77/24")
    late.start_hub()
    assert first.hub.find()[0] == [base(second.addr), base(late.addr)]
    second.hub.stop()   # the host stays, with nothing listening: it refuses
    assert first.hub.find()[0] == [base(late.addr)]
    assert late.hub.find()[0] == [base(first.addr)]


def test_find_sweeps_the_first_three_addresses_subnets_only(make_hall):
    """A laptop on four networks sweeps the /24s of its three best addresses: hubs there are found,
    one on the fourth network is not, though it can be reached."""
    hall = make_hall()
    me = hall.host("multi")
    hall.attach(me, "wlan0", ["192.168.213.1/24"], lan="br1")   # first
    hall.attach(me, "eth0", ["10.213.0.1/24"], lan="br0")        # second
    hall.attach(me, "eth1", ["10.213.3.1/24"], lan="br3")        # third
    hall.attach(me, "eth2", ["10.213.4.1/24"], lan="br4")        # fourth: never swept
    peers = []   # a hub on each of the four networks
    for n, (net, lan) in enumerate([("192.168.213", "br1"), ("10.213.0", "br0"), ("10.213.3", "br3"),
                                    ("10.213.4", "br4")]):
        h = hall.host(f"h{n}", f"{net}.{50 + n}/24", lan=lan)
        h.start_hub()
        peers.append(h)
    hall.check_closed()
    me.start_hub()
    assert me.hub.info()["ips"] == ["192.168.213.1", "10.213.0.1", "10.213.3.1", "10.213.4.1"]
    hubs, took = me.hub.find()
    assert hubs == sorted(base(h.addr) for h in peers[:3])
    assert took < 3 * ONE_SUBNET_LIMIT, f"three subnets took {took:.2f} s"
    r = me.get(base(peers[3].addr) + "/hub/ping", timeout=10)
    assert (r.status_code, r.text) == (200, '{"hub":1}')


# A round trip between two hubs on this Wi-Fi takes 4 x 30 ms, a first probe with the ARP caches
# empty two of them before it is connected: well inside a probe's 600 ms to connect.
WIFI_DELAY_MS = 30


def test_find_on_a_slow_wifi_lists_every_other_hub(make_hall):
    """Four hubs whose links hold every frame 30 ms each way (VDE), each searching with its ARP
    cache empty: every probe to a hub outlasts the round trips and finds it."""
    why = wifi_unavailable()
    if why:
        pytest.skip(why)
    hall = make_hall()
    laptops = [hall.wifi_host(f"w{n}", f"{NET}.{n}/24", WIFI_DELAY_MS) for n in (2, 9, 10, 100)]
    hall.check_closed()
    for h in laptops:
        h.start_hub()
    everyone = {base(h.addr) for h in laptops}
    for h in laptops:
        for other in laptops:
            other.ip("neigh", "flush", "all")
        hubs, took = h.hub.find()
        assert hubs == sorted(everyone - {base(h.addr)}), h.name
        assert took < ONE_SUBNET_LIMIT, f"{h.name}: one subnet took {took:.2f} s"
    # The links do hold the frames: a connect is one round trip, four link crossings.
    with laptops[0].inside():
        began = time.monotonic()
        socket.create_connection((laptops[1].addr, LAN_PORT), timeout=5).close()
        assert time.monotonic() - began >= 4 * WIFI_DELAY_MS / 1000 * 0.9


# ---- forwarding between laptops ----

OK = (200, '{"ok":1}')
BAD_URL = (400, '{"err":"bad url"}\n')
UNREACHABLE = (502, '{"err":"unreachable"}\n')


def reply(r):
    return r.status_code, r.text


def test_forwarding_a_board_post_a_topic_post_and_a_stream(make_hall):
    _, (sec, mat), (phone, tv) = hall_of(make_hall, [2, 9], others=[50, 60])
    target = base(mat.addr)
    assert mat.hub.hub_post("boardkeys", data=json.dumps({"keys": {"3": KEY}})).status_code == 200
    board = stream(tv, mat.addr, "/board/3/json")
    topic = stream(phone, mat.addr, "/news/json")
    fwd = forwarded(sec, f"{target}/news,scores/json")
    try:
        assert opened(board) and opened(topic)
        assert fwd.status == 200
        assert fwd.headers["content-type"] == "application/x-ndjson; charset=utf-8"
        rec = fwd.line()
        assert (rec["event"], rec["topic"]) == ("open", "news,scores")
        # A score through the secretary's hub, with the mat's key: the mat's television shows it.
        assert reply(fwd_post(sec, f"{target}/board/3/k/{KEY}", b'{"score":[1,0]}')) == OK
        rec = board.line()
        assert (rec["event"], rec["mat"], rec["d"]) == ("state", 3, {"score": [1, 0]})
        # A wrong key is acknowledged all the same; the mat's hub refuses it and counts it.
        assert reply(fwd_post(sec, f"{target}/board/3/k/{'w' * 16}", b'{"score":[9,9]}')) == OK
        assert wait_until(lambda: mat.hub.info()["brdDeny"]["n"] == 1)
        assert reply(fwd_post(sec, f"{target}/board/3/k/{KEY}", b'{"score":[2,0]}')) == OK
        assert board.line()["d"] == {"score": [2, 0]}, "the refused post reached no screen"
        # A topic post through the secretary's hub reaches the phone and the forwarded stream.
        assert reply(fwd_post(sec, f"{target}/news", "привет, зал".encode())) == OK
        for s in (topic, fwd):
            rec = s.line()
            assert (rec["event"], rec["topic"], rec["message"]) == ("message", "news", "привет, зал")
        # A phone posting on the mat laptop: the forwarded stream passes it on, line by line.
        for n in range(3):
            assert phone.post(f"{target}/scores", data=f"{n}:3".encode()).status_code == 200
            rec = fwd.line()
            assert (rec["topic"], rec["message"]) == ("scores", f"{n}:3")
    finally:
        for s in (board, topic, fwd):
            s.close()
    assert wait_until(lambda: mat.hub.info()["subs"] == 0), "the forwarded subscription ended with the app's"


# Targets outside the hall's ranges, or not written as an address with a port.
OUTSIDE = [
    "http://127.0.0.1:47816",      # this laptop's own hall port over loopback: it does listen
    "http://198.51.100.9:47816",   # public
    "http://11.213.0.9:47816",
    "http://172.32.0.9:47816",
    "http://192.169.0.9:47816",
    "http://localhost:47816",
    "http://10.213.0.9",           # no port
]


def test_forwards_outside_the_halls_ranges_are_refused(make_hall):
    """Refused before anything is sent: the secretary's own hall port, reachable over loopback,
    never sees the refused post; targets in range but not there give 502."""
    _, (sec,), (refusing,) = hall_of(make_hall, [2], others=[30])
    own = stream(sec, "127.0.0.1", "/news/json")
    try:
        assert opened(own)
        for t in OUTSIDE:
            assert reply(fwd_post(sec, f"{t}/news", b"leak")) == BAD_URL, t
            r = sec.hub.hub_get(f"fwd?u={urllib.parse.quote(t + '/news/json', safe='')}", headers=MARK)
            assert reply(r) == BAD_URL, t
        assert sec.post(f"http://127.0.0.1:{LAN_PORT}/news", data=b"marker").status_code == 200
        assert own.line()["message"] == "marker", "a refused forward was sent after all"
        assert sec.hub.info()["subs"] == 1
        for path in ("/news", "/news/json"):
            u = urllib.parse.quote(base(refusing.addr) + path, safe="")
            r = sec.hub.hub_post(f"fwd?u={u}", data=b"x") if path == "/news" else sec.hub.hub_get(f"fwd?u={u}",
                                                                                               headers=MARK)
            assert reply(r) == UNREACHABLE, path
    finally:
        own.close()


# ---- streams per address between real devices ----

def topic_delivered(mat, sender):
    assert sender.post(f"{base(mat.addr)}/t", data=b"still served").status_code == 200
    return lambda rec: rec.get("message") == "still served"


def board_delivered(mat, sender):
    assert mat.hub.hub_post("board?mat=3", data=b'{"still":"served"}').status_code == 200
    return lambda rec: rec["event"] == "state" and rec["d"] == {"still": "served"}


def screen_delivered(mat, sender):
    prog = {"on": True, "title": "T", "sub": "S", "interval": 10,
            "items": [{"k": "still", "label": "S", "mat": 1, "at": "2024-05-01T10:00:00Z", "svg": "<svg/>"}]}
    assert mat.hub.hub_post("screen", data=json.dumps(prog)).status_code == 200
    return lambda rec: rec["event"] == "svg" and rec["k"] == "still"


KINDS = [  # path, streams per address, the refusal's text, how a stream is shown still served
    ("/t/json", 40, b"busy\n", topic_delivered),
    ("/board/3/json", 6, b"too many screens\n", board_delivered),
    ("/screen/json", 8, b"too many screens\n", screen_delivered),
]


def until(s, pred, lines=50):
    for _ in range(lines):
        if pred(s.line()):
            return True
    return False


@pytest.mark.parametrize("path,cap,refusal,deliver", KINDS, ids=["topic", "board", "screen"])
def test_streams_per_phone_are_capped_while_other_phones_are_served(make_hall, path, cap, refusal, deliver):
    _, (mat,), (greedy, other) = hall_of(make_hall, [9], others=[51, 52])
    served = stream(other, mat.addr, path)
    mine = []
    try:
        assert opened(served)
        for _ in range(cap):
            mine.append(stream(greedy, mat.addr, path))
            assert opened(mine[-1])
        mine.append(stream(greedy, mat.addr, path))
        assert (mine[-1].status, mine[-1].body) == (503, refusal)
        if path.startswith("/board/"):
            mine.append(stream(greedy, mat.addr, "/board/4/json"))   # counted per mat
            assert opened(mine[-1])
        mine.append(stream(other, mat.addr, path))                   # the other phone has its own
        assert opened(mine[-1])
        assert until(served, deliver(mat, other)), "the other phone's first stream is no longer served"
    finally:
        for s in [served, *mine]:
            s.close()


@pytest.mark.parametrize("path,cap,refusal", [k[:3] for k in KINDS], ids=["topic", "board", "screen"])
def test_a_laptops_own_hall_address_counts_like_a_phone_and_loopback_not(make_hall, path, cap, refusal):
    _, (mat,), _ = hall_of(make_hall, [9])
    mine = []
    try:
        for _ in range(cap):
            mine.append(stream(mat, mat.addr, path))
            assert opened(mine[-1])
        mine.append(stream(mat, mat.addr, path))
        assert (mine[-1].status, mine[-1].body) == (503, refusal)
        for _ in range(cap + 1):    # this computer's own screens and app: never counted
            mine.append(stream(mat, "127.0.0.1", path))
            assert opened(mine[-1])
    finally:
        for s in mine:
            s.close()


# ---- connections per address between real devices ----

PING = f"GET /hub/ping HTTP/1.1\r\nHost: hall:{LAN_PORT}\r\n\r\n".encode()
PER_ADDRESS = 256   # connections one address may hold on the hall port


def hall_caps(hub):
    """The hall port's caps as the hub logged them at start: (overall, from one address)."""
    m = re.search(r"hall port: at most (\d+) connections, (\d+) from one address", hub.log())
    assert m, "the hub logs its hall port's connection caps at start"
    return int(m.group(1)), int(m.group(2))


def connect_n(host, addr, n, into):
    """`n` connections to the hall port at `addr`, made one after another from inside `host`
    (each handshake done before the next begins, so the hub takes them in this order); kept in
    `into`, which the test closes whatever happens."""
    with host.inside():
        for _ in range(n):
            into.append(socket.create_connection((addr, LAN_PORT), timeout=10))
    return into[-n:]


def read_reply(s):
    """One HTTP reply with a Content-Length: (status, lower-cased head, body); None when the
    connection ended, was reset or stayed silent (the socket's time-out) first."""
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            b = s.recv(65536)
            if not b:
                return None
            buf += b
        head, body = buf.split(b"\r\n\r\n", 1)
        n = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
        while len(body) < n:
            b = s.recv(65536)
            if not b:
                return None
            body += b
    except (ConnectionResetError, socket.timeout):
        return None
    return int(head.split(b" ")[1]), head.decode("latin-1").lower(), body


def served(s):
    """A connection the hub took: it answers a request and stays open for the next."""
    s.sendall(PING)
    r = read_reply(s)
    return r is not None and (r[0], r[2]) == (200, b'{"hub":1}') and "connection: close" not in r[1]


def refused_busy(s):
    """A connection refused at its accept, before it sent anything: "busy" and then the close
    (nothing of it unread at the hub's end, so a FIN, not a reset)."""
    r = read_reply(s)
    if r is None or (r[0], r[2]) != (503, b"busy\n") or "connection: close" not in r[1]:
        return False
    try:
        return s.recv(1) == b""
    except (ConnectionResetError, socket.timeout):
        return False


def test_connections_per_address_are_capped_between_real_devices(make_hall):
    """One phone opens connections to the mat laptop's hall port: exactly the per-address cap is
    taken, the next one gets "busy"; another phone is served meanwhile; the laptop's own hall
    address counts like a phone's, its loopback not; a connection closed gives its place back."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 4 * PER_ADDRESS + 256:
        pytest.skip(f"the test holds some {3 * PER_ADDRESS + 64} sockets; this process may open {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    _, (mat,), (greedy, other) = hall_of(make_hall, [9], others=[51, 52])
    total, per_address = hall_caps(mat.hub)
    assert per_address == PER_ADDRESS and total >= 4 * PER_ADDRESS, (total, per_address)
    socks = []
    streams = []
    try:
        # (client, address it connects to, connections that must all be taken, whether the next is refused)
        table = [(greedy, mat.addr, PER_ADDRESS, True),       # a phone: its cap, then "busy"
                 (mat, mat.addr, PER_ADDRESS, True),          # the laptop's own hall address: the same
                 (mat, "127.0.0.1", PER_ADDRESS + 8, False)]  # its loopback: not counted per address
        for client, addr, taken, capped in table:
            conns = connect_n(client, addr, taken + 1, socks)
            if capped:
                assert refused_busy(conns[-1]), f"connection {taken + 1} from {client.name} to {addr}"
                conns = conns[:-1]
            bad = [i for i, s in enumerate(conns) if not served(s)]
            assert not bad, f"{client.name} to {addr}: connections {bad[:5]}... of {len(conns)} not served"
        said = f"http: connection from {greedy.addr} refused: that address holds {PER_ADDRESS} connections already"
        assert wait_until(lambda: said in mat.hub.log()), "the refusal is in the log, with the address"
        # The greedy phone is still at its cap; the other phone gets its page and its stream.
        assert refused_busy(connect_n(greedy, mat.addr, 1, socks)[0])
        page = other.get(base(mat.addr) + "/")
        assert page.status_code == 200 and "text/html" in page.headers["content-type"]
        streams.append(stream(other, mat.addr, "/t/json"))
        assert opened(streams[-1])
        assert until(streams[-1], topic_delivered(mat, other))
        # One of the greedy phone's connections closed: its place is free again (the hub sees the
        # close at once, as its idle connection waits for the next request). Bounded tries.
        socks.pop(0).close()
        for _ in range(100):
            s = connect_n(greedy, mat.addr, 1, socks)[0]
            if served(s):
                break
            time.sleep(0.02)
        else:
            raise AssertionError("the greedy phone's closed connection never gave its place back")
        assert refused_busy(connect_n(greedy, mat.addr, 1, socks)[0]), "the place given back is taken again"
    finally:
        for s in socks:
            s.close()
        for s in streams:
            s.close()


# ---- a laptop leaving ----

def test_a_laptop_killed_ends_what_follows_it_and_the_hall_goes_on(make_hall):
    """The mat laptop dies (SIGKILL) while the secretary's hub forwards two of its streams and a
    television follows its board and its hall screen: every stream ends, nothing hangs."""
    _, (sec, mat), (tv,) = hall_of(make_hall, [2, 9], others=[60])
    target = base(mat.addr)
    streams = {
        "tv board": stream(tv, mat.addr, "/board/3/json"),
        "tv screen": stream(tv, mat.addr, "/screen/json"),
        "forwarded topic": forwarded(sec, f"{target}/news/json"),
        "forwarded screen": forwarded(sec, f"{target}/screen/json"),
    }
    try:
        for name, s in streams.items():
            assert opened(s), name
        assert wait_until(lambda: mat.hub.info()["subs"] == 1 and mat.hub.info()["screens"] == 2)
        killed = time.monotonic()
        mat.hub.kill()
        ends = {name: ended_at(s, killed + END_LIMIT) for name, s in streams.items()}
        assert None not in ends.values(), f"streams still open {END_LIMIT} s after the kill: {ends}"
        print("streams ended after the kill (ms):", {n: round((t - killed) * 1000, 1) for n, t in ends.items()})
        # The secretary's hub goes on: a post to the dead laptop is refused by its host at once,
        # a search finds nobody, its own hall still serves.
        assert reply(fwd_post(sec, f"{target}/news", b"x")) == UNREACHABLE
        assert sec.hub.find()[0] == []
        assert opened(tv_stream := stream(tv, sec.addr, "/board/3/json"))
        tv_stream.close()
    finally:
        for s in streams.values():
            s.close()


def test_a_phone_gone_without_a_goodbye_is_given_up_within_the_write_cut(make_hall):
    """A phone follows a topic on the laptop and its link goes (no FIN, no RST). The next
    message is small: it fits the laptop's send buffer, so no write of the laptop ever waits
    and its write cut cannot see the phone has gone. Its system gives the connection up once
    the bytes stay unacknowledged for the write cut's 15 s: the stream ends there, its place in
    the phone's count is freed, and the log says which phone."""
    hall, (laptop,), (phone,) = hall_of(make_hall, [9], others=[50])
    s = stream(phone, laptop.addr, "/news/json")
    try:
        assert opened(s)
        assert wait_until(lambda: laptop.hub.info()["subs"] == 1)
        hall.cut(phone)
        sent = time.monotonic()
        # From the laptop itself (its own hall address, counted like a phone: not loopback).
        assert laptop.post(f"{base(laptop.addr)}/news", data=b"after the cut", timeout=10).status_code == 200
        assert wait_until(lambda: laptop.hub.info()["subs"] == 0, limit=int((WRITE_CUT + 15) / 0.1), step=0.1), \
            f"the laptop still holds the gone phone's stream {WRITE_CUT + 15} s after a message it never took"
        gone = time.monotonic() - sent
        print(f"\ngone phone's stream given up {gone:.1f} s after the message it never acknowledged")
        assert gone >= WRITE_CUT - 2, gone
        said = f"http: {phone.addr}:"
        assert wait_until(lambda: any(said in line and f"acknowledged nothing for {WRITE_CUT} s" in line
                                      for line in laptop.hub.log().splitlines())), laptop.hub.log()[-2000:]
    finally:
        s.close()


# ---- a laptop whose link is cut without a goodbye (the reliability campaign's hall part) ----

HALL_LONG = os.environ.get("HALL_LONG") == "1"
long_test = pytest.mark.skipif(not HALL_LONG, reason="two minutes on the real clock: the campaign's hall part "
                                                     "runs it (HALL_LONG=1)")

FWD_SILENCE = 90     # s: a forwarded stream that has received nothing this long ends
WRITE_CUT = 15       # s: a reply write that waits and makes no progress this long closes its connection
SCREEN_SILENCE = 80  # s: the hall-screen page aborts and reopens a stream silent this long
KEEPALIVE = 30       # s: the longest keepalive period of a stream (topics; boards and the screen 25)
ROUND = 5            # s between two checks that the other laptops still serve
PAD = "x" * 8000     # a mat state large enough that a few of them fill a socket's send buffer


def board_subs(hub, mat):
    return next((row["subs"] for row in hub.info()["boards"] if row["n"] == mat), 0)


def silent(s):
    """Nothing arrived on the stream's socket, neither a byte nor its end."""
    if s.c.buf or s.body:
        return False
    r, _, _ = select.select([s.c.s], [], [], 0)
    return not r


def drain(s):
    """Reads what has arrived on the stream so far, without waiting."""
    while select.select([s.c.s], [], [], 0)[0]:
        s.c.fill()
    s.c.buf = b""
    s.body = b""


@long_test
def test_a_laptop_whose_link_is_cut_without_a_goodbye(make_hall):
    """The mat laptop's link goes silent (no FIN, no RST) while the secretary's hub forwards its
    topic stream and two televisions follow it, one its board (its app keeps scoring), one its
    hall screen (nothing to send but keepalives). Nothing hangs:
    - the forwarded stream ends 90 s after its last line, and the secretary's log says so;
    - the board television's stream has records waiting that its link never takes: the mat
      laptop closes it about 15 s after the first of them went unacknowledged (its write cut,
      or the system giving the connection up, whichever comes first), and says so;
    - the hall-screen television's stream and the secretary's topic stream have only keepalives
      to send, which always fit the send buffer: the mat laptop's system gives them up 15 s
      after the first keepalive that goes unacknowledged, so within a keepalive period and
      15 s of the cut, and the log says so;
    - what the televisions see is a silent connection: the laptop's close cannot reach them;
      a television ends it by its own rule for a stream that stays silent (the hall-screen
      page: 80 s, three keepalive ticks missed);
    - the other laptops serve their phones and televisions all along; the mat laptop's app
      port answers all along; back on the Wi-Fi, the mat laptop is found and served again."""
    hall, (sec, mat, other), (tv, quiet_tv, tv2, phone) = hall_of(make_hall, [2, 9, 10], others=[60, 61, 62, 50])
    target = base(mat.addr)
    mine = {  # what follows the mat laptop
        "board tv": stream(tv, mat.addr, "/board/3/json", timeout=30),
        "screen tv": stream(quiet_tv, mat.addr, "/screen/json", timeout=30),
        "forwarded topic": forwarded(sec, f"{target}/news/json"),
    }
    elsewhere = {  # what follows the other laptops
        "phone on other": (other, stream(phone, other.addr, "/t/json")),
        "phone on sec": (sec, stream(phone, sec.addr, "/t/json")),
        "tv on other": (other, stream(tv2, other.addr, "/board/3/json")),
    }
    fwd = mine["forwarded topic"]
    try:
        for name, s in [*mine.items(), *((n, s) for n, (_, s) in elsewhere.items())]:
            assert opened(s), name
        assert wait_until(lambda: board_subs(mat.hub, 3) == 1 and mat.hub.info()["screens"] == 1
                          and mat.hub.info()["subs"] == 1)
        # The forwarded stream's last line before the cut: its silence counts from there.
        assert phone.post(f"{target}/news", data=b"last before the cut").status_code == 200
        assert fwd.line()["message"] == "last before the cut"
        last_fwd = time.monotonic()
        for name in ("board tv", "screen tv"):
            drain(mine[name])
        hall.cut(mat)
        cut_at = time.monotonic()

        fwd_end = board_cut = quiet_gone = None
        n = 0
        next_round = cut_at
        rounds = 0
        while fwd_end is None and time.monotonic() < last_fwd + FWD_SILENCE + 60:
            # The mat laptop's app keeps scoring: records for the board television's stream.
            n += 1
            r = mat.hub.hub_post("board?mat=3", data=json.dumps({"n": n, "pad": PAD}), timeout=10)
            assert r.status_code == 200, f"the mat laptop's app port, {time.monotonic() - cut_at:.1f} s after the cut"
            if board_cut is None and board_subs(mat.hub, 3) == 0:
                board_cut = time.monotonic()
            if quiet_gone is None:
                held = mat.hub.info()
                if held["screens"] == 0 and held["subs"] == 0:
                    quiet_gone = time.monotonic()
            if time.monotonic() >= next_round:
                rounds += 1
                word = f"round {rounds}".encode()
                for name, (laptop, s) in elsewhere.items():
                    if name.startswith("phone"):
                        assert phone.post(f"{base(laptop.addr)}/t", data=word, timeout=10).status_code == 200
                        assert until(s, lambda rec: rec.get("message") == word.decode()), name
                    else:
                        assert laptop.hub.hub_post("board?mat=3", data=json.dumps({"r": rounds})).status_code == 200
                        assert until(s, lambda rec: rec["event"] == "state" and rec["d"] == {"r": rounds}), name
                next_round += ROUND
            if select.select([fwd.c.s], [], [], 0.25)[0]:
                try:
                    fwd.raw_line()
                    raise AssertionError("a line of the cut-off laptop's stream reached the secretary")
                except (Closed, ConnectionError):
                    fwd_end = time.monotonic()
        screens_left = mat.hub.info()["screens"]
        subs_left = mat.hub.info()["subs"]
        after = lambda t: None if t is None else round(t - cut_at, 1)  # noqa: E731
        print(f"\nlink cut: forwarded stream ended {after(fwd_end)} s after the cut "
              f"({None if fwd_end is None else round(fwd_end - last_fwd, 1)} s after its last line); "
              f"the board television's stream closed by the mat laptop {after(board_cut)} s after the cut "
              f"({n} states posted meanwhile); the keepalive-only streams given up {after(quiet_gone)} s "
              f"after the cut; {rounds} rounds served by the other laptops; "
              f"still held by the mat laptop at the end: {screens_left} hall-screen stream(s), "
              f"{subs_left} topic stream(s)")
        assert fwd_end is not None, f"the forwarded stream still open {FWD_SILENCE + 60} s after its last line"
        assert fwd_end - last_fwd >= FWD_SILENCE - 5 and fwd_end - cut_at >= FWD_SILENCE - 10, after(fwd_end)
        said = f"пересылка: {target}/news/json молчит 90 с; поток закрыт"
        assert wait_until(lambda: said in sec.hub.log()), "the secretary's log says which target went silent"
        assert board_cut is not None, "the board television's stream, its writes waiting, was never cut"
        assert WRITE_CUT - 2 <= board_cut - cut_at <= WRITE_CUT + 20, after(board_cut)
        log = mat.hub.log()
        cut_lines = [f"took nothing of its reply for {WRITE_CUT} s; its connection is closed",
                     f"acknowledged nothing for {WRITE_CUT} s; the system gave its connection up"]
        assert any(f"http: {tv.addr}:" in line and any(c in line for c in cut_lines) for line in log.splitlines()), \
            "the mat laptop's log says which television it let go"
        # The keepalive-only streams: given up by the mat laptop's system, their places freed.
        assert quiet_gone is not None, "the mat laptop still holds the keepalive-only streams"
        assert quiet_gone - cut_at <= KEEPALIVE + WRITE_CUT + 10, after(quiet_gone)
        assert screens_left == 0 and subs_left == 0
        # (Said once a minute at most: the first connection given up is named, which may be the
        # board television's when the system was quicker than the write cut.)
        assert any(cut_lines[1] in line and any(f"http: {d.addr}:" in line for d in (tv, quiet_tv, sec))
                   for line in log.splitlines()), "the mat laptop's log says which stream its system gave up"
        # Neither television heard anything, not even the close: past the hall-screen page's limit.
        assert time.monotonic() - cut_at >= SCREEN_SILENCE
        for name in ("board tv", "screen tv"):
            assert silent(mine[name]), f"{name}: something reached it across the cut link"

        # Back on the Wi-Fi: found by the secretary's search, followed and forwarded again.
        hall.rejoin(mat)
        assert sec.hub.find()[0] == sorted([target, base(other.addr)])
        again = stream(tv, mat.addr, "/board/3/json")
        mine["board tv again"] = again
        assert opened(again)
        assert until(again, lambda rec: rec["event"] == "state" and rec["d"]["n"] == n)
        mine["forwarded again"] = fwd2 = forwarded(sec, f"{target}/news/json")
        assert fwd2.status == 200 and fwd2.line()["event"] == "open"
        assert phone.post(f"{target}/news", data=b"back").status_code == 200
        assert fwd2.line()["message"] == "back"
    finally:
        for s in [*mine.values(), *(s for _, s in elsewhere.values())]:
            s.close()
