#!/usr/bin/env bash
# Resident memory of the real daemons with the default machine learned: starts platsim
# and vexad (plug-in loaded) on a fresh run directory, waits until the rebuild's tree
# stands, and prints one JSON object per daemon: VmRSS and VmHWM (KiB) from
# /proc/PID/status, its threads, the resident anonymous and file-backed parts, and its
# proportional share (PSS, smaps_rollup). Then vexad's figures after use: right after a
# whole `fructl tree`, after a few seconds idle, right after a storm of 10,000 hot-plug
# operations (storm_client, 8 clients) and after a few seconds idle again.
#   bench/memory.sh [BUILD_DIR] [RUNS]      (default: build, 3 runs)
# With MEMORY_DETAIL=1 it also prints where vexad's memory sits (smaps by mapping kind),
# at rest and again idle after the storm, with the event ring's size from vexad's metrics.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
bin="$build/bin"

status_json() {  # pid name
  local pid=$1 name=$2
  python3 - "$pid" "$name" <<'PY'
import json, sys
pid, name = sys.argv[1], sys.argv[2]
st = {}
for line in open(f"/proc/{pid}/status"):
    k, _, v = line.partition(":")
    st[k] = v.strip()
kib = lambda k: int(st[k].split()[0])
# The proportional share: a shared library's pages divided among the processes mapping them.
pss = 0
for line in open(f"/proc/{pid}/smaps_rollup"):
    if line.startswith("Pss:"):
        pss = int(line.split()[1])
print(json.dumps({"daemon": name, "rss_kib": kib("VmRSS"), "hwm_kib": kib("VmHWM"),
                  "anon_kib": kib("RssAnon"), "file_kib": kib("RssFile"), "pss_kib": pss,
                  "threads": int(st["Threads"])}))
PY
}

detail() {  # pid: resident KiB by kind of mapping
  python3 - "$1" <<'PY'
import re, sys, collections
pid = sys.argv[1]
kinds = collections.Counter()
cur = None
for line in open(f"/proc/{pid}/smaps"):
    m = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
    if m:
        path = m.group(1)
        if path.startswith("/"):
            cur = "file " + path.rsplit("/", 1)[-1]
        elif path in ("[heap]", "[stack]"):
            cur = path
        elif path:
            cur = path
        else:
            cur = "anonymous (thread stacks, malloc arenas, mmap)"
    elif line.startswith("Rss:"):
        kinds[cur] += int(line.split()[1])
for k, v in kinds.most_common(12):
    print(f"  {v:7d} KiB  {k}")
PY
}

sim='' vexad='' run=''
cleanup() {
  [ -n "$vexad" ] && kill -TERM "$vexad" 2>/dev/null
  [ -n "$sim" ] && kill -TERM "$sim" 2>/dev/null
  wait 2>/dev/null || true
  if [ -n "$run" ]; then rm -rf "$run"; fi
  return 0
}
trap cleanup EXIT

for ((i = 0; i < runs; ++i)); do
  run=$(mktemp -d "${TMPDIR:-/tmp}/tmv-memory-XXXXXX")
  "$bin/platsim" --run-dir "$run" </dev/null >/dev/null 2>"$run/platsim.err" &
  sim=$!
  for _ in $(seq 100); do [ -S "$run/pmon_door" ] && break; sleep 0.05; done
  "$bin/vexad" --run-dir "$run" --sysroot "$build/sysroot" --plugin-dir "$build/plugins" \
    </dev/null >/dev/null 2>"$run/vexad.err" &
  vexad=$!
  # The rebuild takes a fraction of a second; the figures are read before anything asks
  # for the tree, so that no client's snapshot inflates the peak. The tree is counted
  # afterwards, to show the machine was learned.
  for _ in $(seq 100); do [ -S "$run/vexad_door" ] && break; sleep 0.05; done
  sleep "${MEMORY_SETTLE_S:-3}"
  v=$(status_json "$vexad" vexad)
  p=$(status_json "$sim" platsim)
  if [ "${MEMORY_DETAIL:-0}" = 1 ]; then
    echo "vexad by mapping:" >&2
    detail "$vexad" >&2
    echo "platsim by mapping:" >&2
    detail "$sim" >&2
  fi
  nodes=$( (set +o pipefail; "$bin/fructl" --run-dir "$run" --json=short tree / 2>/dev/null |
    python3 -c '
import json, sys
def count(n): return 1 + sum(count(c) for c in n.get("children", []))
try: print(count(json.load(sys.stdin)))
except Exception: print(0)') || true)
  echo "$v" | python3 -c "import json,sys; d=json.loads(sys.stdin.read()); d['nodes']=$nodes; print(json.dumps(d))"
  echo "$p"
  # After use: the tree read whole (its snapshot held, then let go), a storm of hot-plugs,
  # each read at once and again once vexad has been idle for a few seconds.
  status_json "$vexad" "vexad after tree"
  sleep "${MEMORY_IDLE_S:-3}"
  status_json "$vexad" "vexad after tree, idle"
  "$build/bin/storm_client" "$run" "${MEMORY_STORM_OPS:-10000}" 8 >"$run/storm.out" ||
    echo "storm_client: $(cat "$run/storm.out")" >&2
  status_json "$vexad" "vexad after storm"
  sleep "${MEMORY_IDLE_S:-3}"
  status_json "$vexad" "vexad after storm, idle"
  if [ "${MEMORY_DETAIL:-0}" = 1 ]; then
    echo "vexad by mapping, idle after the storm:" >&2
    detail "$vexad" >&2
    "$bin/fructl" --run-dir "$run" stats 2>/dev/null | grep -E "^vexad_stream_ring" >&2 || true
  fi
  kill -TERM "$vexad" "$sim"
  wait "$vexad" "$sim" || true
  sim='' vexad=''
  rm -rf "$run"
  run=''
done
