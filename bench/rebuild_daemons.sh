#!/usr/bin/env bash
# The rebuild with the real daemons against the replay of its own calls. Starts platsim
# and vexad (plug-in loaded) on a fresh run directory, vexad with VEXAD_CALL_TRACE set
# (vexaddaemon.h: it traces its outgoing door calls during each start-up or rescan), then
# REPS times, interleaved:
#   - `fructl rescan`, `fructl settle`, and the rebuild's duration as vexad itself gives
#     it (the vexad_rebuild_duration_seconds gauge: from the plug-ins' init to the end of
#     the last work they marked in progress);
#   - the replay of the trace of the previous rebuild (the start-up's, then each rescan's)
#     over bare SEQPACKET sockets: bench_rebuild's BM_RebuildReplay with
#     REBUILD_TRACE_FILE.
# Prints one JSON object: {"rebuild_ms": [...], "replay_ms": [...], "calls": N,
# "threads": T, "replay_cpu_per_call_us": [...]}. The daemons and the replay run on
# BENCH_CPUS (taskset) when it is set.
#   bench/rebuild_daemons.sh [BUILD_DIR] [REPS]      (default: build, 5)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
reps=${2:-5}
bin="$build/bin"
pin=()
[ -n "${BENCH_CPUS:-}" ] && pin=(taskset -c "$BENCH_CPUS")

run=$(mktemp -d "${TMPDIR:-/tmp}/tmv-rebuild-XXXXXX")
sim='' vexad=''
cleanup() {
  [ -n "$vexad" ] && kill -TERM "$vexad" 2>/dev/null
  [ -n "$sim" ] && kill -TERM "$sim" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT

"${pin[@]}" "$bin/platsim" --run-dir "$run" </dev/null >/dev/null 2>"$run/platsim.err" &
sim=$!
for _ in $(seq 100); do [ -S "$run/pmon_door" ] && break; sleep 0.05; done
VEXAD_CALL_TRACE="$run/trace.tsv" "${pin[@]}" "$bin/vexad" --run-dir "$run" \
  --sysroot "$build/sysroot" --plugin-dir "$build/plugins" </dev/null >/dev/null 2>"$run/vexad.err" &
vexad=$!
for _ in $(seq 100); do [ -S "$run/vexad_door" ] && break; sleep 0.05; done
fructl=("$bin/fructl" --run-dir "$run")
"${fructl[@]}" settle --timeout 20 >/dev/null

rebuilds=() replays=()
for ((i = 0; i < reps; ++i)); do
  "${fructl[@]}" rescan >/dev/null
  "${fructl[@]}" settle --timeout 20 >/dev/null
  rebuilds+=("$("${fructl[@]}" stats | awk '$1 == "vexad_rebuild_duration_seconds" { print $2 }')")
  # The rescan wrote the trace of the rebuild before it; replayed at once, so that both
  # figures of a round meet the same spell of the machine.
  REBUILD_TRACE_FILE="$run/trace.tsv" "${pin[@]}" "$bin/bench_rebuild" \
    --benchmark_filter='^BM_RebuildReplay/' --benchmark_format=json 2>/dev/null >"$run/replay$i.json"
  replays+=("$run/replay$i.json")
done

python3 - "${rebuilds[*]}" "${replays[@]}" <<'PY'
import json, sys
rebuild = [float(x) * 1e3 for x in sys.argv[1].split()]
replay, cpu, calls, threads = [], [], 0, 0
for path in sys.argv[2:]:
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        replay.append(b["real_time"])  # milliseconds (the benchmark's unit)
        cpu.append(b["cpu_per_call_us"])
        calls, threads = b["daemon_calls"], b["threads"]
print(json.dumps({"rebuild_ms": rebuild, "replay_ms": replay, "calls": calls,
                  "threads": threads, "replay_cpu_per_call_us": cpu}))
PY
