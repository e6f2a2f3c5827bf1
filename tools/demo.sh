#!/usr/bin/env bash
# The main job: run the FRU event service on a simulated machine, from a build tree.
#
#   tools/demo.sh BUILD_DIR demo   learn the machine, show it, play a hot-plug scenario,
#                                  stop both daemons and clean up; exit 0 when all went well
#   tools/demo.sh BUILD_DIR up     learn the machine and leave the daemons running
#   tools/demo.sh BUILD_DIR down   stop the daemons that `up` left running and report
#                                  both exit statuses; exit 0 when both exited 0
#
# Everything runs unprivileged on a temporary run directory and system root (a copy of
# BUILD_DIR/sysroot). When started as root, the daemons run as the user "nobody".
# Any failure prints what failed and the tails of the daemons' logs, and exits non-zero.
set -euo pipefail

usage() {
  echo "usage: tools/demo.sh BUILD_DIR demo|up|down" >&2
  exit 2
}
[ $# -eq 2 ] || usage
mode=$2
case "$mode" in demo | up | down) ;; *) usage ;; esac
build=$(cd "$1" 2>/dev/null && pwd) || { echo "demo: no build directory $1" >&2; exit 2; }
# What `up` leaves running, for `down`: the work directory of the running daemons.
up_state=${TMV_DEMO_STATE:-$build/demo-up.state}

if [ "$mode" = down ]; then
  [ -s "$up_state" ] || { echo "down: nothing started by up (no $up_state)" >&2; exit 1; }
  work=$(cat "$up_state")
  status=0
  names="vexad platsim"
  [ -e "$work/fruhistd.pid" ] && names="fruhistd $names"
  [ -e "$work/fruweb.pid" ] && names="fruweb $names"
  for name in $names; do
    pid=$(cat "$work/$name.pid" 2>/dev/null) || { echo "$name: no pid file in $work" >&2; status=1; continue; }
    kill -TERM "$pid" 2>/dev/null || true
  done
  # Each daemon's watcher writes its exit status when the daemon has exited.
  for name in $names; do
    deadline=$((SECONDS + 30))
    until [ -s "$work/$name.status" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
    if [ -s "$work/$name.status" ]; then
      rc=$(cat "$work/$name.status")
      echo "$name exited with status $rc"
      [ "$rc" -eq 0 ] || status=1
    else
      echo "$name did not exit within 30 s" >&2
      status=1
    fi
  done
  rm -f "$up_state"
  [ "$status" -eq 0 ] && rm -rf "$work"
  exit "$status"
fi
if [ "$mode" = up ] && [ -s "$up_state" ] && [ -d "$(cat "$up_state")" ]; then
  echo "up: daemons from an earlier up may still run ($(cat "$up_state")); stop them with ./dev.sh down" >&2
  exit 1
fi

bin=$build/bin
plugindir=$build/plugins
# Bounds of every wait (seconds). The rebuild of the default machine takes well under one.
start_timeout=${TMV_DEMO_START_TIMEOUT:-15}
learn_timeout=${TMV_DEMO_LEARN_TIMEOUT:-60}
step_timeout=${TMV_DEMO_STEP_TIMEOUT:-15}

if [ -t 1 ]; then bold=$'\e[1m' dim=$'\e[2m' red=$'\e[31m' off=$'\e[0m'; else bold= dim= red= off=; fi
say() { printf '%s==>%s %s\n' "$bold" "$off" "$*"; }

work= platsim_pid= vexad_pid= watch_pid= fruweb_pid= fruhistd_pid= as_user=
failed=0

log_tails() {
  [ -n "$work" ] || return 0
  local f
  for f in platsim.log vexad.log vexad-messages.log fruhistd.log watch.err fruweb.log; do
    [ -s "$work/$f" ] || continue
    printf '%s--- last lines of %s ---%s\n' "$dim" "$f" "$off" >&2
    tail -n 20 "$work/$f" >&2
  done
}

fail() {
  printf '%sdemo failed:%s %s\n' "$red" "$off" "$*" >&2
  failed=1
  log_tails
  exit 1
}

# stop_daemon NAME PID: SIGTERM, wait for it, check that it exited 0.
stop_daemon() {
  local name=$1 pid=$2 rc=0
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || rc=$?
  if [ "$rc" -ne 0 ]; then
    printf '%s%s exited with status %d on SIGTERM%s\n' "$red" "$name" "$rc" "$off" >&2
    return 1
  fi
  return 0
}

cleanup() {
  local rc=$?
  if [ -n "$watch_pid" ]; then kill -TERM "$watch_pid" 2>/dev/null || true; wait "$watch_pid" 2>/dev/null || true; fi
  if [ "$mode" = demo ] || [ "$rc" -ne 0 ]; then
    # Daemons still running here means an earlier step failed: stop them quietly.
    if [ -n "$fruweb_pid" ]; then kill -TERM "$fruweb_pid" 2>/dev/null || true; wait "$fruweb_pid" 2>/dev/null || true; fi
    if [ -n "$fruhistd_pid" ]; then kill -TERM "$fruhistd_pid" 2>/dev/null || true; wait "$fruhistd_pid" 2>/dev/null || true; fi
    if [ -n "$vexad_pid" ]; then kill -TERM "$vexad_pid" 2>/dev/null || true; wait "$vexad_pid" 2>/dev/null || true; fi
    if [ -n "$platsim_pid" ]; then kill -TERM "$platsim_pid" 2>/dev/null || true; wait "$platsim_pid" 2>/dev/null || true; fi
    [ -n "$work" ] && rm -rf "$work"
  fi
  if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
    printf '%sdemo failed%s (status %d)\n' "$red" "$off" "$rc" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for f in "$bin/vexad" "$bin/platsim" "$bin/fructl" "$bin/fruhistd"; do
  [ -x "$f" ] || fail "$f is missing: build first (./dev.sh build)"
done
[ -e "$plugindir/libtmvfruevent.so" ] || fail "$plugindir/libtmvfruevent.so is missing: build first (./dev.sh build)"
[ -d "$build/sysroot" ] || fail "$build/sysroot is missing: build first (./dev.sh build)"
command -v python3 >/dev/null || fail "python3 is needed to read the JSON output (./dev.sh setup)"

unset FRUEVENT_DEBUG VEXA_SYSROOT TMV_RUN_DIR
work=$(mktemp -d "${TMPDIR:-/tmp}/tmv-demo.XXXXXX")
run=$work/run
root=$work/root
mkdir -m 700 "$run"
mkdir "$root"
cp -a "$build/sysroot/." "$root/"

# Unprivileged: as root, run the daemons as "nobody" when that user can reach the build.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
  grp=$(id -gn nobody)
  if setpriv --reuid=nobody --regid="$grp" --clear-groups test -x "$bin/vexad" -a -r "$plugindir/libtmvfruevent.so" 2>/dev/null; then
    as_user="setpriv --reuid=nobody --regid=$grp --clear-groups"
    chown -R nobody:"$grp" "$work"
    chmod 755 "$work"
  else
    echo "demo: user nobody cannot read $build; the daemons run as root" >&2
  fi
fi

fructl() { "$bin/fructl" --run-dir "$run" "$@"; }

# json_query SCRIPT: runs a small Python function over the JSON on standard input.
json_query() { python3 -c "$1"; }

# Number of FRU nodes (units and their modules) that `fructl list --json` reports.
count_frus='
import json, sys
try:
    print(json.load(sys.stdin).get("frus", 0))
except Exception:
    print(0)
'

# Number of FRU nodes the plug-in should build for the simulated machine: every present
# unit whose parents are present, the modules of every powered board, and the one
# location-4 component that the root file creates.
expected_frus='
import json, sys
s = json.load(sys.stdin)
m = s.get("machine", s)
def on(u): return bool(u.get("present", True))
def pw(u): return on(u) and bool(u.get("powered", True))
def bits(v, width): return bin(int(v) & ((1 << width) - 1)).count("1")
n = 1
ev = 0
def unit(u, powered=None):
    global n, ev
    n += 1
    ev += 1 + (pw(u) if powered is None else powered)
for u in m["fan_trays"] + m["power_supplies"]:
    if on(u):
        unit(u)
for i, c in enumerate(m["csbs"]):
    if on(c):
        unit(c)
        ev += pw(c)  # a CSB power-on also powers on the location-4 component
        for u in (m["scs"][i], m["scpers"][i]):
            if on(u):
                unit(u)
cards = {"hpci": (4, 0), "v2hpcix": (4, 0), "hpcix": (4, 0), "wpci": (2, 2), "mcpu": (0, 0),
         2: (4, 0), 3: (4, 0), 7: (4, 0), 5: (2, 2), 4: (0, 0)}
for e in m["expanders"]:
    if not on(e):
        continue
    unit(e)
    n += pw(e)
    s0 = e.get("slot0", {})
    if on(s0):
        unit(s0)
        if pw(s0):
            n += bits(s0.get("ecache_mask", 255), 8) + bits(s0.get("dimm_mask", 0xffffffff), 32)
    s1 = e.get("slot1", {})
    if on(s1):
        t = s1.get("type")
        unit(s1)
        if pw(s1):
            n += {"mcpu": bits(s1.get("mcat_mask", 15), 4), 4: bits(s1.get("mcat_mask", 15), 4),
                  "wpci": 2, 5: 2}.get(t, 1)
        nc, npar = cards.get(t, (0, 0))
        # Cards are powered on in the tree as soon as they are inserted.
        for c in s1.get("cassettes", [])[:nc] + s1.get("paroli", [])[:npar]:
            if on(c):
                unit(c, powered=True)
print(n, ev)
'

# wait_until TIMEOUT WHAT COMMAND...: retries COMMAND until it succeeds or TIMEOUT passes.
wait_until() {
  local timeout=$1 what=$2
  shift 2
  local deadline=$((SECONDS + timeout))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what: not done within ${timeout}s"
    sleep 0.05
  done
}

alive() { kill -0 "$1" 2>/dev/null; }

# launch NAME COMMAND...: starts a daemon in the background, its output in $work/NAME.log,
# and sets launched. In demo mode it is this script's child. In up mode it must outlive
# this script and still have its exit status known to `down`: a watcher shell starts it,
# hands its pid back through a pipe, waits for it and writes the status to
# $work/NAME.status (and the pid to $work/NAME.pid).
launched=
launch() {
  local name=$1
  shift
  if [ "$mode" = demo ]; then
    "$@" >"$work/$name.log" 2>&1 &
    launched=$!
    return
  fi
  local fd
  exec {fd}< <(setsid bash -c '
    out=$1; shift
    "$@" >"$out.log" 2>&1 </dev/null &
    pid=$!
    echo "$pid" >"$out.pid"
    echo "$pid"
    exec >&- 2>&-
    wait "$pid"
    echo $? >"$out.status"' _ "$work/$name" "$@")
  read -r launched <&"$fd" || fail "cannot start $name"
  exec {fd}<&-
}

say "starting platsim (simulated platform daemons, embedded fully populated machine)"
launch platsim $as_user "$bin/platsim" --run-dir "$run"
platsim_pid=$launched
wait_until "$start_timeout" "platsim answering on $run/platsim_door" \
  sh -c 'kill -0 "$1" && "$2" --run-dir "$3" sim show --json' _ "$platsim_pid" "$bin/fructl" "$run"
sim_json=$(fructl sim show --json) || fail "fructl sim show --json"
read -r expected expected_events < <(json_query "$expected_frus" <<<"$sim_json") ||
  fail "cannot read the simulated machine from fructl sim show --json"

say "starting vexad with the FRU event plug-in"
t0=$(date +%s%N)
launch vexad $as_user "$bin/vexad" --log-stderr --run-dir "$run" --sysroot "$root" \
  --plugin-dir "$plugindir" --log-file "$work/vexad-messages.log"
vexad_pid=$launched

# The watcher counts the events of the rebuild; it subscribes as soon as vexad's door
# answers, while the plug-in is still being loaded.
wait_until "$start_timeout" "vexad answering on $run/vexad_door" \
  sh -c 'kill -0 "$1" && "$2" --run-dir "$3" get /' _ "$vexad_pid" "$bin/fructl" "$run"

# The history writer, beside vexad: it reads the stream from the boot's first event, so
# it keeps the whole rebuild, into $run/history.db (fructl history finds it there).
say "starting fruhistd (the history, in $run/history.db)"
launch fruhistd $as_user "$bin/fruhistd" --run-dir "$run"
fruhistd_pid=$launched
say "learning the machine (expecting $expected FRUs: units and their modules)"
fructl settle --timeout "$learn_timeout" >/dev/null ||
  fail "the rebuild did not settle within ${learn_timeout}s"
t1=$(date +%s%N)
n=$(fructl list --json=short | json_query "$count_frus")
[ "$n" -eq "$expected" ] || fail "the tree holds $n FRUs; the machine has $expected"

# Every unit is announced on insertion and again on power-on (and the plug-in's start
# resets the sub-tree once). vexad keeps the events of its boot: replay them from the
# first and count the FRU events, waiting at most for as many as the machine makes.
events=$(fructl watch --since 0 --count "$expected_events" --timeout "$step_timeout" \
  --event vexa-fru-added --event vexa-fru-removed 2>/dev/null | grep -c 'vexa-fru-' || true)

say "summary"
printf '  learned in %d ms\n' $(((t1 - t0) / 1000000))
printf '  FRUs in /frutree: %d (units and their modules)\n' "$n"
[ "$events" -eq "$expected_events" ] || fail "vexad posted $events FRU events; the machine makes $expected_events"
printf '  FRU events posted: %d\n' "$events"

say "the units (fructl list; fructl tree /frutree shows every node and property)"
fructl --no-pager list | sed 's/^/  /'

# fruweb, the live chassis view (read-only); in demo mode a screenshot of it.
if [ -x "$bin/fruweb" ]; then
  launch fruweb $as_user "$bin/fruweb" --run-dir "$run" --port "${TMV_FRUWEB_PORT:-0}"
  fruweb_pid=$launched
  wait_until "$start_timeout" "fruweb serving" grep -q 'serving http' "$work/fruweb.log"
  fruweb_url=$(grep -o 'http://[^ ]*' "$work/fruweb.log" | head -n 1)
  say "fruweb: the live chassis view at $fruweb_url"
  if [ "$mode" = demo ]; then
    shot=$("$(dirname "$0")/fruweb/browser.py" "$fruweb_url" "$build/fruweb-demo.png" --select EXB4/SB1) || fail "fruweb: no screenshot of $fruweb_url"
    printf '  screenshot of the page: %s\n' "$shot"
  fi
fi

if [ "$mode" = up ]; then
  kill -TERM "$watch_pid" 2>/dev/null || true
  wait "$watch_pid" 2>/dev/null || true
  watch_pid=
  echo "$work" >"$up_state"
  say "the daemons are running (platsim pid $platsim_pid, vexad pid $vexad_pid, fruhistd pid $fruhistd_pid${fruweb_pid:+, fruweb pid $fruweb_pid at $fruweb_url})"
  cat <<EOF
  In your shell:
    export TMV_RUN_DIR=$run PATH=$bin:\$PATH
  Try:
    fructl list
    fructl tree /frutree
    fructl watch                 # events as they arrive (Ctrl-C to stop)
    fructl history --since -10min --all   # what happened, from the history
    fructl sim show
    fructl sim poweroff slot0 3
    fructl sim remove slot0 3
    fructl sim insert slot0 3
    fructl sim poweron slot0 3
    fructl ready slot0 3
    fructl sim fault getPowerState slot0 4 --try-again 2
  Logs: $work/platsim.log, $work/vexad.log, $work/vexad-messages.log, $work/fruhistd.log
  Stop: ./dev.sh down   (or tools/demo.sh $build down)
EOF
  exit 0
fi

# ---- the hot-plug scenario ------------------------------------------------------------
# Two CPU boards: one is powered off and pulled, then a replacement goes into the emptied
# slot and is powered on. The watcher prints each event as it arrives.
# The events after the last one of the rebuild, as they arrive (no subscription race:
# the watcher starts from that sequence number).
last_seq=$(fructl settle --json=short | json_query 'import json, sys; print(json.load(sys.stdin)["last_seq"])')
"$bin/fructl" --run-dir "$run" watch --since "$last_seq" 2>"$work/watch.err" \
  > >(sed -u 's/^/    event: /') &
watch_pid=$!

board=${TMV_DEMO_BOARD:-3}
frus_before=$n
scenario_start=$(date +%s)

# step TEXT FRUS_EXPECTED COMMAND...: runs a fructl step, waits until vexad has settled
# (the plug-in's work done, every event completed), then checks the number of FRUs.
step() {
  local text=$1 want=$2
  shift 2
  say "$text"
  local out have
  out=$("$@" 2>&1) || fail "$text: $* failed: $out"
  printf '  %s\n' "$out"
  fructl settle --timeout "$step_timeout" >/dev/null || fail "$text: vexad did not settle"
  have=$(fructl list --json=short | json_query "$count_frus")
  [ "$have" -eq "$want" ] || fail "$text: the tree holds $have FRUs, expected $want"
}

modules=40  # 8 E-cache modules and 32 DIMMs on a fully answering CPU board
step "powering off the CPU board of expander $board" $((frus_before - modules)) fructl sim poweroff slot0 "$board"
step "removing it" $((frus_before - modules - 1)) fructl sim remove slot0 "$board"
step "inserting a replacement CPU board" $((frus_before - modules)) fructl sim insert slot0 "$board"
step "powering it on" "$frus_before" fructl sim poweron slot0 "$board"

# The board's power-on is complete once its "vexa-fru-added" event has completed.
say "asking whether its SEEPROMs are ready"
out=$(fructl ready slot0 "$board" 2>&1) && [[ $out == *": yes"* ]] ||
  fail "the CPU board of expander $board is not ready: $out"
printf '  %s\n' "$out"

kill -TERM "$watch_pid" 2>/dev/null || true
wait "$watch_pid" 2>/dev/null || true
watch_pid=

# The history holds the scenario once fruhistd has stored vexad's last event.
last_seq=$(fructl settle --json=short | json_query 'import json, sys; print(json.load(sys.stdin)["last_seq"])')
has_last() { fructl history --all --json --boot 0 | tail -n 1 | grep -q "\"seq\":$last_seq[,}]"; }
wait_until "$step_timeout" "the history holding event $last_seq" has_last
say "the history of the CPU board of expander $board (fructl history --unit ... --since @$scenario_start)"
fructl history --unit "/frutree/chassis/EXB$board/exb/SB0" --since "@$scenario_start" | sed 's/^/  /'
printf '  %d stream elements in the history of this run (fructl history --all)\n' \
  "$(fructl history --all --json | grep -c '"seq"')"

say "stopping the daemons (SIGTERM)"
t2=$(date +%s%N)
stop_daemon fruweb "$fruweb_pid" || fail "fruweb did not stop cleanly"
fruweb_pid=
stop_daemon vexad "$vexad_pid" || fail "vexad did not stop cleanly"
vexad_pid=
# After vexad: the history reads vexad's stream to its end.
stop_daemon fruhistd "$fruhistd_pid" || fail "fruhistd did not stop cleanly"
fruhistd_pid=
stop_daemon platsim "$platsim_pid" || fail "platsim did not stop cleanly"
platsim_pid=
t3=$(date +%s%N)
printf '  all exited 0 in %d ms\n' $(((t3 - t2) / 1000000))
say "done"
