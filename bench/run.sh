#!/usr/bin/env bash
# Runs every bench_* binary in BUILD_DIR/bin and prints, for each benchmark family whose
# last argument varies (e.g. BM_LookupByPath/depth:8/nodes:N), the ratio of the time at
# the largest value of that argument to the time at the smallest.
#   bench/run.sh [BUILD_DIR]      (default: build)
set -euo pipefail
build=${1:-build}
bin="$build/bin"
shopt -s nullglob
benches=("$bin"/bench_*)
if [ ${#benches[@]} -eq 0 ]; then
  echo "no bench_* binaries in $bin (configure with -DTMV_BUILD_BENCH=ON and build)" >&2
  exit 1
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for b in "${benches[@]}"; do
  name=$(basename "$b")
  echo "==> $name" >&2
  "$b" --benchmark_out="$out/$name.json" --benchmark_out_format=json
done
python3 - "$out"/*.json <<'PY'
import json, re, sys
from collections import defaultdict

print("\nRatios (time at the largest last argument / time at the smallest):")
for path in sys.argv[1:]:
    data = json.load(open(path))
    groups = defaultdict(list)
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        parts = b["name"].split("/")
        m = re.fullmatch(r"(?:(\w+):)?(\d+)", parts[-1]) if len(parts) > 1 else None
        if not m:
            continue
        key = "/".join(parts[:-1])
        groups[(key, m.group(1) or "arg")].append((int(m.group(2)), b["real_time"], b["time_unit"]))
    for (key, arg), runs in sorted(groups.items()):
        if len(runs) < 2:
            continue
        runs.sort()
        (lo, tlo, unit), (hi, thi, _) = runs[0], runs[-1]
        ratio = thi / tlo if tlo else float("inf")
        print(f"  {key}: {arg} {hi} vs {lo}: {thi:.1f} / {tlo:.1f} {unit} = {ratio:.2f}x")
PY
