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
status=0
for t in "${targets[@]}"; do
  seeds="$top/fuzz/corpus/${t#fuzz_}"
  work="$scratch/$t"
  mkdir -p "$work"
  args=("$work")
  if [ -d "$seeds" ]; then
    args+=("$seeds")
  else
    echo "warning: $t has no seed corpus (fuzz/corpus/${t#fuzz_}/)" >&2
  fi
  echo "==> $t for ${seconds}s" >&2
  if ! (cd "$scratch" && "$build/bin/$t" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$work/" "${args[@]}"); then
    for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -e "$f" ] || continue
      cp "$f" "$top/fuzz-$t-${f##*/}"
      echo "$t: failure; reproducer kept as $top/fuzz-$t-${f##*/}" >&2
    done
    status=1
  fi
done
exit $status
