"""The parts of the slow-client campaign that take real minutes: the 90 s idle time-out on
the real clock, and slowhttptest's slow headers, slow bodies and slow reads at full size,
each with a normal client measured meanwhile. Prints the figures; fails when a slow client
was not cut or a normal request failed."""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../tests/e2e"))
from conftest import Hub  # noqa: E402

import requests  # noqa: E402

ARGS = ["--test-ips", "127.0.0.1", "--test-find", "127.0.0.1"]


def idle_timeout(h):
    with socket.create_connection((h.lan_bind, h.lan_port), timeout=200) as s:
        s.sendall(b"GET /hub/ping HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        while not got.endswith(b'{"hub":1}'):
            got += s.recv(4096)
        t0 = time.monotonic()
        assert s.recv(100) == b"", "an idle connection is closed without a reply"
        took = time.monotonic() - t0
    print(f"idle kept-alive connection closed after {took:.1f} s (real clock)")
    assert took < 150


def normal_client(url, stop, out):
    s = requests.Session()
    while not stop.is_set():
        t0 = time.monotonic()
        r = s.get(url, timeout=10)
        assert r.status_code == 200
        out.append(time.monotonic() - t0)
        time.sleep(0.05)


def slowhttptest(h, name, args, tmp):
    stop = threading.Event()
    lat = []
    failures = []

    def run_normal():
        try:
            normal_client(h.lan_url + "/hub/ping", stop, lat)
        except Exception as e:  # reported below
            failures.append(e)

    t = threading.Thread(target=run_normal)
    t.start()
    out = os.path.join(tmp, name)
    try:
        subprocess.run(["slowhttptest", *args, "-g", "-o", out], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=600)
    finally:
        stop.set()
        t.join()
    with open(out + ".csv") as f:
        rows = [ln.strip().split(",") for ln in f if ln.strip()]
    col = {n.strip().lower(): i for i, n in enumerate(rows[0])}
    rows = rows[1:]
    avail = [int(r[col["service available"]]) > 0 for r in rows]
    print(f"slowhttptest {name}: at most {max(int(r[col['connected']]) for r in rows)} connected at once, "
          f"{max(int(r[col['closed']]) for r in rows)} closed, service available in {sum(avail)}/{len(avail)} "
          f"samples; normal client meanwhile: {len(lat)} requests, p50 {statistics.median(lat) * 1000:.1f} ms, "
          f"max {max(lat) * 1000:.1f} ms")
    assert not failures, failures
    assert all(avail), name


def main():
    assert shutil.which("slowhttptest"), "slowhttptest is missing: run scripts/setup.sh"
    tmp = tempfile.mkdtemp(prefix="slow-campaign-")
    h = Hub(tmp, args=ARGS)
    try:
        with open(os.path.join(h.app, "big.bin"), "wb") as f:
            f.write(os.urandom(4 << 20))
        url = h.lan_url
        idle_timeout(h)
        slowhttptest(h, "slow-headers", ["-H", "-c", "1000", "-r", "200", "-i", "5", "-l", "60", "-p", "5",
                                         "-u", url + "/hub/ping"], tmp)
        slowhttptest(h, "slow-bodies-publish", ["-B", "-c", "500", "-r", "200", "-i", "2", "-s", "65536", "-l", "60",
                                                "-p", "5", "-u", url + "/slowbody"], tmp)
        slowhttptest(h, "slow-read", ["-X", "-c", "300", "-r", "100", "-w", "512", "-y", "1024", "-n", "5",
                                      "-z", "32", "-k", "3", "-l", "60", "-p", "10", "-u", url + "/app/big.bin"], tmp)
        assert requests.get(url + "/hub/ping", timeout=10).status_code == 200
    finally:
        h.stop()
        reports = h.sanitizer_reports()
        shutil.rmtree(tmp, ignore_errors=True)
    assert not reports, reports
    print("slow campaign: all parts passed")


if __name__ == "__main__":
    main()
