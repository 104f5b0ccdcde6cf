"""A hall of its own: laptops, phones and televisions as Linux network namespaces on one bridge.

Every black-box test elsewhere runs on loopback with test-ips or test-find, which stand in for
exactly the code a hall depends on: the hall addresses read from the system, the sweep of the
hall's /24 for other hubs, and the per-address counts between real devices. Here each host is a
namespace of its own, joined by a veth pair to a bridge in one more namespace, with addresses of
ranges that exist only inside these namespaces: no address in the root namespace, no route out,
no default route anywhere. Hubs run with neither test option, their hall port on every interface.

Clients need no programs of their own: the test's thread steps into a host's namespace
(`Host.inside()`), opens its sockets there and steps back; a socket stays in the namespace it was
made in, so a stream opened inside is read anywhere.

A hall's Wi-Fi can be slowed and made lossy: `Hall.wifi_host()` joins a host through a VDE
switch of its own and a `wirefilter` that delays every frame on its way to the hall's access
point (one more switch) and back; `Host.lose()` drops a share of the frames at the host's own
interface with nftables. (The kernel's netem would do both, but not every kernel has it.)

Everything made here is named with the prefix `bvh-<pid of the test process>-` and taken down
on every way out: hubs and VDE programs stopped by their pid (and, should the test process itself be killed, by
the kernel: each hub gets SIGKILL when its parent dies), namespaces deleted. A session that finds
namespaces of a test process that no longer runs ends the processes left in them, by pid, and
deletes them."""
import contextlib
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import requests

from conftest import ON_WINDOWS, Hub

PREFIX = f"bvh-{os.getpid()}-"
_OURS = re.compile(r"^bvh-(\d+)-")
APP_PORT = 47815   # every namespace has the ports to itself: the hubs use the real defaults
LAN_PORT = 47816
MARK = {"X-BV-Hub": "1"}
IP_TIMEOUT = 20    # seconds for one `ip` command
VDE_START = 10     # seconds a VDE switch or wirefilter has to show it is up

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


def _ip(*args, check=True):
    r = subprocess.run(["ip", *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=IP_TIMEOUT)
    if check and r.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {r.stderr.strip()}")
    return r


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"setns: {os.strerror(e)}")


@contextlib.contextmanager
def inside(ns):
    """The calling thread in namespace `ns` for the block (only this thread: others stay put)."""
    back = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        there = os.open(f"/run/netns/{ns}", os.O_RDONLY)
        try:
            _setns(there)
        finally:
            os.close(there)
        try:
            yield
        finally:
            _setns(back)
    finally:
        os.close(back)


def netem_missing():
    """What the kernel said when asked for a netem queue in a scratch namespace, or None when it
    has netem (then `tc` could delay and drop the frames itself)."""
    if not shutil.which("tc"):
        return "no `tc` command"
    probe = PREFIX + "netem"
    try:
        _ip("netns", "add", probe)
        _ip("-n", probe, "link", "add", "v0", "type", "veth", "peer", "v1")
        r = subprocess.run(["ip", "netns", "exec", probe, "tc", "qdisc", "add", "dev", "v0", "root", "netem",
                            "delay", "20ms"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=IP_TIMEOUT)
        return None if r.returncode == 0 else (r.stderr.strip() or f"tc ended with {r.returncode}")
    finally:
        _ip("netns", "del", probe, check=False)


def wifi_unavailable():
    """Why a slow, lossy hall cannot be built here, or None when it can."""
    for tool in ("vde_switch", "wirefilter", "nft"):
        if not shutil.which(tool):
            return f"no `{tool}` command (scripts/setup.sh test installs vde2 and nftables)"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun: a VDE switch cannot make its tap interface"
    return None


def namespaces():
    r = _ip("netns", "list", check=False)
    return [line.split()[0] for line in r.stdout.splitlines() if line.strip()]


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _end_processes_in(ns):
    """Ends the processes left in a namespace of ours, each by its pid, and waits (bounded)."""
    # Never this process: `ip netns pids` goes by the namespace of a process's main thread.
    pids = [int(p) for p in _ip("netns", "pids", ns, check=False).stdout.split() if int(p) != os.getpid()]
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    for _ in range(200):
        if not any(_alive(p) for p in pids):
            break
        time.sleep(0.01)


def _left_behind(name):
    m = _OURS.match(name)
    return bool(m) and int(m.group(1)) != os.getpid() and not _alive(int(m.group(1)))


def sweep_leftovers():
    """Takes down the namespaces and folders of earlier test processes that no longer run;
    returns the names of the namespaces."""
    swept = []
    for ns in namespaces():
        if _left_behind(ns):
            _end_processes_in(ns)
            _ip("netns", "del", ns, check=False)
            swept.append(ns)
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        if _left_behind(name):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
    return swept


def unavailable():
    """Why a hall cannot be built here, or None when it can."""
    if ON_WINDOWS:
        return "the hall is Linux hubs in network namespaces; the Windows build runs under wine on loopback"
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return "making network namespaces needs root"
    for tool in ("ip", "setpriv"):
        if not shutil.which(tool):
            return f"no `{tool}` command"
    probe = PREFIX + "probe"
    try:
        r = _ip("netns", "add", probe, check=False)
        if r.returncode != 0:
            return f"`ip netns add` failed: {r.stderr.strip()}"
        for args in (("link", "add", "b0", "type", "bridge"), ("link", "add", "v0", "type", "veth", "peer", "v1")):
            r = _ip("-n", probe, *args, check=False)
            if r.returncode != 0:
                return f"`ip link add ... {args[-1]}` failed in a namespace: {r.stderr.strip()}"
        with inside(probe):
            pass
    except (OSError, RuntimeError, subprocess.SubprocessError) as e:
        return f"network namespaces unusable: {e}"
    finally:
        _ip("netns", "del", probe, check=False)
    return None


def http(method, url, **kw):
    """One request on a connection of its own, made in the calling thread's namespace: a pooled
    connection to 127.0.0.1 of another namespace must never be reused, and no proxy of the
    environment may stand between a test and a hall address."""
    kw.setdefault("timeout", 30)
    with requests.Session() as s:
        s.trust_env = False
        return s.request(method, url, **kw)


class NsHub(Hub):
    """A hub in a host's namespace: no test options, hall port on every interface, the real ports."""

    def __init__(self, host, root, args=()):
        super().__init__(root, args=args, lan_bind="0.0.0.0", start=False)
        self.host = host
        self.app_port, self.lan_port = APP_PORT, LAN_PORT

    def argv(self):
        # setpriv: should the test process die without its clean-up, the kernel ends the hub.
        # It and `ip netns exec` each exec the next program, so the pid is the hub's own.
        return ["setpriv", "--pdeathsig", "KILL", "ip", "netns", "exec", self.host.ns, *super().argv()]

    def start(self):
        # The start waits for the app port on 127.0.0.1: this namespace's loopback. Hubs are
        # started from the test's main thread only: the death signal follows the thread that
        # started the process.
        with self.host.inside():
            super().start()

    @property
    def hall_url(self):
        return f"http://{self.host.addr}:{self.lan_port}"

    def hub_get(self, op, **kw):
        with self.host.inside():
            return http("GET", f"{self.app_url}/hub/{op}", **kw)

    def hub_post(self, op, data=b"", marker=True, **kw):
        headers = dict(kw.pop("headers", {}))
        if marker:
            headers.update(MARK)
        with self.host.inside():
            return http("POST", f"{self.app_url}/hub/{op}", data=data, headers=headers, **kw)

    def find(self):
        """GET /hub/find: the base addresses found, and the seconds the search took."""
        began = time.monotonic()
        r = self.hub_get("find", headers=MARK, timeout=60)
        took = time.monotonic() - began
        assert r.status_code == 200, r.text
        return r.json()["hubs"], took

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)


class Host:
    """One computer or device of the hall: a namespace with its own loopback up."""

    def __init__(self, hall, name):
        self.hall = hall
        self.name = name
        self.ns = hall.prefix + name
        self.addrs = []   # hall addresses given to it, in the order given
        self.ports = {}   # its interface -> (the veth peer in the bridge namespace, its bridge)
        self.hub = None

    @property
    def addr(self):
        return self.addrs[0]

    def inside(self):
        return inside(self.ns)

    def ip(self, *args, check=True):
        return _ip("-n", self.ns, *args, check=check)

    def start_hub(self, args=()):
        root = os.path.join(self.hall.tmp, self.name)
        os.makedirs(root, exist_ok=True)
        self.hub = NsHub(self, root, args)
        self.hall.hubs.append(self.hub)
        self.hub.start()
        return self.hub

    def get(self, url, **kw):
        with self.inside():
            return http("GET", url, **kw)

    def post(self, url, data=b"", **kw):
        with self.inside():
            return http("POST", url, data=data, **kw)

    def lose(self, percent, ifname="eth0"):
        """Drops `percent` % of the frames leaving and `percent` % of those arriving at `ifname`,
        each on its own draw, as a station of a poor Wi-Fi loses them on its link to the access
        point; 0 takes the rule away. Loopback is never touched: the app's own requests to its hub
        do not cross the Wi-Fi."""
        subprocess.run(["ip", "netns", "exec", self.ns, "nft", "delete", "table", "inet", "bvh_loss"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=IP_TIMEOUT)
        if not percent:
            return
        rules = (f"table inet bvh_loss {{\n"
                 f"  chain out {{ type filter hook output priority 0; oifname \"{ifname}\" "
                 f"numgen random mod 100 < {int(percent)} counter drop; }}\n"
                 f"  chain in {{ type filter hook input priority 0; iifname \"{ifname}\" "
                 f"numgen random mod 100 < {int(percent)} counter drop; }}\n"
                 f"}}\n")
        r = subprocess.run(["ip", "netns", "exec", self.ns, "nft", "-f", "-"], input=rules, capture_output=True,
                           text=True, timeout=IP_TIMEOUT)
        if r.returncode != 0:
            raise RuntimeError(f"nft in {self.ns}: {r.stderr.strip()}")

    def dropped(self):
        """Frames the loss rule has dropped so far (both ways), read from nft's counters."""
        r = subprocess.run(["ip", "netns", "exec", self.ns, "nft", "-j", "list", "table", "inet", "bvh_loss"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=IP_TIMEOUT)
        if r.returncode != 0:
            return 0
        n = 0
        for item in json.loads(r.stdout).get("nftables", []):
            for e in item.get("rule", {}).get("expr", []):
                if "counter" in e:
                    n += e["counter"]["packets"]
        return n

    def listen_mute(self, port=LAN_PORT):
        """A socket that listens on `port` and never accepts: the kernel completes the handshake,
        then nothing ever answers (a host whose program hangs)."""
        with self.inside():
            s = socket.socket()
            s.bind(("0.0.0.0", port))
            s.listen(64)
        self.hall.sockets.append(s)
        return s


class Hall:
    """The bridge namespace, its bridges (one per network: `lans`) and the hosts on them."""

    def __init__(self, tag):
        self.prefix = f"{PREFIX}{tag}-"
        self.tmp = tempfile.mkdtemp(prefix=self.prefix)
        self.hosts = {}
        self.hubs = []
        self.sockets = []
        self.lans = set()
        self._veths = 0
        self.bridge = self.prefix + "br"
        self._made = []
        self.procs = []       # VDE switches and wirefilters, ended by their pid on close
        self._ap = None       # the VDE switch every Wi-Fi host's link leads to

    def open(self):
        """Makes the bridge namespace; hosts and networks come with host() and lan()."""
        self._add_ns(self.bridge)
        return self

    def _add_ns(self, ns):
        _ip("netns", "add", ns)
        self._made.append(ns)
        _ip("-n", ns, "link", "set", "lo", "up")

    def lan(self, name="br0"):
        if name not in self.lans:
            _ip("-n", self.bridge, "link", "add", name, "type", "bridge")
            _ip("-n", self.bridge, "link", "set", name, "up")
            self.lans.add(name)
        return name

    def host(self, name, addr=None, ifname="eth0", lan="br0"):
        """A new host; with `addr` (a.b.c.d/len) it is joined to `lan` on `ifname`."""
        h = Host(self, name)
        self._add_ns(h.ns)
        self.hosts[name] = h
        if addr:
            self.attach(h, ifname, [addr], lan=lan)
        return h

    def attach(self, host, ifname, addrs, lan="br0", up=True):
        """A veth pair: `ifname` in the host with `addrs`, its peer in the bridge namespace, on
        bridge `lan` (None: on no bridge, a network with nobody else on it)."""
        self._veths += 1
        peer = f"p{self._veths}"
        _ip("-n", self.bridge, "link", "add", peer, "type", "veth", "peer", "name", ifname, "netns", host.ns)
        if lan:
            _ip("-n", self.bridge, "link", "set", peer, "master", self.lan(lan))
        _ip("-n", self.bridge, "link", "set", peer, "up")
        host.ports[ifname] = (peer, lan)
        for a in addrs:
            host.ip("addr", "add", a, "dev", ifname)
            if "." in a and not a.startswith("169.254."):
                host.addrs.append(a.split("/")[0])
        if up:
            host.ip("link", "set", ifname, "up")

    def cut(self, host, ifname="eth0"):
        """The host's link goes without a goodbye, as a laptop carried out of the Wi-Fi's reach:
        its port leaves the bridge, so its frames go nowhere and nobody's reach it. Its own
        interface stays up with its address and carrier: no FIN, no RST, no error tells either
        side; only silence."""
        peer, _ = host.ports[ifname]
        _ip("-n", self.bridge, "link", "set", peer, "nomaster")

    def rejoin(self, host, ifname="eth0"):
        peer, lan = host.ports[ifname]
        _ip("-n", self.bridge, "link", "set", peer, "master", self.lan(lan))

    def _vde(self, ns, argv, ctl=None):
        """A VDE program in namespace `ns`, its console on a pipe that stays open (both programs
        end when their console reaches its end, so they also end when this process dies); waits
        until `ctl` (a switch's control socket) exists, or a moment for a wirefilter."""
        log = open(os.path.join(self.tmp, f"vde-{len(self.procs)}.log"), "wb")
        p = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "ip", "netns", "exec", ns, *argv],
                             stdin=subprocess.PIPE, stdout=log, stderr=log)
        log.close()
        self.procs.append(p)
        deadline = time.monotonic() + VDE_START
        while time.monotonic() < deadline:
            if p.poll() is not None:
                break
            if ctl is None or os.path.exists(ctl):
                if ctl is None:
                    time.sleep(0.2)   # a wirefilter says nothing once it is joined
                    if p.poll() is not None:
                        break
                return p
            time.sleep(0.02)
        with open(log.name, "rb") as f:
            said = f.read().decode(errors="replace").strip()
        raise RuntimeError(f"{' '.join(argv)} in {ns}: " + (f"ended with {p.returncode}" if p.poll() is not None
                                                            else f"no {ctl} after {VDE_START} s") + f"; {said!r}")

    def wifi_host(self, name, addr, delay_ms, ifname="eth0"):
        """A host on the hall's Wi-Fi: a tap `ifname` (made in its namespace by a VDE switch of
        its own), joined to the access point by a wirefilter that holds every frame `delay_ms`
        in each direction. Between two Wi-Fi hosts a frame thus crosses two links."""
        vde = os.path.join(self.tmp, "vde")
        os.makedirs(vde, exist_ok=True)
        if self._ap is None:
            self._ap = os.path.join(vde, "ap")
            self._vde(self.bridge, ["vde_switch", "-s", self._ap], ctl=os.path.join(self._ap, "ctl"))
        h = Host(self, name)
        self._add_ns(h.ns)
        self.hosts[name] = h
        sw = os.path.join(vde, name)
        self._vde(h.ns, ["vde_switch", "-s", sw, "-t", ifname], ctl=os.path.join(sw, "ctl"))
        self._vde(self.bridge, ["wirefilter", "-v", f"{sw}:{self._ap}", "-d", str(int(delay_ms))])
        h.ip("addr", "add", addr, "dev", ifname)
        h.addrs.append(addr.split("/")[0])
        h.ip("link", "set", ifname, "up")
        return h

    def check_closed(self):
        """The hall has no way out: no default route in any of its namespaces, and none of the
        root namespace's addresses lie in the hall's networks (or come from it)."""
        for ns in self._made:
            for family in ("-4", "-6"):
                routes = _ip("-n", ns, family, "route", "show", "default").stdout.strip()
                assert not routes, f"{ns} has a default route: {routes}"
        ours = {a for h in self.hosts.values() for a in h.addrs}
        prefixes = {a.rsplit(".", 1)[0] + "." for a in ours}
        root = json.loads(_ip("-j", "addr", "show").stdout or "[]")
        for link in root:
            for a in link.get("addr_info", []):
                local = a.get("local", "")
                assert not any(local.startswith(p) for p in prefixes), \
                    f"the root namespace has {local} on {link.get('ifname')}, inside the hall's networks"

    def close(self):
        """Stops the hubs by their pid, closes the test's sockets, ends anything left in the
        namespaces and deletes them; returns the sanitizer reports of the hubs."""
        reports = []
        for h in self.hubs:
            with contextlib.suppress(Exception):
                h.stop()
            reports += h.sanitizer_reports()
        for s in self.sockets:
            with contextlib.suppress(OSError):
                s.close()
        for p in reversed(self.procs):
            with contextlib.suppress(Exception):
                p.kill()
                p.wait(10)
            with contextlib.suppress(Exception):
                p.stdin.close()
        for ns in reversed(self._made):
            with contextlib.suppress(Exception):
                _end_processes_in(ns)
            _ip("netns", "del", ns, check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)
        return reports


@contextlib.contextmanager
def sigterm_unwinds():
    """A SIGTERM (a test command's time-out, say) raises in the test instead of ending the process
    on the spot, so every clean-up below still runs."""
    def raise_it(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")

    old = signal.signal(signal.SIGTERM, raise_it)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, old)
