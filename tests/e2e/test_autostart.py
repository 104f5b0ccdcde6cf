"""Starting with the session on Linux: the XDG autostart entry, POST /hub/autostart, the status
member with its cache, and the installer's marker files beside the program."""
import os
import shutil
import stat

import gi
import pytest

gi.require_version("GLib", "2.0")
from gi.repository import GLib  # noqa: E402

from conftest import HUB_BIN, ON_WINDOWS  # noqa: E402

# The Windows side (the Run key) is in test_windows.py.
pytestmark = pytest.mark.skipif(ON_WINDOWS, reason="XDG autostart entries are the Linux side")

ENTRY = "BrimvaleHub.desktop"


@pytest.fixture
def xdg(tmpdir_path):
    """A configuration folder of the test's own; the entry lands in its autostart folder."""
    d = os.path.join(tmpdir_path, "xdg config")
    os.makedirs(d)
    return d


def entry_path(xdg_dir):
    return os.path.join(xdg_dir, "autostart", ENTRY)


def switch(h, query=""):
    r = h.hub_post("autostart" + query)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.content.endswith(b"\n")
    return r


def exec_argv(path):
    """The command a desktop session runs for the entry, read by GLib as sessions read it."""
    kf = GLib.KeyFile()
    kf.load_from_file(path, GLib.KeyFileFlags.NONE)
    assert kf.get_string("Desktop Entry", "Type") == "Application"
    raw = kf.get_string("Desktop Entry", "Exec")
    # Field codes first, as sessions expand them: "%%" is a literal "%", and any other code
    # expands to nothing here (no files or addresses are passed at sign-in).
    cmd, i = "", 0
    while i < len(raw):
        if raw[i] == "%":
            if raw[i + 1:i + 2] == "%":
                cmd += "%"
            i += 2
            continue
        cmd += raw[i]
        i += 1
    ok, argv = GLib.shell_parse_argv(cmd)
    assert ok
    return argv


def copy_hub(folder):
    """A copy of the hub in a program folder of its own (autostart.on lives beside it)."""
    os.makedirs(folder, exist_ok=True)
    dst = os.path.join(folder, "brimvale-hub")
    try:
        os.link(os.path.realpath(HUB_BIN), dst)
    except OSError:
        shutil.copy2(os.path.realpath(HUB_BIN), dst)
    return dst


def test_on_off_and_off_again(make_hub, xdg):
    h = make_hub(env={"XDG_CONFIG_HOME": xdg})
    assert h.info()["autostart"] is False

    r = switch(h, "?on=1")
    assert r.content == b'{"autostart":true}\n'
    assert os.path.isfile(entry_path(xdg))
    assert stat.S_IMODE(os.stat(entry_path(xdg)).st_mode) == 0o644
    assert exec_argv(entry_path(xdg)) == [os.path.realpath(HUB_BIN), "--hidden"]
    assert h.info()["autostart"] is True

    r = switch(h)  # no "on": off
    assert r.content == b'{"autostart":false}\n'
    assert not os.path.exists(entry_path(xdg))
    assert h.info()["autostart"] is False

    r = switch(h, "?on=0")  # off again: nothing to remove, no failure
    assert r.content == b'{"autostart":false}\n'


@pytest.mark.parametrize("query", ["?on=true", "?on=01", "?on=", "?on=1x", "?ON=1"])
def test_only_on_1_switches_on(make_hub, xdg, query):
    h = make_hub(env={"XDG_CONFIG_HOME": xdg})
    assert switch(h, "?on=1").json() == {"autostart": True}
    assert switch(h, query).json() == {"autostart": False}
    assert not os.path.exists(entry_path(xdg))


def test_switch_needs_marker_and_post(make_hub, xdg):
    h = make_hub(env={"XDG_CONFIG_HOME": xdg})
    assert h.hub_post("autostart?on=1", marker=False).status_code == 403
    assert h.hub_get("autostart?on=1", headers={"X-BV-Hub": "1"}).status_code == 403
    assert not os.path.exists(entry_path(xdg))


def test_entry_starts_a_program_whose_path_needs_quoting(make_hub, xdg, tmpdir_path):
    odd = os.path.join(tmpdir_path, 'Brim vale $HOME `id` "q" \'s\' 50% back\\slash;&|')
    exe = copy_hub(odd)
    h = make_hub(env={"XDG_CONFIG_HOME": xdg}, bin=exe)
    assert switch(h, "?on=1").json() == {"autostart": True}
    assert exec_argv(entry_path(xdg)) == [exe, "--hidden"]


def test_status_reads_are_cached_until_a_switch(make_hub, xdg):
    h = make_hub(env={"XDG_CONFIG_HOME": xdg})
    assert h.info()["autostart"] is False
    # An entry made behind the hub's back is not seen by the next read within 20 s.
    os.makedirs(os.path.dirname(entry_path(xdg)))
    with open(entry_path(xdg), "w") as f:
        f.write("[Desktop Entry]\n")
    assert h.info()["autostart"] is False
    # A switch clears the cache: its own reply reads the entry again.
    assert switch(h, "?on=1").json() == {"autostart": True}
    os.remove(entry_path(xdg))
    assert h.info()["autostart"] is True  # cached by the switch's read
    # Switching off finds no entry now (the cache was cleared first) and has nothing to do.
    assert switch(h, "?on=0").content == b'{"autostart":false}\n'
    assert h.info()["autostart"] is False


def test_failure_is_reported_and_state_read_back(make_hub, tmpdir_path):
    # The entry's folder lies below a regular file: nobody, root included, can make it.
    blocker = os.path.join(tmpdir_path, "plain-file")
    with open(blocker, "w") as f:
        f.write("x")
    h = make_hub(env={"XDG_CONFIG_HOME": os.path.join(blocker, "cfg")})
    body = switch(h, "?on=1").json()
    assert body["autostart"] is False
    assert isinstance(body["err"], str) and body["err"]
    assert list(body) == ["autostart", "err"]
    assert switch(h).content == b'{"autostart":false}\n'


# The installer's request: "autostart.on" beside the program, "autostart.applied" in the data folder.

def installer_hub(make_hub, tmpdir_path, xdg, on=None, applied=None, start=True):
    prog = os.path.join(tmpdir_path, "prog")
    exe = copy_hub(prog)
    h = make_hub(env={"XDG_CONFIG_HOME": xdg}, bin=exe, start=False)
    if on is not None:
        with open(os.path.join(prog, "autostart.on"), "wb") as f:
            f.write(on)
    if applied is not None:
        os.makedirs(h.data, exist_ok=True)
        with open(os.path.join(h.data, "autostart.applied"), "wb") as f:
            f.write(applied)
    if start:
        h.start()
    return h, prog


def applied_bytes(h):
    with open(os.path.join(h.data, "autostart.applied"), "rb") as f:
        return f.read()


def test_no_request_file_touches_nothing(make_hub, tmpdir_path, xdg):
    h, _ = installer_hub(make_hub, tmpdir_path, xdg)
    assert h.info()["autostart"] is False
    assert not os.path.exists(os.path.join(xdg, "autostart"))
    assert not os.path.exists(os.path.join(h.data, "autostart.applied"))


def test_applied_token_is_not_applied_again_a_new_one_is(make_hub, tmpdir_path, xdg):
    h, prog = installer_hub(make_hub, tmpdir_path, xdg, on=b"7\n", applied=b"7")
    assert not os.path.exists(entry_path(xdg))
    assert applied_bytes(h) == b"7"
    h.stop()

    with open(os.path.join(prog, "autostart.on"), "wb") as f:
        f.write(b"8")
    h.start()
    assert os.path.isfile(entry_path(xdg))
    assert exec_argv(entry_path(xdg)) == [os.path.join(prog, "brimvale-hub"), "--hidden"]
    assert applied_bytes(h) == b"8"
    assert stat.S_IMODE(os.stat(os.path.join(h.data, "autostart.applied")).st_mode) == 0o644
    assert h.info()["autostart"] is True

    # The user switches it off in the app; the same token never switches it on again.
    assert switch(h, "?on=0").json() == {"autostart": False}
    h.stop()
    h.start()
    assert not os.path.exists(entry_path(xdg))
    assert h.info()["autostart"] is False


@pytest.mark.parametrize("content", [b"", b" \n\t "])
def test_empty_token_without_applied_file_does_nothing(make_hub, tmpdir_path, xdg, content):
    h, _ = installer_hub(make_hub, tmpdir_path, xdg, on=content)
    assert not os.path.exists(entry_path(xdg))
    assert not os.path.exists(os.path.join(h.data, "autostart.applied"))


def test_token_trimmed_on_both_sides(make_hub, tmpdir_path, xdg):
    h, _ = installer_hub(make_hub, tmpdir_path, xdg, on=b"\r\n  v2 build\t\n", applied=b" v2 build \n")
    assert not os.path.exists(entry_path(xdg))
    assert applied_bytes(h) == b" v2 build \n"


def test_failed_request_is_logged_and_tried_again(make_hub, tmpdir_path, xdg):
    blocker = os.path.join(tmpdir_path, "plain-file")
    with open(blocker, "w") as f:
        f.write("x")
    h, _ = installer_hub(make_hub, tmpdir_path, xdg, on=b"9\n", start=False)
    h.env["XDG_CONFIG_HOME"] = os.path.join(blocker, "cfg")
    h.start()
    assert any(line.split(" ", 2)[2].startswith("автозапуск: ") for line in h.log().splitlines())
    assert not os.path.exists(os.path.join(h.data, "autostart.applied"))
    h.stop()

    h.env["XDG_CONFIG_HOME"] = xdg
    h.start()
    assert os.path.isfile(entry_path(xdg))
    assert applied_bytes(h) == b"9"
