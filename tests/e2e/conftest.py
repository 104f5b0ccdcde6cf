"""Black-box fixtures: the built hub on free loopback ports with its own folders."""
import glob
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import warnings

import pytest
import requests

HUB_BIN = os.environ.get("HUB_BIN") or os.path.join(os.path.dirname(__file__), "../../build/brimvale-hub")

# The Windows build runs under wine: HUB_BIN names brimvale-hub.exe, and the test command has
# started one wineserver for the run in its own prefix (WINEPREFIX).
ON_WINDOWS = HUB_BIN.lower().endswith(".exe")
WINE = os.environ.get("HUB_WINE", "/usr/lib/wine/wine64")
windows_only = pytest.mark.skipif(not ON_WINDOWS, reason="about the Windows build")


def hub_command(binary=None):
    """The command that starts the hub binary: itself, or wine with it."""
    binary = binary or HUB_BIN
    return [WINE, binary] if ON_WINDOWS else [binary]


def host_path(path):
    """A folder of the test as the hub names it: a Windows path (drive Z: is the Unix root)
    under wine, else the path itself."""
    if not ON_WINDOWS:
        return path
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def forget_wine_session_folders():
    """Wine puts LOCALAPPDATA from its session (HKCU\\Volatile Environment) over the variable
    a test gives; without that value the test's own reaches the hub. Wine may write it back,
    so this runs before every start."""
    if ON_WINDOWS:
        subprocess.run([WINE, "reg", "delete", "HKCU\\Volatile Environment", "/v", "LOCALAPPDATA", "/f"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def elsewhere_logs():
    """Under wine: the ends of hub logs written in the prefix's own profile folders, as a hub
    writes them when its LOCALAPPDATA was not the one the test gave."""
    if not ON_WINDOWS or not os.environ.get("WINEPREFIX"):
        return ""
    found = []
    for path in glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "**", "hub.log"), recursive=True):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                found.append(f"; {path}: {f.read()[-1000:]!r}")
        except OSError:
            pass
    return "".join(found)


# Ports for hubs come from below the kernel's range for outgoing connections, and each is
# reserved by a file that other test processes of the run see. A port the kernel handed out
# (bind to port 0) could meanwhile become a client socket's local port, or the port another
# test file running beside this one picks for its own hub; under wine a hub takes seconds to
# bind, and a hub that lost its port to another would leave the test talking to the wrong hub.
PORT_RANGE = (20000, 32000)
PORT_DIR = os.path.join(tempfile.gettempdir(), "hubtest-ports")
PORT_HOLD = 600  # seconds a reservation lasts: far longer than any hub takes to bind
_handed_out = set()


def _reserve(port):
    os.makedirs(PORT_DIR, exist_ok=True)
    path = os.path.join(PORT_DIR, str(port))
    try:
        os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        return True
    except FileExistsError:
        try:
            if time.time() - os.stat(path).st_mtime < PORT_HOLD:
                return False
            os.utime(path)  # stale: taken over
            return True
        except OSError:
            return False


def free_port(host="127.0.0.1"):
    """A port free on `host` that no other call of this run has handed out lately."""
    rng = random.Random()
    for _ in range(10000):
        port = rng.randrange(*PORT_RANGE)
        if port in _handed_out:
            continue
        with socket.socket() as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
        if _reserve(port):
            _handed_out.add(port)
            return port
    raise RuntimeError("no free port")


def wait_port(host, port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


class Hub:
    """One hub process. `app`, `apk` and `data` are folders of its own."""

    def __init__(self, root, args=(), app_files=None, env=None, lan_bind="127.0.0.1", start=True, bin=None):
        self.root = root
        self.bin = bin or HUB_BIN  # another copy of the binary, for tests about the program folder
        self.app = os.path.join(root, "app")
        self.apk = os.path.join(root, "apk")
        self.localappdata = os.path.join(root, "lad")
        self.data = os.path.join(self.localappdata, "Brimvale")
        os.makedirs(self.app, exist_ok=True)
        os.makedirs(self.apk, exist_ok=True)
        files = {"index.html": b"<!doctype html><title>app</title>"} if app_files is None else app_files
        for name, content in files.items():
            p = os.path.join(self.app, name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(content if isinstance(content, bytes) else content.encode())
        self.app_port = free_port()
        self.lan_port = free_port()
        self.lan_bind = lan_bind
        self.extra = list(args)
        self.env = dict(os.environ)
        self.env["LOCALAPPDATA"] = host_path(self.localappdata)
        # No desktop: a message box must never wait for a click during tests.
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        # Two I/O loops whatever the machine's cores, so connections of one test meet on both.
        self.env.setdefault("HUB_IO_THREADS", "2")
        self.env.update(env or {})
        self.proc = None
        self.starts = 0
        self.preexec = None  # run in the hub's process before it starts (a test's resource limits)
        if start:
            self.start()

    def argv(self):
        return [*hub_command(self.bin), "--root", host_path(self.app), "--apk", host_path(self.apk),
                "--app-port", str(self.app_port), "--lan-port", str(self.lan_port), "--lan-bind", self.lan_bind,
                "--no-browser", *self.extra]

    def start(self):
        try:
            self._start_once()
        except AssertionError as e:
            # Under wine a hub has been seen, rarely and with the machine busy, to sit for 40 s or
            # to end with 1, without a line on standard error or in its log (the hub writes its
            # first log line before anything else it does at start, and without a log file it
            # writes to standard error): none of its own code ran. That start alone is tried once
            # more, and said in the warnings.
            said = str(e)
            if not (ON_WINDOWS and "; standard error: ''; hub.log: ''" in said):
                raise
            warnings.warn(f"a hub under wine did not start; started again: {e}")
            self._start_once()

    def _start_once(self):
        # Output goes to files: a pipe nobody reads could fill up and stall the hub.
        self.err_path = os.path.join(self.root, f"stderr-{self.starts}.txt")
        self.starts += 1
        self._out = open(os.path.join(self.root, "stdout.txt"), "ab")
        self._err = open(self.err_path, "wb")
        forget_wine_session_folders()
        began = time.monotonic()
        self.proc = subprocess.Popen(self.argv(), env=self.env, stdin=subprocess.DEVNULL, stdout=self._out,
                                     stderr=self._err, preexec_fn=self.preexec)
        # Wine takes a few seconds to start a program on a busy machine.
        end = began + (40 if ON_WINDOWS else 10)
        opened = False
        while not opened and time.monotonic() < end and self.proc.poll() is None:
            opened = wait_port("127.0.0.1", self.app_port, timeout=0.2)
        opened = opened or wait_port("127.0.0.1", self.app_port, timeout=0.1)
        if not opened:
            waited = time.monotonic() - began
            said = self.stderr_text()
            code = self.proc.poll()
            state = "running" if code is None else f"ended with {code}"
            log = self.log()
            # A hub that never bound its port must not outlive the test that started it.
            self.stop()
            raise AssertionError(f"app port did not open in {waited:.1f} s (the hub was {state}); "
                                 f"standard error: {said!r}; hub.log: {log[-2000:]!r}{elsewhere_logs()}")
        if self.lan_bind:
            wait_port(self.lan_bind, self.lan_port, timeout=3)

    def stderr_text(self):
        try:
            with open(self.err_path, "rb") as f:
                return f.read().decode(errors="replace")
        except (AttributeError, OSError):
            return ""

    def sanitizer_reports(self):
        """Sanitizer findings the hub wrote to standard error, over all its starts."""
        found = []
        for i in range(self.starts):
            try:
                with open(os.path.join(self.root, f"stderr-{i}.txt"), "rb") as f:
                    text = f.read().decode(errors="replace")
            except OSError:
                continue
            for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                           "WARNING: ThreadSanitizer"):
                if marker in text:
                    found.append(text[text.index(marker) - 200 if text.index(marker) > 200 else 0:][:4000])
                    break
        return found

    @property
    def app_url(self):
        return f"http://127.0.0.1:{self.app_port}"

    @property
    def lan_url(self):
        return f"http://{self.lan_bind}:{self.lan_port}"

    def hub_get(self, op, **kw):
        return requests.get(f"{self.app_url}/hub/{op}", timeout=10, **kw)

    def hub_post(self, op, data=b"", marker=True, **kw):
        headers = kw.pop("headers", {})
        if marker:
            headers["X-BV-Hub"] = "1"
        return requests.post(f"{self.app_url}/hub/{op}", data=data, headers=headers, timeout=30, **kw)

    def info(self):
        r = self.hub_get("info")
        r.raise_for_status()
        return r.json()

    def log(self):
        try:
            with open(os.path.join(self.data, "hub.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self._out.close()
            self._err.close()


@pytest.fixture
def tmpdir_path():
    d = tempfile.mkdtemp(prefix="hubtest-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def make_hub(tmpdir_path):
    """Factory: make_hub(args=..., app_files=..., env=...) starts a hub in a fresh folder."""
    hubs = []

    def factory(**kw):
        root = os.path.join(tmpdir_path, f"hub{len(hubs)}")
        os.makedirs(root)
        h = Hub(root, **kw)
        hubs.append(h)
        return h

    yield factory
    reports = []
    for h in hubs:
        h.stop()
        reports += h.sanitizer_reports()
    assert not reports, "sanitizer reports from the hub:\n" + "\n----\n".join(reports)


@pytest.fixture
def hub(make_hub):
    return make_hub()


def raw_request(host, port, data, timeout=5.0, read_until_close=True):
    """Sends raw bytes and returns everything the server sent until it closed (or timeout)."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        if isinstance(data, (list, tuple)):
            for piece in data:
                s.sendall(piece)
                time.sleep(0.05)
        else:
            s.sendall(data)
        chunks = []
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                b = s.recv(65536)
            except socket.timeout:
                break
            if not b:
                break
            chunks.append(b)
            if not read_until_close:
                break
        return b"".join(chunks)
