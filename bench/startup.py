#!/usr/bin/env python3
"""Start-up of a server: the time from its exec until every given port accepts a connection,
and its resident memory at rest a second later (VmRSS of the process and its children, so
that nginx's workers count).

    startup.py --ports P[,P2] --starts N -- COMMAND ARGS...

Starts the command N times, one after the other, each time waiting for the ports, reading the
memory, and stopping it (SIGTERM, then SIGKILL after 5 s). Prints the median of each figure as
`RESULT {"phase": "startup", "startup_ms": …, "rss_rest_kb": …}`. Talks to 127.0.0.1 only.
"""
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time


def answers(port):
    s = socket.socket()
    s.settimeout(0.2)
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def tree(pid):
    pids = [pid]
    for e in os.listdir("/proc"):
        if not e.isdigit():
            continue
        try:
            stat = open(f"/proc/{e}/stat").read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid:
            pids.append(int(e))
    return pids


def rss_kb(pid):
    total = 0
    for p in tree(pid):
        try:
            for line in open(f"/proc/{p}/status"):
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def once(cmd, ports):
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        waiting = list(ports)
        deadline = t0 + 20
        while waiting and time.monotonic() < deadline:
            if proc.poll() is not None:
                raise SystemExit(f"the server ended during its start (exit {proc.returncode})")
            waiting = [p for p in waiting if not answers(p)]
            if waiting:
                time.sleep(0.001)
        if waiting:
            raise SystemExit(f"port(s) {waiting} did not answer within 20 s")
        up_ms = (time.monotonic() - t0) * 1000
        time.sleep(1)
        return up_ms, rss_kb(proc.pid)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    args = sys.argv[1:]
    if "--" not in args:
        raise SystemExit(__doc__)
    cut = args.index("--")
    opts, cmd = args[:cut], args[cut + 1:]
    ports = [int(p) for p in opts[opts.index("--ports") + 1].split(",")]
    starts = int(opts[opts.index("--starts") + 1]) if "--starts" in opts else 5
    ups, rss = [], []
    for _ in range(starts):
        up, kb = once(cmd, ports)
        ups.append(up)
        rss.append(kb)
    print(f"started {starts} times: up after {statistics.median(ups):.1f} ms (median), "
          f"{statistics.median(rss)} kB resident at rest")
    print("RESULT " + json.dumps({"phase": "startup", "startup_ms": round(statistics.median(ups), 2),
                                  "rss_rest_kb": statistics.median(rss)}))


main()
