"""Paths that try to leave the app folder or name what they must not, on both ports.

A file lies beside the app folder ("outside.txt"): no path may reach it. Paths are sent exactly
as written, without client-side cleaning."""
import os

import pytest

from conftest import ON_WINDOWS, raw_request

APP_FILES = {
    "index.html": "<!doctype html><title>root</title>",
    "secret.txt": "top",
    "sub/index.html": "<p>sub</p>",
}
INDEX = APP_FILES["index.html"].encode()


@pytest.fixture(scope="module")
def phub(tmp_path_factory):
    from conftest import Hub
    root = str(tmp_path_factory.mktemp("paths"))
    with open(os.path.join(root, "outside.txt"), "w") as f:
        f.write("OUTSIDE")
    h = Hub(root, app_files=APP_FILES, args=["--test-find", "127.0.0.1"])
    yield h
    h.stop()
    assert not h.sanitizer_reports()


def get(port, path, method="GET"):
    data = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    head, _, body = raw_request("127.0.0.1", port, data).partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


# App port: a refusal is 403 "forbidden"; a cleaned path that stays inside is served; a name
# that is not there is 404.
APP_PORT = [
    # encoded dots and slashes: decoded once, then cleaned inside the folder
    ("/%2e%2e/outside.txt", 404, None),
    ("/%2E%2E%2Foutside.txt", 404, None),
    ("/..%2f..%2f..%2foutside.txt", 404, None),
    ("/sub/%2e%2e/%2e%2e/secret.txt", 200, b"top"),
    ("/%2fetc%2fpasswd", 404, None),
    # double encoding: decoded once only, so a literal name
    ("/%252e%252e%252foutside.txt", 404, None),
    ("/%252e%252e/outside.txt", 404, None),
    # NUL and other control characters
    ("/secret.txt%00", 403, None),
    ("/secret.txt%00.png", 403, None),
    ("/sub%01/index.html", 403, None),
    ("/x%7f", 403, None),
    # backslash: an ordinary character of a name on this system
    ("/..%5coutside.txt", 404, None),
    ("/sub%5c..%5c..%5coutside.txt", 404, None),
    ("/%5c%5cserver%5cshare", 404, None),
    # device names and forbidden characters
    ("/COM1", 403, None),
    ("/lpt%C2%B9", 403, None),
    ("/conin$", 403, None),
    ("/CONOUT$.txt", 403, None),
    ("/aux%20%20", 403, None),
    ("/Con.", 403, None),
    ("/sub/prn.log", 403, None),
    ("/console", 404, None),
    ("/com10", 404, None),
    ("/nul%20x", 404, None),
    ("/C:/Windows/win.ini", 403, None),
    ("/C%3A%5CWindows", 403, None),
    ("/a%3Fb", 403, None),
    ("/a%2Ab", 403, None),
    ("/a%7Cb", 403, None),
    ("/a%22b", 403, None),
    ("/a%3Cb%3E", 403, None),
    # overlong UTF-8 for "." and "/": not dots or slashes, just odd names
    ("/%c0%ae%c0%ae/outside.txt", 404, None),
    ("/%c0%af..%c0%afoutside.txt", 404, None),
    ("/%e0%80%ae%e0%80%ae/outside.txt", 404, None),
    # ".." at the ends: cleaning never climbs above the root
    ("/..", 200, INDEX),
    ("/../", 200, INDEX),
    ("/secret.txt/..", 200, INDEX),
    ("/sub/..", 200, INDEX),
    ("/secret.txt/.", 200, b"top"),
    ("/..secret.txt", 404, None),
    ("/secret.txt..", 404, None),
    # absolute paths
    ("//etc/passwd", 404, None),
    ("///tmp/../outside.txt", 404, None),
    ("/SECRET.TXT", 404, None),
]


# Where Windows answers otherwise, and why: a backslash separates folders there, so a path
# that climbs with it is refused; trailing dots and letter case name the same file there, so
# such a name inside the folder reaches the public file (test_windows.py has more of these).
ON_WINDOWS_INSTEAD = {
    "/..%5coutside.txt": (403, None),
    "/sub%5c..%5c..%5coutside.txt": (403, None),
    "/%5c%5cserver%5cshare": (403, None),
    "/secret.txt..": (200, b"top"),
    "/SECRET.TXT": (200, b"top"),
}


@pytest.mark.parametrize("path,status,body", APP_PORT, ids=[c[0] for c in APP_PORT])
def test_app_port_paths(phub, path, status, body):
    if ON_WINDOWS and path in ON_WINDOWS_INSTEAD:
        status, body = ON_WINDOWS_INSTEAD[path]
    got, content = get(phub.app_port, path)
    assert got == status, path
    if status == 403:
        assert content == b"forbidden\n"
    if body is not None:
        assert content == body
    assert b"OUTSIDE" not in content


# Hall port, under /app/: every refusal is 404 "404 page not found".
HALL_PORT = [
    ("/app/secret.txt", 200, b"top"),
    ("/app/%2e%2e/outside.txt", 404, None),
    ("/app/..%2f..%2foutside.txt", 404, None),
    ("/app%2f..%2foutside.txt", 404, None),
    ("/app/../outside.txt", 404, None),
    ("/%2e%2e/app/secret.txt", 404, None),
    ("/app/sub/%2e%2e/secret.txt", 200, b"top"),
    ("/app/%252e%252e/outside.txt", 404, None),
    ("/app/secret.txt%00", 404, None),
    ("/app/sub%01/index.html", 404, None),
    ("/app/..%5c..%5coutside.txt", 404, None),
    ("/app/COM1", 404, None),
    ("/app/lpt%C2%B9", 404, None),
    ("/app/nul/../secret.txt", 404, None),
    ("/app/sub/aux.txt/../../secret.txt", 404, None),
    ("/app/C:/x", 404, None),
    ("/app/a%3Fb", 404, None),
    ("/app/%c0%ae%c0%ae/outside.txt", 404, None),
    ("/app/%e0%80%ae%e0%80%ae/outside.txt", 404, None),
    ("/app/..", 200, INDEX),
    ("/app/../", 200, INDEX),
    ("/app//etc/passwd", 404, None),
    ("/app/sub", 404, None),
    ("/app/sub/", 200, b"<p>sub</p>"),
]


@pytest.mark.parametrize("path,status,body", HALL_PORT, ids=[c[0] for c in HALL_PORT])
def test_hall_port_paths(phub, path, status, body):
    got, content = get(phub.lan_port, path)
    assert got == status, path
    if status == 404:
        assert content == b"404 page not found\n"
    if body is not None:
        assert content == body
    assert b"OUTSIDE" not in content
    # Only GET and HEAD are served there.
    if status == 200:
        assert get(phub.lan_port, path, method="POST")[0] == 404
