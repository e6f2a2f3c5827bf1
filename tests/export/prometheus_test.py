#!/usr/bin/python3
"""The metrics files through the real tools an operator runs: vexad, platsim and fruexport
(each with --metrics-dir) write into one folder, a real node_exporter serves it with its
textfile collector, and a real Prometheus scrapes node_exporter on loopback. Every file
passes `promtool check metrics`; a query per family (vexad_*, platsim_*, fruexport_*,
tmv_door_*) returns the daemon's own series, not node_exporter's (whose process_* describe
itself); node_exporter reports no collision or textfile error; a rescan resets no counter;
"any unit off or absent" turns true after `fructl sim poweroff` and false after poweron.

    prometheus_test.py --bin BUILD/bin --plugin-dir DIR --sysroot DIR --broker-conf FILE

Exit 77 (skipped) when prometheus, promtool, node_exporter or mosquitto is not installed.
"""
import argparse
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

ARGS = None
WAIT = 60.0  # bound of every wait, seconds
TOOLS = {
    "prometheus": ["prometheus"],
    "promtool": ["promtool"],
    "node_exporter": ["prometheus-node-exporter", "node_exporter"],
    "mosquitto": ["mosquitto"],
}


def find(names):
    for n in names:
        p = shutil.which(n) or shutil.which(n, path="/usr/sbin:/usr/bin:/sbin:/bin")
        if p:
            return p
    return None


def free_port():
    """A loopback port nobody listens on now (the kernel picks it)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, pred):
    end = time.monotonic() + WAIT
    last = None
    while time.monotonic() < end:
        try:
            last = pred()
        except (OSError, ValueError, KeyError):
            last = None
        if last:
            return last
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def threads_of(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise ValueError("no Threads line")


def file_value(path, family, labels=""):
    """The value of the first sample of `family` in a text-format file (None when absent)."""
    for line in open(path):
        if line.startswith(family + "{" if labels or "{" in line.split(" ")[0] else family + " "):
            name, _, value = line.rpartition(" ")
            if labels in name:
                return float(value)
    return None


class Metrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        c = cls
        c.tools = {k: find(v) for k, v in TOOLS.items()}
        c.work = tempfile.mkdtemp(prefix="tmv-prometheus-")
        c.procs = []
        c.run_dir = os.path.join(c.work, "run")
        c.textfiles = os.path.join(c.work, "textfile")
        os.mkdir(c.run_dir, 0o700)
        os.mkdir(c.textfiles)
        env = dict(os.environ, TMV_RUN_DIR=c.run_dir)

        def spawn(name, argv):
            log = open(os.path.join(c.work, name + ".log"), "wb")
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                 env=env)
            c.procs.append(p)
            return p

        c.spawn = spawn
        try:
            b = ARGS.bin
            c.platsim = spawn("platsim", [os.path.join(b, "platsim"), "--run-dir", c.run_dir,
                                          "--metrics-dir", c.textfiles, "--metrics-interval", "0.2"])
            wait_for("platsim's door", lambda: os.path.exists(os.path.join(c.run_dir, "pmon_door")))
            c.vexad = spawn("vexad", [os.path.join(b, "vexad"), "--run-dir", c.run_dir, "--sysroot",
                                      ARGS.sysroot, "--plugin-dir", ARGS.plugin_dir, "--metrics-dir",
                                      c.textfiles, "--metrics-interval", "0.2"])
            wait_for("vexad's rebuild", lambda: subprocess.run(
                [os.path.join(b, "fructl"), "--run-dir", c.run_dir, "settle"],
                capture_output=True, timeout=WAIT).returncode == 0)
            # The broker, as the fleet runs it (docs/mosquitto-fleet.conf), on a Unix socket.
            sock = os.path.join(c.work, "mqtt.sock")
            conf = os.path.join(c.work, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write(open(ARGS.broker_conf).read())
                f.write(f"\nlistener 0 {sock}\nallow_anonymous true\npersistence_location {c.work}/\n"
                        f"user {pwd.getpwuid(os.geteuid()).pw_name}\n")
            spawn("mosquitto", [c.tools["mosquitto"], "-c", conf])
            wait_for("the broker's socket", lambda: os.path.exists(sock))
            c.fruexport = spawn("fruexport", [
                os.path.join(b, "fruexport"), "--broker", sock, "--machine", "m1", "--run-dir",
                c.run_dir, "--state-file", os.path.join(c.work, "fruexport.state"), "--metrics-dir",
                c.textfiles, "--metrics-interval", "0.2"])
            c.vexad_prom = os.path.join(c.textfiles, "vexad.prom")
            c.platsim_prom = os.path.join(c.textfiles, "platsim.prom")
            c.export_prom = os.path.join(c.textfiles, "fruexport-m1.prom")
            # The exporter has published the machine's rebuild and had it acknowledged.
            wait_for("fruexport's acknowledgements", lambda: (
                file_value(c.export_prom, "fruexport_acknowledged_total") or 0) > 0)

            c.ne_port, c.prom_port = free_port(), free_port()
            c.node_exporter = spawn("node_exporter", [
                c.tools["node_exporter"], f"--web.listen-address=127.0.0.1:{c.ne_port}",
                "--collector.disable-defaults", "--collector.textfile",
                f"--collector.textfile.directory={c.textfiles}"])
            pconf = os.path.join(c.work, "prometheus.yml")
            with open(pconf, "w") as f:
                f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                        "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                        f"      - targets: ['127.0.0.1:{c.ne_port}']\n")
            spawn("prometheus", [c.tools["prometheus"], f"--config.file={pconf}",
                                 f"--storage.tsdb.path={os.path.join(c.work, 'tsdb')}",
                                 f"--web.listen-address=127.0.0.1:{c.prom_port}"])
            wait_for("Prometheus's first scrape of node_exporter",
                     lambda: c.query('up{job="node"}') == [1.0])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in cls.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        if os.environ.get("TMV_KEEP_WORK"):
            print("kept", cls.work, file=sys.stderr)
        else:
            shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def query_series(cls, expr):
        url = f"http://127.0.0.1:{cls.prom_port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        with urllib.request.urlopen(url, timeout=10) as r:
            body = json.load(r)
        if body.get("status") != "success":
            raise ValueError(body)
        return body["data"]["result"]

    @classmethod
    def query(cls, expr):
        return [float(s["value"][1]) for s in cls.query_series(expr)]

    def log(self, name):
        with open(os.path.join(self.work, name + ".log"), errors="replace") as f:
            return f.read()

    def test_promtool_accepts_every_file(self):
        files = sorted(os.listdir(self.textfiles))
        self.assertIn("vexad.prom", files)
        self.assertIn("platsim.prom", files)
        self.assertIn("fruexport-m1.prom", files)
        for name in files:
            if not name.endswith(".prom"):
                continue
            with open(os.path.join(self.textfiles, name), "rb") as f:
                r = subprocess.run([self.tools["promtool"], "check", "metrics"], stdin=f,
                                   capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(r.returncode, 0, f"{name}: {r.stdout}{r.stderr}")
            self.assertEqual(r.stdout + r.stderr, "", name)

    def same_as(self, expr, expected, what):
        """Waits until Prometheus's latest sample of `expr` is `expected()` (files and scrapes
        move on every second); fails naming what it last saw."""
        seen = []

        def check():
            seen[:] = [self.query(expr), expected()]
            return len(seen[0]) == 1 and seen[0][0] == seen[1]

        try:
            wait_for(what, check)
        except AssertionError:
            self.fail(f"{what}: Prometheus has {seen[0] if seen else '?'} for {expr}, "
                      f"the daemon {seen[1] if seen else '?'}")

    def test_each_family_is_the_daemons_own(self):
        # A figure that only the daemon has: its units, as its file states them (71 for the
        # default machine), and the acknowledged publications once the stream is idle.
        self.same_as('vexad_units_learned{job="node"}',
                     lambda: file_value(self.vexad_prom, "vexad_units_learned"), "vexad's units")
        self.assertGreater(self.query("vexad_units_learned")[0], 0)
        self.same_as('fruexport_acknowledged_total{machine="m1"}',
                     lambda: file_value(self.export_prom, "fruexport_acknowledged_total"),
                     "fruexport's acknowledged publications")
        # Threads of each process, against /proc: node_exporter's process_threads is its
        # own, and each daemon's family is the daemon's.
        self.same_as("vexad_process_threads", lambda: threads_of(self.vexad.pid), "vexad's threads")
        self.same_as('fruexport_process_threads{machine="m1"}', lambda: threads_of(self.fruexport.pid),
                     "fruexport's threads")
        # node_exporter's own families stay its own: no file defines one, and Prometheus
        # holds one series of its memory (a file's would be a second, or an error).
        # Only the .prom files, as the collector reads: a writer's temporary file is
        # renamed over its .prom at any moment.
        for name in os.listdir(self.textfiles):
            if not name.endswith(".prom"):
                continue
            with open(os.path.join(self.textfiles, name)) as f:
                for line in f:
                    family = line.split(" ")[2] if line.startswith("# TYPE ") else ""
                    self.assertFalse(family.startswith(("process_", "go_", "node_", "promhttp_")),
                                     f"{name} defines {family}, node_exporter's own")
        self.assertEqual(len(self.query('process_resident_memory_bytes{job="node"}')), 1)
        # The door families: vexad's doors, by their paths, with the calls this test made.
        doors = self.query_series('tmv_door_connections_total{job="node"}')
        paths = {s["metric"].get("door") for s in doors}
        self.assertIn(os.path.join(self.run_dir, "vexad_door"), paths)
        calls = self.query('sum(tmv_door_calls_total{job="node"})')
        self.assertTrue(calls and calls[0] > 0, calls)

    def fructl(self, *args):
        r = subprocess.run([os.path.join(ARGS.bin, "fructl"), "--run-dir", self.run_dir, *args],
                           capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, f"fructl {' '.join(args)}: {r.stdout}{r.stderr}")
        return r.stdout

    @staticmethod
    def file_series(path):
        """{family: type}, {family: set of label sets} of a text-format file; a histogram's
        series by its _count."""
        types, out = {}, {}
        with open(path) as f:
            for line in f:
                if line.startswith("# TYPE "):
                    _, _, name, kind = line.split()
                    types[name], out[name] = kind, set()
                    continue
                if line.startswith("#") or not line.strip():
                    continue
                series = line.rpartition(" ")[0]
                name, _, labels = series.partition("{")
                family = name[:-len("_count")] if name.endswith("_count") else name
                if types.get(family) == "histogram" and not name.endswith("_count"):
                    continue
                if family in out:
                    out[family].add(frozenset(
                        (k, v.replace('\\"', '"').replace("\\\\", "\\"))
                        for k, v in re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', labels)))
        return types, out

    def file_sum(self, path, family, labels):
        """The sum of the samples of `family` in a file whose labels include `labels`."""
        total = 0.0
        with open(path) as f:
            for line in f:
                series, _, value = line.rpartition(" ")
                name, _, text = series.partition("{")
                if line.startswith("#") or name != family:
                    continue
                if labels <= set(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', text)):
                    total += float(value)
        return total

    def all_series(self, family):
        """The series of `family` in every file of the folder (tmv_door_* is in several)."""
        out = set()
        for name in os.listdir(self.textfiles):
            if name.endswith(".prom"):
                out |= self.file_series(os.path.join(self.textfiles, name))[1].get(family, set())
        return out

    def test_every_family_of_vexad_and_platsim_is_theirs(self):
        # One query per family: Prometheus holds exactly the series the daemons' files have
        # (by their labels), none of node_exporter's own.
        for prom in (self.vexad_prom, self.platsim_prom):
            types, families = self.file_series(prom)
            self.assertGreater(len(families), 10, prom)
            for family in families:
                name = family + "_count" if types[family] == "histogram" else family
                seen = []

                def same():
                    want = self.all_series(family)
                    got = {frozenset((k, v) for k, v in s["metric"].items()
                                     if k not in ("__name__", "job", "instance"))
                           for s in self.query_series(f'{name}{{job="node"}}')}
                    seen[:] = [got, want]
                    return got == want and len(got) > 0

                try:
                    wait_for(f"Prometheus's series of {family}", same)
                except AssertionError:
                    self.fail(f"{family} ({os.path.basename(prom)}): Prometheus has "
                              f"{seen[0] - seen[1] if seen else '?'} beyond the files, lacks "
                              f"{seen[1] - seen[0] if seen else '?'}")

    def test_a_rescan_resets_no_counter(self):
        fan = ("fantray", "0")
        door = os.path.join(self.run_dir, "fruevent_door")
        expr = f'sum(tmv_door_calls_total{{job="node",door="{door}",method="poweron"}})'
        self.fructl("sim", "poweroff", *fan)
        self.fructl("sim", "poweron", *fan)

        # Prometheus has what vexad's file says (both move on every fraction of a second).
        self.same_as(expr, lambda: self.file_sum(self.vexad_prom, "tmv_door_calls_total",
                                                 {("door", door), ("method", "poweron")}),
                     "the power-on calls before the rescan")
        before = self.query(expr)[0]
        self.assertGreaterEqual(before, 1)
        self.fructl("rescan", "--wait")
        self.fructl("sim", "poweron", *fan)
        self.same_as(expr, lambda: before + 1, "power-on calls after the rescan")
        # No counter of vexad's or platsim's went back, over the whole run.
        for prom in (self.vexad_prom, self.platsim_prom):
            types, families = self.file_series(prom)
            for family in (f for f in families if types[f] == "counter"):
                self.same_as(f'sum(resets({family}{{job="node"}}[1h]))', lambda: 0.0,
                             f"the resets of {family}")

    def test_any_unit_off_or_absent_is_one_expression(self):
        alert = 'max(vexad_unit_state{job="node",state=~"off|absent"}) == 1'
        fan = ("fantray", "1")
        self.same_as(f"count({alert}) or vector(0)", lambda: 0.0, "no unit off or absent at first")
        self.fructl("sim", "poweroff", *fan)
        try:
            self.same_as(f"count({alert}) or vector(0)", lambda: 1.0,
                         "the alert after a power-off")
            off = self.query_series('vexad_unit_state{job="node",state="off"} == 1')
            self.assertEqual([s["metric"]["unit"] for s in off], ["FT1"], off)
            self.assertEqual(off[0]["metric"]["kind"], "fan-tray", off)
        finally:
            self.fructl("sim", "poweron", *fan)
        self.same_as(f"count({alert}) or vector(0)", lambda: 0.0, "the alert after a power-on")

    def test_node_exporter_reports_no_collision(self):
        # A few scrapes, so that an error would have shown.
        wait_for("two more scrapes", lambda: self.query(
            'count_over_time(up{job="node"}[1h])')[0] >= 4)
        self.assertEqual(self.query('node_textfile_scrape_error{job="node"}'), [0.0])
        log = self.log("node_exporter")
        for bad in ("collected before", "collision", "inconsistent", "level=error"):
            self.assertNotIn(bad, log, f"node_exporter logged it:\n{log[-3000:]}")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--plugin-dir", required=True)
    ap.add_argument("--sysroot", required=True)
    ap.add_argument("--broker-conf", required=True)
    ARGS, rest = ap.parse_known_args()
    missing = [k for k, v in TOOLS.items() if find(v) is None]
    if missing:
        print("skipped: not installed: " + ", ".join(missing), file=sys.stderr)
        return 77
    r = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if r.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
