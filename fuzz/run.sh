#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a while.
#   fuzz/run.sh [BUILD_DIR] [SECONDS]   (defaults: build-fuzz, 20)
# Every target named fuzz_* in BUILD_DIR first replays its checked-in corpus
# fuzz/corpus/<name without "fuzz_">/ (every input is run once, so a regression in any
# seed fails at once), then fuzzes into a scratch corpus, so the repository's seeds are
# never rewritten. Fails when any target finds a crash or breaks its property.
# A passing target prints one line: its inputs and speed, libFuzzer's final "cov:" and
# "ft:", and the share of lines covered in each file fuzz/reach.txt says it must reach
# (from the fuzz build's source-coverage profile of the run); a target that covers none of
# such a file is blind, and fails.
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

# llvm-profdata and llvm-cov of clang's own version read its profiles.
major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
llvm_tool() {
  if command -v "$1-$major" >/dev/null 2>&1; then echo "$1-$major"; else command -v "$1" || true; fi
}
profdata=$(llvm_tool llvm-profdata)
llvmcov=$(llvm_tool llvm-cov)

# reach_report TARGET PROFILE_DIR: "file NN.N%, ..." for the files TARGET must reach;
# returns 1 when one of them has no line covered or is not built into the target.
reach_report() {
  local t=$1 dir=$2 files bin objs=() out f pct rc=0 shown=()
  files=$(sed -n "s/^$t: *//p" "$top/fuzz/reach.txt")
  [ -n "$files" ] || return 0
  if [ -z "$profdata" ] || [ -z "$llvmcov" ]; then
    echo "(no llvm-profdata/llvm-cov: coverage not measured)"
    return 0
  fi
  if ! ls "$dir"/*.profraw >/dev/null 2>&1 ||
    ! "$profdata" merge -sparse "$dir"/*.profraw -o "$dir/merged.profdata" 2>/dev/null; then
    echo "(no coverage profile written)"
    return 0
  fi
  bin="$build/bin/$t"
  # The shared libraries of the build that the target loads carry their own coverage.
  while read -r lib; do objs+=("-object=$lib"); done < <(ldd "$bin" | awk -v b="$build/" 'index($3, b) == 1 {print $3}')
  out=$("$llvmcov" report "$bin" "${objs[@]}" -instr-profile="$dir/merged.profdata" 2>/dev/null)
  for f in $files; do
    # Columns: file, regions (3), functions (3), lines (count, missed, cover), branches.
    # llvm-cov drops the directories every file shares: a row names a tail of the path,
    # or the whole path when the files share none.
    pct=$(awk -v f="$f" '{ n = length($1); m = length(f) }
      $1 == f || (m > n && substr(f, m - n) == "/" $1) || (n > m && substr($1, n - m) == "/" f) {
        print $10; exit
      }' <<<"$out")
    if [ -z "$pct" ]; then
      shown+=("${f##*/} NOT BUILT IN")
      rc=1
    else
      shown+=("${f##*/} $pct")
      [ "$pct" = "0.00%" ] && rc=1
    fi
  done
  local IFS=,
  echo "lines: ${shown[*]}" | sed 's/,/, /g'
  return "$rc"
}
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
  (cd "$scratch" && LLVM_PROFILE_FILE="$work.prof/%m.profraw" "$build/bin/$t" \
      -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" "${args[@]}") \
      >"$log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    # libFuzzer's last status line: "#N DONE cov: C ft: F corp: ..."
    cov=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\) .*/cov \1, ft \2/p')
    reach=0
    lines=$(reach_report "$t" "$work.prof") || reach=1
    echo "==> $t: ${runs:-?} inputs in ${seconds}s (${speed:-?}/s), ${cov:-cov ?}${lines:+; $lines}" >&2
    if [ "$reach" -ne 0 ]; then
      echo "$t is blind: a file it must reach (fuzz/reach.txt) has no line covered, or is not built in" >&2
      failed+=("$t")
    fi
    continue
  fi
  failed+=("$t")
  # The start of the report (the target's own message, or the sanitizer's), then the end
  # of the output (the input's name, the summary).
  echo "==> $t FAILED (exit code $rc):" >&2
  first=$(grep -n -m1 -E '^fuzz_|ERROR|deadly signal|==[0-9]+==' "$log" | cut -d: -f1 || true)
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
