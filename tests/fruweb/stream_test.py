#!/usr/bin/python3
"""fruweb following vexad's stream, through the real programs: platsim, vexad (with the
plug-in), fruhistd and fruweb of this build on a temporary run directory, read over
fruweb's JSON API as the page reads it.

    stream_test.py --bin BUILD/bin --plugin-dir DIR --sysroot DIR --artifacts DIR

- a power-off (no tree event) reaches the picture through its unit record, with no poll
  of the tree; a board pull is one record naming its tree events; a rescan is one
  rebuild, begun and ended, that keeps the event list;
- the unit pane's history comes from fruhistd's database, and says so when there is none;
- `--metrics-dir` writes a file `promtool check metrics` accepts, with the values the
  API shows.
Every wait is bounded and waits on the thing itself.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import browser_test as bt  # noqa: E402  (its Stack and waits; no browser is started here)

WAIT = bt.WAIT


class Api:
    def __init__(self, url, token):
        self.url, self.token = url, token

    def ready(self):
        """Waits until this fruweb has read the tree once and follows vexad."""
        bt.wait_for("fruweb following vexad", lambda: (lambda f: f["vexad"] == "connected" and
                                                       f["reloads"] >= 1)(self.get("/api/status")["feed"]))
        return self

    def elements(self, after, until):
        """The stream elements after cursor `after` ("boot:seq"), read from /api/events as
        the page reads them, up to the first for which `until` is true."""
        req = urllib.request.Request(self.url + "api/events?after=" + after,
                                     headers={"Authorization": "Bearer " + self.token})
        out = []
        with urllib.request.urlopen(req, timeout=WAIT) as r:
            kind = None
            for raw in r:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    kind = line[7:]
                elif line.startswith("data: ") and kind == "fru":
                    out.append(json.loads(line[6:]))
                    if until(out[-1]):
                        return out
                elif line.startswith("data: ") and kind == "resync":
                    raise AssertionError("a resync instead of the elements: " + line)

    def get(self, path, raw=False):
        req = urllib.request.Request(self.url + path.lstrip("/"),
                                     headers={"Authorization": "Bearer " + self.token})
        try:
            with urllib.request.urlopen(req, timeout=WAIT) as r:
                return r.read() if raw else json.load(r)
        except urllib.error.HTTPError as e:
            if raw:
                return e.code
            raise


def find_unit(unit, uid):
    if unit["id"] == uid:
        return unit
    for s in unit.get("slots", []):
        f = find_unit(s, uid)
        if f:
            return f
    return None


def state_of(machine, uid):
    for r in machine["regions"]:
        if r["name"] == uid.split("/")[0]:
            u = find_unit(r["unit"], uid)
            return u and u["state"]
    return None


class FruwebFollowsTheStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = bt.Stack()
        try:
            cls.stack.start_daemons()
            cls.db = os.path.join(cls.stack.run_dir, "history.db")
            cls.stack.start("fruhistd", [cls.stack.binary("fruhistd"), "--run-dir",
                                         cls.stack.run_dir, "--db", cls.db])
            bt.wait_for("fruhistd's database", lambda: os.path.exists(cls.db))
            cls.metrics = os.path.join(cls.stack.work, "metrics")
            os.mkdir(cls.metrics)
            name, url, _ = cls.stack.start_fruweb("--metrics-dir", cls.metrics,
                                                  "--metrics-interval", "0.2")
            cls.api = Api(url, cls.stack.token).ready()
        except Exception:
            logs = "".join(cls.stack.log(n) for n in ("platsim", "vexad", "fruhistd", "fruweb3"))
            cls.stack.close()
            raise AssertionError("daemons did not start:\n" + logs)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def wait_record(self, change, unit, after_seq):
        def found():
            for e in self.api.get("/api/machine")["events"]:
                if e["seq"] > after_seq and e.get("record") == "unit" and \
                        e["change"] == change and e["unit"] == unit:
                    return e
            return None
        return bt.wait_for("the %s record of %s in the event list" % (change, unit), found)

    def test_1_a_power_off_reaches_the_picture_through_its_record(self):
        seq = self.api.get("/api/machine")["seq"]
        before = self.api.get("/api/status")["feed"]
        self.stack.fructl("sim", "poweroff", "fantray", "3")
        rec = self.wait_record("powered-off", "FT3", seq)
        self.assertEqual(rec["cause"], {"type": "hot-plug", "method": "poweroff"})
        self.assertEqual(rec["events"], [], "a fan tray's power-off posts no tree event")
        self.assertIsInstance(rec["container_info"], int)
        bt.wait_for("FT3 drawn off", lambda: state_of(self.api.get("/api/machine"), "FT3") == "off")
        after = self.api.get("/api/status")["feed"]
        self.assertNotIn("sweeps", after, "the tree is never polled")
        self.assertEqual(after["reloads"], before["reloads"])
        self.assertLessEqual(after["region_reads"] - before["region_reads"], 2,
                             "the record's region is read, no other")
        self.stack.fructl("sim", "poweron", "fantray", "3")
        bt.wait_for("FT3 drawn on", lambda: state_of(self.api.get("/api/machine"), "FT3") == "on")

    def test_2_a_board_pull_is_one_record_naming_its_tree_events(self):
        seq = self.api.get("/api/machine")["seq"]
        self.stack.fructl("sim", "remove", "slot0", "4")
        rec = self.wait_record("removed", "EXB4/SB0", seq)
        self.assertEqual(rec["cause"]["type"], "hot-plug")
        events = {e["seq"]: e for e in self.api.get("/api/machine")["events"]}
        self.assertGreater(len(rec["events"]), 1, "the board's removal and its modules'")
        for s in rec["events"]:
            self.assertLess(s, rec["seq"])
            self.assertEqual(events[s]["name"], "vexa-fru-removed", s)
        # Its modules' removals (detached with the board, so naming no node) are listed
        # with the board, in its pane too.
        pane = {e["seq"] for e in self.api.get("/api/unit?id=EXB4/SB0")["events"]}
        self.assertLessEqual(set(rec["events"]) | {rec["seq"]}, pane)
        bt.wait_for("EXB4/SB0 drawn absent",
                    lambda: state_of(self.api.get("/api/machine"), "EXB4/SB0") == "absent")
        self.stack.fructl("sim", "insert", "slot0", "4")
        self.wait_record("inserted", "EXB4/SB0", rec["seq"])

    def test_3_a_rescan_is_one_rebuild_and_keeps_the_event_list(self):
        m = self.api.get("/api/machine")
        seq, reloads = m["seq"], self.api.get("/api/status")["feed"]["reloads"]
        self.stack.fructl("rescan")
        evs = self.api.elements("%s:%d" % (m["boot"], seq), lambda e: e.get("record") == "rebuild-end")
        begins = [e for e in evs if e.get("record") == "rebuild-begin"]
        ends = [e for e in evs if e.get("record") == "rebuild-end"]
        self.assertEqual((len(begins), len(ends)), (1, 1))
        self.assertEqual(begins[0]["reason"], "rescan")
        self.assertGreater(ends[0]["units"], 0)
        self.assertFalse([e for e in evs if e.get("record") == "unit" and
                          e["cause"]["type"] == "hot-plug"], "no hot-plug in a rebuild")
        self.assertEqual(self.api.get("/api/status")["feed"]["reloads"], reloads,
                         "the rebuild is followed, not reloaded: the event list stays")
        self.assertEqual([e["seq"] for e in evs], list(range(seq + 1, seq + 1 + len(evs))),
                         "gap-free")

    def test_4_the_unit_pane_shows_the_units_history(self):
        seq = self.api.get("/api/machine")["seq"]
        self.stack.fructl("sim", "poweroff", "fantray", "5")
        rec = self.wait_record("powered-off", "FT5", seq)

        def in_history():
            h = self.api.get("/api/unit?id=FT5")["history"]
            self.assertTrue(h["available"], h)
            return [r for r in h["rows"] if r.get("seq") == rec["seq"]]
        rows = bt.wait_for("the power-off in FT5's history", in_history)
        self.assertEqual(rows[0]["record"], "unit")
        self.assertEqual(rows[0]["change"], "powered-off")
        self.assertEqual(rows[0]["boot"], rec["boot"])
        h = self.api.get("/api/unit?id=FT5")["history"]
        self.assertEqual(h["database"], self.db)
        self.assertFalse([r for r in h["rows"] if r.get("unit") not in ("FT5", "") and
                          not r.get("unit", "").startswith("FT5/")], "only FT5 and below")
        self.stack.fructl("sim", "poweron", "fantray", "5")

    def test_5_no_history_database_is_said_in_the_pane(self):
        missing = os.path.join(self.stack.work, "nowhere", "history.db")
        name, url, _ = self.stack.start_fruweb("--history-db", missing)
        try:
            other = Api(url, self.stack.token).ready()
            h = other.get("/api/unit?id=FT0")["history"]
            self.assertFalse(h["available"])
            self.assertIn("no history at " + missing, h["note"])
            self.assertEqual(other.get("/api/unit?id=FT0")["schema"], 1)
        finally:
            self.stack.stop(name)

    def test_6_the_metrics_file(self):
        self.api.get("/api/machine")
        self.api.get("/", raw=True)
        self.assertEqual(self.api.get("/no-such-page", raw=True), 404)
        path = os.path.join(self.metrics, "fruweb.prom")

        def sample(text, name, labels=""):
            m = re.search(r"^%s%s (\S+)$" % (re.escape(name), re.escape(labels)), text, re.M)
            return float(m.group(1)) if m else None

        def written():
            try:
                with open(path) as f:
                    text = f.read()
            except OSError:
                return None
            counts = [sample(text, "fruweb_http_requests_total", '{route="%s",status="%s"}' % rs)
                      for rs in (("/api/machine", 200), ("page", 200), ("other", 404))]
            return text if all(v and v >= 1 for v in counts) else None
        text = bt.wait_for("the metrics file counting the requests by route and status", written)
        promtool = shutil.which("promtool")
        if promtool:
            r = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True,
                               text=True, timeout=WAIT)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr + text)
        else:
            print("promtool not installed: the file's format is not checked", file=sys.stderr)
        for family in ("fruweb_sse_clients", "fruweb_sse_clients_total", "fruweb_stream_seq",
                       "fruweb_stream_lag", "fruweb_vexad_connected", "fruweb_reloads_total"):
            self.assertIsNotNone(sample(text, family), family + "\n" + text)
        self.assertEqual(sample(text, "fruweb_vexad_connected"), 1)
        for reason in ("expired", "boot", "overflow"):
            self.assertIsNotNone(sample(text, "fruweb_stream_resyncs_total",
                                        '{reason="%s"}' % reason), reason)
        self.assertGreater(sample(text, "fruweb_stream_seq"), 0)
        self.assertNotRegex(text, r"(?m)^process_", "no family of node_exporter's own")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--plugin-dir", required=True)
    ap.add_argument("--sysroot", required=True)
    ap.add_argument("--artifacts", required=True)
    args, rest = ap.parse_known_args()
    bt.ARGS = args
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
