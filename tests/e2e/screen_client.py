"""Helpers of the hall-screen tests: a screen stream read with the standard library's HTTP
client, and programmes to post."""
import http.client
import json
import socket

STREAM_TIMEOUT = 60.0


class Screen:
    """One GET /screen/json. `source` binds the client end to a loopback address; `rcvbuf`
    shrinks the receive buffer (set before connecting) of a screen meant to fall behind."""

    def __init__(self, hub, source="127.0.0.1", rcvbuf=None, timeout=STREAM_TIMEOUT):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect((hub.lan_bind, hub.lan_port))
        self.sock.sendall(f"GET /screen/json HTTP/1.1\r\nHost: {hub.lan_bind}:{hub.lan_port}\r\n\r\n".encode())
        self.resp = http.client.HTTPResponse(self.sock)
        self.resp.begin()
        self.status = self.resp.status

    def header(self, name):
        return self.resp.getheader(name)

    def body(self):
        return self.resp.read()

    def line(self):
        """The next line as sent, line feed included; b"" once the stream has ended."""
        return self.resp.readline()

    def record(self):
        raw = self.line()
        assert raw.endswith(b"\n"), raw[:200]
        return json.loads(raw)

    def until_ready(self):
        """The records up to and including the next ready record."""
        out = []
        while True:
            r = self.record()
            out.append(r)
            if r["event"] == "ready":
                return out

    def opened(self):
        """Reads the open record and the snapshot; returns the snapshot's records."""
        assert self.record() == {"event": "open"}
        return self.until_ready()

    def close(self):
        try:
            self.resp.close()
        finally:
            self.sock.close()


def slide(k, svg="<svg/>", at="2024-05-01T10:00:00Z", mat=1, label=None):
    return {"k": k, "label": k.upper() if label is None else label, "mat": mat, "at": at, "svg": svg}


def programme(items, on=True, title="Турнир", sub="Зал 1", interval=10):
    p = {"on": on, "title": title, "sub": sub, "items": items}
    if interval is not None:
        p["interval"] = interval
    return p


def post(hub, prog, raw=None):
    """POSTs a programme (or raw bytes) to /hub/screen; returns the response."""
    data = raw if raw is not None else json.dumps(prog, ensure_ascii=False).encode()
    return hub.hub_post("screen", data=data)


def posted(hub, prog):
    r = post(hub, prog)
    assert r.status_code == 200, r.text
    return r.json()


def events(records):
    """state/svg:<k>#<i>/ready, the shape of a run of records."""
    out = []
    for r in records:
        e = r["event"]
        out.append(f"svg:{r['k']}#{r['i']}" if e == "svg" else e)
    return out


def svg_text(records, key):
    parts = sorted((r["i"], r["d"]) for r in records if r["event"] == "svg" and r["k"] == key)
    return "".join(d for _, d in parts)
