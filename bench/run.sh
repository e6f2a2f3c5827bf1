#!/usr/bin/env bash
# Runs the benchmarks and prints one table: each figure, its reference measured in the
# same run, their ratio and the goal. Figures are medians of the repetitions each
# benchmark declares (at least 3); the service benchmarks run pinned to 4 CPUs when the
# machine has them (BENCH_CPUS overrides, e.g. BENCH_CPUS=0-3).
#   bench/run.sh [BUILD_DIR]      (default: build)
# BENCH_JSON=FILE also writes the table as JSON; BENCH_KEEP=DIR keeps the raw outputs.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin="$build/bin"
here=$(cd "$(dirname "$0")" && pwd)
shopt -s nullglob
benches=("$bin"/bench_*)
if [ ${#benches[@]} -eq 0 ]; then
  echo "no bench_* binaries in $bin (configure with -DTMV_BUILD_BENCH=ON and build)" >&2
  exit 1
fi
cpus=${BENCH_CPUS:-}
if [ -z "$cpus" ] && [ "$(nproc)" -ge 4 ]; then cpus=0-3; fi
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for b in "${benches[@]}"; do
  name=$(basename "$b")
  echo "==> $name${cpus:+ (CPUs $cpus)}" >&2
  # Interleaved, so that a slow spell of a shared machine does not fall on one row.
  "${pin[@]}" "$b" --benchmark_out="$out/$name.json" --benchmark_out_format=json \
    --benchmark_enable_random_interleaving=true >&2
done
echo "==> the rebuild with the real daemons (bench/rebuild_daemons.sh)" >&2
BENCH_CPUS="$cpus" "$here/rebuild_daemons.sh" "$build" 5 >"$out/rebuild_daemons.jsonl" || true
echo "==> memory of the real daemons (bench/memory.sh)" >&2
"$here/memory.sh" "$build" 3 >"$out/memory.jsonl"
# The door against the bare socket (door_ratio_bench): rows
# "row<TAB>name<TAB>figure<TAB>unit<TAB>reference<TAB>ratio", kept in $out/door_ratio.rows.
# It pins its own servers and clients (one CPU, or the first four it may use).
if [ -x "$bin/door_ratio_bench" ]; then
  echo "==> door_ratio_bench${cpus:+ (CPUs $cpus)}" >&2
  "${pin[@]}" "$bin/door_ratio_bench" | tee "$out/door_ratio.rows" >&2
fi
# fruweb answering while it holds a connection attack, against the same idle (rows as above).
if [ -x "$bin/fruweb" ]; then
  echo "==> fruweb under a connection attack (bench/fruweb_attack.py)" >&2
  python3 "$here/fruweb_attack.py" "$build" | tee "$out/fruweb_attack.rows" >&2
fi
# N machines (FLEET_MACHINES, default 3) through one Mosquitto in a storm and across a
# broker restart (rows as above). Not pinned: it is a whole fleet on this host.
if [ -x "$bin/fleet_subscriber" ] && { command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ]; }; then
  echo "==> a fleet through one broker (bench/fleet.py)" >&2
  python3 "$here/fleet.py" "$build" | tee "$out/fleet.rows" >&2 || true
fi
if [ -n "${BENCH_KEEP:-}" ]; then mkdir -p "$BENCH_KEEP" && cp "$out"/* "$BENCH_KEEP"/; fi
python3 "$here/table.py" "$out" "${BENCH_JSON:-}" "$cpus"
