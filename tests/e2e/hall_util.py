"""Raw clients for the hall port, for the cases where the exact bytes matter."""
import json
import os
import socket
import struct
import subprocess
import time

import requests

from conftest import ON_WINDOWS, WINE, host_path

SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
    "Access-Control-Allow-Headers": "*",
    "Access-Control-Allow-Private-Network": "true",
    "Access-Control-Max-Age": "600",
}


class Closed(Exception):
    pass


class Conn:
    """A socket with a read buffer."""

    def __init__(self, host, port, timeout=10.0, rcvbuf=None):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.settimeout(timeout)
        self.s.connect((host, port))
        self.buf = b""

    def fill(self):
        data = self.s.recv(65536)
        if not data:
            raise Closed()
        self.buf += data

    def until(self, sep):
        while sep not in self.buf:
            self.fill()
        i = self.buf.index(sep) + len(sep)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def exact(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def at_eof(self):
        """True when the peer closed (after the buffered bytes), False when more bytes came."""
        if self.buf:
            return False
        try:
            return self.s.recv(65536) == b""
        except ConnectionResetError:
            return True

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass


def cpu_seconds(pid):
    """User and system CPU time of a process so far, from /proc/<pid>/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        if line:
            k, v = line.split(":", 1)
            headers.setdefault(k.strip().lower(), v.strip())
    return status, headers


class NdjsonStream:
    """GET <path> on a raw socket; the chunked body is read line by line."""

    def __init__(self, host, port, path, timeout=10.0, rcvbuf=None, headers=""):
        self.c = Conn(host, port, timeout, rcvbuf)
        self.c.s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n{headers}\r\n".encode())
        self.status, self.headers = parse_head(self.c.until(b"\r\n\r\n"))
        self.body = b""
        self.chunks = []  # sizes of the chunks read so far
        if self.headers.get("transfer-encoding") != "chunked":
            n = int(self.headers.get("content-length", "0"))
            self.body = self.c.exact(n)

    def _chunk(self):
        size = int(self.c.until(b"\r\n")[:-2].split(b";")[0], 16)
        data = self.c.exact(size + 2)[:-2]
        if size == 0:
            raise Closed()
        self.chunks.append(size)
        return data

    def raw_line(self):
        while b"\n" not in self.body:
            self.body += self._chunk()
        i = self.body.index(b"\n") + 1
        out, self.body = self.body[:i], self.body[i:]
        return out

    def line(self):
        return json.loads(self.raw_line())

    def close(self):
        self.c.close()


class RawWS:
    """A WebSocket client on a raw socket: every byte is ours to choose and to see."""

    def __init__(self, host, port, path, key=SAMPLE_KEY, upgrade="websocket", timeout=10.0, rcvbuf=None,
                 extra=""):
        self.c = Conn(host, port, timeout, rcvbuf)
        req = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n"
        if upgrade is not None:
            req += f"Upgrade: {upgrade}\r\nConnection: Upgrade\r\n"
        if key is not None:
            req += f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
        req += extra + "\r\n"
        self.c.s.sendall(req.encode())
        self.head = self.c.until(b"\r\n\r\n")
        self.status, self.headers = parse_head(self.head)
        self.body = b""
        if self.status != 101:
            self.body = self.c.exact(int(self.headers.get("content-length", "0")))

    def send_frame(self, opcode, payload=b"", mask=True, form=None, fin=True):
        self.c.s.sendall(frame(opcode, payload, mask, form, fin))

    def recv_frame(self):
        """(first byte, opcode, payload, header length)."""
        head = self.c.exact(2)
        b0, b1 = head
        n = b1 & 0x7F
        if n == 126:
            ext = self.c.exact(2)
            n = struct.unpack(">H", ext)[0]
            head += ext
        elif n == 127:
            ext = self.c.exact(8)
            n = struct.unpack(">Q", ext)[0]
            head += ext
        hl = len(head)
        self.last_header = head
        assert not b1 & 0x80, "server frames are never masked"
        return b0, b0 & 0x0F, self.c.exact(n), hl

    def recv_record(self):
        b0, op, payload, _ = self.recv_frame()
        assert (b0, op) == (0x81, 1)
        return json.loads(payload)

    def close(self):
        self.c.close()


def frame(opcode, payload=b"", mask=True, form=None, fin=True):
    n = len(payload)
    out = bytes([(0x80 if fin else 0) | opcode])
    m = 0x80 if mask else 0
    if form is None and n < 126:
        out += bytes([m | n])
    elif form == 126 or (form is None and n < 65536):
        out += bytes([m | 126]) + struct.pack(">H", n)
    else:
        out += bytes([m | 127]) + struct.pack(">Q", n)
    if mask:
        key = os.urandom(4)
        out += key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    else:
        out += payload
    return out


def publish(hub, topic, data=b"", **kw):
    return requests.post(f"{hub.lan_url}/{topic}", data=data, timeout=30, **kw)


def wait_until(pred, limit=200, step=0.05):
    """Polls pred() up to `limit` times; answers its last value."""
    v = pred()
    for _ in range(limit):
        if v:
            return v
        time.sleep(step)
        v = pred()
    return v


def open_fds(hub):
    """What the hub holds open: its descriptors from /proc on Linux; under wine its handles as
    Windows counts them (tests/windows/hub_probe.cpp; the Linux descriptors of a wine process
    are wine's too). None when there is no way to count."""
    if hub.bin.lower().endswith(".exe"):
        probe = os.environ.get("HUB_WIN_PROBE")
        if not probe:
            return None
        out = os.path.join(hub.root, "handles.txt")
        err = os.path.join(hub.root, "handles-err.txt")
        with open(err, "wb") as f:  # a file, not a pipe: wine's helpers may outlive the call
            r = subprocess.run([WINE, probe, host_path(out), "handles", str(hub.app_port)], stdin=subprocess.DEVNULL,
                               stdout=f, stderr=subprocess.STDOUT, timeout=60)
        with open(err if r.returncode else out, "rb") as f:
            text = f.read().decode(errors="replace").strip()
        assert r.returncode == 0, text
        return int(text)
    return len(os.listdir(f"/proc/{hub.proc.pid}/fd"))


# Windows (wine here) makes a few handles of its own when a thread of the hub first does a kind
# of I/O, or more of it at once than before (completion events, its own thread pool), and keeps
# them: a count taken earlier may lie that much below a later one, leak or not. A leak per
# connection still shows: the tests that count open tens to thousands of connections.
FIRST_USE_HANDLES = 8 if ON_WINDOWS else 0


def back_to(hub, base):
    """Whether what the hub holds open comes back to `base` (bounded wait). True when there is
    nothing to compare: `base` is None where the build's open handles cannot be counted."""
    if base is None:
        return True
    return wait_until(lambda: open_fds(hub) <= base + FIRST_USE_HANDLES)


def record_len_overhead(topic):
    """Bytes of a message record around its (ASCII, unescaped) message text."""
    return len(json.dumps({"event": "message", "id": "0" * 12, "message": "", "time": int(time.time()),
                           "topic": topic}, separators=(",", ":")))
