#!/usr/bin/python3
"""fruweb's start, through the real program: what it refuses to serve (off loopback
without HTTPS or log-ins, a web configuration it cannot apply) exits 1 naming the reason,
before it listens anywhere; what it serves prints one URL that works as printed.

    start_test.py --fruweb BUILD/bin/fruweb
"""
import argparse
import grp
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

ARGS = None
WAIT = 20.0  # bound of every wait, seconds


class Start(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tmv-fruweb-start-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.run_dir = os.path.join(self.work, "run")
        os.mkdir(self.run_dir, 0o750)
        self.env = {k: v for k, v in os.environ.items() if k != "TMV_RUN_DIR"}

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def fruweb(self, *args, stdin=None):
        return subprocess.run([ARGS.fruweb, "--run-dir", self.run_dir] + list(args), input=stdin,
                              capture_output=True, text=True, timeout=WAIT, env=self.env)

    def test_refusals_name_their_reason(self):
        hashed = self.fruweb("--hash-password", stdin="pw\n").stdout.strip()
        users = self.write("users.yml", "basic_auth_users:\n  alice: '%s'\n" % hashed)
        self.write("junk.crt", "not a certificate\n")
        self.write("junk.key", "not a key\n")
        junk_tls = self.write("junk.yml", "tls_server_config:\n  cert_file: junk.crt\n  key_file: junk.key\n"
                                          "basic_auth_users:\n  alice: '%s'\n" % hashed)
        cases = [
            ("off loopback without HTTPS", ["--listen", "0.0.0.0"], "give a --web-config-file with tls_server_config"),
            ("off loopback, plain HTTP allowed, no users",
             ["--listen", "0.0.0.0", "--insecure-plain-http-off-loopback"], "basic_auth_users"),
            ("off loopback open to local users", ["--listen", "0.0.0.0", "--open-to-local-users",
                                                   "--web-config-file", users], "for loopback only"),
            ("a setting fruweb does not apply",
             ["--web-config-file", self.write("bad.yml", "tls_server_config:\n  min_version: TLS13\n")],
             "min_version is not supported"),
            ("a missing configuration file", ["--web-config-file", os.path.join(self.work, "none.yml")],
             "cannot read"),
            ("a certificate that is none", ["--listen", "127.0.0.1", "--port", "0", "--web-config-file", junk_tls],
             "cannot serve HTTPS"),
            ("an unknown readers' group", ["--readers-group", "no-such-group-here"], "no group"),
            ("nothing to listen on", ["--no-tcp"], "neither a TCP port nor a Unix socket"),
        ]
        for what, args, message in cases:
            r = self.fruweb(*args)
            self.assertEqual(r.returncode, 1, "%s: %s" % (what, r.stderr))
            self.assertIn(message, r.stderr, what)
            self.assertNotIn("serving", r.stderr, what)
        r = self.fruweb("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^fruweb \d+\.\d+")
        self.assertEqual(self.fruweb("--hash-password", stdin="").returncode, 1, "no password given")

    def test_the_url_printed_works_as_printed(self):
        log = os.path.join(self.work, "fruweb.log")
        with open(log, "wb") as out:
            p = subprocess.Popen([ARGS.fruweb, "--run-dir", self.run_dir, "--port", "0"],
                                 stdout=out, stderr=subprocess.STDOUT, env=self.env)
        self.addCleanup(p.wait, WAIT)
        self.addCleanup(p.terminate)
        deadline = time.monotonic() + WAIT
        m = None
        while m is None and time.monotonic() < deadline and p.poll() is None:
            with open(log) as f:
                m = re.search(r"serving (http://127\.0\.0\.1:\d+/\?token=([0-9a-f]{64})) ", f.read())
            if m is None:
                time.sleep(0.02)  # between reads of the log; never instead of waiting on it
        self.assertIsNotNone(m, "no URL printed")
        with urllib.request.urlopen(m.group(1), timeout=WAIT) as page:
            self.assertEqual(page.status, 200)
            self.assertIn(b"/app.js", page.read())
        token_file = os.path.join(self.run_dir, "fruweb_token")
        with open(token_file) as f:
            self.assertEqual(f.read().strip(), m.group(2), "the token file holds the token printed")
        st = os.stat(token_file)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o640)
        # The readers' group where fruweb may give files to it (as at vexad's door), else
        # the run directory's.
        try:
            readers = grp.getgrnam("tmv-readers").gr_gid
        except KeyError:
            readers = None
        if readers is not None and (os.geteuid() == 0 or readers in os.getgroups()):
            self.assertEqual(st.st_gid, readers, "the readers' group")
        else:
            self.assertEqual(st.st_gid, os.stat(self.run_dir).st_gid, "the run directory's group")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--fruweb", required=True)
    ARGS, rest = ap.parse_known_args()
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
