"""Sending files: every size class and range form goes out byte for byte, and a kept-alive or
pipelined connection carries the next request after a large body."""
import socket
import struct

import pytest
import requests

# Sizes around the boundaries of how a body is sent (in one write with the header, in pieces,
# or straight from the file), with bytes that differ at every position.
SIZES = [0, 1, 2048, 65535, 65536, 65537, 262144, 262145, 3 * 1048576 + 17]
BIG = "f%d.bin" % SIZES[-1]


def content(n):
    return (bytes(range(251)) * (n // 251 + 1))[:n]


FILES = {"index.html": b"<!doctype html><title>files</title>", **{"f%d.bin" % n: content(n) for n in SIZES}}


@pytest.fixture(scope="module")
def fhub(tmp_path_factory):
    from conftest import Hub
    h = Hub(str(tmp_path_factory.mktemp("files")), app_files=FILES)
    yield h
    h.proc.terminate()
    h.proc.wait(timeout=30)
    assert not h.sanitizer_reports()


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("port", ["app", "lan"])
def test_whole_file_and_head(fhub, n, port):
    base = fhub.app_url if port == "app" else fhub.lan_url + "/app"
    r = requests.get(f"{base}/f{n}.bin", timeout=30)
    assert r.status_code == 200
    assert r.headers["Content-Length"] == str(n)
    assert r.content == FILES[f"f{n}.bin"]
    h = requests.head(f"{base}/f{n}.bin", timeout=10)
    assert h.status_code == 200 and h.headers["Content-Length"] == str(n) and h.content == b""


N = SIZES[-1]


@pytest.mark.parametrize("spec,start,end", [
    ("bytes=0-0", 0, 0),
    ("bytes=10-262154", 10, 262154),
    ("bytes=100000-2999999", 100000, 2999999),
    ("bytes=-1000000", N - 1000000, N - 1),
    ("bytes=3000000-", 3000000, N - 1),
    ("bytes=0-", 0, N - 1),
])
def test_single_range_of_large_file(fhub, spec, start, end):
    r = requests.get(f"{fhub.app_url}/{BIG}", headers={"Range": spec}, timeout=30)
    assert r.status_code == 206
    assert r.headers["Content-Range"] == f"bytes {start}-{end}/{N}"
    assert r.headers["Content-Length"] == str(end - start + 1)
    assert r.content == FILES[BIG][start:end + 1]


def test_multipart_with_large_parts(fhub):
    spans = [(0, 9), (1000000, 2999999), (N - 300000, N - 1)]
    spec = "bytes=" + ",".join(f"{a}-{b}" for a, b in spans)
    r = requests.get(f"{fhub.app_url}/{BIG}", headers={"Range": spec}, timeout=30)
    assert r.status_code == 206
    boundary = r.headers["Content-Type"].split("boundary=")[1].encode()
    assert int(r.headers["Content-Length"]) == len(r.content)
    parts = r.content.split(b"\r\n--" + boundary)
    assert parts[0] == b"" and parts[-1] == b"--\r\n"
    for (a, b), part in zip(spans, parts[1:-1]):
        head, body = part.split(b"\r\n\r\n", 1)
        assert f"Content-Range: bytes {a}-{b}/{N}".encode() in head
        assert body == FILES[BIG][a:b + 1]


def read_response(f):
    """One HTTP/1.1 response with Content-Length from a buffered socket file."""
    status = f.readline()
    headers = {}
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        k, v = line.decode().split(":", 1)
        headers[k.strip().lower()] = v.strip()
    return status, headers, f.read(int(headers["content-length"]))


def test_pipelined_requests_after_large_bodies(fhub):
    """Three requests sent at once: the second starts right after the large first body."""
    reqs = b"".join(
        f"GET /{name} HTTP/1.1\r\nHost: 127.0.0.1:{fhub.app_port}\r\n{extra}\r\n".encode()
        for name, extra in [(BIG, ""), ("f2048.bin", ""), (BIG, "Range: bytes=5-1048580\r\n")])
    with socket.create_connection(("127.0.0.1", fhub.app_port), timeout=30) as s:
        s.sendall(reqs)
        f = s.makefile("rb")
        st, _, body = read_response(f)
        assert st.startswith(b"HTTP/1.1 200") and body == FILES[BIG]
        st, _, body = read_response(f)
        assert st.startswith(b"HTTP/1.1 200") and body == FILES["f2048.bin"]
        st, h, body = read_response(f)
        assert st.startswith(b"HTTP/1.1 206") and h["content-range"] == f"bytes 5-1048580/{N}"
        assert body == FILES[BIG][5:1048581]


def test_client_leaving_mid_body_leaves_the_hub_serving(fhub):
    """A client that reads a little of a large body and goes away (closing, or resetting the
    connection) costs the hub nothing: the broken pipe must not end the process."""
    for i in range(12):
        with socket.create_connection(("127.0.0.1", fhub.app_port), timeout=10) as s:
            if i % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.sendall(f"GET /{BIG} HTTP/1.1\r\nHost: 127.0.0.1:{fhub.app_port}\r\n\r\n".encode())
            s.recv(1000)
    r = requests.get(f"{fhub.app_url}/f65537.bin", timeout=10)
    assert r.content == FILES["f65537.bin"]
    assert fhub.proc.poll() is None


def test_kept_small_files_follow_every_change(fhub):
    """Small files kept in memory are served afresh after each way a file can change, even
    when the change leaves its size and modification time as they were."""
    import os
    import time
    path = os.path.join(fhub.app, "kept.txt")
    old = time.time_ns() - 3600 * 10**9

    def put_in_place(data):
        with open(path, "r+b" if os.path.exists(path) else "wb") as f:
            f.write(data)
            f.truncate(len(data))
        os.utime(path, ns=(old, old))

    def put_by_rename(data):
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.utime(path + ".new", ns=(old, old))
        os.replace(path + ".new", path)

    steps = [
        ("first", put_in_place, b"A" * 100),
        ("same size, same time, new bytes", put_in_place, b"B" * 100),
        ("replaced by another file", put_by_rename, b"C" * 100),
        ("shorter", put_in_place, b"D" * 40),
    ]
    for name, put, data in steps:
        put(data)
        time.sleep(2.1)  # a file changed within the last second or two is never kept
        # New connections go to every I/O loop, and each loop keeps its own files.
        for port_base in [fhub.app_url, fhub.lan_url + "/app"] * 3:
            r = requests.get(f"{port_base}/kept.txt", timeout=10)
            assert (r.status_code, r.content) == (200, data), name
        r = requests.get(f"{fhub.lan_url}/app/kept.txt", headers={"Range": "bytes=1-3"}, timeout=10)
        assert (r.status_code, r.content) == (206, data[1:4]), name
    os.remove(path)
    for port_base in [fhub.app_url, fhub.lan_url + "/app"] * 3:
        assert requests.get(f"{port_base}/kept.txt", timeout=10).status_code == 404
