#!/usr/bin/env bash
# Developer entry point: set up, build, test and run the FRU event service.
#   ./dev.sh demo     set up, build and run the main job (the hot-plug demonstration)
#   ./dev.sh up       set up, build and leave the daemons running for interactive use
#   ./dev.sh down     stop the daemons that `up` left running, with their exit statuses
#   ./dev.sh test     set up, build and run the whole test suite (plain, ASan+UBSan, TSan,
#                     the clang thread-safety build, and a short run of every fuzzer),
#                     ending with one summary line per stage and the verdict
#   ./dev.sh build    set up and build the plain configuration only
#   ./dev.sh bench    build and run the benchmarks
#   ./dev.sh fuzz [SECONDS]  build the fuzzers with clang and run each for SECONDS (20)
#   ./dev.sh format   format the tree with clang-format
#   ./dev.sh setup    install what is missing, nothing else
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"
jobs=${TMV_JOBS:-$(nproc)}

log() { printf '==> %s\n' "$*" >&2; }

sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Debian packages the build and the tests need. libnvpair lives in Debian's contrib
# component; its sources entry is derived from the machine's own main entries.
packages=(build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-dev llvm
          googletest libgtest-dev libgmock-dev libbenchmark-dev
          libnvpair3linux libzfslinux-dev libcli11-dev nlohmann-json3-dev python3
          scdoc mosquitto libmosquitto-dev prometheus prometheus-node-exporter openssl
          libmicrohttpd-dev libyaml-cpp-dev libcrypt-dev curl chromium chromium-driver python3-selenium
          libsqlite3-dev zlib1g-dev)

enable_contrib() {
  if apt-cache policy 2>/dev/null | grep -q 'contrib'; then return; fi
  local src=/etc/apt/sources.list.d/debian.sources
  if [ -f "$src" ]; then
    log "enabling Debian contrib (derived from $src)"
    sed -e 's/^Components:.*/Components: contrib/' "$src" |
      sudo_if_needed tee /etc/apt/sources.list.d/tmv-contrib.sources >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    log "enabling Debian contrib (derived from /etc/apt/sources.list)"
    grep -E '^deb ' /etc/apt/sources.list | awk '{ $NF = "contrib"; print }' |
      awk '{ out = $1; for (i = 2; i <= NF; i++) { if ($i ~ /^(main|non-free|non-free-firmware)$/) continue; out = out " " $i } print out }' |
      sudo_if_needed tee /etc/apt/sources.list.d/tmv-contrib.list >/dev/null
  fi
  sudo_if_needed apt-get update -q
}

setup() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  log "installing: ${missing[*]}"
  if [[ " ${missing[*]} " == *" libnvpair3linux "* || " ${missing[*]} " == *" libzfslinux-dev "* ]]; then
    enable_contrib
  else
    sudo_if_needed apt-get update -q
  fi
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# configure PRESET: configure once (CMakePresets.json names each build directory), then
# builds are incremental.
configure() {
  local preset=$1 dir=$2
  if [ ! -f "$dir/build.ninja" ]; then
    cmake --preset "$preset" >/dev/null
  fi
}

build_plain() {
  configure dev build
  cmake --build build -j "$jobs"
}

# The plain build with one line of progress (for demo and up): the compiler's output is
# shown only when the build fails.
build_quiet() {
  configure dev build
  local out rc=0
  out=$(mktemp)
  cmake --build build -j "$jobs" >"$out" 2>&1 &
  local pid=$! steps=
  while kill -0 "$pid" 2>/dev/null; do
    steps=$(grep -o '^\[[0-9]*/[0-9]*\]' "$out" | tail -n 1 || true)
    [ -t 2 ] && [ -n "$steps" ] && printf '\r==> building %s' "$steps" >&2
    sleep 0.2
  done
  wait "$pid" || rc=$?
  [ -t 2 ] && printf '\r\033[K' >&2
  if [ "$rc" -ne 0 ]; then
    cat "$out" >&2
    rm -f "$out"
    log "build failed"
    exit "$rc"
  fi
  steps=$(grep -c '^\[[0-9]*/[0-9]*\]' "$out" || true)
  rm -f "$out"
  log "built ($steps steps, build/)"
}

run_tests() {
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

# The stages of ./dev.sh test. Each prints its own output; `stage` keeps it to count what
# ran and records how the stage ended, so that the summary can say it in one line.
test_plain() { run_tests build; }
test_asan() {
  configure asan build-asan
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_tests build-asan
}
test_tsan() {
  configure tsan build-tsan
  cmake --build build-tsan -j "$jobs"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests build-tsan -L concurrency
}
test_thread_safety() {
  configure clang build-clang
  cmake --build build-clang -j "$jobs"
}
test_fuzz() { fuzz/run.sh build-fuzz "${TMV_FUZZ_SECONDS:-10}"; }

summary=()
failed_stages=()

# What a stage's output says it counted: ctest's "out of N" (tests), the fuzzers' own
# count (targets), or the build steps ninja ran (steps).
stage_count() {
  local out=$1 n
  n=$(sed -n 's/^[0-9]*% tests passed, [0-9]* tests\{0,1\} failed out of \([0-9]*\)$/\1/p' "$out" | tail -n 1)
  [ -n "$n" ] && { echo "$n tests"; return; }
  n=$(grep -c '^==> fuzz_[A-Za-z0-9_]*[: ]' "$out" || true)
  [ "$n" -gt 0 ] && { echo "$n fuzzers"; return; }
  n=$(grep -c '^\[[0-9]*/[0-9]*\]' "$out" || true)
  echo "$n build steps"
}

# stage NAME FUNCTION: runs the stage with its output shown, then records one summary line.
# A failing stage does not stop the others; the verdict at the end counts it.
stage() {
  local name=$1 fn=$2 out start rc
  out=$(mktemp)
  start=$SECONDS
  log "$name"
  { set +e; "$fn" 2>&1; echo $? >"$out.rc"; } | tee "$out"
  rc=$(cat "$out.rc")
  local secs=$((SECONDS - start)) result=passed
  if [ "$rc" -ne 0 ]; then
    result="FAILED (exit $rc)"
    failed_stages+=("$name")
  fi
  summary+=("$(printf '%-32s %-16s %-18s %dm%02ds' "$name" "$(stage_count "$out")" "$result" \
    $((secs / 60)) $((secs % 60)))")
  rm -f "$out" "$out.rc"
}

# Every stage, then the summary: one line per stage and the verdict; non-zero when any
# stage failed.
run_stages() {
  stage "plain" test_plain
  stage "sanitizers (ASan + UBSan)" test_asan
  stage "concurrency (TSan)" test_tsan
  stage "thread-safety build (clang)" test_thread_safety
  stage "fuzzers (${TMV_FUZZ_SECONDS:-10} s each)" test_fuzz
  echo
  log "summary"
  printf '    %s\n' "${summary[@]}"
  if [ ${#failed_stages[@]} -ne 0 ]; then
    log "FAILED: ${#failed_stages[@]} of ${#summary[@]} stages (${failed_stages[*]})"
    return 1
  fi
  log "all ${#summary[@]} stages passed"
}

cmd_test() {
  setup
  build_plain
  run_stages
}

# Sourced (tests/e2e/devsh_test.sh): the functions alone.
if [ "${BASH_SOURCE[0]}" != "$0" ]; then return 0; fi

case "${1:-}" in
  setup) setup ;;
  build) setup; build_plain ;;
  test) cmd_test ;;
  demo) setup; build_quiet; exec tools/demo.sh build demo ;;
  up) setup; build_quiet; exec tools/demo.sh build up ;;
  down) exec tools/demo.sh build down ;;
  bench) setup; build_plain; exec bench/run.sh build ;;
  fuzz) setup; exec fuzz/run.sh build-fuzz "${2:-20}" ;;
  format) git ls-files '*.cc' '*.h' | xargs clang-format -i ;;
  *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
