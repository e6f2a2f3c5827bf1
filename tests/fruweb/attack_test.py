#!/usr/bin/python3
"""fruweb under a connection attack from the same machine, through the real process:
while connections that send their header one byte at a time, event streams and idle
connections are held at once, a normal request is still answered promptly, and fruweb's
threads and memory stay within bounds; the caps per address and in total, and the header
deadline, each shed what passes them.

    attack_test.py --fruweb BUILD/bin/fruweb [--sanitizer address|thread]

Under a sanitizer the memory bound is not checked (the sanitizer's own shadow memory
grows with the connections) and any report in fruweb's output fails the test.

The bounds are correctness bounds, far from what a healthy server needs (a normal request
takes milliseconds; see docs/fruweb.md), so that a loaded machine does not make them
flake. Every wait is bounded and waits on the thing itself, never a sleep.
"""
import argparse
import json
import os
import re
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
WAIT = 20.0  # bound of every wait, seconds

SLOW_HEADERS = 150
STREAMS = 500
IDLE = 100
# A normal request must be answered within this while the attack is held.
ANSWER_BOUND_S = 1.0
# fruweb's threads: main, the feed, the janitor and the worker threads (4 by default),
# and what the libraries start; the old thread-per-connection server had 43 under a
# smaller attack.
MAX_THREADS = 16
# Growth of fruweb's resident memory while 750 connections are held: each may hold its
# connection buffer (32 KiB) and a stream its queue; this is far below 750 threads' stacks.
MAX_RSS_GROWTH_KIB = 64 * 1024


def wait_for(what, fn, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(0.02)  # between polls of a real state; never instead of waiting on it
    raise AssertionError("%s: not within %gs" % (what, timeout))


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return int(out["Threads"]), int(out["VmRSS"].split()[0])


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def connect(source, port):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(WAIT)
    s.connect(("127.0.0.1", port))
    return s


def closed_among(socks, closed, timeout):
    """Adds to `closed` the sockets of `socks` the server has closed (waiting up to
    `timeout` seconds for news), and returns it."""
    open_ = [s for s in socks if s not in closed]
    if open_:
        r, _, _ = select.select(open_, [], [], timeout)
        for s in r:
            try:
                if s.recv(4096) == b"":
                    closed.add(s)
            except OSError:
                closed.add(s)
    return closed


class Fruweb:
    def __init__(self, *extra):
        self.work = tempfile.mkdtemp(prefix="tmv-fruweb-attack-")
        self.log_path = os.path.join(self.work, "fruweb.log")
        run = os.path.join(self.work, "run")
        os.mkdir(run, 0o700)
        env = {k: v for k, v in os.environ.items() if k != "TMV_RUN_DIR"}
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([ARGS.fruweb, "--run-dir", run, "--port", "0"] + list(extra),
                                         stdout=log, stderr=subprocess.STDOUT, env=env)
        m = wait_for("fruweb saying where it serves",
                     lambda: re.search(r"serving http://127\.0\.0\.1:(\d+)/(\?token=([0-9a-f]+))?", self.log()))
        self.port = int(m.group(1))
        self.token = m.group(3) or ""

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def request(self, path, source="127.0.0.1"):
        """(status, body, seconds) of one GET on a fresh connection."""
        start = time.monotonic()
        s = connect(source, self.port)
        head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % path
        if self.token:
            head += "Authorization: Bearer %s\r\n" % self.token
        s.sendall((head + "\r\n").encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        took = time.monotonic() - start
        head, _, body = data.partition(b"\r\n\r\n")
        status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/") else 0
        return status, body, took

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        log = self.log()
        shutil.rmtree(self.work, ignore_errors=True)
        if "Sanitizer" in log or self.proc.returncode != 0:
            raise AssertionError("fruweb ended with %d:\n%s" % (self.proc.returncode, log[-6000:]))


class Attack:
    """The three kinds of connections, held until close(). The slow headers get one more
    byte each second from a thread, so that no idle timeout ends them."""

    def __init__(self, fw, slow=SLOW_HEADERS, streams=STREAMS, idle=IDLE):
        self.fw = fw
        self.socks = []
        self.slow = []
        self.stop = threading.Event()
        for _ in range(slow):
            s = connect("127.0.0.2", fw.port)
            s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            self.slow.append(s)
        self.streams = []
        head = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        if fw.token:
            head += "Authorization: Bearer %s\r\n" % fw.token
        for i in range(streams):
            s = connect("127.0.0.3" if i % 2 else "127.0.0.4", fw.port)
            s.sendall((head + "\r\n").encode())
            self.streams.append(s)
        self.idle = [connect("127.0.0.5", fw.port) for _ in range(idle)]
        self.socks = self.slow + self.streams + self.idle
        self.dripper = threading.Thread(target=self._drip, daemon=True)
        self.dripper.start()

    def _drip(self):
        while not self.stop.wait(1.0):  # the attack's own pace, one byte a second
            for s in self.slow:
                try:
                    s.send(b"a")
                except OSError:
                    pass

    def streams_started(self, timeout=WAIT):
        """How many streams have received their first state within `timeout`."""
        deadline = time.monotonic() + timeout
        pending = {s: b"" for s in self.streams}
        started = 0
        while pending and time.monotonic() < deadline:
            r, _, _ = select.select(list(pending), [], [], max(0.0, deadline - time.monotonic()))
            for s in r:
                try:
                    chunk = s.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    del pending[s]
                    continue
                pending[s] += chunk
                if b"event: state" in pending[s]:
                    started += 1
                    del pending[s]
        return started

    def close(self):
        self.stop.set()
        self.dripper.join(timeout=WAIT)
        for s in self.socks:
            s.close()


class UnderAttack(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4096 <= hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))

    def fruweb(self, *extra):
        fw = Fruweb(*extra)
        self.addCleanup(fw.close)
        return fw

    def test_1_a_normal_request_is_answered_while_the_attack_is_held(self):
        # Streams as many as the attack opens, so that every one is held, not refused.
        fw = self.fruweb("--max-clients", str(STREAMS + 12))
        status, _, _ = fw.request("/api/status")
        self.assertEqual(status, 200)
        threads0, rss0 = proc_status(fw.proc.pid)
        attack = Attack(fw)
        self.addCleanup(attack.close)
        started = attack.streams_started()
        self.assertEqual(started, STREAMS, "streams that never got their first state")
        if fw.token:  # fruweb's own count: every attacking connection is held
            wait_for("fruweb holding every connection",
                     lambda: json.loads(fw.request("/api/status")[1])["http"]["connections"]
                     >= SLOW_HEADERS + STREAMS + IDLE)
        for path in ("/api/status", "/", "/api/machine"):
            status, _, took = fw.request(path)
            self.assertEqual(status, 200, path)
            self.assertLess(took, ANSWER_BOUND_S, "%s took %.2fs under the attack" % (path, took))
        threads, rss = proc_status(fw.proc.pid)
        print("threads %d -> %d, RSS %d -> %d KiB with %d connections held" %
              (threads0, threads, rss0, rss, len(attack.socks)), file=sys.stderr)
        self.assertLessEqual(threads, MAX_THREADS, "a thread per connection?")
        if not ARGS.sanitizer:
            self.assertLessEqual(rss - rss0, MAX_RSS_GROWTH_KIB)

    def test_2_one_address_gets_its_share_and_no_more(self):
        fw = self.fruweb("--max-connections-per-address", "40")
        held = [connect("127.0.0.6", fw.port) for _ in range(60)]
        self.addCleanup(lambda: [s.close() for s in held])
        closed = set()
        wait_for("the connections past the cap of one address closed",
                 lambda: len(closed_among(held, closed, 0.1)) >= 20)
        status, _, took = fw.request("/api/status")
        self.assertEqual(status, 200, "another address is still answered")
        self.assertLess(took, ANSWER_BOUND_S)
        # The other 40 were held, not dropped: each is answered.
        kept = [s for s in held if s not in closed]
        self.assertEqual(len(kept), 40)
        for s in kept:
            head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            if fw.token:
                head += "Authorization: Bearer %s\r\n" % fw.token
            s.sendall((head + "\r\n").encode())
            self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 200"))

    def test_3_the_total_is_capped_and_late_headers_give_their_place_back(self):
        cap = 64
        fw = self.fruweb("--max-connections", str(cap), "--header-timeout-ms", "1000")
        base = open_descriptors(fw.proc.pid)
        held = [connect("127.0.0.%d" % (7 + i % 4), fw.port) for i in range(cap + 16)]
        self.addCleanup(lambda: [s.close() for s in held])
        # None of them ever sends a header. fruweb takes `cap` of them (the rest wait in
        # the kernel's queue), closes each at its header deadline, then takes the rest.
        closed = set()
        most = [0]

        def all_closed():
            most[0] = max(most[0], open_descriptors(fw.proc.pid) - base)
            return len(closed_among(held, closed, 0.05)) == len(held)
        wait_for("every idle connection closed at its header deadline", all_closed)
        self.assertLessEqual(most[0], cap, "descriptors past the total cap")
        self.assertGreater(most[0], cap // 2, "the connections were never taken")
        status, body, _ = fw.request("/api/status")
        self.assertEqual(status, 200, "a normal request is served again")
        if fw.token:
            self.assertGreaterEqual(json.loads(body)["http"]["header_timeouts"], len(held))


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--fruweb", required=True)
    ap.add_argument("--sanitizer", default="", help="the build's sanitizer, if any")
    ARGS, rest = ap.parse_known_args()
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
