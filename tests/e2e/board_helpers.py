"""Helpers shared by the board tests: a raw NDJSON stream reader and small request helpers."""
import json
import socket
import time

import requests

KEY_A = "A" * 16
KEY_B = "b-_0123456789xyzQ"


class Stream:
    """A board stream read straight off the socket, so that each line's bytes are seen as sent.

    `source` binds the client side to a given loopback address; `rcvbuf` shrinks the receive
    buffer (set before connecting) for clients that are meant to fall behind. With `defer` the
    request's last byte waits for start(), so that it can be timed against another request."""

    def __init__(self, host, port, path, source=None, rcvbuf=None, timeout=15.0, method="GET", defer=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if source:
            self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        req = f"{method} {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
        self.sock.sendall(req[:-1] if defer else req)
        self.raw = bytearray()  # received bytes not yet parsed
        self.data = bytearray()  # de-chunked body bytes not yet returned as lines
        self.ended = False
        if not defer:
            self._read_head()

    def start(self):
        """Sends the deferred last byte and reads the reply's head."""
        self.sock.sendall(b"\n")
        self._read_head()

    def _read_head(self):
        head = self._read_until(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1])
        self.headers = {}
        for h in lines[1:]:
            k, _, v = h.partition(":")
            self.headers[k.strip().lower()] = v.strip()
        self.chunked = self.headers.get("transfer-encoding") == "chunked"
        if not self.chunked:
            n = int(self.headers.get("content-length", "0"))
            while len(self.raw) < n:
                self._recv()
            self.body = bytes(self.raw[:n])
            self.ended = True

    def _recv(self):
        b = self.sock.recv(65536)
        if not b:
            raise EOFError("connection closed")
        self.raw += b

    def _read_until(self, marker):
        start = 0
        while (i := self.raw.find(marker, start)) < 0:
            start = max(0, len(self.raw) - len(marker) + 1)
            self._recv()
        head = bytes(self.raw[:i])
        del self.raw[:i + len(marker)]
        return head

    def _next_chunk(self):
        size_line = self._read_until(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        while len(self.raw) < size + 2:
            self._recv()
        self.data += self.raw[:size]
        del self.raw[:size + 2]
        if size == 0:
            self.ended = True

    def raw_line(self):
        """The next line's bytes without its line feed, or None once the response has ended."""
        start = 0
        while (i := self.data.find(b"\n", start)) < 0:
            if self.ended:
                return None
            start = len(self.data)
            self._next_chunk()
        line = bytes(self.data[:i])
        del self.data[:i + 1]
        return line

    def line(self):
        b = self.raw_line()
        return None if b is None else json.loads(b)

    def state(self):
        """The next line that is not a keepalive (a slow test may outlive 25 s), or None."""
        while (ln := self.line()) is not None and ln == {"event": "keepalive"}:
            pass
        return ln

    def lines_until(self, pred, limit=100000):
        """Reads lines until one satisfies `pred`; returns all of them, that one last."""
        got = []
        for _ in range(limit):
            ln = self.line()
            assert ln is not None, f"stream ended after {got[-3:]}"
            got.append(ln)
            if pred(ln):
                return got
        raise AssertionError("no matching line")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def stream(hub, path, **kw):
    return Stream(hub.lan_bind, hub.lan_port, path, **kw)


def post_state(hub, mat, body, session=None):
    """The app's own post (no key)."""
    s = session or requests
    return s.post(f"{hub.app_url}/hub/board?mat={mat}", data=body, headers={"X-BV-Hub": "1"}, timeout=30)


def lan_post(hub, path, body=b"", session=None):
    s = session or requests
    return s.post(f"{hub.lan_url}/{path}", data=body, timeout=30)


def grant(hub, body):
    return hub.hub_post("boardkeys", data=body if isinstance(body, (bytes, str)) else json.dumps(body))


def board_rows(hub):
    return {row["n"]: row for row in hub.info()["boards"]}


def wait_subs(hub, mat, want, tries=500):
    """Polls the status record until the mat has `want` screens (bounded)."""
    n = None
    for _ in range(tries):
        n = board_rows(hub).get(mat, {}).get("subs", 0)
        if n == want:
            return
        time.sleep(0.02)
    raise AssertionError(f"mat {mat}: {n} screens, wanted {want}")


def raw_exchange(host, port, data, until=b"\r\n\r\n", timeout=10.0):
    """Sends `data` and reads until `until` has arrived; returns (status, head, rest, socket)."""
    s = socket.create_connection((host, port), timeout=timeout)
    s.sendall(data)
    buf = b""
    while until not in buf:
        b = s.recv(65536)
        if not b:
            break
        buf += b
    head, _, rest = buf.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head else 0
    return status, head.decode("latin-1"), rest, s


def chunked(body, size=1000):
    """`body` in chunked transfer coding, the first chunk `size` bytes long."""
    parts = [body[:size], body[size:]]
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in parts if p) + b"0\r\n\r\n"


def raw_post(host, port, path, body, headers=(), timeout=30.0):
    """POSTs `body` (bytes, sent as they are) and reads the whole reply until the server closes.
    A server that refuses early may stop reading; the send error is then ignored and the reply
    it sent is read. Returns (status, head text, body bytes)."""
    s = socket.create_connection((host, port), timeout=timeout)
    try:
        head = f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
        try:
            s.sendall(head.encode() + body)
        except (BrokenPipeError, ConnectionResetError):
            pass
        buf = b""
        while True:
            try:
                b = s.recv(65536)
            except ConnectionResetError:
                break
            if not b:
                break
            buf += b
    finally:
        s.close()
    head, _, rest = buf.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head else 0
    return status, head.decode("latin-1"), rest
