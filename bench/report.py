#!/usr/bin/env python3
"""Turns the raw figures of one bench/bench.sh run into the comparison table.

usage: report.py RESULTS.tsv META.json OUT.md [MICRO.txt]

RESULTS.tsv: one figure a line: workload, phase, metric, server ("hub", "peer" or "peer-nodelay"), value.
META.json: date, machine and run settings. The table goes to standard output and, with the
machine description and the microbenchmark output, to OUT.md.
"""
import json
import statistics
import sys
from collections import OrderedDict, defaultdict

results, meta_path, out_path = sys.argv[1], sys.argv[2], sys.argv[3]
micro_path = sys.argv[4] if len(sys.argv) > 4 else None
meta = json.load(open(meta_path))

values = defaultdict(list)  # (workload, phase, metric, server) -> [value per repetition]
order = OrderedDict()  # (workload, phase, metric) in the order first seen
for line in open(results):
    parts = line.rstrip("\n").split("\t")
    if len(parts) != 5:
        continue
    w, p, m, s, v = parts
    values[(w, p, m, s)].append(float(v))
    order.setdefault((w, p, m), None)

# Metrics shown as rows, with their unit and whether more is better; CPU figures go into the
# columns beside the rows of their phase instead.
METRICS = {
    "req_s": ("requests/s", True),
    "transfer_mb_s": ("transfer MB/s", True),
    "non2xx": ("non-2xx replies or socket errors", False),
    "p50_ms": ("latency p50 ms", False),
    "p99_ms": ("latency p99 ms", False),
    "max_ms": ("latency max ms", False),
    "lost": ("messages lost", False),
    "posts_s": ("posts/s", True),
    "delivered_s": ("delivered msg/s", True),
    "kb_per_stream": ("RSS kB per idle stream", False),
    "streams": ("idle streams held", None),
    "idle_cpu_ms": ("server CPU ms while held idle", False),
    "idle_wakeups_s": ("server wake-ups/s while held idle", False),
    "idle_keepalives_s": ("keepalive records/s received", None),
    "startup_ms": ("start-up ms (exec until the ports answer)", False),
    "rss_rest_kb": ("RSS kB at rest", False),
    "reply_ms": ("reply to the post ms", False),
    "last_ready_ms": ("last screen ready ms", False),
    "screen_bytes": ("bytes each screen received", None),
    # The whole hall at once (hall_bench): the capacity ramp's largest step that held, the
    # figures of that step, and the soak's drift and completeness.
    "held_posts_s": ("capacity board posts/s", True),
    "failed_posts_s": ("first board rate that failed, posts/s", None),
    "board_p50_ms": ("board latency p50 ms", False),
    "board_p99_ms": ("board latency p99 ms", False),
    "board_max_ms": ("board latency max ms", False),
    "board_lost": ("board states lost", False),
    "relay_delivered_s": ("relay delivered msg/s", True),
    "relay_p99_ms": ("relay latency p99 ms", False),
    "relay_lost": ("relay messages lost", False),
    "screen_versions": ("programme versions posted", None),
    "screen_missed": ("programme versions missed (over all screens)", False),
    "screen_ready_ms": ("slowest programme version at the last screen ms", False),
    "phone_req_s": ("phone page and APK requests/s", True),
    "phone_failed": ("phone page and APK requests failed", False),
    "rss_mb": ("hub RSS MB", False),
    "rss_ref_mb": ("hub RSS after the first minute MB", None),
    "rss_end_mb": ("hub RSS at the end MB", None),
    "rss_dev_pct": ("hub RSS largest deviation from the first minute %", False),
    "fds_ref": ("hub descriptors after the first minute", None),
    "fds_end": ("hub descriptors at the end", None),
    "fd_dev_pct": ("hub descriptors largest deviation from the first minute %", False),
    "board_incomplete_subs": ("board streams missing a state", False),
    "relay_incomplete_subs": ("topic subscribers missing a message", False),
    "screen_incomplete": ("screens missing a programme version", False),
}

# Pass/fail targets: (workload, metric) -> (kind, bound). "ratio>=" compares hub/peer medians,
# "ratio<=" likewise, "hub<=" and "hub>=" the hub's median alone.
TARGETS = {
    ("files-2k", "wrk", "req_s"): ("ratio>=", 1.0),
    ("files-1m", "wrk", "req_s"): ("ratio>=", 1.0),
    ("files-2k", "wrk", "p99_ms"): ("ratio<=", 1.0),
    ("files-1m", "wrk", "p99_ms"): ("ratio<=", 1.0),
    ("idle", "idle", "kb_per_stream"): ("hub<=", 8.0),
    ("idle", "idle", "idle_cpu_ms"): ("ratio<=", 1.0),
    ("startup", "startup", "startup_ms"): ("ratio<=", 2.0),
    ("startup", "startup", "rss_rest_kb"): ("hub<=", 10240.0),
    ("screen-24MiB", "screen", "last_ready_ms"): ("ratio<=", 1.5),
    ("screen-24MiB", "screen", "reply_ms"): ("ratio<=", 2.0),
}
# The hub alone: the whole hall at once holds 5,000 board posts/s; over the soak its memory and
# descriptors stay within 5 % of the first minute's and every stream gets all that was accepted.
TARGETS[("capacity", "capacity", "held_posts_s")] = ("hub>=", 5000.0)
TARGETS[("soak", "soak", "rss_dev_pct")] = ("hub<=", 5.0)
TARGETS[("soak", "soak", "fd_dev_pct")] = ("hub<=", 5.0)
for m in ("board_incomplete_subs", "relay_incomplete_subs", "screen_incomplete"):
    TARGETS[("soak", "soak", m)] = ("hub<=", 0.0)
for w in ("relay-ndjson-400", "relay-ws-400", "board-1x16", "board-30x16"):
    TARGETS[(w, "latency", "p99_ms")] = ("ratio<=", 1.0)
    TARGETS[(w, "throughput", "p99_ms")] = ("ratio<=", 1.0)
    TARGETS[(w, "throughput", "delivered_s")] = ("ratio>=", 1.0)

# At a fixed publishing rate the rates say nothing new; the latency phase shows its latencies
# and losses only.
HIDDEN = {("latency", "posts_s"), ("latency", "delivered_s")}

PEER = {"files": "nginx", "relay": "nchan", "board": "nchan", "idle": "nchan",
        "screen": "nginx (ready), sha1sum (reply)",
        "startup": "nginx", "capacity": "–", "soak": "–"}


def fmt(x):
    if x is None:
        return "–"
    if x == int(x) and abs(x) < 1e15:
        return f"{int(x):,}"
    a = abs(x)
    if a >= 1000:
        return f"{x:,.0f}"
    if a >= 100:
        return f"{x:.0f}"
    if a >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def cell(vs):
    if not vs:
        return "–", None
    med = statistics.median(vs)
    if len(vs) == 1:
        return fmt(med), med
    return f"{fmt(med)} [{fmt(min(vs))}–{fmt(max(vs))}]", med


def cpu(w, p, server):
    c = values.get((w, p, "client_cpu_pct", server))
    s = values.get((w, p, "server_cpu_pct", server))
    if not c or not s:
        return ""
    # The client runs several threads: its sum can stay well under its cores while one thread
    # (the publisher's, or one I/O thread) is saturated, so the busiest thread goes beside it.
    busiest = [max(a, b) for a, b in zip(values.get((w, p, "client_cpu_ctl_pct", server), []),
                                         values.get((w, p, "client_cpu_io_max_pct", server), []))]
    thread = f" ({statistics.median(busiest):.0f})" if busiest else ""
    return f"{statistics.median(c):.0f}{thread}/{statistics.median(s):.0f}"


rows = []
for (w, p, m) in order:
    if m not in METRICS or (p, m) in HIDDEN:
        continue
    label, _ = METRICS[m]
    hub_cell, hub = cell(values.get((w, p, m, "hub"), []))
    peer_cell, peer = cell(values.get((w, p, m, "peer"), []))
    ratio = None
    if hub is not None and peer is not None and peer != 0:
        ratio = hub / peer
    ratio_txt = f"{ratio:.2f}" if ratio is not None else "–"
    target = ""
    t = TARGETS.get((w, p, m))
    if t:
        kind, bound = t
        if kind in ("hub<=", "hub>="):
            ok = hub is not None and (hub <= bound if kind == "hub<=" else hub >= bound)
            target = f"{'PASS' if ok else 'FAIL'} ({'≤' if kind == 'hub<=' else '≥'} {bound:g})"
        elif ratio is None:
            # A peer that delivered nothing or had no latency sample cannot be beaten or lost to.
            target = "– (no peer figure)"
        else:
            ok = ratio >= bound if kind == "ratio>=" else ratio <= bound
            target = f"{'PASS' if ok else 'FAIL'} ({'≥' if kind == 'ratio>=' else '≤'} {bound:g}×)"
    peer_name = PEER.get(w.split("-")[0], "peer")
    rows.append((w, p, label, hub_cell, f"{peer_cell}", peer_name, ratio_txt, target, cpu(w, p, "hub"),
                 cpu(w, p, "peer")))

head = ("| workload | phase | metric | hub median [min–max] | peer median [min–max] | peer | ratio hub/peer | target "
        "| CPU % client (busiest thread)/server, hub run | CPU % client (busiest thread)/server, peer run |")
sep = "|" + "---|" * 10
table = [head, sep] + ["| " + " | ".join(r) + " |" for r in rows]

# The relay at 400 subscribers once more, against nchan with TCP_NODELAY on its sockets as the
# hub has (bench.sh's "nodelay" workload): the same workload without Nagle's algorithm merging
# nchan's records in the kernel. No target; it shows where a relay ratio comes from.
nodelay_rows = []
for w in ("relay-ndjson-400", "relay-ws-400"):
    for p, m in (("latency", "p50_ms"), ("latency", "p99_ms"), ("latency", "lost"), ("throughput", "posts_s"),
                 ("throughput", "delivered_s"), ("throughput", "lost")):
        nd_cell, nd = cell(values.get((w, p, m, "peer-nodelay"), []))
        if nd is None:
            continue
        hub_cell, hub = cell(values.get((w, p, m, "hub"), []))
        peer_cell, _ = cell(values.get((w, p, m, "peer"), []))
        ratio = f"{hub / nd:.2f}" if hub is not None and nd else "–"
        nodelay_rows.append((w, p, METRICS[m][0], hub_cell, peer_cell, nd_cell, ratio, cpu(w, p, "peer-nodelay")))
nodelay_table = []
if nodelay_rows:
    nodelay_table = [
        "| workload | phase | metric | hub | nchan | nchan with TCP_NODELAY | ratio hub/(nchan with TCP_NODELAY) "
        "| CPU % client (busiest thread)/server, nchan with TCP_NODELAY |",
        "|" + "---|" * 8,
    ] + ["| " + " | ".join(r) + " |" for r in nodelay_rows]

passed = sum(1 for r in rows if r[7].startswith("PASS"))
failed = sum(1 for r in rows if r[7].startswith("FAIL"))
summary = f"Targets: {passed} pass, {failed} fail."

print("\n".join(table))
print()
print(summary)
if nodelay_table:
    print()
    print("\n".join(nodelay_table))

md = [
    "# Benchmark results (bench/bench.sh)",
    "",
    f"- date: {meta['date']}",
    f"- machine: {meta['cpu']}, {meta['nproc']} cores; kernel {meta['kernel']}",
    f"- load average at start: {meta['load_start']}; at end: {meta.get('load_end', '?')}",
    f"- hub build: {meta['build']}; peer: {meta['peer']}",
    f"- repetitions: {meta['reps']}{' (quick run)' if meta.get('quick') else ''}; "
    f"phase length {meta['seconds']} s, wrk {meta['wrk']}; total run time {meta.get('elapsed', '?')}",
    *([f"- load client: {meta['client']}"] if meta.get("client") else []),
    *([f"- pinned: {meta['pin']}"] if meta.get("pin") else []),
    "",
    ("The servers and the load clients ran on cores of their own (above)" if meta.get("pin") else
     "Both servers and the load clients share the same cores") + "; only ratios from one run are",
    "comparable. Each cell is the median over the repetitions with the range in brackets. The",
    "CPU columns give the load client's CPU use (all its threads, and in brackets its busiest",
    "thread) and the server's during that phase (medians, % of one core), so that a client-bound",
    "figure shows.",
    "",
    *table,
    "",
    summary,
    "",
]
if nodelay_table:
    md += [
        "## Relay at 400 subscribers against nchan with TCP_NODELAY",
        "",
        "nginx leaves Nagle's algorithm on for its subscriber streams (it sets TCP_NODELAY only on",
        "keep-alive connections), so under a flood the kernel merges nchan's records into fewer",
        "segments. The hub sets TCP_NODELAY on every connection, so that each record leaves at once.",
        "Here nchan ran once more with TCP_NODELAY on every accepted socket (bench/nodelay_shim.cpp,",
        "loaded with LD_PRELOAD); no target applies.",
        "",
        *nodelay_table,
        "",
    ]
if micro_path:
    try:
        micro = open(micro_path).read().strip()
    except OSError:
        micro = ""
    if micro:
        md += ["## Microbenchmarks", "", "```", micro, "```", ""]
with open(out_path, "w") as f:
    f.write("\n".join(md))
