"""The Windows program under wine: folders with Cyrillic names, the names Windows gives to
the same file, the Run key, a port already taken, the stop by window message, and the
installer from silent install to silent uninstall: its shortcuts, the firewall rule through a
stand-in netsh, an exe still in use at uninstall, and its texts in both languages."""
import os
import re
import shutil
import socket
import subprocess
import time
import uuid

import pytest
import requests

from conftest import HUB_BIN, WINE, Hub, forget_wine_session_folders, free_port, host_path, hub_command, \
    raw_request, wait_port
from hall_util import wait_until

pytestmark = pytest.mark.skipif(not HUB_BIN.lower().endswith(".exe"), reason="about the Windows build")

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def wine_run(*args, timeout=60, env=None):
    return subprocess.run([WINE, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, env=env)


def run_value():
    """The hub's value under the Run key as `reg query` prints it, or None."""
    r = wine_run("reg", "query", RUN_KEY, "/v", "BrimvaleHub")
    if r.returncode != 0:
        return None
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        if "BrimvaleHub" in line:
            return line.split("REG_SZ", 1)[1].strip()
    return None


def copy_exe(folder, name="brimvale-hub.exe"):
    os.makedirs(folder, exist_ok=True)
    dst = os.path.join(folder, name)
    shutil.copy2(HUB_BIN, dst)
    return dst


def test_cyrillic_program_app_and_data_folders(tmpdir_path):
    root = os.path.join(tmpdir_path, "Иван")
    exe = copy_exe(os.path.join(root, "Программа"))
    h = Hub(root, bin=exe, app_files={"index.html": "<title>приложение</title>", "страница.html": "стр"},
            start=False)
    # The app folder has a Cyrillic name too; the data folder lies under Иван.
    cyr_app = os.path.join(root, "Приложение")
    shutil.move(h.app, cyr_app)
    h.app = cyr_app
    h.start()
    try:
        r = requests.get(f"{h.app_url}/", headers={"Host": f"localhost:{h.app_port}"}, timeout=10)
        assert r.content == "<title>приложение</title>".encode()
        r = requests.get(f"{h.app_url}/%D1%81%D1%82%D1%80%D0%B0%D0%BD%D0%B8%D1%86%D0%B0.html",
                         headers={"Host": f"localhost:{h.app_port}"}, timeout=10)
        assert r.content == "стр".encode()
        assert wait_until(lambda: "Приложение" in h.log())
        assert f"приложение {host_path(cyr_app)}" in h.log()
        # The identity is written into the Cyrillic data folder.
        assert h.hub_post("who", data='{"role":"mat","mat":2,"name":"Ковёр 1"}'.encode()).status_code == 200
        assert wait_until(lambda: os.path.exists(os.path.join(h.data, "who.json")))
    finally:
        h.stop()


# Windows gives one file several names: inside the served folder each reaches the same public
# file (expected), and none leads outside it or to a name the path rules refuse. The Linux
# expectations of the same paths are in test_security_paths.py.
ALIASES = [
    ("/SECRET.TXT", 200, b"top"),              # case folded
    ("/secret.txt.", 200, b"top"),             # trailing dot dropped
    ("/secret.txt%20", 200, b"top"),           # trailing space dropped
    ("/secret.txt...%20.", 200, b"top"),
    ("/SECRET~1.TXT", None, b"top"),           # an 8.3 short name, where the volume keeps them
    ("/Sub/INDEX.HTML", 200, b"<p>sub</p>"),
    ("/secret.txt::$DATA", 403, None),         # an alternate data stream
    ("/secret.txt:x", 403, None),
    ("/..%5coutside.txt", None, None),         # a backslash separates: it must not climb out
    ("/sub%5c..%5c..%5coutside.txt", None, None),
    ("/%5c%5c127.0.0.1%5cc$%5coutside.txt", None, None),
    ("/con.txt.", 403, None),                  # device names with what Windows drops
    ("/sub/aux%20.%20", 403, None),
    ("/lpt%C2%B9.log", 403, None),
]


@pytest.fixture(scope="module")
def alias_hub(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("aliases"))
    with open(os.path.join(root, "outside.txt"), "w") as f:
        f.write("OUTSIDE")
    h = Hub(root, app_files={"index.html": "<title>root</title>", "secret.txt": "top", "sub/index.html": "<p>sub</p>"})
    yield h
    h.stop()


@pytest.mark.parametrize("path,status,body", ALIASES, ids=[a[0] for a in ALIASES])
def test_windows_names_of_one_file(alias_hub, path, status, body):
    for port, prefix, refused in ((alias_hub.app_port, "", 403), (alias_hub.lan_port, "/app", 404)):
        data = f"GET {prefix}{path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
        head, _, content = raw_request("127.0.0.1", port, data).partition(b"\r\n\r\n")
        got = int(head.split(b" ", 2)[1])
        assert b"OUTSIDE" not in content, path
        if status == 403:
            assert got == refused, (port, path)
        elif status is not None:
            assert (got, content) == (status, body), (port, path)
        elif body is not None:
            # Short names exist only where the volume makes them: the file or no file.
            assert (got, content) in ((200, body), (404, content)), (port, path)
        else:
            assert got in (403, 404), (port, path)


def test_run_key_on_and_off(make_hub):
    h = make_hub()
    try:
        r = h.hub_post("autostart?on=1")
        assert r.json() == {"autostart": True}
        value = run_value()
        assert value is not None and value.endswith("--hidden")
        assert host_path(os.path.realpath(HUB_BIN)).lower() in value.lower()
        assert h.info()["autostart"] is True
        assert h.hub_post("autostart?on=0").json() == {"autostart": False}
        assert run_value() is None
    finally:
        wine_run("reg", "delete", RUN_KEY, "/v", "BrimvaleHub", "/f")


def test_port_taken_ends_with_status_1_and_a_log_line(make_hub, tmpdir_path):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen()
    port = blocker.getsockname()[1]
    try:
        h = make_hub(start=False)
        h.app_port = port
        forget_wine_session_folders()
        p = subprocess.run(h.argv(), env=h.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        assert p.returncode == 1
        assert f"Порт {port} занят другой программой" in h.log()
    finally:
        blocker.close()


def test_a_second_hub_cannot_take_the_hall_port(make_hub):
    """The listening sockets are taken exclusively: a second program on the same port (here a
    second hub) is refused, where the address-reuse option of Windows would let it in."""
    first = make_hub()
    second = make_hub(start=False)
    second.lan_port = first.lan_port
    second.start()
    assert wait_until(lambda: f"сеть зала: порт {first.lan_port} занят" in second.log())
    assert second.info()["lan"] is False
    for _ in range(10):
        assert requests.get(f"{first.lan_url}/hub/ping", timeout=5).content == b'{"hub":1}'
    assert first.info()["lan"] is True


def test_window_messages_stop_the_hub_cleanly(make_hub, tmpdir_path):
    """taskkill without /F sends the close message; a sign-out or shutdown sends
    WM_QUERYENDSESSION and then WM_ENDSESSION (tests/windows/hub_probe.cpp plays that part).
    Either way the hub ends with status 0, its ports closed and its log written. Windows (the
    hidden one included) exist only with a display driver: this test has a wine prefix of its
    own with wine's null driver, where a message box would wait for a click (in the others it
    returns at once)."""
    prefix = os.path.join(tmpdir_path, "wine-with-windows")
    os.makedirs(prefix)
    env = dict(os.environ, WINEPREFIX=prefix)

    def w(*args, timeout=180):
        # Output to a file: wine's helper services outlive the command and would hold a pipe.
        with open(os.path.join(tmpdir_path, "wine-out.txt"), "ab") as out:
            return subprocess.run([WINE, *args], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                  timeout=timeout)

    # (Its output to nowhere: the server stays in the background and would hold a pipe open.)
    subprocess.run(["/usr/lib/wine/wineserver", "-p"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    try:
        w("wineboot", "-i")
        assert w("reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/d", "null", "/f").returncode == 0
        # The desktop that wineboot started has no driver: a new session takes the setting.
        for opt in ("-k", "-p"):
            subprocess.run(["/usr/lib/wine/wineserver", opt], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        w("reg", "delete", r"HKCU\Volatile Environment", "/v", "LOCALAPPDATA", "/f")
        name = f"hub-stop-{uuid.uuid4().hex[:8]}.exe"
        exe = copy_exe(os.path.join(tmpdir_path, "prog"), name)

        def stopped_cleanly(h, why):
            assert h.proc.wait(30) == 0
            for port in (h.app_port, h.lan_port):
                with pytest.raises(OSError):
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
            with open(os.path.join(h.data, "hub.log"), "rb") as f:
                lines = f.read().decode().splitlines()
            assert " хаб 1.0: приложение " in lines[0]  # the start line, written whole before the end
            # The last line says why the hub ended.
            assert lines[-1].endswith(" " + why), lines

        h = make_hub(bin=exe, env={"WINEPREFIX": prefix})
        assert h.info()["lan"] is True
        assert w("taskkill", "/IM", name).returncode == 0
        stopped_cleanly(h, "выход: окну хаба пришло WM_CLOSE")

        probe = os.environ.get("HUB_WIN_PROBE")
        if not probe:
            pytest.skip("the sign-out needs tests/windows/hub_probe.cpp (built by tests/windows/run_e2e.sh)")
        h = make_hub(bin=exe, env={"WINEPREFIX": prefix})
        assert h.info()["lan"] is True
        answer = os.path.join(tmpdir_path, "end-session.txt")
        assert w(probe, host_path(answer), "end-session").returncode == 0
        with open(answer) as f:
            assert f.read().strip() == "1"  # the session may end: the hub has nothing to ask
        stopped_cleanly(h, "выход: Windows завершает сеанс (пользователь выходит из системы)")
    finally:
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


# ---- the installer ----

SETUP = os.path.join(os.path.dirname(HUB_BIN), "brimvale-hub-setup.exe")


def prefix_path(windows_path):
    """Where a C: path of the wine prefix lies on this system."""
    assert windows_path[:3].upper() == "C:\\"
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", *windows_path[3:].split("\\"))


def shell_folder(name):
    """A folder of the user's profile as the shell (and the installer) finds it."""
    r = wine_run("reg", "query", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders",
                 "/v", name)
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        if name in line and "REG_SZ" in line:
            return line.split("REG_SZ", 1)[1].strip()
    raise AssertionError(f"no shell folder {name}: {r.stdout!r}")


@pytest.mark.skipif(not os.path.exists(SETUP), reason="the installer was not built")
def test_installer_installs_runs_and_uninstalls(tmpdir_path):
    forget_wine_session_folders()
    install = prefix_path(shell_folder("Local AppData") + r"\Programs\Brimvale")
    shortcut = prefix_path(shell_folder("Programs") + r"\Brimvale.lnk")
    desktop = prefix_path(shell_folder("Desktop") + r"\Brimvale.lnk")
    shutil.rmtree(install, ignore_errors=True)

    r = wine_run(SETUP, "/S", timeout=300)
    assert r.returncode == 0, r.stderr
    for f in ("brimvale-hub.exe", "uninstall.exe", "autostart.on", "app/index.html"):
        assert os.path.exists(os.path.join(install, f)), f
    assert os.path.isdir(os.path.join(install, "apk"))
    assert os.path.exists(shortcut)
    assert os.path.exists(desktop)

    # The installed hub, with a data folder of the test's own.
    lad = os.path.join(tmpdir_path, "lad")
    env = dict(os.environ, LOCALAPPDATA=host_path(lad))
    env.pop("DISPLAY", None)
    app_port, lan_port = free_port(), free_port()
    forget_wine_session_folders()
    with open(os.path.join(tmpdir_path, "hub-out.txt"), "wb") as out:
        proc = subprocess.Popen(hub_command(os.path.join(install, "brimvale-hub.exe")) +
                                ["--no-browser", "--app-port", str(app_port), "--lan-port", str(lan_port),
                                 "--lan-bind", "127.0.0.1"], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    try:
        assert wait_port("127.0.0.1", app_port, timeout=30)
        info = requests.get(f"http://127.0.0.1:{app_port}/hub/info", headers={"Host": f"localhost:{app_port}"},
                            timeout=10).json()
        assert info["os"] == "windows"
        # The installer's "start with Windows" marker is applied at the first start.
        assert wait_until(lambda: run_value() is not None, limit=200)
        app = requests.get(f"http://127.0.0.1:{app_port}/", headers={"Host": f"localhost:{app_port}"}, timeout=10)
        assert app.status_code == 200
    finally:
        proc.terminate()
        proc.wait(20)

    r = wine_run(os.path.join(install, "uninstall.exe"), "/S", timeout=120)
    assert r.returncode == 0
    # The uninstaller goes on from a copy of itself in the background.
    assert wait_until(lambda: not os.path.exists(install), limit=600), os.listdir(install)
    assert not os.path.exists(shortcut)
    assert not os.path.exists(desktop)
    assert run_value() is None
    assert os.path.exists(os.path.join(lad, "Brimvale", "hub.log")), "the data folder is kept"


UNINST_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\BrimvaleHub"
NSI = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "windows", "installer.nsi")
WINDOWS_TESTS = os.path.join(os.path.dirname(__file__), "..", "windows")


def reg_value(key, name):
    """A registry value as `reg query` prints its data, or None."""
    r = wine_run("reg", "query", key, "/v", name)
    if r.returncode != 0:
        return None
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[0] == name and parts[1].startswith("REG_"):
            return parts[2] if len(parts) == 3 else ""
    return None


@pytest.fixture(scope="module")
def win_tools(tmp_path_factory):
    """The Windows helpers of these tests, built with mingw: the stand-in netsh and the holder
    of an open file."""
    out = tmp_path_factory.mktemp("win-tools")
    built = {}
    for name in ("netsh_standin", "hold_open"):
        exe = str(out / f"{name}.exe")
        subprocess.run(["x86_64-w64-mingw32-g++-posix", "-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror",
                        "-municode", "-static", "-o", exe, os.path.join(WINDOWS_TESTS, f"{name}.cpp")],
                       check=True, timeout=300)
        built[name] = exe
    return built


class StandinNetsh:
    """The stand-in in place of the prefix's netsh.exe, where the installer calls it."""

    def __init__(self, folder):
        self.calls_file = os.path.join(folder, "netsh-calls.txt")
        self.fail_file = os.path.join(folder, "netsh-fail-add.txt")

    def calls(self):
        """Every call so far, each as its list of arguments."""
        if not os.path.exists(self.calls_file):
            return []
        with open(self.calls_file, encoding="utf-8") as f:
            return [line.rstrip("\n").split("\t") for line in f]

    def fail_adds(self):
        open(self.fail_file, "w").close()


@pytest.fixture
def standin_netsh(win_tools, tmp_path):
    system32 = prefix_path(r"C:\windows\system32")
    netsh = os.path.join(system32, "netsh.exe")
    saved = str(tmp_path / "netsh.exe")
    shutil.copy2(netsh, saved)
    stand = StandinNetsh(system32)
    for f in (stand.calls_file, stand.fail_file):
        if os.path.exists(f):
            os.remove(f)
    shutil.copy2(win_tools["netsh_standin"], netsh)
    try:
        yield stand
    finally:
        shutil.copy2(saved, netsh)
        for f in (stand.calls_file, stand.fail_file):
            if os.path.exists(f):
                os.remove(f)


def install_folder():
    return shell_folder("Local AppData") + r"\Programs\Brimvale"


# Wine prefers its own netsh to an exe put in its place: the stand-in is asked for by name.
STANDIN_ENV = dict(os.environ, WINEDLLOVERRIDES=os.environ.get("WINEDLLOVERRIDES", "") + ";netsh.exe=n")


def silent_install(*options):
    forget_wine_session_folders()
    r = wine_run(SETUP, "/S", *options, timeout=300, env=STANDIN_ENV)
    assert r.returncode == 0, r.stderr
    assert os.path.exists(os.path.join(prefix_path(install_folder()), "brimvale-hub.exe"))


def silent_uninstall(gone=lambda install: not os.path.exists(install)):
    """Runs the uninstaller and waits for the copy of itself that it goes on from to finish."""
    install = prefix_path(install_folder())
    r = wine_run(os.path.join(install, "uninstall.exe"), "/S", timeout=120, env=STANDIN_ENV)
    assert r.returncode == 0
    assert wait_until(lambda: gone(install), limit=600), os.listdir(install)
    # The uninstall key goes last: when it is gone, the uninstaller has done its work.
    assert wait_until(lambda: reg_value(UNINST_KEY, "DisplayName") is None, limit=600)


RULE_DELETE = ["advfirewall", "firewall", "delete", "rule", "name=Brimvale hub"]


def rule_add(install):
    return ["advfirewall", "firewall", "add", "rule", "name=Brimvale hub", "dir=in", "action=allow",
            f"program={install}\\brimvale-hub.exe", "enable=yes", "profile=private,domain"]


@pytest.mark.skipif(not os.path.exists(SETUP), reason="the installer was not built")
@pytest.mark.parametrize("options, installs, add_fails, remembered", [
    # the component ticked, as a silent install takes it: a delete first, then the add
    pytest.param((), 1, False, True, id="ticked"),
    # a reinstall deletes the rule it added before: one rule stays
    pytest.param((), 2, False, True, id="reinstall"),
    pytest.param(("/NOFIREWALL",), 1, False, False, id="left-out"),
    # netsh failed (as a refused consent does): the install goes on, nothing to remove later
    pytest.param((), 1, True, False, id="add-fails"),
])
def test_installer_firewall_rule(standin_netsh, options, installs, add_fails, remembered):
    shutil.rmtree(prefix_path(install_folder()), ignore_errors=True)
    if add_fails:
        standin_netsh.fail_adds()
    for _ in range(installs):
        silent_install(*options)
    install = install_folder()
    expected = [] if "/NOFIREWALL" in options else [RULE_DELETE, rule_add(install)] * installs
    assert standin_netsh.calls() == expected
    assert reg_value(UNINST_KEY, "FirewallRule") == ("0x1" if remembered else None)

    silent_uninstall()
    assert standin_netsh.calls() == expected + ([RULE_DELETE] if remembered else [])


@pytest.mark.skipif(not os.path.exists(SETUP), reason="the installer was not built")
def test_uninstall_leaves_an_exe_in_use_to_the_next_restart(win_tools, tmpdir_path):
    shutil.rmtree(prefix_path(install_folder()), ignore_errors=True)
    silent_install("/NOFIREWALL")
    exe = install_folder() + r"\brimvale-hub.exe"
    ready = os.path.join(tmpdir_path, "held")
    holder = subprocess.Popen([WINE, win_tools["hold_open"], exe, host_path(ready), "300"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: os.path.exists(ready), limit=600)
        install = prefix_path(install_folder())
        silent_uninstall(gone=lambda d: sorted(os.listdir(d)) == ["brimvale-hub.exe"])
        assert not os.path.exists(prefix_path(shell_folder("Desktop") + r"\Brimvale.lnk"))
        # Scheduled for the restart by Windows (given an administrator, as wine's user is), or
        # else by a command of the next sign-in.
        pending = reg_value(r"HKLM\System\CurrentControlSet\Control\Session Manager", "PendingFileRenameOperations")
        at_sign_in = reg_value(r"HKCU\Software\Microsoft\Windows\CurrentVersion\RunOnce", "BrimvaleHubCleanup")
        assert exe.lower() in (pending or "").lower() or exe.lower() in (at_sign_in or "").lower(), \
            (pending, at_sign_in)
    finally:
        if os.path.exists(ready):
            os.remove(ready)
        holder.wait(60)
        wine_run("reg", "delete", r"HKLM\System\CurrentControlSet\Control\Session Manager", "/v",
                 "PendingFileRenameOperations", "/f")
        shutil.rmtree(prefix_path(install_folder()), ignore_errors=True)


def nsis_texts():
    """The installer script's language tables and the texts it shows."""
    with open(NSI, encoding="utf-8") as f:
        script = f.read()
    tables = {}
    for name, lang, text in re.findall(r'^LangString (\w+) \$\{LANG_(\w+)\} "(.*)"$', script, re.M):
        tables.setdefault(lang, {})[name] = text
    return script, tables


def test_installer_texts_in_both_languages():
    script, tables = nsis_texts()
    assert set(tables) == {"ENGLISH", "RUSSIAN"}
    assert tables["ENGLISH"].keys() == tables["RUSSIAN"].keys()
    for name, text in tables["RUSSIAN"].items():
        assert re.search("[а-яё]", text, re.I), f"{name} is not Russian: {text}"
        assert text != tables["ENGLISH"][name]
    # every text used is in the tables
    used = set(re.findall(r"\$\((\w+)\)", script))
    assert used and used <= tables["ENGLISH"].keys(), used - tables["ENGLISH"].keys()
    # what the user sees comes from the tables: a visible section's name, a message box, a
    # line of the progress page, the pages' own texts
    shown = re.findall(r'^\s*(?:Section|MessageBox \S+|DetailPrint|!define MUI_\w*TEXT\w*) "([^"]*)"', script, re.M)
    assert shown
    for text in shown:
        if text.startswith("-") or text == "Uninstall" or text.startswith("netsh: "):
            continue  # hidden sections, the uninstaller's own, the detail of a netsh failure
        assert re.fullmatch(r"\$\(\w+\)", text), f"a text of one language only: {text}"
    # the texts the guide and the app's notice quote
    assert tables["ENGLISH"]["SecAutostartName"] == "Start with Windows"
    assert tables["RUSSIAN"]["SecAutostartName"] == "Запускать вместе с Windows"
    assert tables["ENGLISH"]["SecFirewallName"] == "Allow phones and televisions to connect"
    assert tables["RUSSIAN"]["SecFirewallName"] == "Разрешить подключение телефонов и телевизоров"
