#!/usr/bin/env bash
# ./dev.sh test's ending: one summary line per stage (what it counted, how it ended, how
# long it took) and a verdict, failing when any stage failed. The stages are replaced by
# stubs that print what ctest, a build and the fuzzers print.
#   devsh_test.sh SOURCE_DIR
set -uo pipefail
# shellcheck source=/dev/null
source "$1/dev.sh"
set +e  # dev.sh sets -e; this script checks exit codes itself
status=0
check() {  # check WHAT PATTERN TEXT
  if ! grep -qE -- "$2" <<<"$3"; then
    echo "$1: no line matching '$2' in:"
    echo "$3"
    status=1
  fi
}
ctest_output() {
  echo "1/2 Test #1: a ..... Passed"
  echo "$1% tests passed, $2 tests failed out of $3"
  echo "Total Test time (real) =   1.00 sec"
}
test_plain() { ctest_output 100 0 420; }
test_asan() { ctest_output 99 1 420; return 8; }
test_tsan() { ctest_output 100 0 68; }
test_thread_safety() { printf '[1/3] a\n[2/3] b\n[3/3] c\n'; }
test_fuzz() { printf '==> fuzz_wire: 10 inputs in 1s, none failed\n==> fuzz_conf: 9 inputs in 1s, none failed\nfuzzers: all 2 passed\n'; }
out=$(run_stages 2>&1)
rc=$?
[ "$rc" -ne 0 ] || { echo "a failed stage must fail the run (exit $rc)"; status=1; }
check "plain" '^    plain +420 tests +passed +0m0[0-9]s$' "$out"
check "sanitizers" '^    sanitizers \(ASan \+ UBSan\) +420 tests +FAILED \(exit 8\)' "$out"
check "tsan" '^    concurrency \(TSan\) +68 tests +passed' "$out"
check "build" '^    thread-safety build \(clang\) +3 build steps +passed' "$out"
check "fuzzers" '^    fuzzers .* +2 fuzzers +passed' "$out"
check "verdict" '^==> FAILED: 1 of 5 stages \(sanitizers \(ASan \+ UBSan\)\)$' "$out"
check "ctest's own closing lines" '^99% tests passed, 1 tests failed out of 420$' "$out"
check "the stage after a failure runs" '^\[3/3\] c$' "$out"
[ "$(tail -n 1 <<<"$out")" = "==> FAILED: 1 of 5 stages (sanitizers (ASan + UBSan))" ] ||
  { echo "the verdict is not the last line"; status=1; }
# All passing: the verdict says so and the run succeeds.
summary=() failed_stages=()
test_asan() { ctest_output 100 0 420; }
out=$(run_stages 2>&1) || { echo "all stages passed but the run failed"; status=1; }
[ "$(tail -n 1 <<<"$out")" = "==> all 5 stages passed" ] || { echo "verdict: $out"; status=1; }
exit $status
