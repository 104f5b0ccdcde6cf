"""The hall-screen stream: how many screens may follow it, a screen that falls behind, and the
keepalive."""
import json
import time

from screen_client import Screen, events, posted, programme, slide

TOO_MANY = b"too many screens\n"


def refused(scr):
    return scr.status == 503 and scr.body() == TOO_MANY and scr.header("Content-Type") == "text/plain; charset=utf-8"


def admitted_after_a_close(hub, source):
    """Opens a screen from `source`, retrying while the hub has not yet noticed a closed one."""
    for _ in range(200):
        scr = Screen(hub, source=source)
        if scr.status == 200:
            return scr
        assert refused(scr)
        scr.close()
        time.sleep(0.02)
    raise AssertionError("no room came free")


def test_64_screens_in_all_and_loopback_not_limited_per_address(hub):
    screens = []
    try:
        for _ in range(64):  # all from 127.0.0.1: this computer's own screens
            scr = Screen(hub)
            assert scr.status == 200
            scr.opened()
            screens.append(scr)
        extra = Screen(hub, source="127.0.0.2")
        assert refused(extra)
        extra.close()
        assert hub.info()["screens"] == 64
        screens.pop().close()
        screens.append(admitted_after_a_close(hub, "127.0.0.1"))
    finally:
        for s in screens:
            s.close()


def test_eight_screens_per_hall_address(make_hub):
    # With test-ips set, loopback clients count as hall devices.
    hub = make_hub(args=["--test-ips", "192.168.0.1"])
    screens = []
    try:
        for _ in range(8):
            scr = Screen(hub, source="127.0.0.1")
            assert scr.status == 200
            scr.opened()
            screens.append(scr)
        ninth = Screen(hub, source="127.0.0.1")
        assert refused(ninth)
        ninth.close()
        other = Screen(hub, source="127.0.0.2")  # another address has its own eight
        assert other.status == 200
        screens.append(other)
        screens.pop(0).close()
        screens.append(admitted_after_a_close(hub, "127.0.0.1"))
        assert hub.info()["screens"] == 9
    finally:
        for s in screens:
            s.close()


def send_buffer_max():
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        return int(f.read().split()[2])


def test_screen_too_slow_is_dropped_drains_and_gets_the_snapshot_again(hub):
    # A snapshot larger than the hub's socket send buffer and the screen's tiny receive buffer
    # keeps the hub's write to this screen waiting while the screen does not read.
    big = "x" * min(send_buffer_max() + (4 << 20), 20 << 20)
    first = posted(hub, programme([slide("big", big)]))
    slow = Screen(hub, rcvbuf=4096)
    try:
        assert slow.status == 200
        # Each change of 300 slides brings 302 lines; the screen's queue holds 4096.
        replies = []
        for n in range(40):
            at = f"2024-05-01T10:{n:02d}:00Z"
            r = posted(hub, programme([slide(f"s{i}", f"<svg>{i}</svg>", at=at) for i in range(300)]))
            replies.append(r)
            if r["screens"] == 0:
                break
        assert replies[-1]["screens"] == 0, "the slow screen was never dropped"
        assert all(r["screens"] == 1 for r in replies[:-1])
        assert len(replies) >= 4096 // 302  # it took a queue's worth of lines to drop it
        dropped_at = replies[-1]["ver"]

        # The dropped screen writes everything queued before the drop, then its stream ends.
        snap = slow.opened()
        assert snap[0]["ver"] == first["ver"]
        vers = []
        while (raw := slow.line()) != b"":
            rec = json.loads(raw)
            if rec["event"] == "ready":
                vers.append(rec["ver"])
        assert vers == list(range(first["ver"] + 1, dropped_at))
        assert hub.info()["screens"] == 0
    finally:
        slow.close()

    again = Screen(hub)
    try:
        snap = again.opened()
        assert snap[0]["ver"] == dropped_at
        assert events(snap) == ["state"] + [f"svg:s{i}#0" for i in range(300)] + ["ready"]
        assert snap[1]["d"] == "<svg>0</svg>"
    finally:
        again.close()


def test_keepalive_after_25_seconds(hub):
    scr = Screen(hub, timeout=60)
    try:
        scr.opened()
        assert scr.line() == b'{"event":"keepalive"}\n'
    finally:
        scr.close()
