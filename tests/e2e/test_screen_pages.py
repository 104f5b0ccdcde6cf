"""The two television pages, served from memory on the hall port."""
import os

import pytest
import requests

PAGES = os.path.join(os.path.dirname(__file__), "..", "..", "pages")


@pytest.mark.parametrize("path,page", [("/screen", "screen.html"), ("/tv", "tv.html"), ("/screen/", "screen.html"),
                                       ("/tv?want=hall&menu=1", "tv.html"), ("/screen?tv=1", "screen.html")])
@pytest.mark.parametrize("method", ["GET", "POST", "HEAD", "PUT"])
def test_page_for_every_method(hub, path, page, method):
    with open(os.path.join(PAGES, page), "rb") as f:
        want = f.read()
    r = requests.request(method, hub.lan_url + path, data=b"ignored" if method in ("POST", "PUT") else None, timeout=10)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert r.headers["Cache-Control"] == "no-cache"
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    assert "Access-Control-Allow-Origin" not in r.headers
    assert int(r.headers["Content-Length"]) == len(want)
    assert r.content == (b"" if method == "HEAD" else want)


def test_stream_path_takes_get_only(hub):
    r = requests.post(hub.lan_url + "/screen/json", data=b"{}", timeout=10)
    assert (r.status_code, r.text) == (404, "404 page not found\n")
