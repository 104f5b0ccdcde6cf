"""Start-up, the app port's files and Host check, the hub API dispatcher, and the HTTP layer."""
import errno
import os
import re
import socket
import subprocess
import time

import pytest
import requests

from conftest import ON_WINDOWS, Hub, forget_wine_session_folders, free_port, host_path, hub_command, raw_request, \
    wait_port
from hall_util import cpu_seconds

APP_FILES = {
    "index.html": "<!doctype html><title>root</title>",
    "secret.txt": "top",
    "assets/index.html": "<p>assets</p>",
    "assets/app.js": "console.log(1)",
    "LOGO.PNG": b"\x89PNG....",
    "data.bin": b"\x00\x01",
    "README": "read me",
    "big.bin": bytes(range(256)) * 4096,  # 1 MiB
}


def assert_every_line_dated(log):
    """Each line of the log begins with its date and time, also after a message of several lines."""
    assert log.endswith("\n")
    for ln in log.splitlines():
        assert re.match(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ", ln), ln


@pytest.fixture
def ahub(make_hub):
    return make_hub(app_files=APP_FILES)


def get_raw_path(host, port, path, host_header=None, method="GET"):
    """A request whose path goes out exactly as written (no client-side cleaning)."""
    hh = host_header or f"{host}:{port}"
    data = f"{method} {path} HTTP/1.1\r\nHost: {hh}\r\nConnection: close\r\n\r\n".encode()
    resp = raw_request(host, port, data)
    head, _, body = resp.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, body


class TestHostCheck:
    @pytest.mark.parametrize("host_fmt,ok", [
        ("127.0.0.1:{p}", True),
        ("localhost:{p}", True),
        ("LOCALHOST:{p}", True),
        ("192.168.1.5:{p}", False),
        ("localhost", False),
        ("localhost:{q}", False),
        ("[::1]:{p}", False),
        ("", False),
    ])
    def test_host_table(self, ahub, host_fmt, ok):
        host = host_fmt.format(p=ahub.app_port, q=ahub.app_port + 1)
        for path in ("/", "/hub/info"):
            r = requests.get(ahub.app_url + path, headers={"Host": host}, timeout=5)
            if ok:
                assert r.status_code == 200
            else:
                assert r.status_code == 403
                assert r.text == "forbidden\n"
                assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
                assert r.headers["X-Content-Type-Options"] == "nosniff"


class TestAppFiles:
    def test_root_serves_index(self, ahub):
        r = requests.get(ahub.app_url + "/", timeout=5)
        assert r.status_code == 200
        assert r.text == APP_FILES["index.html"]
        assert r.headers["Content-Type"] == "text/html; charset=utf-8"
        assert r.headers["Cache-Control"] == "no-cache"
        assert r.headers["X-Content-Type-Options"] == "nosniff"
        assert r.headers["Accept-Ranges"] == "bytes"
        assert "Last-Modified" in r.headers

    def test_folders_on_both_ports(self, ahub):
        assert requests.get(ahub.app_url + "/assets", timeout=5).text == "<p>assets</p>"
        assert requests.get(ahub.lan_url + "/app/assets", timeout=5).status_code == 404
        assert requests.get(ahub.lan_url + "/app/assets/", timeout=5).text == "<p>assets</p>"

    def test_content_types(self, ahub):
        cases = {"/LOGO.PNG": "image/png", "/data.bin": "application/octet-stream",
                 "/README": "application/octet-stream", "/assets/app.js": "text/javascript; charset=utf-8"}
        for path, ctype in cases.items():
            r = requests.get(ahub.app_url + path, timeout=5)
            assert r.status_code == 200, path
            assert r.headers["Content-Type"] == ctype, path

    def test_missing_file_and_no_fallback(self, ahub):
        r = requests.get(ahub.app_url + "/nope/deeper", timeout=5)
        assert r.status_code == 404
        assert r.text == "404 page not found\n"

    @pytest.mark.parametrize("path,app_status,lan_status", [
        ("/a/../../secret.txt", 200, 200),       # cleaned inside the folder
        ("/CON", 403, 404),
        ("/docs/nul.txt", 403, 404),
        ("/aux%20.", 403, 404),
        ("/a%3Ab", 403, 404),
        ("/nul/../index.html", 200, 404),
        ("/x%00y", 403, 404),
    ])
    def test_traversal_and_device_names(self, ahub, path, app_status, lan_status):
        st, _ = get_raw_path("127.0.0.1", ahub.app_port, path)
        assert st == app_status, ("app", path)
        st, _ = get_raw_path("127.0.0.1", ahub.lan_port, "/app" + path)
        assert st == lan_status, ("lan", path)

    def test_backslash_name_stays_inside(self, ahub):
        # On Linux a backslash is an ordinary character: the segment "..\secret.txt" is one file
        # name inside the app folder, which does not exist. On Windows it separates folders,
        # and the path that climbs out with it is refused.
        st, _ = get_raw_path("127.0.0.1", ahub.app_port, "/..%5csecret.txt")
        assert st == (403 if ON_WINDOWS else 404)

    def test_methods(self, ahub):
        r = requests.post(ahub.app_url + "/secret.txt", data=b"x", timeout=5)
        assert r.status_code == 200 and r.text == "top"
        assert requests.post(ahub.lan_url + "/app/secret.txt", data=b"x", timeout=5).status_code == 404
        r = requests.head(ahub.lan_url + "/app/secret.txt", timeout=5)
        assert r.status_code == 200 and r.headers["Content-Length"] == "3" and r.content == b""

    def test_app_redirect(self, ahub):
        r = requests.get(ahub.lan_url + "/app", allow_redirects=False, timeout=5)
        assert r.status_code == 302
        assert r.headers["Location"] == "/app/"
        r = requests.get(ahub.lan_url + "/app/", timeout=5)
        assert r.text == APP_FILES["index.html"]


class TestConditionalAndRanges:
    def test_if_modified_since(self, ahub):
        r = requests.get(ahub.app_url + "/secret.txt", timeout=5)
        lm = r.headers["Last-Modified"]
        r2 = requests.get(ahub.app_url + "/secret.txt", headers={"If-Modified-Since": lm}, timeout=5)
        assert r2.status_code == 304
        assert r2.content == b""
        assert "Content-Length" not in r2.headers
        old = "Mon, 01 Jan 2001 00:00:00 GMT"
        assert requests.get(ahub.app_url + "/secret.txt", headers={"If-Modified-Since": old},
                            timeout=5).status_code == 200

    def test_if_unmodified_since_and_if_match(self, ahub):
        old = "Mon, 01 Jan 2001 00:00:00 GMT"
        assert requests.get(ahub.app_url + "/secret.txt", headers={"If-Unmodified-Since": old},
                            timeout=5).status_code == 412
        assert requests.get(ahub.app_url + "/secret.txt", headers={"If-Match": '"abc"'},
                            timeout=5).status_code == 412
        assert requests.get(ahub.app_url + "/secret.txt", headers={"If-Match": "*"}, timeout=5).status_code == 200
        assert requests.get(ahub.app_url + "/secret.txt", headers={"If-None-Match": "*"},
                            timeout=5).status_code == 304

    def test_single_range(self, ahub):
        r = requests.get(ahub.app_url + "/big.bin", headers={"Range": "bytes=10-19"}, timeout=5)
        assert r.status_code == 206
        assert r.content == APP_FILES["big.bin"][10:20]
        assert r.headers["Content-Range"] == f"bytes 10-19/{len(APP_FILES['big.bin'])}"
        assert r.headers["Content-Type"] == "application/octet-stream"
        r = requests.get(ahub.app_url + "/big.bin", headers={"Range": "bytes=-5"}, timeout=5)
        assert r.status_code == 206 and r.content == APP_FILES["big.bin"][-5:]

    def test_multiple_ranges(self, ahub):
        r = requests.get(ahub.app_url + "/big.bin", headers={"Range": "bytes=0-1,100-102"}, timeout=5)
        assert r.status_code == 206
        ctype = r.headers["Content-Type"]
        assert ctype.startswith("multipart/byteranges; boundary=")
        boundary = ctype.split("boundary=")[1].encode()
        parts = [p for p in r.content.split(b"--" + boundary) if p.strip() not in (b"", b"--")]
        assert len(parts) == 2
        assert b"Content-Range: bytes 0-1/1048576" in parts[0] and parts[0].endswith(b"\r\n\r\n\x00\x01\r\n")
        assert b"Content-Range: bytes 100-102/1048576" in parts[1]
        assert int(r.headers["Content-Length"]) == len(r.content)

    def test_unsatisfiable_and_if_range(self, ahub):
        r = requests.get(ahub.app_url + "/secret.txt", headers={"Range": "bytes=10-20"}, timeout=5)
        assert r.status_code == 416
        assert r.headers["Content-Range"] == "bytes */3"
        lm = requests.head(ahub.app_url + "/secret.txt", timeout=5).headers["Last-Modified"]
        r = requests.get(ahub.app_url + "/secret.txt", headers={"Range": "bytes=1-", "If-Range": lm}, timeout=5)
        assert r.status_code == 206 and r.text == "op"
        r = requests.get(ahub.app_url + "/secret.txt",
                         headers={"Range": "bytes=1-", "If-Range": "Mon, 01 Jan 2001 00:00:00 GMT"}, timeout=5)
        assert r.status_code == 200 and r.text == "top"

    def test_large_file_whole_and_head(self, ahub):
        r = requests.get(ahub.app_url + "/big.bin", timeout=10)
        assert r.content == APP_FILES["big.bin"]
        h = requests.head(ahub.app_url + "/big.bin", timeout=5)
        assert h.headers["Content-Length"] == str(len(APP_FILES["big.bin"])) and h.content == b""


class TestHubApi:
    def test_dispatch_table(self, ahub):
        cases = [
            ("GET", "info", False, 200, None),
            ("GET", "info", True, 200, None),
            ("POST", "info", True, 404, '{"err":"unknown"}\n'),
            ("GET", "find", False, 403, '{"err":"forbidden"}\n'),
            ("POST", "quit", False, 403, '{"err":"forbidden"}\n'),
            ("GET", "quit", True, 403, '{"err":"forbidden"}\n'),
            ("POST", "", True, 404, '{"err":"unknown"}\n'),
            ("POST", "", False, 403, '{"err":"forbidden"}\n'),
            ("POST", "board/1", True, 404, '{"err":"unknown"}\n'),
            ("OPTIONS", "info", True, 403, '{"err":"forbidden"}\n'),
            ("HEAD", "info", True, 403, None),
        ]
        for method, op, marker, status, body in cases:
            headers = {"X-BV-Hub": "1"} if marker else {}
            r = requests.request(method, f"{ahub.app_url}/hub/{op}", headers=headers, timeout=5)
            assert r.status_code == status, (method, op, marker)
            assert r.headers["Cache-Control"] == "no-store", (method, op)
            if body is not None:
                assert r.text == body, (method, op)
                assert r.headers["Content-Type"] == "text/plain; charset=utf-8"

    @pytest.mark.parametrize("value", ["true", "11", "1 1", "0", "one"])
    def test_marker_must_be_exactly_one(self, ahub, value):
        r = requests.post(f"{ahub.app_url}/hub/quit", headers={"X-BV-Hub": value}, timeout=5)
        assert r.status_code == 403
        assert ahub.proc.poll() is None

    def test_info_members(self, ahub):
        r = ahub.hub_get("info")
        assert r.headers["Content-Type"] == "application/json; charset=utf-8"
        assert r.text.endswith("\n")
        d = r.json()
        assert d["hub"] == 1 and d["os"] == "windows" and d["ver"] == "1.0"
        assert d["port"] == ahub.lan_port and d["lan"] is True
        assert isinstance(d["up"], int)

    def test_quit(self, ahub):
        r = ahub.hub_post("quit")
        assert r.status_code == 200 and r.content == b'{"ok":1}'
        assert ahub.proc.wait(5) == 0
        assert "выход по кнопке в приложении" in ahub.log()


class TestStartUp:
    def run_hub(self, root, args, env_extra=None, timeout=10):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env["LOCALAPPDATA"] = host_path(os.path.join(root, "lad"))
        env.update(env_extra or {})
        forget_wine_session_folders()
        return subprocess.run([*hub_command(), *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout * (3 if ON_WINDOWS else 1))

    def test_missing_index_is_fatal(self, tmpdir_path):
        app = os.path.join(tmpdir_path, "emptyapp")
        os.makedirs(app)
        port = free_port()
        p = self.run_hub(tmpdir_path, ["--root", app, "--app-port", str(port), "--lan-port", str(free_port()),
                                       "--lan-bind", "127.0.0.1", "--no-browser"])
        assert p.returncode == 1
        log = open(os.path.join(tmpdir_path, "lad", "Brimvale", "hub.log"), encoding="utf-8").read()
        # The box shows the text on two lines; the log keeps it on one, after its date.
        assert f" Не найдена папка приложения: {host_path(app)} Переустановите Brimvale.\n" in log
        assert_every_line_dated(log)
        # Nothing was bound.
        with socket.socket() as s:
            s.bind(("127.0.0.1", port))

    @pytest.mark.parametrize("opts", [[], ["--hidden"]])
    def test_second_start_with_running_hub_ends_zero(self, ahub, tmpdir_path, opts):
        p = self.run_hub(tmpdir_path, ["--root", ahub.app, "--app-port", str(ahub.app_port), "--lan-port",
                                       str(free_port()), "--lan-bind", "127.0.0.1", "--no-browser", *opts])
        assert p.returncode == 0
        assert ahub.proc.poll() is None

    def test_port_held_by_another_program(self, tmpdir_path):
        app = os.path.join(tmpdir_path, "app")
        os.makedirs(app)
        open(os.path.join(app, "index.html"), "w").write("x")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen(5)  # accepts, never answers: the probe gives up after 2 s
            port = s.getsockname()[1]
            t0 = time.monotonic()
            p = self.run_hub(tmpdir_path, ["--root", app, "--app-port", str(port), "--lan-port", str(free_port()),
                                           "--lan-bind", "127.0.0.1", "--no-browser"])
            elapsed = time.monotonic() - t0
        assert p.returncode == 1
        log = open(os.path.join(tmpdir_path, "lad", "Brimvale", "hub.log"), encoding="utf-8").read()
        assert f" Порт {port} занят другой программой. Если открыто окно старого запуска" in log
        assert_every_line_dated(log)
        assert elapsed >= 1.9

    @pytest.mark.parametrize("args", [["--bogus"], ["--app-port=x"], ["--app-port"], ["--hidden=maybe"]])
    def test_bad_command_line_exits_two(self, tmpdir_path, args):
        p = self.run_hub(tmpdir_path, args)
        assert p.returncode == 2
        assert b"Usage" in p.stderr

    def test_help_exits_zero(self, tmpdir_path):
        assert self.run_hub(tmpdir_path, ["-h"]).returncode == 0
        assert self.run_hub(tmpdir_path, ["--help"]).returncode == 0

    @pytest.mark.parametrize("size,rotated", [(1048577, True), (1048576, False)])
    def test_log_rotation(self, make_hub, tmpdir_path, size, rotated):
        h = make_hub(start=False)
        os.makedirs(h.data, exist_ok=True)
        with open(os.path.join(h.data, "hub.log"), "wb") as f:
            f.write(b"x" * size)
        h.start()
        log = os.path.join(h.data, "hub.log")
        old = os.path.join(h.data, "hub.log.old")
        if rotated:
            assert os.path.getsize(old) == size
            # A new log, begun by this start: its lines are the hub's own, the start line first
            # (the second says what the hub got of the system's descriptors; a third, written
            # by the hall listener's task, whether the system is kept awake).
            lines = open(log, encoding="utf-8").read().splitlines()
            assert " хаб 1.0: приложение " in lines[0] and not any("xxx" in ln for ln in lines)
            assert len(lines) >= 2 and " descriptors: " in lines[1]
            assert all(" сон: " in ln for ln in lines[2:]) and len(lines) <= 3, lines
        else:
            assert not os.path.exists(old)
            assert os.path.getsize(log) > size

    def test_start_line_and_relative_root(self, tmpdir_path):
        os.makedirs(os.path.join(tmpdir_path, "rel"))
        open(os.path.join(tmpdir_path, "rel", "index.html"), "w").write("rel")
        env = dict(os.environ, LOCALAPPDATA=host_path(os.path.join(tmpdir_path, "lad")))
        env.pop("DISPLAY", None)
        port, lan = free_port(), free_port()
        forget_wine_session_folders()
        p = subprocess.Popen([*hub_command(), "--root", "rel", "--app-port", str(port), "--lan-port", str(lan),
                              "--lan-bind", "127.0.0.1", "--no-browser"], cwd=tmpdir_path, env=env)
        try:
            assert wait_port("127.0.0.1", port)
            assert requests.get(f"http://127.0.0.1:{port}/", timeout=5).text == "rel"
            log = open(os.path.join(tmpdir_path, "lad", "Brimvale", "hub.log"), encoding="utf-8").read()
            assert f"хаб 1.0: приложение {host_path(os.path.join(tmpdir_path, 'rel'))}, посредник :{lan}\n" in log
        finally:
            p.terminate()
            p.wait(5)

    @pytest.mark.skipif(ON_WINDOWS, reason="wine always defines LOCALAPPDATA")
    def test_data_folder_in_temp_when_localappdata_empty(self, tmpdir_path):
        app = os.path.join(tmpdir_path, "app")
        os.makedirs(app)
        open(os.path.join(app, "index.html"), "w").write("x")
        tmp = os.path.join(tmpdir_path, "tmp")
        os.makedirs(tmp)
        port = free_port()
        p = self.run_hub(tmpdir_path, ["--root", app, "--app-port", str(port), "--lan-port", str(free_port()),
                                       "--bogus-stop"], env_extra={"LOCALAPPDATA": "", "TMPDIR": tmp})
        assert p.returncode == 2  # parsing fails before the log opens: nothing written
        env = dict(os.environ, LOCALAPPDATA="", TMPDIR=tmp)
        env.pop("DISPLAY", None)
        proc = subprocess.Popen([*hub_command(), "--root", app, "--app-port", str(port), "--lan-port", str(free_port()),
                                 "--lan-bind", "127.0.0.1", "--no-browser"], env=env)
        try:
            assert wait_port("127.0.0.1", port)
            assert os.path.exists(os.path.join(tmp, "Brimvale", "hub.log"))
        finally:
            proc.terminate()
            proc.wait(5)

    def test_hall_port_taken(self, make_hub):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen(1)
            port = s.getsockname()[1]
            h = make_hub(start=False)
            h.lan_port = port
            h.start()
            info = h.info()
            assert info["lan"] is False and info["port"] == port
            said = [ln for ln in h.log().splitlines() if f" сеть зала: порт {port} занят: " in ln]
            assert len(said) == 1
            # The system's words for it (on Windows not the C++ library's "Unknown error").
            why = said[0].split(" занят: ", 1)[1]
            assert why and "Unknown error" not in why, why
            if not ON_WINDOWS:
                assert why == os.strerror(errno.EADDRINUSE)
            assert requests.get(h.app_url + "/", timeout=5).status_code == 200


class TestHttpLayer:
    def header_of(self, total, host, port):
        """A GET whose whole header (request line to the blank line) is exactly `total` bytes."""
        start = f"GET /app/ HTTP/1.1\r\nHost: {host}:{port}\r\nX-Pad: ".encode()
        end = b"\r\n\r\n"
        pad = total - len(start) - len(end)
        return start + b"a" * pad + end

    @pytest.mark.parametrize("total,status", [(16384, b"200"), (16385, b"431")])
    def test_header_limit_split_writes(self, ahub, total, status):
        req = self.header_of(total, "127.0.0.1", ahub.lan_port)
        pieces = [req[i:i + 4000] for i in range(0, len(req), 4000)]
        resp = raw_request("127.0.0.1", ahub.lan_port, pieces, read_until_close=False)
        assert resp.split(b" ", 2)[1] == status

    def test_header_limit_behind_pipelined_request(self, ahub):
        first = f"GET /app/ HTTP/1.1\r\nHost: 127.0.0.1:{ahub.lan_port}\r\n\r\n".encode()
        big = self.header_of(16385, "127.0.0.1", ahub.lan_port)
        resp = raw_request("127.0.0.1", ahub.lan_port, [first + big[:8000], big[8000:]])
        assert resp.startswith(b"HTTP/1.1 200 ")
        assert b"HTTP/1.1 431 " in resp

    def test_keep_alive_and_pipelining(self, ahub):
        one = f"GET /secret.txt HTTP/1.1\r\nHost: 127.0.0.1:{ahub.app_port}\r\n\r\n".encode()
        last = f"GET /secret.txt HTTP/1.1\r\nHost: 127.0.0.1:{ahub.app_port}\r\nConnection: close\r\n\r\n".encode()
        resp = raw_request("127.0.0.1", ahub.app_port, one * 3 + last)
        assert resp.count(b"HTTP/1.1 200 OK") == 4
        assert resp.endswith(b"top")

    def test_unread_body_is_skipped_for_next_request(self, ahub):
        # A POST to a file is answered without reading its body; the next request still works.
        body = b"z" * 1000
        req = (f"POST /secret.txt HTTP/1.1\r\nHost: 127.0.0.1:{ahub.app_port}\r\nContent-Length: {len(body)}\r\n\r\n"
               .encode() + body +
               f"GET /secret.txt HTTP/1.1\r\nHost: 127.0.0.1:{ahub.app_port}\r\nConnection: close\r\n\r\n".encode())
        resp = raw_request("127.0.0.1", ahub.app_port, req)
        assert resp.count(b"HTTP/1.1 200 OK") == 2

    def test_bad_requests(self, ahub):
        for req in (b"GARBAGE\r\n\r\n", b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", b"GET / HTTP/1.1\r\n\r\n"):
            resp = raw_request("127.0.0.1", ahub.lan_port, req)
            assert resp.startswith(b"HTTP/1.1 400 "), req

    def test_header_timeout_does_not_block_others(self, ahub):
        # A client that never finishes its header holds nothing another client needs.
        slow = socket.create_connection(("127.0.0.1", ahub.lan_port))
        try:
            slow.sendall(b"GET /app/ HTTP/1.1\r\nHost: x\r\n")
            assert requests.get(ahub.lan_url + "/app/", timeout=5).status_code == 200
            slow.settimeout(15)
            t0 = time.monotonic()
            assert slow.recv(100) == b""  # cut after the 10 s header time-out
            assert time.monotonic() - t0 < 14
        finally:
            slow.close()


def test_refused_body_still_gets_its_reply(ahub):
    # The publish route refuses a declared length over 64 KiB without reading; a client that
    # keeps sending its body must still receive the refusal, not a reset.
    body = b"x" * (1024 * 1024)
    head = (f"POST /topic HTTP/1.1\r\nHost: 127.0.0.1:{ahub.lan_port}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", ahub.lan_port), timeout=10) as s:
        s.sendall(head)
        s.sendall(body)
        data = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            data += b
    assert data.startswith(b"HTTP/1.1 413 ")
    assert data.endswith(b"too large\n")


@pytest.mark.skipif(not os.path.exists("/proc/self/stat"), reason="reads CPU time from /proc")
def test_loops_sleep_once_their_work_is_done(make_hub):
    """After its last piece of work a loop looks for more only briefly, then sleeps: once a
    burst of requests on both ports is over, the quiet hub's four loops use next to no CPU
    (a loop that kept looking would use a core each)."""
    h = make_hub(app_files=APP_FILES, env={"HUB_IO_THREADS": "4"})
    with requests.Session() as app, requests.Session() as lan:
        for _ in range(200):
            assert app.get(h.app_url + "/secret.txt", timeout=5).status_code == 200
            assert lan.get(h.lan_url + "/app/", timeout=5).status_code == 200
    time.sleep(0.5)
    before = cpu_seconds(h.proc.pid)
    time.sleep(3)
    used = cpu_seconds(h.proc.pid) - before
    assert used < 0.5, f"{used:.2f} s of CPU in 3 quiet seconds"
