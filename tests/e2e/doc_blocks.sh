#!/usr/bin/env bash
# Runs the documented command blocks against a build tree, as a reader would:
#   doc_blocks.sh SOURCE_DIR BUILD_DIR
# A block marked "<!-- doc-test: NAME -->" in docs/operations.md is run with bash -e from
# a scratch directory where "build" is BUILD_DIR, with nothing of the caller's TMV_*
# environment. Then `tools/demo.sh BUILD demo`, and `up` followed by `down`, must exit 0.
set -euo pipefail
src=$1 build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
ln -s "$build" "$scratch/build"
unset TMV_RUN_DIR VEXA_SYSROOT FRUEVENT_DEBUG TMV_DOOR_TIMEOUT_MS
status=0
n=0
while IFS= read -r name; do
  n=$((n + 1))
  awk -v name="$name" '
    $0 == "<!-- doc-test: " name " -->" { want = 1; next }
    want && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$src/docs/operations.md" >"$scratch/$name.sh"
  echo "==> docs/operations.md block '$name'"
  if ! (cd "$scratch" && timeout 120 bash -e "$scratch/$name.sh") >"$scratch/$name.out" 2>&1; then
    echo "block '$name' failed:"
    cat "$scratch/$name.sh"
    echo "--- output ---"
    tail -n 40 "$scratch/$name.out"
    status=1
  fi
done < <(sed -n 's/^<!-- doc-test: \(.*\) -->$/\1/p' "$src/docs/operations.md")
[ "$n" -gt 0 ] || { echo "no doc-test blocks in docs/operations.md"; exit 1; }

echo "==> tools/demo.sh demo"
timeout 300 "$src/tools/demo.sh" "$build" demo >"$scratch/demo.out" 2>&1 ||
  { tail -n 40 "$scratch/demo.out"; status=1; }
echo "==> tools/demo.sh up, then down"
export TMV_DEMO_STATE=$scratch/up.state
if timeout 300 "$src/tools/demo.sh" "$build" up >"$scratch/up.out" 2>&1; then
  grep -q '^    export TMV_RUN_DIR=' "$scratch/up.out" || { echo "up printed no export line"; status=1; }
  out=$(timeout 60 "$src/tools/demo.sh" "$build" down 2>&1) || { echo "down: $out"; status=1; }
  for d in vexad platsim fruhistd; do
    grep -q "^$d exited with status 0$" <<<"$out" || { echo "down did not report $d: $out"; status=1; }
  done
else
  tail -n 40 "$scratch/up.out"
  status=1
fi
exit $status
