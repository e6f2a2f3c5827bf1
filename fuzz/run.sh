#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a while.
#   fuzz/run.sh [BUILD_DIR] [SECONDS]   (defaults: build-fuzz, 20)
# Every target named fuzz_* in BUILD_DIR first replays its checked-in corpus
# fuzz/corpus/<name without "fuzz_">/ (every input is run once, so a regression in any
# seed fails at once), then fuzzes into a scratch corpus, so the repository's seeds are
# never rewritten. Fails when any target finds a crash or breaks its property.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build-fuzz}")
seconds=${2:-${FUZZ_SECONDS:-20}}
if [ ! -f "$build/build.ninja" ]; then
  # The "fuzz" configuration of CMakePresets.json, in BUILD_DIR.
  (cd "$top" && cmake --preset fuzz -B "$build" >/dev/null)
fi
mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz_* targets in $build (configure with clang and -DTMV_BUILD_FUZZ=ON)" >&2
  exit 1
fi
ninja -C "$build" "${targets[@]}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Each target's own output goes to its log: a passing run prints one line, a failing one
# its report, so a failure is never buried in the progress lines of the targets after it.
failed=()
for t in "${targets[@]}"; do
  seeds="$top/fuzz/corpus/${t#fuzz_}"
  work="$scratch/$t"
  log="$scratch/$t.log"
  mkdir -p "$work"
  args=("$work")
  if [ -d "$seeds" ]; then
    args+=("$seeds")
  else
    echo "warning: $t has no seed corpus (fuzz/corpus/${t#fuzz_}/)" >&2
  fi
  rc=0
  (cd "$scratch" && "$build/bin/$t" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$work/" "${args[@]}") >"$log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "==> $t: ${runs:-?} inputs in ${seconds}s, none failed" >&2
    continue
  fi
  failed+=("$t")
  # The start of the report (the target's own message, or the sanitizer's), then the end
  # of the output (the input's name, the summary).
  echo "==> $t FAILED (exit code $rc):" >&2
  first=$(grep -n -m1 -E '^fuzz_|ERROR|deadly signal|==[0-9]+==' "$log" | cut -d: -f1)
  last=$(wc -l <"$log")
  first=${first:-$((last > 40 ? last - 39 : 1))}
  if [ $((last - first)) -lt 48 ]; then
    sed -n "${first},\$p" "$log" >&2
  else
    sed -n "${first},$((first + 29))p" "$log" >&2
    echo "[...]" >&2
    tail -n 15 "$log" >&2
  fi
  kept=0
  for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* "$work"/slow-unit-*; do
    [ -e "$f" ] || continue
    cp "$f" "$top/fuzz-$t-${f##*/}"
    echo "$t: reproducer kept as $top/fuzz-$t-${f##*/}" >&2
    kept=1
  done
  if [ "$kept" -eq 0 ]; then
    cp "$log" "$top/fuzz-$t.log"
    echo "$t: no reproducer written; its whole output kept as $top/fuzz-$t.log" >&2
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzers failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzers: all ${#targets[@]} passed" >&2
