#!/usr/bin/env python3
"""Assembles bench/run.sh's table from the benchmarks' JSON output.

    table.py OUT_DIR [JSON_FILE] [CPUS]

OUT_DIR holds <bench_binary>.json files (Google Benchmark), memory.jsonl (one JSON
object per daemon and run, from bench/memory.sh), door_ratio.rows, fruweb_attack.rows and
fleet.rows (door_ratio_bench's, bench/fruweb_attack.py's and bench/fleet.py's "row" lines:
name, figure, unit,
reference, ratio). Every figure is the median over the
repetitions; a row whose benchmark did not run is left out. Each row names its figure,
the reference it is compared with (measured in the same run), the ratio and the goal.
Rows of other benchmark files join by adding entries to ROWS.
"""
import json
import os
import re
import statistics
import sys

out_dir = sys.argv[1]
json_file = sys.argv[2] if len(sys.argv) > 2 else ""
cpus = sys.argv[3] if len(sys.argv) > 3 else ""

# name -> list of runs (each a dict of the benchmark's fields and counters)
runs = {}
for f in sorted(os.listdir(out_dir)):
    if not f.endswith(".json"):
        continue
    for b in json.load(open(os.path.join(out_dir, f))).get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        # Named without the repetition count, which each benchmark sets for itself.
        runs.setdefault(re.sub(r"/repeats:\d+", "", b["run_name"]), []).append(b)

memory = {}
path = os.path.join(out_dir, "memory.jsonl")
if os.path.exists(path):
    for line in open(path):
        line = line.strip()
        if line:
            d = json.loads(line)
            memory.setdefault(d["daemon"], []).append(d)


# bench/rebuild_daemons.sh: the rebuild with the real daemons and the replay of their trace.
daemons_rebuild = None
path = os.path.join(out_dir, "rebuild_daemons.jsonl")
if os.path.exists(path):
    for line in open(path):
        if line.strip():
            daemons_rebuild = json.loads(line)


def med(name, field):
    """Median of `field` over the runs of benchmark `name` (None when absent)."""
    vals = [r[field] for r in runs.get(name, []) if field in r]
    return statistics.median(vals) if vals else None


def time_us(name):
    rs = runs.get(name, [])
    if not rs:
        return None
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[rs[0]["time_unit"]]
    return statistics.median(r["real_time"] for r in rs) * scale


def mem(daemon, field):
    vals = [d[field] for d in memory.get(daemon, [])]
    return statistics.median(vals) if vals else None


RAW = "BM_RawRoundTrip/real_time"
REBUILD = "BM_Rebuild/iterations:1/manual_time"
REST = "BM_EventsAtRest/iterations:1"
STORM = "BM_HotPlugStorm/iterations:1/manual_time"
REPLAY = "BM_RebuildReplay/iterations:1/manual_time"
REBUILD_BARE = "BM_RebuildNoRecords/iterations:1/manual_time"
STORM_BARE = "BM_HotPlugStormNoRecords/iterations:1/manual_time"
BUILD = "BM_UnitSubtreeBuild/manual_time"
PARSE = "BM_UnitSubtreeParse/manual_time"
READY = "BM_ReadinessCall/real_time"

raw = time_us(RAW)
rows = []  # (what, figure, reference, ratio, goal, met)


def fmt_us(v):
    if v is None:
        return "-"
    if v >= 1000:
        return f"{v / 1000:.1f} ms"
    return f"{v:.1f} µs"


def add(what, figure, reference, ratio, goal, met):
    rows.append({"what": what, "figure": figure, "reference": reference,
                 "ratio": ratio, "goal": goal, "met": met})


# door_ratio_bench's rows: what each is, its reference and its goal (ratio -> met).
DOOR_ROWS = {
    "door_echo_1client_1cpu": ("door echo round trip, 1 client, client and server on one CPU",
                               "raw AF_UNIX SEQPACKET echo, same bytes, same CPU",
                               "≤ 1.25x", lambda r: r <= 1.25),
    "door_echo_1client_4cpu": ("door echo round trip, 1 client, free scheduling on 4 CPUs",
                               "raw SEQPACKET echo, same CPUs", "≤ 1.5x", lambda r: r <= 1.5),
    "door_echo_8clients_4cpu": ("door echo, 8 client processes, 4 CPUs",
                                "raw SEQPACKET server, one thread per connection",
                                "≥ 0.8x", lambda r: r >= 0.8),
}


def door_rows():
    path = os.path.join(out_dir, "door_ratio.rows")
    if not os.path.exists(path):
        return
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if len(f) != 6 or f[0] != "row" or f[1] not in DOOR_ROWS:
            continue
        what, ref_what, goal, met = DOOR_ROWS[f[1]]
        figure, unit, reference, ratio = float(f[2]), f[3], float(f[4]), float(f[5])
        show = fmt_us if unit == "us" else (lambda v: f"{v / 1000:.0f}k calls/s")
        add(what, show(figure), f"{ref_what}: {show(reference)}", f"{ratio:.2f}x", goal,
            met(ratio))


# fruweb_attack.py's rows: a request while 150 slow headers, 500 streams and 100 idle
# connections are held, against the same request on the idle fruweb.
FRUWEB_ROWS = {
    "fruweb_status_under_attack": "fruweb GET /api/status while holding 750 attacking connections",
    "fruweb_machine_under_attack": "fruweb GET /api/machine while holding 750 attacking connections",
}


def fruweb_rows():
    path = os.path.join(out_dir, "fruweb_attack.rows")
    if not os.path.exists(path):
        return
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if len(f) != 6 or f[0] != "row" or f[1] not in FRUWEB_ROWS:
            continue
        figure, reference, ratio = float(f[2]), float(f[4]), float(f[5])
        add(FRUWEB_ROWS[f[1]], fmt_us(figure), f"the same request, fruweb idle: {fmt_us(reference)}",
            f"{ratio:.2f}x", "≤ 2x", ratio <= 2)


def readiness_rows():
    t = time_us(READY)
    if t is None or raw is None:
        return
    add("plug-in method 5 (one nested daemon call), in-process, every thread on one CPU",
        fmt_us(t), f"raw round trip {raw:.1f} µs", f"{t / raw:.2f}x", "≤ 3x", t / raw <= 3)


def span_us(name):
    """(min, max) of the runs' times of benchmark `name`, in µs."""
    rs = runs.get(name, [])
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[rs[0]["time_unit"]]
    ts = [r["real_time"] * scale for r in rs]
    return min(ts), max(ts)


def rebuild_rows():
    t = time_us(REBUILD)
    calls = med(REBUILD, "daemon_calls")
    n_cpus = med(REBUILD, "cpus")
    if t is None or raw is None or not calls:
        return
    naive = calls * raw / n_cpus
    replay = time_us(REPLAY)
    lo, hi = span_us(REBUILD)
    if replay:
        rlo, rhi = span_us(REPLAY)
        add(f"start-up rebuild of the default machine (in-process, real doors; runs "
            f"{fmt_us(lo)}-{fmt_us(hi)})", fmt_us(t),
            f"its own {med(REPLAY, 'daemon_calls'):.0f} daemon calls on "
            f"{med(REPLAY, 'threads'):.0f} threads, traced in this run and replayed over bare "
            f"SEQPACKET sockets against a thread per connection: {fmt_us(replay)} "
            f"({fmt_us(rlo)}-{fmt_us(rhi)}); naive bound, calls x raw round trip / "
            f"{n_cpus:.0f} CPUs: {fmt_us(naive)}",
            f"{t / replay:.1f}x (naive {t / naive:.1f}x)", "≤ 2x the replay", t / replay <= 2)
        cpu, rcpu = med(REBUILD, "cpu_per_call_us"), med(REPLAY, "cpu_per_call_us")
        if cpu and rcpu:
            add("CPU per daemon call in the rebuild (the whole process: vexad's part and "
                "platsim's, and the benchmark's watcher)", fmt_us(cpu),
                f"the replay's CPU per call: {fmt_us(rcpu)}", f"{cpu / rcpu:.1f}x",
                "≤ 30 µs", cpu <= 30)
    else:
        add("start-up rebuild of the default machine (in-process, real doors)", fmt_us(t),
            f"{calls:.0f} daemon calls x raw round trip {raw:.1f} µs / {n_cpus:.0f} CPUs = "
            f"{fmt_us(naive)}", f"{t / naive:.1f}x", "≤ 2x", t / naive <= 2)
    for label, name, goal in (("during the rebuild", REBUILD, 500), ("at rest", REST, 250)):
        p99 = med(name, "delay_p99_us")
        if p99 is None:
            continue
        add(f"event delivery to a watcher, p99, {label} "
            f"({med(name, 'events'):.0f} events; p50 {fmt_us(med(name, 'delay_p50_us'))}, "
            f"to the tree's consumers p99 {fmt_us(med(name, 'handover_p99_us'))})",
            fmt_us(p99), f"raw round trip {raw:.1f} µs",
            f"{p99 / raw:.0f}x", f"p99 ≤ {fmt_us(goal)}", p99 <= goal)


STORM_DOOR = "BM_HotPlugStormControlDoor/iterations:1/manual_time"
STORM_OPS = ("poweroff", "poweron", "remove", "insert")


def storm_rows():
    # Against the raw replay of the storm's own call pattern under the registry's rule,
    # measured right after each storm run; the naive bound (every call in parallel on the
    # CPUs) stays in the description.
    for name, how in ((STORM, "through the simulator"),
                      (STORM_DOOR, "through the simulator's control door")):
        ops = med(name, "ops_per_s")
        replay = med(name, "replay_ops_per_s")
        if ops is None:
            continue
        calls = med(name, "calls_per_op")
        n_cpus = med(name, "cpus")
        lat = ", ".join(f"{k} {fmt_us(med(name, k + '_p99_us'))}" for k in STORM_OPS)
        what = f"hot-plug storm, 8 clients x 8 expanders, {how} (p99: {lat}"
        if raw is not None and calls:
            bound = n_cpus / (calls * raw * 1e-6)
            what += f"; naive bound {calls:.1f} calls x raw round trip / {n_cpus:.0f} CPUs = " \
                    f"{bound:.0f} ops/s, {100 * ops / bound:.0f} %"
        what += ")"
        if not replay:
            add(what, f"{ops:.0f} ops/s", "-", "-", "≥ 70 % of the replay", False)
            continue
        pattern = "/".join(f"{med(name, 'replay_' + k + '_calls'):.0f}" for k in STORM_OPS)
        rlat = ", ".join(f"{k} {fmt_us(med(name, 'replay_' + k + '_p99_us'))}" for k in STORM_OPS)
        add(what, f"{ops:.0f} ops/s",
            f"raw replay of its calls ({pattern} per power-off/on/remove/insert), a removal's "
            f"under one mutex: {replay:.0f} ops/s (p99: {rlat})",
            f"{100 * ops / replay:.0f} %", "≥ 70 %", ops / replay >= 0.7)


def records_rows():
    # The unit records' cost: the same run with them off is the reference.
    a, b = time_us(REBUILD), time_us(REBUILD_BARE)
    if a is not None and b is not None:
        add("unit records' cost on the rebuild (time with them)", fmt_us(a),
            f"without them: {fmt_us(b)}", f"{a / b:.3f}x", "≤ 1.05x", a / b <= 1.05)
    a, b = med(STORM, "ops_per_s"), med(STORM_BARE, "ops_per_s")
    if a and b:
        add("unit records' cost on the hot-plug storm (ops/s with them)", f"{a:.0f} ops/s",
            f"without them: {b:.0f} ops/s", f"{b / a:.3f}x slower", "≤ 1.05x", b / a <= 1.05)


def subtree_rows():
    b, p = time_us(BUILD), time_us(PARSE)
    if b is None:
        return
    add("cpu.conf sub-tree built (41 nodes, parse kept)", fmt_us(b),
        f"read and parse each time: {fmt_us(p)}", f"{b / p:.2f}x" if p else "-",
        "< 20 µs", b < 20)


def lookup_rows():
    small = time_us("BM_LookupByPath/depth:8/nodes:1000")
    big = time_us("BM_LookupByPath/depth:8/nodes:100000")
    if small is None or big is None:
        return
    add("path lookup, depth 8, in a tree of 100k nodes", fmt_us(big),
        f"the same in 1k nodes: {fmt_us(small)}", f"{big / small:.2f}x",
        "≈ 1x (cost follows depth)", big / small < 1.5)


def daemons_rebuild_rows():
    """The rebuild with the real daemons against the replay of the real vexad's trace."""
    d = daemons_rebuild
    if d and d["rebuild_ms"] and d["replay_ms"]:
        t_d = statistics.median(d["rebuild_ms"]) * 1e3
        r_d = statistics.median(d["replay_ms"]) * 1e3
        add(f"rebuild with the real daemons (fructl rescan, as vexad times it; runs "
            f"{fmt_us(min(d['rebuild_ms']) * 1e3)}-{fmt_us(max(d['rebuild_ms']) * 1e3)})",
            fmt_us(t_d),
            f"the real vexad's own {d['calls']:.0f} daemon calls on {d['threads']:.0f} threads, "
            f"traced (VEXAD_CALL_TRACE) and replayed as above, interleaved: {fmt_us(r_d)} "
            f"({fmt_us(min(d['replay_ms']) * 1e3)}-{fmt_us(max(d['replay_ms']) * 1e3)})",
            f"{t_d / r_d:.1f}x", "≤ 2x the replay", t_d / r_d <= 2)


def memory_rows():
    for daemon, goal in (("vexad", 8192), ("platsim", 4096)):
        rss = mem(daemon, "rss_kib")
        if rss is None:
            continue
        add(f"{daemon} resident, default machine learned (peak {mem(daemon, 'hwm_kib') / 1024:.1f} "
            f"MiB; anonymous {mem(daemon, 'anon_kib') / 1024:.1f} MiB, shared-library files "
            f"{mem(daemon, 'file_kib') / 1024:.1f} MiB; proportional share "
            f"{(mem(daemon, 'pss_kib') or 0) / 1024:.1f} MiB; {mem(daemon, 'threads'):.0f} threads)",
            f"{rss / 1024:.1f} MiB", f"goal {goal // 1024} MiB", f"{rss / goal:.2f}x",
            f"≤ {goal // 1024} MiB", rss <= goal)


def memory_after_use_rows():
    rest = mem("vexad", "rss_kib")
    rest_threads = mem("vexad", "threads")
    if rest is None or mem("vexad after tree", "rss_kib") is None:
        return
    mib = lambda kib: f"{kib / 1024:.1f} MiB"
    for stage, goal in (("vexad after tree", 10240), ("vexad after tree, idle", 10240),
                        ("vexad after storm", 16384)):
        rss = mem(stage, "rss_kib")
        add(f"{stage.replace('tree', 'a whole fructl tree').replace('storm', '10,000 storm operations')}"
            f" ({mem(stage, 'threads'):.0f} threads)", mib(rss), f"at rest {mib(rest)}",
            f"{rss / rest:.2f}x", f"≤ {goal // 1024} MiB", rss <= goal)
    idle = mem("vexad after storm, idle", "rss_kib")
    threads = mem("vexad after storm, idle", "threads")
    add(f"vexad idle a few seconds after the storm ({threads:.0f} threads; {rest_threads:.0f} at "
        "rest)", mib(idle), f"at rest {mib(rest)}", f"+{(idle - rest) / 1024:.1f} MiB",
        "≤ rest + 2 MiB, threads as at rest", idle <= rest + 2048 and threads <= rest_threads)


REBUILD_HIST = "BM_RebuildWithHistory/iterations:1/manual_time"
STORM_HIST = "BM_HotPlugStormWithHistory/iterations:1/manual_time"
HIST_APPEND = "BM_HistoryAppend/iterations:1"
SQLITE_INSERT = "BM_SqliteInsert/iterations:1"


def history_rows():
    """The history writer's cost on the rebuild and the storm, and its write rate."""
    t, th = time_us(REBUILD), time_us(REBUILD_HIST)
    if t and th:
        add("start-up rebuild with the history writer beside vexad", fmt_us(th),
            f"the same run without it: {fmt_us(t)}", f"{th / t:.3f}x", "≤ 1.05x",
            th / t <= 1.05)
    ops, opsh = med(STORM, "ops_per_s"), med(STORM_HIST, "ops_per_s")
    if ops and opsh:
        add("hot-plug storm with the history writer beside vexad", f"{opsh:.0f} ops/s",
            f"the same run without it: {ops:.0f} ops/s", f"{ops / opsh:.3f}x slower",
            "≤ 1.05x", ops / opsh <= 1.05)
    bare = med(STORM_BARE, "ops_per_s")
    if bare and opsh:
        add("hot-plug storm with the unit records and the history writer", f"{opsh:.0f} ops/s",
            f"the same run with both off: {bare:.0f} ops/s", f"{bare / opsh:.3f}x slower",
            "≤ 1.05x", bare / opsh <= 1.05)
    h, r = med(HIST_APPEND, "rows_per_s"), med(SQLITE_INSERT, "rows_per_s")
    if h and r:
        add(f"history write rate, tree events of {med(HIST_APPEND, 'row_bytes'):.0f} bytes in "
            f"batches of 256 (WAL, synchronous=FULL)", f"{h / 1000:.1f}k rows/s",
            f"SQLite's own insert of rows of the same bytes: {r / 1000:.1f}k rows/s",
            f"{h / r:.2f}x", "≥ 0.25x", h / r >= 0.25)



# fleet.py's rows: N machines through one Mosquitto in a hot-plug storm, then the same
# storm across a broker restart. key -> (what, reference, goal, met(figure, ratio)).
FLEET_ROWS = {
    "rate": ("events/s through the broker to the subscriber", "events/s the vexads posted",
             "≥ 0.9x", lambda f, r: r >= 0.9),
    "acked_rate": ("events/s the exporters had acknowledged by the broker",
                   "events/s the vexads posted", "≥ 0.9x", lambda f, r: r >= 0.9),
    "p99": ("delay from vexad's post to the subscriber, p99", "the p50", "≤ 1 s",
            lambda f, r: f <= 1000),
    "lost": ("events lost", "events posted", "0", lambda f, r: f == 0),
    "duplicates": ("duplicates (republished after a loss, recognised by boot and seq)",
                   "events posted", "-", lambda f, r: True),
    "broker_cpu": ("broker CPU", "one CPU", "-", lambda f, r: True),
}


def fleet_rows():
    path = os.path.join(out_dir, "fleet.rows")
    if not os.path.exists(path):
        return
    n = "?"
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if len(f) != 6 or f[0] != "row":
            continue
        if f[1] == "fleet_machines":
            n = f[2]
            continue
        if f[1] == "fleet_resync_lost":
            add(f"fleet of {n}: events the exporters lost to a resync", f[2],
                f"events posted: {f[4]}", f[5], "0", float(f[2]) == 0)
            continue
        parts = f[1].split("_", 2)
        if len(parts) != 3 or parts[2] not in FLEET_ROWS:
            continue
        what, ref_what, goal, met = FLEET_ROWS[parts[2]]
        phase = "storm" if parts[1] == "storm" else "storm across a broker restart"
        figure, ratio = float(f[2]), float(f[5])
        add(f"fleet of {n}, {phase}: {what}", f"{f[2]} {f[3]}", f"{ref_what}: {f[4]} {f[3]}",
            f"{ratio:.2f}x", goal, met(figure, ratio))


ROWS = [door_rows, fruweb_rows, fleet_rows, readiness_rows, rebuild_rows, daemons_rebuild_rows, storm_rows, records_rows,
        history_rows,
        subtree_rows, lookup_rows, memory_rows, memory_after_use_rows]
for r in ROWS:
    r()

print()
print(f"Benchmarks (medians; service rows on CPUs {cpus or 'all'}; raw round trip: one "
      "AF_UNIX SEQPACKET request/reply, client and echo on one CPU)")
print()
print("| what | figure | reference (same run) | ratio | goal | met |")
print("|---|---|---|---|---|---|")
for r in rows:
    print(f"| {r['what']} | {r['figure']} | {r['reference']} | {r['ratio']} | {r['goal']} | "
          f"{'yes' if r['met'] else 'no'} |")
if json_file:
    json.dump(rows, open(json_file, "w"), indent=1, ensure_ascii=False)
