#!/usr/bin/env python3
"""A fleet through one real Mosquitto: N simulated machines (platsim + vexad + fruexport
each, on their own run directories) publish while each runs a hot-plug storm, and one
persistent QoS 1 subscriber (bench/fleet_subscriber.cc, libmosquitto) checks every machine's sequence for gaps and
duplicates and measures each event's delay from its post in vexad (its "time") to its
arrival. Two phases: a storm, then a storm across a broker restart.

    bench/fleet.py [BUILD_DIR] [--machines N] [--operations N] [--clients N]
                   [--exporter-cpus LIST] [--window N]

Prints "row" lines (key, figure, unit, reference, ratio) for bench/table.py and a summary
on standard error: per phase the events/s that reached the subscriber against the events/s
the vexads posted in the same run, the delays, losses, duplicates, the broker's CPU (from
/proc), and where the backlog sat when the storms ended (behind the exporters, or between
broker and subscriber). With --machines 1 --exporter-cpus C it measures one exporter on
one CPU against its own vexad's fastest storm. Exit code 1 when any event was lost.
FLEET_KEEP=1 keeps the run directories and logs.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
ap = argparse.ArgumentParser()
ap.add_argument("build", nargs="?", default=os.path.join(root, "build"))
ap.add_argument("--machines", type=int, default=int(os.environ.get("FLEET_MACHINES", "3")))
ap.add_argument("--operations", type=int, default=int(os.environ.get("FLEET_OPERATIONS", "1500")),
                help="hot-plug operations per machine and phase")
ap.add_argument("--clients", type=int, default=4, help="storm threads per machine")
ap.add_argument("--exporter-cpus", default=os.environ.get("FLEET_EXPORTER_CPUS", ""),
                help="pin every fruexport to these CPUs (taskset list)")
ap.add_argument("--window", type=int, default=0, help="fruexport --window (0: its default)")
ap.add_argument("--event-ring", type=int, default=65536,
                help="vexad --event-ring (its 16 MiB bound of JSON applies as well)")
ap.add_argument("--prefix", default="fleet")
args = ap.parse_args()
build = os.path.abspath(args.build)
bindir = os.path.join(build, "bin")
broker_bin = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
for need in (broker_bin, os.path.join(bindir, "fruexport"), os.path.join(bindir, "storm_client"),
             os.path.join(bindir, "fleet_subscriber")):
    if not need or not os.access(need, os.X_OK):
        print(f"fleet.py: {need} is missing; skipped", file=sys.stderr)
        sys.exit(0)

# vexad's ring (--event-ring, 65536 events by default here): an outage, or an exporter behind
# its vexad, is lossless while the ring holds what the storm posts meanwhile (its 16 MiB bound
# of JSON comes first here: about 16,000 events).
DEADLINE_S = 60  # any wait of the benchmark gives up after this
work = tempfile.mkdtemp(prefix="tmv-fleet-")
procs = []


def log(*a):
    print("fleet:", *a, file=sys.stderr, flush=True)


def spawn(argv, logname, **kw):
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=open(os.path.join(work, logname), "ab"),
                         stderr=subprocess.STDOUT, **kw)
    procs.append(p)
    return p


def wait_for(what, pred, deadline_s=DEADLINE_S):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.02)
    raise SystemExit(f"fleet.py: timed out waiting for {what} (logs in {work})")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def vexad_status(run):
    """vexad's stream position ("last_seq") and events posted, from `fructl stats`."""
    out = subprocess.run([os.path.join(bindir, "fructl"), "--json=short", "stats"], capture_output=True,
                         text=True, env=dict(os.environ, TMV_RUN_DIR=run), timeout=10)
    if out.returncode != 0:
        return None
    fam = {f["name"]: f["samples"] for f in json.loads(out.stdout)["families"]}
    value = lambda n: int(fam[n][0]["value"]) if fam.get(n) else 0
    return {"last_seq": value("vexad_stream_events_total"), "posted": value("vexad_events_posted_total")}


# --- the broker, with the documented fleet settings, on a Unix socket -----------------------
sock = os.path.join(work, "mqtt.sock")
conf = os.path.join(work, "mosquitto.conf")
with open(conf, "w") as f:
    f.write(open(os.path.join(root, "docs", "mosquitto-fleet.conf")).read())
    # A broker started as root drops to the user named here; as anyone else it stays.
    import pwd
    f.write(f"\nlistener 0 {sock}\nallow_anonymous true\npersistence_location {work}/\n"
            f"user {pwd.getpwuid(os.geteuid()).pw_name}\nlog_dest stderr\n")
broker = None


def start_broker():
    global broker
    broker = spawn([broker_bin, "-c", conf], "mosquitto.log")
    wait_for("the broker's socket", lambda: os.path.exists(sock))


def stop_broker():
    broker.send_signal(signal.SIGTERM)
    broker.wait(timeout=DEADLINE_S)
    procs.remove(broker)
    if os.path.exists(sock):
        os.unlink(sock)


# --- the subscriber: one persistent QoS 1 session on every machine's events ----------------
sub = None


def start_subscriber():
    global sub
    sub = subprocess.Popen([os.path.join(bindir, "fleet_subscriber"), sock, f"{args.prefix}/+/events",
                            "fleet-bench"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=open(os.path.join(work, "sub.log"), "ab"), text=True, bufsize=1)
    procs.append(sub)


def ask(line="report"):
    sub.stdin.write(line + "\n")
    sub.stdin.flush()
    return json.loads(sub.stdout.readline()) if line == "report" else None


def subscribed():
    return ask()["subscribed"]


# --- the machines --------------------------------------------------------------------------
machines = []


def start_machine(i):
    name = f"m{i + 1}"
    run = os.path.join(work, name)
    os.makedirs(run)
    env = dict(os.environ, TMV_RUN_DIR=run)
    sim = spawn([os.path.join(bindir, "platsim"), "--run-dir", run], f"{name}-platsim.log", env=env)
    wait_for(f"{name}'s platsim", lambda: os.path.exists(os.path.join(run, "pmon_door")))
    vexad = spawn([os.path.join(bindir, "vexad"), "--run-dir", run, "--sysroot",
                   os.path.join(build, "sysroot"), "--plugin-dir", os.path.join(build, "plugins"),
                   # The ring must hold what the storm posts while the broker is away.
                   "--event-ring", str(args.event_ring)],
                  f"{name}-vexad.log", env=env)
    machines.append({"name": name, "run": run, "sim": sim, "vexad": vexad, "env": env})


def start_exporter(m):
    argv = [os.path.join(bindir, "fruexport"), "--broker", sock, "--machine", m["name"],
            "--topic-prefix", args.prefix, "--run-dir", m["run"],
            "--state-file", os.path.join(m["run"], "fruexport.state"),
            # Written every 0.1 s: the acknowledged position is read from it to time the
            # exporters' own rate (the file costs one status call to vexad each time).
            "--metrics-dir", m["run"], "--metrics-interval", "0.1"]
    if args.window:
        argv += ["--window", str(args.window)]
    if args.exporter_cpus:
        argv = ["taskset", "-c", args.exporter_cpus] + argv
    m["export"] = spawn(argv, f"{m['name']}-fruexport.log", env=m["env"])


def metric(m, family):
    try:
        text = open(os.path.join(m["run"], f"fruexport-{m['name']}.prom")).read()
    except OSError:
        return None
    g = re.search(rf"^{family}{{[^}}]*}} (\S+)$", text, re.M)
    return float(g.group(1)) if g else None


def exporters_acked():
    """Every exporter's acknowledged position has reached its vexad's last event."""
    for m in machines:
        st = vexad_status(m["run"])
        if st is None or (metric(m, "fruexport_acknowledged_seq") or 0) < st["last_seq"]:
            return False
    return True


def caught_up():
    """Every machine's newest events have reached the subscriber."""
    got = ask().get("machines", {})
    for m in machines:
        st = vexad_status(m["run"])
        if st is None or got.get(m["name"], {}).get("last", 0) < st["last_seq"]:
            return False
    return True


def storm(restart_broker):
    """One storm on every machine at once; returns the phase's figures."""
    before = {m["name"]: vexad_status(m["run"])["last_seq"] for m in machines}
    cpu0 = {"broker": cpu_seconds(broker.pid), "sub": cpu_seconds(sub.pid)}
    for m in machines:
        cpu0[m["name"] + "/vexad"] = cpu_seconds(m["vexad"].pid)
        cpu0[m["name"] + "/export"] = cpu_seconds(m["export"].pid)
    t0 = time.monotonic()
    storms = [subprocess.Popen([os.path.join(bindir, "storm_client"), m["run"], str(args.operations),
                                str(args.clients)], stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(work, "storm.log"), "ab"), env=m["env"])
              for m in machines]
    broker_cpu = 0.0
    if restart_broker:
        time.sleep(0.5)  # mid-storm
        broker_cpu += cpu_seconds(broker.pid) - cpu0["broker"]
        stop_broker()
        log("broker stopped mid-storm")
        time.sleep(0.3)  # an outage, while the storm goes on
        start_broker()
        cpu0["broker"] = cpu_seconds(broker.pid)
        log("broker started again")
    for s in storms:
        s.wait(timeout=DEADLINE_S * 3)
    t_posted = time.monotonic() - t0
    # Where the backlog sits when the storms end: behind the exporters (vexad's last event
    # against the exporter's acknowledged one, from its metrics file of the last second),
    # or between the broker and the subscriber (acknowledged, not yet received).
    got = ask().get("machines", {})
    backlog = {"exporters": 0, "broker": 0}
    for m in machines:
        acked = metric(m, "fruexport_acknowledged_seq") or 0
        backlog["exporters"] += max(0, vexad_status(m["run"])["last_seq"] - acked)
        backlog["broker"] += max(0, acked - got.get(m["name"], {}).get("last", 0))
    # The exporters' own rate: the storm's events acknowledged by the broker, against the
    # same events posted by the vexads (the metrics file's 0.1 s period bounds the error).
    wait_for("the exporters to have every event acknowledged", exporters_acked, DEADLINE_S * 2)
    t_acked = time.monotonic() - t0
    wait_for("the subscriber to see every event", caught_up, DEADLINE_S * 2)
    t_through = time.monotonic() - t0
    broker_cpu += cpu_seconds(broker.pid) - cpu0["broker"]
    after = {m["name"]: vexad_status(m["run"])["last_seq"] for m in machines}
    events = sum(after[k] - before[k] for k in after)
    per = []
    for m in machines:
        n = after[m["name"]] - before[m["name"]]
        per.append({"machine": m["name"], "events": n,
                    "vexad_cpu": (cpu_seconds(m["vexad"].pid) - cpu0[m["name"] + "/vexad"]) / t_through,
                    "export_cpu": (cpu_seconds(m["export"].pid) - cpu0[m["name"] + "/export"]) / t_through})
    return {"events": events, "t_posted": t_posted, "t_through": t_through, "t_acked": t_acked,
            "sub_cpu": (cpu_seconds(sub.pid) - cpu0["sub"]) / t_through, "backlog": backlog,
            "broker_cpu": broker_cpu / t_through, "per": per}


def lost_and_dups():
    ms = ask().get("machines", {}).values()
    return sum(m["lost"] for m in ms), sum(m["duplicates"] for m in ms)


rows = []


def row(name, figure, unit, ref, ratio):
    rows.append(f"row\t{name}\t{figure}\t{unit}\t{ref}\t{ratio}")


failed = True
try:
    start_broker()
    start_subscriber()
    wait_for("the subscriber's subscription", subscribed)
    for i in range(args.machines):
        start_machine(i)
    for m in machines:
        wait_for(f"{m['name']}'s vexad", lambda: vexad_status(m["run"]) is not None)
        start_exporter(m)
    # The rebuild's events at the start must come through too.
    wait_for("the fleet's rebuild events", caught_up)
    results = {}
    for name, restart in (("storm", False), ("restart", True)):
        ask("phase " + name)
        lost_before, dups_before = lost_and_dups()
        r = storm(restart)
        lost, dup = lost_and_dups()
        d = ask()["phases"].get(name, {"p50": 0, "p99": 0})
        r.update(lost=lost - lost_before, dups=dup - dups_before, p50=d["p50"], p99=d["p99"], rate=r["events"] / r["t_through"],
                 posted_rate=r["events"] / r["t_posted"], acked_rate=r["events"] / r["t_acked"])
        results[name] = r
        log(f"{name}: {r['events']} events in {r['t_through']:.2f} s through the broker "
            f"({r['rate']:.0f}/s; vexad posted them in {r['t_posted']:.2f} s, {r['posted_rate']:.0f}/s; "
            f"the exporters had them acknowledged in {r['t_acked']:.2f} s, {r['acked_rate']:.0f}/s), "
            f"delay p50 {r['p50'] * 1000:.1f} ms p99 {r['p99'] * 1000:.1f} ms, lost {r['lost']}, "
            f"duplicates {r['dups']}, broker CPU {r['broker_cpu'] * 100:.0f} %, "
            f"subscriber CPU {r['sub_cpu'] * 100:.0f} %; at the storm's end {r['backlog']['exporters']} "
            f"events were behind the exporters, {r['backlog']['broker']} between broker and subscriber")
        for p in r["per"]:
            log(f"  {p['machine']}: {p['events']} events, vexad CPU {p['vexad_cpu'] * 100:.0f} %, "
                f"fruexport CPU {p['export_cpu'] * 100:.0f} %")
    n = len(machines)
    s, rs = results["storm"], results["restart"]
    ratio = lambda a, b: f"{a / b:.4f}" if b else "0"
    row("fleet_machines", n, "machines", n, 1)
    for key, r in (("storm", s), ("restart", rs)):
        row(f"fleet_{key}_rate", f"{r['rate']:.0f}", "ev/s", f"{r['posted_rate']:.0f}",
            ratio(r["rate"], r["posted_rate"]))
        # The exporters' acknowledged events/s beside vexad's posted events/s.
        row(f"fleet_{key}_acked_rate", f"{r['acked_rate']:.0f}", "ev/s", f"{r['posted_rate']:.0f}",
            ratio(r["acked_rate"], r["posted_rate"]))
        row(f"fleet_{key}_p99", f"{r['p99'] * 1000:.1f}", "ms", f"{r['p50'] * 1000:.1f}",
            ratio(r["p99"], r["p50"]))
        row(f"fleet_{key}_lost", r["lost"], "events", r["events"], ratio(r["lost"], r["events"]))
        row(f"fleet_{key}_duplicates", r["dups"], "events", r["events"], ratio(r["dups"], r["events"]))
        row(f"fleet_{key}_broker_cpu", f"{r['broker_cpu'] * 100:.0f}", "%", 100, f"{r['broker_cpu']:.2f}")
    lost_status = sum(metric(m, "fruexport_lost_events_total") or 0 for m in machines)
    row("fleet_resync_lost", f"{lost_status:.0f}", "events", s["events"] + rs["events"],
        ratio(lost_status, s["events"] + rs["events"]))
    print("\n".join(rows), flush=True)
    failed = s["lost"] or rs["lost"] or lost_status
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
    if os.environ.get("FLEET_KEEP") or sys.exc_info()[0] is not None:
        log("kept", work)
    else:
        shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if failed else 0)
