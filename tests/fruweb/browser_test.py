#!/usr/bin/python3
"""fruweb in a real browser: headless Chromium (Selenium) against the real platsim, vexad
and fruweb of this build, started on a temporary run directory and system root.

    browser_test.py --bin BUILD/bin --plugin-dir DIR --sysroot DIR --artifacts DIR

Every wait is bounded and waits on the thing itself (the DOM, the tree), never a sleep.
A screenshot of the page is kept in the artifacts directory.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "fruweb"))
import browser  # noqa: E402  (tools/fruweb/browser.py)

ARGS = None
WAIT = 20.0  # bound of every wait, seconds
DEFAULT_MACHINE_FRUS = 902  # FRU nodes of the simulator's embedded machine, fully learned
MODULE_PREFIXES = ("DIMM", "EC", "CDC", "MEZZ", "WCI")
MODULE_SHORT = {"DIMM": "DIMM", "EC": "EC", "CDC": "CDC", "MEZZ": "MEZZ", "WCI": "WCI"}


def wait_for(what, fn, timeout=WAIT):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(0.02)  # between polls of a real call; never instead of waiting on it
    raise AssertionError("%s: not within %gs" % (what, timeout))


class Stack:
    """platsim, vexad (with the plug-in) and fruweb as processes."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="tmv-fruweb-")
        self.run_dir = os.path.join(self.work, "run")
        os.mkdir(self.run_dir, 0o700)
        self.root = os.path.join(self.work, "root")
        shutil.copytree(ARGS.sysroot, self.root, symlinks=True)
        self.procs = {}
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("TMV_RUN_DIR", "VEXA_SYSROOT", "FRUEVENT_DEBUG")}

    def binary(self, name):
        return os.path.join(ARGS.bin, name)

    def start(self, name, argv):
        with open(os.path.join(self.work, name + ".log"), "wb") as log:
            self.procs[name] = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=self.env)
        return self.procs[name]

    def log(self, name):
        try:
            with open(os.path.join(self.work, name + ".log"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def fructl(self, *args, check=True):
        r = subprocess.run([self.binary("fructl"), "--run-dir", self.run_dir] + list(args),
                           capture_output=True, text=True, timeout=WAIT, env=self.env)
        if check and r.returncode != 0:
            raise AssertionError("fructl %s failed: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r

    def tree(self):
        return json.loads(self.fructl("--json", "tree", "/frutree/chassis").stdout)

    def start_daemons(self):
        self.start("platsim", [self.binary("platsim"), "--foreground", "--run-dir", self.run_dir])
        wait_for("platsim answering", lambda: self.fructl("sim", "show", check=False).returncode == 0)
        self.start_vexad()
        wait_for("the rebuild learning %d FRUs" % DEFAULT_MACHINE_FRUS,
                 lambda: count_frus(self.tree()) == DEFAULT_MACHINE_FRUS)

    def start_vexad(self):
        self.start("vexad", [self.binary("vexad"), "--foreground", "--run-dir", self.run_dir,
                             "--sysroot", self.root, "--plugin-dir", ARGS.plugin_dir])
        wait_for("vexad answering", lambda: self.fructl("get", "/", check=False).returncode == 0)

    def start_fruweb(self, *extra):
        name = "fruweb%d" % len(self.procs)
        self.start(name, [self.binary("fruweb"), "--run-dir", self.run_dir, "--port", "0"] + list(extra))
        m = wait_for("fruweb saying where it serves",
                     lambda: re.search(r"serving (http://127\.0\.0\.1:(\d+)/)\?token=([0-9a-f]{64}) ",
                                       self.log(name)))
        self.token = m.group(3)
        return name, m.group(1), int(m.group(2))

    def stop(self, name):
        p = self.procs.pop(name)
        p.terminate()
        return p.wait(timeout=WAIT)

    def close(self):
        for name in list(self.procs)[::-1]:
            p = self.procs.pop(name)
            p.terminate()
            try:
                p.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.work, ignore_errors=True)


# ---- The tree, read independently of fruweb -------------------------------------------

def prop(node, name):
    for p in node.get("props", []):
        if p.get("name") == name:
            return p.get("value")
    return None


def is_fru(node):
    return prop(node, "ContainerInfo") is not None


def count_frus(node):
    return is_fru(node) + sum(count_frus(c) for c in node.get("children", []))


def expected_picture(chassis):
    """{unit id: (state, class, sorted module tokens)} as the page must draw the tree."""
    out = {}

    def absent(uid, below):
        out[uid] = ("absent", "", ())
        for s in below:
            out[uid + "/" + s] = ("absent", "", ())

    def walk(loc, uid):
        fru = next((c for c in loc.get("children", []) if is_fru(c)), None)
        always = {"EXB": ["SB0", "SB1"], "CSB": ["SC", "SCPER"]}.get(re.sub(r"\d+$", "", uid), []) \
            if "/" not in uid else []
        if fru is None:
            absent(uid, always)
            return
        mods = {}
        seen = set()
        for c in fru.get("children", []):
            name = c.get("name", "")
            kind = next((p for p in MODULE_PREFIXES if name.startswith(p)), None)
            if kind:
                have, total = mods.get(kind, (0, 0))
                mods[kind] = (have + any(is_fru(m) for m in c.get("children", [])), total + 1)
            elif not is_fru(c):
                seen.add(name)
                walk(c, uid + "/" + name)
        for s in always:
            if s not in seen:
                absent(uid + "/" + s, [])
        tokens = tuple(sorted("%s %d/%d" % (MODULE_SHORT[k], h, t) for k, (h, t) in mods.items()))
        out[uid] = ("on" if prop(fru, "STATE") == 1 else "off", fru.get("class", ""), tokens)

    for loc in chassis.get("children", []):
        walk(loc, loc["name"])
    return out


PICTURE_JS = """
return [...document.querySelectorAll('.unit')].map(b => [b.dataset.id, b.dataset.state,
  b.dataset.class, (b.querySelector('.mods') || {}).textContent || '']);
"""


def drawn_picture(driver):
    out = {}
    for uid, state, cls, mods in driver.execute_script(PICTURE_JS):
        tokens = tuple(sorted(t.strip() for t in mods.split("·") if t.strip()))
        out[uid] = (state, cls, tokens)
    return out


def picture_diff(want, have):
    lines = []
    for uid in sorted(set(want) | set(have)):
        if want.get(uid) != have.get(uid):
            lines.append("  %-16s tree %s, page %s" % (uid, want.get(uid), have.get(uid)))
    return "\n".join(lines[:40])


# ---- A forwarder whose connections the test can cut -----------------------------------

class Forwarder:
    """127.0.0.1:port -> fruweb. cut() drops every connection and refuses new ones until
    restore(); requests() gives the request heads the browser sent."""

    def __init__(self, target_port):
        self.target = target_port
        self.lock = threading.Lock()
        self.pairs = []
        self.heads = []
        self.refusing = False
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(64)
        self.port = self.srv.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.srv.accept()
            except OSError:
                return
            with self.lock:
                if self.refusing:
                    c.close()
                    continue
            try:
                u = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                c.close()
                continue
            with self.lock:
                self.pairs.append((c, u))
            threading.Thread(target=self._pump, args=(c, u, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(u, c, False), daemon=True).start()

    def _pump(self, a, b, upstream):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                if upstream and data[:4] in (b"GET ", b"HEAD"):
                    with self.lock:
                        self.heads.append(data.split(b"\r\n\r\n")[0].decode("latin-1"))
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        with self.lock:
            self.refusing = True
            pairs, self.pairs = self.pairs, []
        for c, u in pairs:
            for s in (c, u):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def restore(self):
        with self.lock:
            self.refusing = False

    def requests(self):
        with self.lock:
            return list(self.heads)

    def close(self):
        self.cut()
        self.srv.close()


def storm(stack, rounds, halfway):
    """Power-cycles CPU boards and a fan tray: several hundred events. It ends with the
    machine changed (so that a page that missed the end shows it). Sets `halfway` once
    half of the steps are done."""
    steps = []
    for r in range(rounds):
        for e in (1, 4, 6, 9, 12, 15):
            steps += [("poweroff", "slot0", str(e)), ("poweron", "slot0", str(e))]
        steps += [("poweroff", "fantray", "5"), ("remove", "fantray", "5"),
                  ("insert", "fantray", "5"), ("poweron", "fantray", "5")]
    steps += [("poweroff", "slot0", "9"), ("remove", "fantray", "5")]
    for i, s in enumerate(steps):
        stack.fructl("sim", *s)
        if i == len(steps) // 2:
            halfway.set()
    halfway.set()


class FruwebInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = Stack()
        try:
            cls.stack.start_daemons()
        except Exception:
            logs = cls.stack.log("platsim") + cls.stack.log("vexad")
            cls.stack.close()
            raise AssertionError("daemons did not start:\n" + logs)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def setUp(self):
        self.browser = None

    def tearDown(self):
        if self.browser:
            self.browser.quit()
        # One fruweb per test: a fruweb left running would read the next test's vexad too.
        for name in [n for n in self.stack.procs if n.startswith("fruweb")]:
            self.stack.stop(name)

    def open(self, url, token=True, extra_args=()):
        """The page at `url` (fruweb's address, or a forwarder's), entered with the token
        fruweb printed, as a user opens it."""
        self.browser = browser.Browser(extra_args=extra_args)
        d = self.browser.driver
        d.get(url + ("?token=" + self.stack.token if token else ""))
        browser.wait_loaded(d, WAIT)
        return d

    def wait_equal_to_tree(self, d, what):
        state = {}

        def equal():
            state["want"] = expected_picture(self.stack.tree())
            state["have"] = drawn_picture(d)
            return state["want"] == state["have"]
        try:
            wait_for(what, equal)
        except AssertionError as e:
            raise AssertionError("%s; differences:\n%s" % (e, picture_diff(state["want"], state["have"])))

    def test_1_every_unit_in_its_place_with_its_state(self):
        name, url, port = self.stack.start_fruweb()
        d = self.open(url)
        self.wait_equal_to_tree(d, "the page showing the learned machine")
        have = drawn_picture(d)
        self.assertEqual(sum(1 for v in have.values() if v[0] == "on"), len(have),
                         "the default machine is fully powered")
        # 8 fan trays, 6 power supplies, 2 CSBs each with SC and SCPER, the centerplane,
        # 18 expanders with two slot boards each, and the cards of the slot-1 boards.
        cards = sum(1 for u in have if re.fullmatch(r"EXB\d+/SB1/(IOC|PAR)\d", u))
        self.assertEqual(len(have), 8 + 6 + 6 + 1 + 18 * 3 + cards)
        self.assertGreater(cards, 0)
        places = d.execute_script("""
          const at = (id) => document.querySelector(`.unit[data-id="${id}"]`);
          const box = (id) => at(id).getBoundingClientRect();
          const inside = (id, sel) => !!at(id).closest(sel);
          const r = {fans: [], psus: [], exbs: [], columns: []};
          for (let i = 0; i < 8; i++) r.fans.push([inside('FT' + i, '#fans'), box('FT' + i).x]);
          for (let i = 0; i < 6; i++) r.psus.push([inside('PS' + i, '#psus'), box('PS' + i).x]);
          for (let i = 0; i < 18; i++) {
            const e = 'EXB' + i, b = box(e), s0 = box(e + '/SB0'), s1 = box(e + '/SB1');
            r.exbs.push([inside(e, '#exbs'), b.x]);
            r.columns.push(b.y < s0.y && s0.y < s1.y && Math.abs(s0.x - b.x) < 8 && Math.abs(s1.x - b.x) < 8);
          }
          r.csb = [inside('CSB0', '#csb0'), inside('CSB0/SC', '#csb0'), inside('CSB1/SCPER', '#csb1'),
                   inside('CP', '#cp')];
          r.legend = [...document.querySelectorAll('.legend .swatch')].map(s => s.dataset.state);
          r.badges = [...document.querySelectorAll('.unit .badge')].every(b => b.textContent.length > 0);
          return r;""")
        for group in ("fans", "psus", "exbs"):
            self.assertTrue(all(inside for inside, x in places[group]), group)
            xs = [x for inside, x in places[group]]
            self.assertEqual(xs, sorted(xs), "%s are not laid out in order" % group)
        self.assertTrue(all(places["columns"]), "every expander is a column: board, SB0, SB1")
        self.assertTrue(all(places["csb"]), places["csb"])
        self.assertEqual(places["legend"], ["on", "pending", "off", "absent"])
        self.assertTrue(places["badges"], "every unit carries its state as text too")
        # Units and modules are named from the server's table (/api/machine "names"): a
        # short name for every class drawn, never the bare class.
        named = d.execute_script("""
          const r = {};
          for (const b of document.querySelectorAll('.unit[data-class]:not([data-class=""])'))
            r[b.dataset.id] = [b.dataset.class, b.querySelector('.name').textContent,
                               (b.querySelector('.mods') || {}).textContent || ''];
          return r;""")
        self.assertEqual(len(named), len(have))
        # (The centerplane's short name is its class.)
        bare = {u: v for u, v in named.items() if v[0] == v[1] and v[0] != "centerplane"}
        self.assertEqual(bare, {}, "units shown by their bare class")
        self.assertEqual(named["FT0"][1], "fan tray")
        self.assertEqual(named["CSB1/SCPER"][1], "SC periph.")
        self.assertEqual(named["EXB4"][1], "expander")
        self.assertEqual(named["EXB4/SB1"][1], "hPCI-X")
        self.assertRegex(named["EXB4/SB0"][2], r"^(DIMM|EC) \d+/\d+ · (DIMM|EC) \d+/\d+$")
        # Clicking a unit shows its node, its properties and its decoded container word.
        d.execute_script("arguments[0].click()", d.find_element("css selector", '.unit[data-id="EXB4/SB1"]'))
        text = browser.wait_until(d, "(document.querySelector('#details .dhead') && "
                                  "document.getElementById('details').innerText)", WAIT, "the details")
        self.assertIn("/frutree/chassis/EXB4/exb/SB1/hpcix", text)
        self.assertIn("ContainerInfo", text)
        self.assertIn("slot-1 board 4", text)
        self.assertIn("expander board 4", text)
        shot = os.path.join(ARGS.artifacts, "fruweb-browser-test.png")
        d.save_screenshot(shot)
        print("screenshot: " + shot, file=sys.stderr)

    def test_2_poweroff_changes_the_colour_within_a_second_without_reload(self):
        name, url, port = self.stack.start_fruweb()
        d = self.open(url)
        self.wait_equal_to_tree(d, "the page showing the machine")
        d.execute_script("window.__sameDocument = true")
        reloads = d.execute_script("return fruweb.reloads")
        colour = "getComputedStyle(document.querySelector('.unit[data-id=\"%s\"]')).backgroundColor"
        # A fan tray's power-off posts no event; a CPU board's removes its 40 modules.
        for unit, sim, mods in (("FT2", ("fantray", "2"), ""), ("EXB5/SB0", ("slot0", "5"), "DIMM 0/32")):
            before = d.execute_script("return " + colour % unit)
            t0 = time.monotonic()
            self.stack.fructl("sim", "poweroff", *sim)
            browser.wait_until(d, "document.querySelector('.unit[data-id=\"%s\"]').dataset.state === 'off'"
                               % unit, WAIT, unit + " drawn powered off")
            elapsed = time.monotonic() - t0
            self.assertLess(elapsed, 1.0, "%s took %.3fs to change colour" % (unit, elapsed))
            self.assertNotEqual(d.execute_script("return " + colour % unit), before)
            if mods:
                browser.wait_until(d, "document.querySelector('.unit[data-id=\"%s\"] .mods')"
                                   ".textContent.includes('%s')" % (unit, mods), WAIT, unit + " modules")
            print("%s drawn off %.0f ms after fructl sim poweroff" % (unit, elapsed * 1000), file=sys.stderr)
        self.assertTrue(d.execute_script("return window.__sameDocument === true"), "the page was reloaded")
        self.assertEqual(d.execute_script("return fruweb.reloads"), reloads)
        for sim in (("fantray", "2"), ("slot0", "5")):
            self.stack.fructl("sim", "poweron", *sim)
        self.wait_equal_to_tree(d, "the page after powering both on again")

    def drop_during_storm(self, *fruweb_args):
        name, url, port = self.stack.start_fruweb(*fruweb_args)
        fwd = Forwarder(port)
        self.addCleanup(fwd.close)
        d = self.open("http://127.0.0.1:%d/" % fwd.port)
        self.wait_equal_to_tree(d, "the page showing the machine")
        # Some events first, so that the stream has an id to resume after.
        for s in (("poweroff", "slot0", "2"), ("poweron", "slot0", "2")):
            self.stack.fructl("sim", *s)
        browser.wait_until(d, "fruweb.seq > 0", WAIT, "events over the stream")
        self.wait_equal_to_tree(d, "the page after the first events")
        seq_before = d.execute_script("return fruweb.seq")
        fwd.cut()
        halfway = threading.Event()
        t = threading.Thread(target=storm, args=(self.stack, 2, halfway))
        t.start()
        wait_for("half of the storm", halfway.is_set)
        browser.wait_until(d, "!fruweb.connected", WAIT, "the lost connection noticed")
        fwd.restore()
        t.join()
        browser.wait_until(d, "fruweb.connected", WAIT, "the connection back")
        self.wait_equal_to_tree(d, "the page equal to the tree after the storm")
        for s in (("poweron", "slot0", "9"), ("insert", "fantray", "5"), ("poweron", "fantray", "5")):
            self.stack.fructl("sim", *s)
        self.wait_equal_to_tree(d, "the page equal to the tree after the repair")
        status = json.loads(subprocess.run(["curl", "-s", url + "api/status?token=" + self.stack.token], capture_output=True,
                                           text=True, timeout=WAIT).stdout) if shutil.which("curl") else None
        page = d.execute_script("return {seq: fruweb.seq, gaps: fruweb.gaps, reloads: fruweb.reloads,"
                                " resyncs: fruweb.resyncs, duplicates: fruweb.duplicates}")
        self.assertGreater(page["seq"], seq_before)
        if status:
            wait_for("the page at the hub's last event",
                     lambda: d.execute_script("return fruweb.seq") == json.loads(subprocess.run(
                         ["curl", "-s", url + "api/status?token=" + self.stack.token], capture_output=True, text=True,
                         timeout=WAIT).stdout)["hub"]["seq"])
        return d, fwd, page

    def test_3_connection_dropped_during_a_storm_resumes_without_a_gap(self):
        d, fwd, page = self.drop_during_storm()
        self.assertEqual(page["gaps"], 0, "events were missed")
        self.assertEqual(page["duplicates"], 0, "the resume sent events the page had")
        self.assertEqual(page["resyncs"], 0)
        self.assertEqual(page["reloads"], 1, "a resume must not reload the machine")
        resumed = [h for h in fwd.requests() if h.startswith("GET /api/events") and "Last-Event-ID:" in h]
        self.assertTrue(resumed, "the browser did not reconnect with Last-Event-ID")

    def test_4_resume_past_what_fruweb_holds_reloads_once(self):
        d, fwd, page = self.drop_during_storm("--ring-events", "16")
        self.assertEqual(page["resyncs"], 1)
        self.assertEqual(page["reloads"], 2, "one full reload on the resync notice")

    def test_5_a_restarted_vexad_is_followed_with_one_reload(self):
        name, url, port = self.stack.start_fruweb()
        d = self.open(url)
        self.wait_equal_to_tree(d, "the page showing the machine")
        boot = d.execute_script("return fruweb.boot")
        self.assertRegex(boot, r"^[0-9a-f]{32}$")
        self.assertEqual(self.stack.stop("vexad"), 0)
        browser.wait_until(d, "document.body.dataset.connection === 'degraded'", WAIT,
                           "the page saying vexad is unreachable")
        # The machine changes while vexad is away (the simulator cannot report it to the
        # plug-in, so fructl fails); the new vexad learns it afresh.
        self.stack.fructl("sim", "poweroff", "slot0", "11", check=False)
        sim = json.loads(self.stack.fructl("--json", "sim", "show").stdout)
        self.assertFalse(sim["machine"]["expanders"][11]["slot0"]["powered"])
        self.stack.start_vexad()
        wait_for("the rebuild", lambda: count_frus(self.stack.tree()) == DEFAULT_MACHINE_FRUS - 40)
        browser.wait_until(d, "fruweb.boot !== '%s' && document.body.dataset.connection === 'live'" % boot,
                           WAIT, "the page following the new vexad")
        self.wait_equal_to_tree(d, "the page equal to the new vexad's tree")
        page = d.execute_script("return {gaps: fruweb.gaps, reloads: fruweb.reloads, resyncs: fruweb.resyncs}")
        self.assertEqual(page, {"gaps": 0, "reloads": 2, "resyncs": 1}, "one reload for the new boot")
        self.stack.fructl("sim", "poweron", "slot0", "11")
        self.wait_equal_to_tree(d, "the page after the board is back")

    def test_6_https_with_a_log_in_on_a_configured_name(self):
        """fruweb as it is reached from another machine: HTTPS with the test's own
        certificate on 127.0.0.2 under the name chassis.test, a configured user, and
        curl and Chromium resolving that name to that address."""
        work = tempfile.mkdtemp(prefix="fruweb-tls-")
        self.addCleanup(shutil.rmtree, work, True)
        crt, key = os.path.join(work, "server.crt"), os.path.join(work, "server.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", crt, "-days", "2", "-subj", "/CN=chassis.test",
                        "-addext", "subjectAltName=DNS:chassis.test"],
                       check=True, capture_output=True, timeout=WAIT)
        hashed = subprocess.run([self.stack.binary("fruweb"), "--hash-password"], input="s3cret pw\n",
                                capture_output=True, text=True, check=True, timeout=WAIT).stdout.strip()
        self.assertRegex(hashed, r"^\$2y\$10\$")
        config = os.path.join(work, "web.yml")
        with open(config, "w") as f:
            f.write("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                    "basic_auth_users:\n  alice: '%s'\n" % hashed)
        name = "fruweb%d" % len(self.stack.procs)
        self.stack.start(name, [self.stack.binary("fruweb"), "--run-dir", self.stack.run_dir,
                                "--listen", "127.0.0.2", "--port", "0", "--host-name", "chassis.test",
                                "--web-config-file", config, "--machine-name", "lab chassis 7"])
        m = wait_for("fruweb saying where it serves",
                     lambda: re.search(r"serving https://chassis\.test:(\d+)/\?token=([0-9a-f]{64}) ",
                                       self.stack.log(name)))
        port, token = int(m.group(1)), m.group(2)
        base = "https://chassis.test:%d/" % port

        def curl(path, *args, name="chassis.test"):
            r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", crt,
                                "--resolve", "%s:%d:127.0.0.2" % (name, port),
                                "https://%s:%d%s" % (name, port, path)] + list(args),
                               capture_output=True, text=True, timeout=WAIT)
            return int(r.stdout or 0)
        cases = [
            ("the right log-in", ["-u", "alice:s3cret pw"], "/api/status", 200),
            ("a wrong password", ["-u", "alice:s3cret"], "/api/status", 401),
            ("an unknown user", ["-u", "bob:s3cret pw"], "/api/status", 401),
            ("no password", [], "/api/status", 401),
            ("no password, the page", [], "/", 401),
            ("no password, the stream", [], "/api/events", 401),
            ("the token instead", ["-H", "Authorization: Bearer " + token], "/api/status", 200),
            ("a forged host name", ["-u", "alice:s3cret pw", "-H", "Host: evil.test"], "/api/status", 421),
        ]
        for what, args, path, status in cases:
            self.assertEqual(curl(path, *args), status, what)
        self.assertEqual(curl("/api/status", "-u", "alice:s3cret pw", "-k", name="evil.test"), 421,
                         "another name pointed at the address")
        plain = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                "http://127.0.0.2:%d/api/status" % port],
                               capture_output=True, text=True, timeout=WAIT).stdout
        self.assertEqual(plain, "000", "plain HTTP on the HTTPS port")

        # Chromium trusts exactly this certificate and resolves both names to 127.0.0.2.
        spki = subprocess.run("openssl x509 -in '%s' -pubkey -noout | openssl pkey -pubin -outform der"
                              " | openssl dgst -sha256 -binary | base64" % crt, shell=True,
                              capture_output=True, text=True, check=True, timeout=WAIT).stdout.strip()
        args = ["--host-resolver-rules=MAP chassis.test 127.0.0.2, MAP evil.test 127.0.0.2",
                "--ignore-certificate-errors-spki-list=" + spki]

        def refused(url, status_text=None):
            """The browser got no page (a log-in prompt, or `status_text` in what it shows)."""
            b = browser.Browser(extra_args=args)
            try:
                b.driver.get(url)
                body = b.driver.execute_script("return document.body ? document.body.innerText : ''")
                live = b.driver.execute_script("return typeof window.fruweb !== 'undefined'")
                page = "/app.js" in b.driver.page_source
                ok = not live and not page and (status_text is None or status_text in body)
                if not ok:
                    print("%s: live %s, page %s, body %r" % (url, live, page, body[:300]), file=sys.stderr)
                return ok
            finally:
                b.quit()
        self.assertTrue(refused(base), "no password")
        self.assertTrue(refused("https://alice:wrong@chassis.test:%d/" % port), "a wrong password")
        self.assertTrue(refused("https://alice:s3cret%%20pw@evil.test:%d/" % port, "unexpected Host"),
                        "a forged host name")
        # The right log-in: the live page, named after the machine, follows the tree.
        d = self.open("https://alice:s3cret%%20pw@chassis.test:%d/" % port, token=False, extra_args=args)
        self.assertEqual(d.title, "lab chassis 7 · fruweb")
        self.wait_equal_to_tree(d, "the page over HTTPS showing the machine")
        d.execute_script("window.__sameDocument = true")
        reloads = d.execute_script("return fruweb.reloads")
        self.stack.fructl("sim", "poweroff", "fantray", "3")
        self.wait_equal_to_tree(d, "the page over HTTPS after a power-off (the stream)")
        self.assertTrue(d.execute_script("return window.__sameDocument === true"), "the page was reloaded")
        self.assertEqual(d.execute_script("return fruweb.reloads"), reloads, "redrawn by its stream")
        self.stack.fructl("sim", "poweron", "fantray", "3")
        self.wait_equal_to_tree(d, "the page over HTTPS after the power-on")

    def test_7_the_token_or_nothing(self):
        name, url, port = self.stack.start_fruweb()
        b = browser.Browser()
        try:
            b.driver.get(url)
            self.assertIn("open the URL fruweb printed", b.driver.execute_script("return document.body.innerText"))
        finally:
            b.quit()
        d = self.open(url)  # with the token: the page, and the token gone from the address
        self.assertEqual(d.current_url, url)
        self.wait_equal_to_tree(d, "the page entered with the token")

    def test_8_a_board_pull_is_one_row_that_opens_into_its_tree_events(self):
        missing = os.path.join(self.stack.work, "no-history", "history.db")
        name, url, port = self.stack.start_fruweb("--history-db", missing)
        d = self.open(url)
        self.wait_equal_to_tree(d, "the page showing the machine")
        self.stack.fructl("sim", "remove", "slot0", "6")
        row = "#events > li.ev.record.removed[data-unit=\"EXB6/SB0\"]"
        browser.wait_until(d, "document.querySelector('%s')" % row, WAIT, "the board pull's row")
        got = d.execute_script("""
          const li = document.querySelector(arguments[0]);
          const inner = li.querySelector(':scope > ol.evgroup');
          const top = [...document.querySelectorAll('#events > li.ev.removed:not(.record)')]
            .filter((e) => (e.dataset.unit || '').startsWith('EXB6/SB0') || !e.dataset.unit);
          const before = inner.hidden;
          li.querySelector('.evtoggle').click();
          return {text: li.querySelector('.evrow').innerText, hidden: before, shown: !inner.hidden,
                  inner: inner.children.length, top: top.length,
                  time: li.querySelector('.evtime').textContent};""", row)
        self.assertIn("removed", got["text"])
        self.assertIn("hot-plug remove", got["text"])
        self.assertTrue(got["hidden"], "closed until opened")
        self.assertTrue(got["shown"], "opens on a click")
        self.assertGreater(got["inner"], 1, "the board's removal and its modules'")
        self.assertEqual(got["top"], 0, "its tree events are in the row, not beside it")
        # Date, time and zone.
        self.assertRegex(got["time"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+$")
        # The unit pane says why it shows no history.
        d.execute_script("arguments[0].click()", d.find_element("css selector", '.unit[data-id="EXB6"]'))
        note = browser.wait_until(d, "(document.querySelector('#details .history-note') || {}).textContent",
                                  WAIT, "the history's note")
        self.assertIn("no history at " + missing, note)
        self.stack.fructl("sim", "insert", "slot0", "6")
        self.stack.fructl("sim", "poweron", "slot0", "6")
        self.wait_equal_to_tree(d, "the page after the board is back")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--plugin-dir", required=True)
    ap.add_argument("--sysroot", required=True)
    ap.add_argument("--artifacts", required=True)
    ARGS, rest = ap.parse_known_args()
    try:
        browser.find_binaries()
        import selenium  # noqa: F401
    except Exception as e:
        print("browser_test: %s" % e, file=sys.stderr)
        return 1
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
