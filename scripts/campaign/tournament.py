"""The whole tournament as a soak: a hall of its own (tests/e2e/hall_netns.py), four laptops and
114 devices on one /24, for ten minutes by default, every record checked to arrive.

- the secretary's laptop: its app posts the hall-screen programme (one slide changed a post),
  and 16 televisions follow the hall screen on its hall port;
- three mat laptops with ten mats each: the app grants the mats' keys through /hub/boardkeys on
  the app port, one referee phone per mat posts scores to /board/N/k/KEY on the hall port a few
  times a second, and 48 televisions follow the boards (two on each of the first 18 mats, one on
  the others);
- on every laptop the app posts news to its hall port's relay, and 20 phones follow the news on
  the four laptops;
- one mat laptop killed (SIGKILL) halfway and started again a few seconds later: its televisions
  and phones connect again as the pages do, its app grants the keys again.

Every client is a thread that lives in its device's namespace for its whole life. A record
counts as sent when its post was answered 200; it is expected at a stream when its post began
after the stream's first line was read, or it is not older than the stream's snapshot. A stream
that ended with its laptop's death is not owed what that laptop accepted in its last second
(records queued but not yet written die with the process), and nothing is owed while a stream is
not open. Resident memory and descriptors of every hub are sampled throughout.

Fails when a record is lost, a stream ended other than by its laptop's death, a device received
a record twice or one never sent, or a hub's memory or descriptors grew."""
import argparse
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../tests/e2e"))
from hall_netns import LAN_PORT, MARK, Hall, http, sigterm_unwinds, sweep_leftovers, unavailable  # noqa: E402
from hall_util import Closed, NdjsonStream  # noqa: E402

import requests  # noqa: E402

NET = "10.213.0"
MATS_PER_LAPTOP = 10
SLIDES = 20
KEY_PERIOD = 2.0         # the app grants the keys again this often (a key lives 10 minutes)
READ_TIMEOUT = 60.0      # a stream silent this long is dead (keepalives come every 25 or 30 s)
DYING_GRACE = 1.0        # what a killed laptop accepted in its last second is not owed
REPLY_TIMEOUT = 10.0


class Clock:
    def __init__(self):
        self.t0 = time.monotonic()

    def now(self):
        return time.monotonic() - self.t0


class Sent:
    """The records of one source (a mat's referee, the programme, one laptop's news): every try
    by its number, and for the accepted ones when the post began and was answered."""

    def __init__(self):
        self.tried = set()
        self.ok = {}   # number -> (began, answered)
        self.lock = threading.Lock()

    def add(self, n, began, answered, accepted):
        with self.lock:
            self.tried.add(n)
            if accepted:
                self.ok[n] = (began, answered)


class Segment:
    """One stream of a device, from its first line to its end: the numbers it received, in order."""

    def __init__(self, opened):
        self.opened = opened
        self.first = None      # the number of the snapshot or first push
        self.got = []
        self.ended = None
        self.why = None        # None: closed by the soak at its end
        self.bad = []          # what was wrong in the records themselves


class Device(threading.Thread):
    """A client thread that lives in its host's namespace."""

    def __init__(self, soak, host):
        super().__init__(daemon=True, name=host.name)
        self.soak, self.host = soak, host
        self.error = None

    def run(self):
        try:
            with self.host.inside():
                self.body()
        except Exception as e:  # said in the report
            self.error = f"{type(e).__name__}: {e}"


class Viewer(Device):
    """A television or phone following a stream, connecting again (every half second) when it
    ends, as the pages do."""

    def __init__(self, soak, host, laptop, path, source, kind):
        super().__init__(soak, host)
        self.laptop, self.path, self.source, self.kind = laptop, path, source, kind
        self.segments = []
        self.sock = None
        self.refused = 0

    def body(self):
        s = self.soak
        while not s.stop_viewing.is_set():
            try:
                st = NdjsonStream(self.laptop.addr, LAN_PORT, self.path, timeout=READ_TIMEOUT)
            except OSError:
                self.refused += 1
                s.stop_viewing.wait(0.5)
                continue
            self.sock = st.c.s
            if st.status != 200:
                self.refused += 1
                st.close()
                s.stop_viewing.wait(0.5)
                continue
            seg = None
            try:
                rec = st.line()
                assert rec["event"] == "open", rec
                seg = Segment(s.clock.now())
                self.segments.append(seg)
                self.follow(st, seg)
            except (Closed, OSError, ValueError) as e:
                if seg is not None:
                    seg.ended = s.clock.now()
                    seg.why = None if s.stop_viewing.is_set() else f"{type(e).__name__} {e}".strip()
            finally:
                st.close()
                self.sock = None
            if not s.stop_viewing.is_set():
                s.stop_viewing.wait(0.5)

    def take(self, seg, n):
        if seg.first is None:
            seg.first = n
        seg.got.append(n)

    def follow(self, st, seg):
        ver, keys, slides = None, set(), {}
        while True:
            rec = st.line()
            ev = rec["event"]
            if ev == "keepalive":
                continue
            if self.kind == "board":
                if ev == "state":
                    self.take(seg, rec["d"]["seq"])
                    if rec["mat"] != rec["d"]["mat"]:
                        seg.bad.append(f"mat {rec['mat']} got {rec['d']}")
                elif ev != "adtest":
                    seg.bad.append(f"unexpected {rec}")
            elif self.kind == "topic":
                if ev == "message":
                    src, _, n = rec["message"].partition(":")
                    if src != self.laptop.name:
                        seg.bad.append(f"news from {src} on {self.laptop.name}")
                    self.take(seg, int(n))
                else:
                    seg.bad.append(f"unexpected {rec}")
            else:   # the hall screen: a version counts once its ready line came, with its slides
                if ev == "state":
                    ver, keys, slides = rec["ver"], set(), {it["k"]: it["h"] for it in rec["items"]}
                elif ev == "svg":
                    if rec["i"] == rec["n"] - 1:
                        keys.add(rec["k"])
                    if slides.get(rec["k"]) != rec["h"]:
                        seg.bad.append(f"svg {rec['k']} {rec['h']} not in state {ver}")
                elif ev == "ready":
                    if rec["ver"] != ver:
                        seg.bad.append(f"ready {rec['ver']} after state {ver}")
                    want = set(slides) if seg.first is None else self.soak.changed.get(ver)
                    if want is not None and keys != want:
                        seg.bad.append(f"version {ver}: slides {sorted(keys)}, expected {sorted(want)}")
                    self.take(seg, ver)

    def wake(self):
        sock = self.sock
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Poster(Device):
    """Posts numbered records, one after another, every `period` seconds."""

    def __init__(self, soak, host, period, sent):
        super().__init__(soak, host)
        self.period, self.sent = period, sent
        self.n = 0
        self.failed = 0

    def body(self):
        s = self.soak
        session = None
        next_at = time.monotonic()
        while not s.stop_posting.is_set():
            self.n += 1
            if session is None:
                session = requests.Session()
                session.trust_env = False
            began = s.clock.now()
            ok = False
            try:
                ok = self.post(session, self.n)
            except requests.RequestException:
                session.close()
                session = None
            if not ok:
                self.failed += 1
            self.sent.add(self.n, began, s.clock.now(), ok)
            next_at += self.period
            s.stop_posting.wait(max(0.0, next_at - time.monotonic()))
        if session is not None:
            session.close()


class Referee(Poster):
    def __init__(self, soak, host, laptop, mat, period):
        super().__init__(soak, host, period, soak.boards[mat])
        self.laptop, self.mat = laptop, mat

    def post(self, session, n):
        doc = {"mat": self.mat, "seq": n, "score": [n % 10, n // 10 % 10], "pen": [n % 3, 0]}
        r = session.post(f"http://{self.laptop.addr}:{LAN_PORT}/board/{self.mat}/k/{self.soak.key(self.mat)}",
                         data=json.dumps(doc), timeout=REPLY_TIMEOUT)
        return r.status_code == 200 and r.text == '{"ok":1}'


class Newsdesk(Poster):
    """The app of a laptop posting news to its own hall port's relay."""

    def __init__(self, soak, laptop, period):
        super().__init__(soak, laptop, period, soak.news[laptop.name])

    def post(self, session, n):
        r = session.post(f"http://{self.host.addr}:{LAN_PORT}/news", data=f"{self.host.name}:{n}",
                         timeout=REPLY_TIMEOUT)
        return r.status_code == 200


class Programme(Poster):
    """The secretary's app posting the hall-screen programme: each post changes one slide."""

    def __init__(self, soak, laptop, period):
        super().__init__(soak, laptop, period, soak.programme)
        self.ats = {k: 0 for k in range(SLIDES)}
        self.ver = None

    def post(self, session, n):
        k = n % SLIDES
        self.ats[k] = n
        items = [{"k": f"bracket-{i}", "label": f"Bracket {i}", "mat": i % 30 + 1,
                  "at": f"2024-05-01T10:{self.ats[i] // 60 % 60:02d}:{self.ats[i] % 60:02d}Z",
                  "svg": f"<svg xmlns='http://www.w3.org/2000/svg'><text>{i}/{self.ats[i]}</text>"
                         + "<rect width='1' height='1'/>" * 60 + "</svg>"} for i in range(SLIDES)]
        prog = {"on": True, "title": "Кубок зала", "sub": "Финалы", "interval": 10, "items": items}
        r = session.post(f"http://127.0.0.1:{self.host.hub.app_port}/hub/screen", data=json.dumps(prog),
                         headers=MARK, timeout=REPLY_TIMEOUT)
        if r.status_code != 200:
            return False
        ver = r.json()["ver"]
        self.soak.changed[ver] = {f"bracket-{k}"} if n > 1 else {f"bracket-{i}" for i in range(SLIDES)}
        self.soak.ver_of[n] = ver
        self.ver = ver
        return True


class KeyDesk(Device):
    """The app of a mat laptop granting its mats' keys, again and again."""

    def __init__(self, soak, laptop, mats):
        super().__init__(soak, laptop)
        self.mats = mats
        self.grants = 0

    def body(self):
        s = self.soak
        body = json.dumps({"keys": {str(m): s.key(m) for m in self.mats}})
        while not s.stop_posting.is_set():
            try:
                r = http("POST", f"http://127.0.0.1:{self.host.hub.app_port}/hub/boardkeys", data=body,
                         headers=MARK, timeout=REPLY_TIMEOUT)
                if r.status_code == 200 and r.json()["mats"] == len(self.mats):
                    self.grants += 1
            except requests.RequestException:
                pass
            s.stop_posting.wait(KEY_PERIOD)


class Soak:
    def __init__(self, seconds, rate):
        self.seconds, self.rate = seconds, rate
        self.clock = Clock()
        self.stop_posting = threading.Event()
        self.stop_viewing = threading.Event()
        self.boards = {m: Sent() for m in range(1, 31)}
        self.news = {}
        self.programme = Sent()
        self.changed = {}    # programme version -> the slide keys it changed
        self.ver_of = {}     # programme post number -> its version
        self.kills = []      # (laptop name, killed at, started again at)
        self.samples = {}    # hub label -> [(t, rss kB, fds)]

    @staticmethod
    def key(mat):
        return f"mat{mat:02d}-key-0123456789abcdef"


def sample(soak, label, hub):
    try:
        pid = hub.proc.pid
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, StopIteration):
        return
    soak.samples.setdefault(label, []).append((soak.clock.now(), rss, fds))


def owed(sent, seg, cutoff, numbers=lambda n: n):
    """The numbers `seg` had to receive: accepted by `cutoff`, and begun after it opened or not
    older than its first record."""
    out = set()
    for n, (began, answered) in sent.ok.items():
        v = numbers(n)
        if v is None or answered > cutoff:
            continue
        if began > seg.opened or (seg.first is not None and v >= seg.first):
            out.add(v)
    return out


def judge(soak, viewers, posting_stopped):
    """Per kind: records owed and received, lost ones, streams that ended wrongly."""
    res = {}
    problems = []
    for v in viewers:
        if v.kind == "board":
            sent, numbers = soak.boards[v.mat], (lambda n: n)
        elif v.kind == "topic":
            sent, numbers = soak.news[v.laptop.name], (lambda n: n)
        else:
            sent, numbers = soak.programme, soak.ver_of.get
        r = res.setdefault(v.kind, {"owed": 0, "got": 0, "lost": 0, "streams": 0, "reconnects": 0,
                                    "ended by kill": 0})
        r["streams"] += 1
        r["reconnects"] += max(0, len(v.segments) - 1)
        if v.error:
            problems.append(f"{v.name}: {v.error}")
        tried = {numbers(n) for n in sent.tried}
        if v.kind == "screen":
            tried.add(0)   # the programme a hub starts with
        for i, seg in enumerate(v.segments):
            cutoff = posting_stopped
            if seg.why is not None:
                killed = [k for name, k, _ in soak.kills if name == v.laptop.name and k - 1 <= seg.ended <= k + 5]
                if killed:
                    r["ended by kill"] += 1
                    cutoff = killed[0] - DYING_GRACE
                else:
                    problems.append(f"{v.name} stream {i} ended at {seg.ended:.1f} s: {seg.why}")
                    cutoff = seg.ended - DYING_GRACE
            want = owed(sent, seg, cutoff, numbers)
            got = set(seg.got)
            lost = want - got
            r["owed"] += len(want)
            r["got"] += len(seg.got)
            r["lost"] += len(lost)
            if lost:
                problems.append(f"{v.name} stream {i}: lost {len(lost)} of {len(want)}, e.g. {sorted(lost)[:5]}")
            if len(got) != len(seg.got):
                problems.append(f"{v.name} stream {i}: {len(seg.got) - len(got)} records twice")
            if seg.got != sorted(seg.got):
                problems.append(f"{v.name} stream {i}: records out of order")
            if got - tried:
                problems.append(f"{v.name} stream {i}: records never sent {sorted(got - tried)[:5]}")
            problems += [f"{v.name} stream {i}: {b}" for b in seg.bad[:3]]
        if not v.segments:
            problems.append(f"{v.name}: never opened its stream")
    return res, problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=600, help="how long the referees post (default 600)")
    ap.add_argument("--rate", type=float, default=3.0, help="score posts per second per referee")
    ap.add_argument("--news-rate", type=float, default=2.0, help="news posts per second per laptop")
    ap.add_argument("--programme-every", type=float, default=3.0, help="seconds between programme posts")
    ap.add_argument("--down", type=float, default=5.0, help="seconds the killed mat laptop stays down")
    ap.add_argument("--out", default="bench/results/tournament.md")
    a = ap.parse_args()
    why = unavailable()
    if why:
        sys.exit(f"tournament: cannot build the hall here: {why}")
    sweep_leftovers()
    soak = Soak(a.seconds, a.rate)
    hall = Hall("tour")
    ok = False
    with sigterm_unwinds():
        try:
            hall.open()
            sec = hall.host("sec", f"{NET}.2/24")
            mats = [hall.host(f"mat{i}", f"{NET}.{10 + i}/24") for i in (1, 2, 3)]
            refs = [hall.host(f"ref{m}", f"{NET}.{100 + m}/24") for m in range(1, 31)]
            tvs = [hall.host(f"tv{i}", f"{NET}.{140 + i}/24") for i in range(1, 65)]
            phones = [hall.host(f"ph{i}", f"{NET}.{210 + i}/24") for i in range(1, 21)]
            hall.check_closed()
            laptops = [sec, *mats]
            for h in laptops:
                h.start_hub()
                soak.news[h.name] = Sent()
            print(f"tournament: hall of {len(hall.hosts)} hosts up at {soak.clock.now():.1f} s", flush=True)
            laptop_of = {m: mats[(m - 1) // MATS_PER_LAPTOP] for m in range(1, 31)}
            keydesks = [KeyDesk(soak, lt, range(1 + i * MATS_PER_LAPTOP, 1 + (i + 1) * MATS_PER_LAPTOP))
                        for i, lt in enumerate(mats)]
            viewers = []
            board_tv = [m for m in range(1, 31)] + [m for m in range(1, 19)]
            for tv, m in zip(tvs[:48], board_tv):
                v = Viewer(soak, tv, laptop_of[m], f"/board/{m}/json", soak.boards[m], "board")
                v.mat = m
                viewers.append(v)
            for tv in tvs[48:]:
                viewers.append(Viewer(soak, tv, sec, "/screen/json", soak.programme, "screen"))
            for i, ph in enumerate(phones):
                lt = laptops[i % 4]
                viewers.append(Viewer(soak, ph, lt, "/news/json", soak.news[lt.name], "topic"))
            posters = [Referee(soak, r, laptop_of[m], m, 1 / a.rate) for m, r in zip(range(1, 31), refs)]
            posters += [Newsdesk(soak, lt, 1 / a.news_rate) for lt in laptops]
            prog = Programme(soak, sec, a.programme_every)
            posters.append(prog)
            for d in keydesks:
                d.start()
            for v in viewers:
                v.start()
            # Every stream open before the first post, so that nothing is owed from before.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not all(v.segments or v.error for v in viewers):
                time.sleep(0.1)
            while time.monotonic() < deadline and not all(d.grants for d in keydesks):
                time.sleep(0.1)
            print(f"tournament: {sum(bool(v.segments) for v in viewers)} of {len(viewers)} streams open, keys "
                  f"granted at {soak.clock.now():.1f} s; posting for {a.seconds:.0f} s", flush=True)
            start = soak.clock.now()
            for p in posters:
                p.start()
            hubs = {h.name: h.hub for h in laptops}
            victim = mats[1]
            killed = False
            next_sample = 0.0
            while soak.clock.now() < start + a.seconds:
                now = soak.clock.now()
                if now >= next_sample:
                    for name, h in hubs.items():
                        sample(soak, name, h)
                    next_sample = now + 5
                if not killed and now >= start + a.seconds / 2:
                    killed = True
                    t_kill = soak.clock.now()
                    victim.hub.kill()
                    del hubs[victim.name]   # its samples end here: the process has gone
                    print(f"tournament: {victim.name} killed at {t_kill:.1f} s", flush=True)
                    time.sleep(a.down)
                    victim.start_hub()
                    hubs[f"{victim.name} (again)"] = victim.hub
                    soak.kills.append((victim.name, t_kill, soak.clock.now()))
                    print(f"tournament: {victim.name} started again at {soak.clock.now():.1f} s", flush=True)
                time.sleep(0.2)
            for name, h in hubs.items():   # the last sample with every device still at work
                sample(soak, name, h)
            soak.stop_posting.set()
            for p in posters:
                p.join(REPLY_TIMEOUT + 5)
            posting_stopped = soak.clock.now()
            time.sleep(3)   # what is on its way arrives
            soak.stop_viewing.set()
            for v in viewers:
                v.wake()
            for v in viewers:
                v.join(10)
            for d in keydesks:
                d.join(REPLY_TIMEOUT + 5)
            alive = [t.name for t in [*viewers, *posters, *keydesks] if t.is_alive()]
            res, problems = judge(soak, viewers, posting_stopped)
            if alive:
                problems.append(f"threads still running: {alive[:10]}")
            for p in posters:
                if p.error:
                    problems.append(f"{p.name}: {p.error}")
            ok = report(soak, a, res, problems, posters, viewers)
        finally:
            reports = hall.close()
    sweep_leftovers()
    if reports:
        print("sanitizer reports:\n" + "\n".join(reports))
        ok = False
    sys.exit(0 if ok else 1)


def memory_flat(series):
    """Resident memory and descriptors judged from the first sample after a minute (the hub's
    tables and the streams all made by then) to the last; the first minute is warm-up."""
    if len(series) < 2:
        return True, "too few samples"
    t0 = series[0][0]
    settled = [s for s in series if s[0] - t0 >= 60] or series[len(series) // 2:]
    base, last = settled[0], series[-1]
    rss_ok = last[1] <= base[1] * 1.10 + 2048
    fds_ok = last[2] <= base[2] + 8
    return rss_ok and fds_ok, f"settled {base[1] / 1024:.1f} MB, {base[2]} fds at {base[0]:.0f} s"


def report(soak, a, res, problems, posters, viewers):
    lines = ["# The tournament as a soak", "",
             f"4 laptops (the secretary with the hall screen, 3 mat laptops of 10 mats each), 30 referee phones "
             f"posting scores {a.rate:g} times a second each, 64 televisions (48 on boards, 16 on the hall "
             f"screen), 20 phones on the news of the four laptops, {a.news_rate:g} news posts a second per "
             f"laptop, a programme post every {a.programme_every:g} s; {a.seconds:.0f} s of posting; "
             + (f"{soak.kills[0][0]} killed at {soak.kills[0][1]:.1f} s and started again at "
                f"{soak.kills[0][2]:.1f} s." if soak.kills else "no laptop killed."), ""]
    sent = {"board": sum(len(s.ok) for s in soak.boards.values()),
            "topic": sum(len(s.ok) for s in soak.news.values()), "screen": len(soak.programme.ok)}
    tried = {"board": sum(len(s.tried) for s in soak.boards.values()),
             "topic": sum(len(s.tried) for s in soak.news.values()), "screen": len(soak.programme.tried)}
    lines += ["| records | posts tried | accepted | streams | owed at streams | received | lost | reconnects | "
              "streams ended by the kill |", "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    names = {"board": "board states", "screen": "programme versions", "topic": "news messages"}
    for kind in ("board", "screen", "topic"):
        r = res.get(kind, {})
        lines.append(f"| {names[kind]} | {tried[kind]} | {sent[kind]} | {r.get('streams', 0)} | {r.get('owed', 0)} | "
                     f"{r.get('got', 0)} | {r.get('lost', 0)} | {r.get('reconnects', 0)} | "
                     f"{r.get('ended by kill', 0)} |")
    lines += ["", "| hub | samples | VmRSS first / last / max | descriptors first / last / max | flat |",
              "|---|---:|---:|---:|---|"]
    flat_all = True
    for name, series in soak.samples.items():
        rss = [s[1] for s in series]
        fds = [s[2] for s in series]
        flat, how = memory_flat(series)
        flat_all &= flat
        lines.append(f"| {name} | {len(series)} | {rss[0] / 1024:.1f} / {rss[-1] / 1024:.1f} / {max(rss) / 1024:.1f} MB "
                     f"| {fds[0]} / {fds[-1]} / {max(fds)} | {'yes' if flat else 'NO'} ({how}) |")
        if not flat:
            problems.append(f"{name}: memory or descriptors grew ({how}; last {rss[-1] / 1024:.1f} MB, {fds[-1]} fds)")
    lines += ["", "Refused or failed posts (the killed laptop down, then its keys not yet granted again): "
              + ", ".join(f"{p.name} {p.failed}" for p in posters if p.failed) or "none", ""]
    lines += ["Problems: " + ("none" if not problems else f"{len(problems)}"), ""]
    lines += [f"- {p}" for p in problems[:40]]
    text = "\n".join(lines) + "\n"
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    with open(a.out, "w") as f:
        f.write(text)
    print(text)
    return not problems and flat_all


if __name__ == "__main__":
    main()
