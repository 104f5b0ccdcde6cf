"""The system stays awake while the hub serves the hall port (logind's inhibitor through
systemd-inhibit on Linux, the thread execution state on Windows), and the log says why the hub
ended."""
import os
import signal
import socket
import stat
import subprocess
import time

import pytest

from conftest import ON_WINDOWS, WINE, host_path
from hall_util import wait_until

HELD = "сон: система не уснёт, пока хаб обслуживает сеть зала"
NOT_HELD = "сон: хаб не может удержать систему от сна: "

linux_only = pytest.mark.skipif(ON_WINDOWS, reason="systemd-inhibit and signals are Linux's")

# A stand-in for logind's client: it records how it was called and its pid, runs the command it
# was given (as the real one does once logind has granted the inhibitor) and notes when that
# command has ended.
STAND_IN = """#!/bin/sh
printf '%s\\n' "$@" > "{d}/args"
echo $$ > "{d}/pid"
while [ $# -gt 0 ]; do case "$1" in --*) shift ;; *) break ;; esac; done
"$@"
echo ended > "{d}/ended"
"""
# One that finds no logind, as on a machine without systemd.
REFUSING = """#!/bin/sh
printf '%s\\n' "$@" > "{d}/args"
echo "Failed to connect to bus: No such file or directory" >&2
exit 1
"""

# One that takes its time to refuse, as logind may: the hub is asked to stop meanwhile.
SLOW_REFUSING = """#!/bin/sh
printf '%s\\n' "$@" > "{d}/args"
sleep 1
echo "Failed to connect to bus: No such file or directory" >&2
exit 1
"""


def stand_in(tmpdir, script):
    bin_dir = os.path.join(tmpdir, "fake-bin")
    os.makedirs(bin_dir, exist_ok=True)
    path = os.path.join(bin_dir, "systemd-inhibit")
    with open(path, "w") as f:
        f.write(script.format(d=tmpdir))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return bin_dir


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def running(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def lines_with(log, text):
    return [ln for ln in log.splitlines() if text in ln]


@linux_only
@pytest.mark.parametrize("end", ["SIGTERM", "SIGKILL"])
def test_inhibitor_held_while_serving_and_ended_with_the_hub(make_hub, tmpdir_path, end):
    fake = stand_in(tmpdir_path, STAND_IN)
    h = make_hub(env={"PATH": fake + os.pathsep + os.environ["PATH"]})
    assert wait_until(lambda: HELD in h.log()), h.log()
    args = read(os.path.join(tmpdir_path, "args")).splitlines()
    assert args[:4] == ["--what=sleep:idle", "--who=Brimvale", "--why=хаб обслуживает сеть зала", "--mode=block"]
    assert len(args) > 4 and not args[4].startswith("--")  # a command that holds it
    pid = int(read(os.path.join(tmpdir_path, "pid")))
    # Held for as long as the hall port serves, not just taken and let go.
    time.sleep(1)
    assert running(pid) and read(os.path.join(tmpdir_path, "ended")) is None
    with socket.create_connection(("127.0.0.1", h.lan_port), timeout=5):
        pass
    assert running(pid)

    h.proc.send_signal(getattr(signal, end))
    h.proc.wait(10)
    # Ended with the hub: in order, or because the hub's end of its pipe went with the hub.
    assert wait_until(lambda: read(os.path.join(tmpdir_path, "ended")) is not None), "the inhibitor outlived the hub"
    assert wait_until(lambda: not running(pid))
    assert not lines_with(h.log(), NOT_HELD)


@linux_only
def test_no_logind_is_one_line_and_no_error(make_hub, tmpdir_path):
    fake = stand_in(tmpdir_path, REFUSING)
    h = make_hub(env={"PATH": fake + os.pathsep + os.environ["PATH"]})
    assert wait_until(lambda: NOT_HELD in h.log()), h.log()
    said = lines_with(h.log(), NOT_HELD)
    assert len(said) == 1
    assert said[0].endswith(NOT_HELD + "systemd-inhibit: Failed to connect to bus: No such file or directory")
    assert HELD not in h.log()
    assert h.info()["lan"] is True

    # Without any systemd-inhibit the hub says so and serves on.
    empty = os.path.join(tmpdir_path, "empty-bin")
    os.makedirs(empty)
    h2 = make_hub(env={"PATH": empty})
    assert wait_until(lambda: NOT_HELD in h2.log()), h2.log()
    assert lines_with(h2.log(), NOT_HELD)[0].endswith(NOT_HELD + "нет logind (не найден systemd-inhibit)")
    assert h2.info()["lan"] is True


@linux_only
def test_hall_port_taken_takes_no_hold(make_hub, tmpdir_path):
    fake = stand_in(tmpdir_path, STAND_IN)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        port = s.getsockname()[1]
        h = make_hub(start=False, env={"PATH": fake + os.pathsep + os.environ["PATH"]})
        h.lan_port = port
        h.start()
        assert wait_until(lambda: f"сеть зала: порт {port} занят: " in h.log())
        assert h.info()["lan"] is False
        time.sleep(0.5)  # the hold would have been asked for at the bind, before that line
        assert read(os.path.join(tmpdir_path, "args")) is None
        assert "сон:" not in h.log()


@linux_only
def test_real_logind_inhibitor_while_serving(make_hub):
    try:
        listed = subprocess.run(["systemd-inhibit", "--list"], capture_output=True, text=True, timeout=20)
    except FileNotFoundError:
        pytest.skip("no systemd-inhibit on this machine")
    if listed.returncode != 0:
        pytest.skip(f"no logind here: systemd-inhibit --list says {listed.stderr.strip() or listed.returncode!r}")
    h = make_hub()
    assert wait_until(lambda: HELD in h.log() or NOT_HELD in h.log(), limit=400)
    assert HELD in h.log(), h.log()

    def brimvale_listed():
        out = subprocess.run(["systemd-inhibit", "--list"], capture_output=True, text=True, timeout=20).stdout
        return any("Brimvale" in ln and "sleep:idle" in ln for ln in out.splitlines())

    assert brimvale_listed()
    h.stop()
    assert wait_until(lambda: not brimvale_listed(), limit=100, step=0.1)


@pytest.mark.skipif(not ON_WINDOWS, reason="the Windows execution state")
def test_windows_keeps_the_system_awake_while_serving(make_hub):
    h = make_hub()
    assert wait_until(lambda: HELD in h.log()), h.log()
    assert NOT_HELD not in h.log()


@pytest.mark.skipif(not ON_WINDOWS, reason="the Windows platform layer")
def test_platform_probe_sees_the_hold_on_its_thread_and_a_socket_error_in_words(tmpdir_path):
    """tests/windows/platform_probe.cpp: the execution state belongs to a thread, so it is
    asked on the thread that holds it: ES_CONTINUOUS | ES_SYSTEM_REQUIRED while held,
    ES_CONTINUOUS once released; a port taken twice gives WSAEADDRINUSE, in words."""
    probe = os.environ.get("HUB_WIN_PLATFORM_PROBE")
    if not probe:
        pytest.skip("the probe is built by tests/windows/run_e2e.sh")
    out = os.path.join(tmpdir_path, "probe.txt")
    r = subprocess.run([WINE, probe, host_path(out)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=180)
    said = read(out)
    assert said is not None and "FAIL" not in said and r.returncode == 0, said
    assert "ok held: the holding thread's state is ES_CONTINUOUS | ES_SYSTEM_REQUIRED (hold 2): 0x80000001" in said
    assert "ok every check" in said


@linux_only
@pytest.mark.parametrize("sig", ["SIGTERM", "SIGINT"])
def test_stop_by_signal_leaves_its_line_last(make_hub, tmpdir_path, sig):
    """The stop line ends the log, also when the hold is still being asked for: what came of
    that is not reported after the hub was asked to stop."""
    fake = stand_in(tmpdir_path, SLOW_REFUSING)
    h = make_hub(env={"PATH": fake + os.pathsep + os.environ["PATH"]})
    assert h.info()["lan"] is True
    assert wait_until(lambda: read(os.path.join(tmpdir_path, "args")) is not None), h.log()
    h.proc.send_signal(getattr(signal, sig))
    assert h.proc.wait(10) == 0
    last = h.log().splitlines()[-1]
    assert last.endswith(f" выход по сигналу {sig}"), h.log()
    assert NOT_HELD not in h.log()
