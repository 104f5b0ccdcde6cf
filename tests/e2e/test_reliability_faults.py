"""Faults: a full or read-only data folder while the identity is written, a hub killed in the
middle of identity writes, hostile peers during discovery and forwarding, and running out of
file descriptors.

Every peer here listens on 127.0.0.0/8, and every hub sweeps and forwards only there."""
import json
import os
import random
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import ON_WINDOWS, Hub
from hall_util import back_to, cpu_seconds, open_fds, wait_until
from test_peers import common_port, host, peers, replying  # noqa: F401  (peers: a fixture)

MARK = {"X-BV-Hub": "1"}
OLD = {"role": "hub", "name": "old"}
NEW = {"role": "mat", "mat": 7, "name": "new"}
SANITIZED = os.environ.get("HUB_SANITIZE") in ("1", "ON", "TRUE", "thread")
# Tests that take minutes on the real clock run only in the campaign (scripts/campaign/faults.sh).
LONG = os.environ.get("FAULTS_LONG") == "1"
long_test = pytest.mark.skipif(not LONG, reason="minutes on the real clock: the campaign runs it (FAULTS_LONG=1)")


def file_form(rec):
    # The records used here hold no "<", ">" or "&", so compact JSON is the file's form.
    return json.dumps(rec, separators=(",", ":")).encode()


def put_who(h, rec, timeout=10):
    return requests.post(f"{h.app_url}/hub/who", data=json.dumps(rec), headers=MARK, timeout=timeout)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


# ---- the identity file when the disk fails ----

class TmpfsHub(Hub):
    """A hub whose data folder is a small tmpfs of its own, mounted in a private mount namespace
    (so nothing outside the test sees it). The test reaches into it through /proc/<pid>/root."""

    def __init__(self, root, seed, size="256k", read_only=False, **kw):
        self.seed = seed
        self.size = size
        self.read_only = read_only
        super().__init__(root, start=False, **kw)
        os.makedirs(self.data, exist_ok=True)
        self.start()

    def argv(self):
        # Read-only from the start: a file system with a file open for writing (the log)
        # cannot be made read-only later.
        script = ('mount -t tmpfs -o size="$1",mode=755 tmpfs "$2" && cp "$3" "$2/who.json" && '
                  '{ [ "$4" = rw ] || mount -o remount,ro "$2"; } && shift 4 && exec "$@"')
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                self.size, self.data, self.seed, "ro" if self.read_only else "rw", *super().argv()]

    def inside(self, *parts):
        return os.path.join(f"/proc/{self.proc.pid}/root", self.data.lstrip("/"), *parts)

    def mount(self, opts):
        subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "mount", "-o", opts, self.data], check=True)



class Strace:
    """strace attached to a running hub (all its threads), making the given system calls fail
    until it is stopped."""

    def __init__(self, pid, inject):
        calls = ",".join(c for c, _ in inject)
        argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-p", str(pid), "-e", f"trace={calls}"]
        for call, err in inject:
            argv += ["-e", f"inject={call}:error={err}"]
        self.proc = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
        tasks = f"/proc/{pid}/task"

        def all_traced():
            for t in os.listdir(tasks):
                with open(f"{tasks}/{t}/status") as f:
                    if "TracerPid:\t0\n" in f.read():
                        return False
            return True
        assert wait_until(all_traced, limit=200), "strace did not attach"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def fill(path):
    """Writes into `path` until the file system is full."""
    with open(path, "wb", buffering=0) as f:
        try:
            for _ in range(100000):
                f.write(b"\0" * 4096)
        except OSError as e:
            assert e.errno == 28  # ENOSPC
            return
    raise AssertionError("the small file system never filled")


@pytest.fixture
def seed(tmpdir_path):
    p = os.path.join(tmpdir_path, "seed-who.json")
    with open(p, "wb") as f:
        f.write(file_form(OLD))
    return p


def check_write_failed_but_kept(h, file_path, folder):
    r = put_who(h, NEW)
    assert (r.status_code, r.json()) == (200, NEW)
    assert r.content.endswith(b"}\n")
    assert h.info()["who"] == NEW
    assert requests.get(f"{h.lan_url}/hub/ping", timeout=5).json() == {"hub": 1, **NEW}
    with open(file_path, "rb") as f:
        assert f.read() == file_form(OLD)
    # A failed write leaves no temporary file behind.
    assert sorted(n for n in os.listdir(folder) if n.startswith("who")) == ["who.json"]
    assert h.proc.poll() is None


@pytest.mark.skipif(ON_WINDOWS, reason="the small disk is a tmpfs in a Linux mount namespace around the process")
@pytest.mark.parametrize("fault", ["full", "read-only"])
def test_identity_on_a_full_or_read_only_disk(tmpdir_path, seed, fault):
    root = os.path.join(tmpdir_path, "ns")
    os.makedirs(root)
    h = TmpfsHub(root, seed, read_only=fault == "read-only")
    try:
        assert h.info()["who"] == OLD
        if fault == "full":
            fill(h.inside("filler"))
        check_write_failed_but_kept(h, h.inside("who.json"), h.inside())
        # The disk recovers: the next change reaches the file whole.
        if fault == "full":
            os.unlink(h.inside("filler"))
        else:
            h.mount("remount,rw")
        again = {"role": "mat", "mat": 8, "name": "again"}
        assert put_who(h, again).json() == again
        with open(h.inside("who.json"), "rb") as f:
            assert f.read() == file_form(again)
    finally:
        h.stop()
    assert not h.sanitizer_reports()


# UBSan's runtime probes memory by writing it into a pipe and stops the process when that
# write fails other than with EFAULT, so a failing write() cannot be injected into the
# sanitizer build without killing it at random. A write() failing with ENOSPC still reaches
# that build through the full disk above.
UBSAN = os.environ.get("HUB_SANITIZE") in ("1", "ON", "TRUE")


@pytest.mark.parametrize("inject", [
    pytest.param([("write", "ENOSPC")], id="write-ENOSPC",
                 marks=pytest.mark.skipif(UBSAN, reason="the sanitizer runtime needs write()")),
    pytest.param([("fsync", "EIO")], id="fsync-EIO"),
    pytest.param([("rename", "EIO"), ("renameat", "EIO"), ("renameat2", "EIO")], id="rename-EIO"),
    pytest.param([("openat", "EDQUOT")], id="openat-EDQUOT"),
])
@pytest.mark.skipif(ON_WINDOWS, reason="strace injects faults into Linux system calls, which wine itself makes too")
def test_identity_when_system_calls_fail(make_hub, inject):
    h = make_hub(start=False)
    os.makedirs(h.data)
    path = os.path.join(h.data, "who.json")
    with open(path, "wb") as f:
        f.write(file_form(OLD))
    h.start()
    assert h.info()["who"] == OLD
    tracer = Strace(h.proc.pid, inject)
    try:
        check_write_failed_but_kept(h, path, h.data)
    finally:
        tracer.stop()
    # The system calls work again: the next change reaches the file whole.
    again = {"role": "mat", "mat": 8, "name": "again"}
    assert put_who(h, again).json() == again
    with open(path, "rb") as f:
        assert f.read() == file_form(again)


def test_kill_during_identity_writes_leaves_old_or_new_record(make_hub):
    iterations = int(os.environ.get("FAULTS_KILLS", "50"))
    h = make_hub()
    path = os.path.join(h.data, "who.json")
    rng = random.Random(7)
    previous = None  # the file's bytes before this round
    changed = 0
    for i in range(iterations):
        attempted = []
        stop = threading.Event()

        def writer():
            j = 0
            while not stop.is_set():
                rec = {"role": "mat", "mat": 1 + (i + j) % 30, "name": f"k{i}-{j}"}
                attempted.append(file_form(rec))
                try:
                    put_who(h, rec, timeout=3)
                except requests.RequestException:
                    return
                j += 1

        t = threading.Thread(target=writer)
        t.start()
        time.sleep(rng.uniform(0.02, 0.2))
        h.proc.kill()
        h.proc.wait()
        stop.set()
        t.join(10)
        assert not t.is_alive()
        try:
            with open(path, "rb") as f:
                now = f.read()
        except FileNotFoundError:
            now = None  # no write finished before the first kill
        allowed = set(attempted) | {previous}
        assert now in allowed, (i, now)
        changed += now != previous
        previous = now
        # The next start reads the record the kill left.
        h.start()
        assert h.info()["who"] == (json.loads(now) if now is not None else {})
    # The kills did land among writes: the file moved on in many rounds (not in all: a slow
    # round may see no write finish before its kill).
    assert changed > iterations // 4


# ---- hostile peers ----

def hang(peer, c):
    """Accepts and never reads nor answers."""
    peer.wait_client_close(c)


def trickle(text, head=b""):
    """Reads the request, sends `head` at once, then `text` a byte a second."""
    def serve(peer, c):
        peer.read_head(c)
        c.sendall(head)
        try:
            for i in range(len(text)):
                c.sendall(text[i:i + 1])
                time.sleep(1)
        except OSError:  # the client went away
            peer.client_closed.set()
            return
        peer.wait_client_close(c)
    return serve


def line_then_silence(line, head):
    """Reads the request, sends `head` and one line, then holds the connection silent."""
    def serve(peer, c):
        peer.read_head(c)
        c.sendall(head + line)
        peer.wait_client_close(c)
    return serve


def garbage(peer, c):
    peer.read_head(c)
    c.sendall(random.Random(1).randbytes(8192))
    peer.wait_client_close(c)


def endless(head, piece=b"x" * 65536, limit=1 << 30, sent=None):
    """Reads the request, sends `head`, then `piece` again and again (no line feed) until the
    client goes or `limit` bytes went out."""
    def serve(peer, c):
        peer.read_head(c)
        c.sendall(head)
        n = 0
        try:
            while n < limit:
                c.sendall(piece)
                n += len(piece)
                if sent is not None:
                    sent[0] = n
            c.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        peer.client_closed.set()
    return serve


def cut(peer, c):
    """Accepts and resets the connection at once."""
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    c.close()


def late_hub(peer, c):
    peer.read_head(c)
    time.sleep(0.4)
    body = b'{"hub":1}'
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    peer.wait_client_close(c)


STREAM_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n"


def test_discovery_among_hostile_peers(make_hub, peers):  # noqa: F811
    behaviours = {
        2: hang,
        3: trickle(b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"hub\":1}"),
        4: garbage,
        5: endless(STREAM_HEAD),
        6: endless(b"HTTP/1.1 200 OK\r\nX-Long: "),
        7: replying(200, b'{"hub":1}'),
        8: cut,
        9: late_hub,
    }
    port = common_port([host(n) for n in behaviours])
    for n, serve in behaviours.items():
        peers(host(n), port, serve)
    h = make_hub(args=["--test-find", ",".join(host(n) for n in behaviours)])
    h.info()
    level = open_fds(h)
    base = rss_kib(h.proc.pid)
    for _ in range(2):
        t0 = time.monotonic()
        r = requests.get(f"{h.app_url}/hub/find", params={"port": port}, headers=MARK, timeout=60)
        took = time.monotonic() - t0
        assert r.status_code == 200
        # The endless body (.5) carries "hub"-less bytes; the trickle (.3) is cut by the limit.
        assert r.json() == {"hubs": [f"http://{host(7)}:{port}", f"http://{host(9)}:{port}"]}
        assert took < 30, "the search must end by its probes' limits"
        assert back_to(h, level)
    # Endless replies are read no further than the probe needs.
    assert rss_kib(h.proc.pid) - base < 64 * 1024
    assert h.info()["lan"] is True


def stream_url(h, port, path="t/json"):
    return f"{h.app_url}/hub/fwd", {"u": f"http://127.0.0.1:{port}/{path}"}


@pytest.fixture
def fwd_hub(make_hub):
    env = {}
    if SANITIZED:
        # Freed memory waits in ASan's quarantine (256 MiB by default), which would hide what
        # the hub itself holds.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8"
    return make_hub(args=["--test-ips", "127.0.0.1", "--test-find", "127.0.0.1"], env=env)


def test_forwarded_stream_of_one_endless_line_stays_small(fwd_hub, peers):  # noqa: F811
    h = fwd_hub
    port = common_port(["127.0.0.1"])
    sent = [0]
    total = int(os.environ.get("FAULTS_ENDLESS_MIB", "384")) << 20
    peer = peers("127.0.0.1", port, endless(STREAM_HEAD, limit=total, sent=sent))
    base = rss_kib(h.proc.pid)
    level = open_fds(h)
    peak = [base]
    done = threading.Event()

    def sample():
        while not done.wait(0.05):
            try:
                peak[0] = max(peak[0], rss_kib(h.proc.pid))
            except (OSError, AssertionError):
                return
    sampler = threading.Thread(target=sample)
    sampler.start()
    url, params = stream_url(h, port)
    got = 0
    only_x = True
    try:
        with requests.get(url, params=params, headers=MARK, stream=True, timeout=20) as r:
            assert r.status_code == 200
            assert r.headers["Content-Type"] == "application/x-ndjson; charset=utf-8"
            for chunk in r.iter_content(1 << 20):
                only_x = only_x and chunk.count(b"x") == len(chunk)
                got += len(chunk)
    except requests.RequestException:
        pass  # judged below: by what arrived and by what the hub held meanwhile
    finally:
        done.set()
        sampler.join()
    grew_mib = (peak[0] - base) / 1024
    # The hub never held the line whole, and every byte came through as sent.
    assert grew_mib < 96, f"the hub grew by {grew_mib:.0f} MiB for one endless line ({sent[0] >> 20} MiB sent)"
    assert got == total and only_x, (got, sent[0])
    assert peer.client_closed.wait(10)
    assert back_to(h, level)


@pytest.mark.parametrize("behaviour,what", [
    ("hang", "no reply at all"),
    ("trickle", "a line a byte a second"),
    ("silent", "a body that ends with the connection: one line, then nothing"),
    ("silent-chunked", "a chunked body: one line, then nothing"),
], ids=["hang", "trickle", "silent", "silent-chunked"])
def test_forwarded_stream_ends_with_the_app(fwd_hub, peers, behaviour, what):  # noqa: F811
    h = fwd_hub
    port = common_port(["127.0.0.1"])
    serve = {
        "hang": hang,
        "trickle": trickle(b'{}\n{"b":2}\n', head=STREAM_HEAD),
        "silent": line_then_silence(b'{}\n', STREAM_HEAD),
        "silent-chunked": line_then_silence(b'3\r\n{}\n\r\n', STREAM_HEAD.replace(
            b"Connection: close\r\n", b"Transfer-Encoding: chunked\r\n")),
    }[behaviour]
    peer = peers("127.0.0.1", port, serve)
    level = open_fds(h)
    url, params = stream_url(h, port)
    s = socket.create_connection(("127.0.0.1", h.app_port), timeout=30)
    q = requests.Request("GET", url, params=params).prepare().path_url
    s.sendall(f"GET {q} HTTP/1.1\r\nHost: 127.0.0.1:{h.app_port}\r\nX-BV-Hub: 1\r\n\r\n".encode())
    if behaviour != "hang":
        buf = b""
        while b'{}\n' not in buf:
            b = s.recv(65536)
            assert b, "the hub closed the stream"
            buf += b
        assert b" 200 " in buf.split(b"\r\n", 1)[0]
    else:
        time.sleep(1.5)
    assert h.proc.poll() is None
    s.close()
    # The app left: the hub lets go of the target at once (the peer sees its close), whatever
    # the target does meanwhile.
    assert peer.client_closed.wait(5), what
    assert back_to(h, level)
    assert h.info()["lan"] is True


@long_test
def test_forwarded_stream_of_a_vanished_target_ends_after_90_s(fwd_hub, peers):  # noqa: F811
    """A target whose link is gone says nothing and never closes (no FIN, no RST): after 90 s
    with nothing from it the hub ends the app's stream, lets go of the target and says so."""
    h = fwd_hub
    port = common_port(["127.0.0.1"])
    let_go = []

    def vanished(peer, c):
        peer.read_head(c)
        c.sendall(STREAM_HEAD.replace(b"Connection: close\r\n", b"Transfer-Encoding: chunked\r\n")
                  + b"11\r\n{\"event\":\"open\"}\n\r\n")
        c.settimeout(200)
        t0 = time.monotonic()
        try:
            while c.recv(65536):
                pass
        except OSError:
            pass
        let_go.append(time.monotonic() - t0)

    peers("127.0.0.1", port, vanished)
    url, params = stream_url(h, port)
    q = requests.Request("GET", url, params=params).prepare().path_url
    with socket.create_connection(("127.0.0.1", h.app_port), timeout=200) as s:
        s.sendall(f"GET {q} HTTP/1.1\r\nHost: 127.0.0.1:{h.app_port}\r\nX-BV-Hub: 1\r\n\r\n".encode())
        buf = b""
        while b'{"event":"open"}\n' not in buf:
            b = s.recv(65536)
            assert b, "the hub closed the stream before its open line"
            buf += b
        t0 = time.monotonic()
        while b := s.recv(65536):
            buf += b
        took = time.monotonic() - t0
    print(f"forwarded stream of a silent target ended after {took:.1f} s")
    assert buf.endswith(b"\r\n0\r\n\r\n"), buf[-200:]
    assert 85 <= took <= 150, took
    assert wait_until(lambda: let_go), "the hub closed its connection to the target"
    assert f"пересылка: http://127.0.0.1:{port}/t/json молчит 90 с; поток закрыт" in h.log()


def test_forwarded_stream_to_a_garbage_peer_is_unreachable(fwd_hub, peers):  # noqa: F811
    h = fwd_hub
    port = common_port(["127.0.0.1"])
    peers("127.0.0.1", port, garbage)
    url, params = stream_url(h, port)
    r = requests.get(url, params=params, headers=MARK, timeout=30)
    assert (r.status_code, r.text) == (502, '{"err":"unreachable"}\n')


def test_forwarded_posts_to_hostile_peers(fwd_hub, peers):  # noqa: F811
    h = fwd_hub
    cases = {
        "hang": (hang, 502),
        "trickle": (trickle(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + b" " * 30), 502),
        "garbage": (garbage, 502),
        "endless header": (endless(b"HTTP/1.1 200 OK\r\nX-Long: ", limit=64 << 20), 502),
        "cut": (cut, 502),
        "endless body": (endless(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", limit=64 << 20), 200),
    }
    level = open_fds(h)
    base = rss_kib(h.proc.pid)
    results = {}

    def post(name, port):
        t0 = time.monotonic()
        try:
            r = requests.post(f"{h.app_url}/hub/fwd", params={"u": f"http://127.0.0.1:{port}/topic"},
                              data=b"hello", headers=MARK, timeout=60)
            results[name] = (r.status_code, r.text, time.monotonic() - t0)
        except requests.RequestException as e:
            results[name] = (None, repr(e), time.monotonic() - t0)

    threads = []
    for name, (serve, _) in cases.items():
        port = common_port(["127.0.0.1"])
        peers("127.0.0.1", port, serve)
        threads.append(threading.Thread(target=post, args=(name, port)))
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    for name, (_, status) in cases.items():
        got_status, body, took = results[name]
        want = '{"ok":1}' if status == 200 else '{"err":"unreachable"}\n'
        assert (got_status, body) == (status, want), name
        # The posts' limit is 10 seconds; "ended" is all that is asked here.
        assert took < 40, name
    assert back_to(h, level)
    # The endless header is cut at the client's header limit, the endless body is never read.
    assert rss_kib(h.proc.pid) - base < 64 * 1024


# ---- out of descriptors ----

class LowFdHub(Hub):
    def __init__(self, root, nofile, **kw):
        self.nofile = nofile
        super().__init__(root, start=False, **kw)
        self.start()

    def argv(self):
        return ["prlimit", f"--nofile={self.nofile}:{self.nofile}", "--", *super().argv()]


def exchange(s, port):
    """One keep-alive GET of the status record on an open connection; answers the status."""
    s.sendall(f"GET /hub/info HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        b = s.recv(65536)
        if not b:
            raise OSError("closed")
        buf += b
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = int([ln.split(b":")[1] for ln in head.split(b"\r\n") if ln.lower().startswith(b"content-length:")][0])
    while len(rest) < length:
        rest += s.recv(65536)
    return int(head.split(b" ")[1])


@pytest.mark.skipif(ON_WINDOWS, reason="a descriptor limit (prlimit) is a Linux fact; Windows has none of its kind")
def test_running_out_of_descriptors(tmpdir_path):
    root = os.path.join(tmpdir_path, "fd")
    os.makedirs(root)
    h = LowFdHub(root, 64, args=["--test-find", "127.0.0.1"])
    try:
        kept = socket.create_connection(("127.0.0.1", h.app_port), timeout=10)
        assert exchange(kept, h.app_port) == 200
        # Far more connections than 64 descriptors hold, each with half a request head, so the
        # hub keeps each one it takes until its header time-out.
        flood = []
        for _ in range(150):
            c = socket.create_connection(("127.0.0.1", h.app_port), timeout=10)
            c.sendall(b"GET / HTTP/1.1\r\n")
            flood.append(c)
        assert wait_until(lambda: open_fds(h) >= 60, limit=100), open_fds(h)
        # The hub is out of descriptors: it keeps serving what it has, and does not spin.
        cpu0 = cpu_seconds(h.proc.pid)
        t0 = time.monotonic()
        for _ in range(10):
            assert exchange(kept, h.app_port) == 200
            time.sleep(0.3)
        used = cpu_seconds(h.proc.pid) - cpu0
        wall = time.monotonic() - t0
        assert used < 0.5 * wall, f"{used:.2f} s of CPU in {wall:.2f} s while out of descriptors"
        waiting = socket.create_connection(("127.0.0.1", h.app_port), timeout=20)
        waiting.sendall(f"GET /hub/info HTTP/1.1\r\nHost: 127.0.0.1:{h.app_port}\r\nConnection: close\r\n\r\n".encode())
        for c in flood:
            c.close()
        # Descriptors free again: the waiting client and new ones are served.
        waiting.settimeout(20)
        assert waiting.recv(64).startswith(b"HTTP/1.1 200")
        waiting.close()
        r = requests.get(f"{h.app_url}/hub/info", timeout=20)
        assert r.status_code == 200
        assert exchange(kept, h.app_port) == 200
        kept.close()
        assert h.proc.poll() is None
    finally:
        h.stop()
    assert not h.sanitizer_reports()
