#!/usr/bin/python3
"""fruweb's answer time while it holds an attack, beside the same request on an idle
fruweb measured in the same run: the real program, 150 connections sending their header
a byte a second, 500 event streams and 100 idle connections (tests/fruweb/attack_test.py
holds them). Prints rows for bench/table.py:
    row<TAB>fruweb_status_under_attack<TAB>median µs<TAB>us<TAB>idle median µs<TAB>ratio
    row<TAB>fruweb_machine_under_attack<TAB>...
    fruweb_attack.py BUILD_DIR [REQUESTS]        (default 200 requests per figure)
"""
import os
import resource
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fruweb"))
import attack_test  # noqa: E402


def median_us(fw, path, n):
    times = []
    for _ in range(n):
        status, _, took = fw.request(path)
        if status != 200:
            raise SystemExit("fruweb answered %d to %s" % (status, path))
        times.append(took * 1e6)
    return statistics.median(times)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    attack_test.ARGS = type("Args", (), {"fruweb": os.path.join(build, "bin", "fruweb"), "sanitizer": ""})
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096 <= hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))
    fw = attack_test.Fruweb("--max-clients", str(attack_test.STREAMS + 12))
    try:
        idle = {p: median_us(fw, p, n) for p in ("/api/status", "/api/machine")}
        attack = attack_test.Attack(fw)
        try:
            if attack.streams_started() != attack_test.STREAMS:
                raise SystemExit("not every stream started")
            held = {p: median_us(fw, p, n) for p in ("/api/status", "/api/machine")}
        finally:
            attack.close()
    finally:
        fw.close()
    for name, path in (("fruweb_status_under_attack", "/api/status"),
                       ("fruweb_machine_under_attack", "/api/machine")):
        print("row\t%s\t%.1f\tus\t%.1f\t%.2f" % (name, held[path], idle[path], held[path] / idle[path]))


if __name__ == "__main__":
    main()
