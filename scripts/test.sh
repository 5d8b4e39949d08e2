#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a normal build
# (g++), one with AddressSanitizer and UndefinedBehaviorSanitizer (clang, which
# also builds the libFuzzer targets; they then run briefly), and one with
# ThreadSanitizer for the tests that exercise threads.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
tests/peers/install-node-peers.sh || echo "node peers not installed: their tests will be skipped"
jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

# Runs a tree's tests; the ones that fail get a second try, and every test that
# passed on it is named, whatever else failed again, so a flaky test is seen
# rather than hidden. A test that fails both times fails the run.
run_tests() {  # build dir, ctest options...
  local dir=$1; shift
  local log="$dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$log"  # a run without failures leaves an older list as it was
  ctest --test-dir "$dir" -j"$jobs" --timeout 300 "$@" && return 0
  local first again="" rc=0 flaky
  first=$(cut -d: -f2- "$log" | sort -u)
  echo "== second try for:" $first
  ctest --test-dir "$dir" -j"$jobs" --timeout 300 "$@" --rerun-failed || rc=1
  if [ "$rc" -ne 0 ]; then
    # A failed try writes its own list (a passing one leaves the first).
    again=$(cut -d: -f2- "$log" | sort -u)
  fi
  flaky=$(comm -23 <(echo "$first") <(echo "$again") | grep . || true)
  if [ -n "$flaky" ]; then
    echo "== FLAKY (passed on the second try):" $flaky
    echo "$dir:" $flaky >>"$root/build/flaky-tests.txt"
  fi
  [ "$rc" -eq 0 ] || echo "== failed on both tries:" $again
  return "$rc"
}
rm -f "$root/build/flaky-tests.txt"
# Named at the end of every run, a failed one too.
report_flaky() {
  if [ -s "$root/build/flaky-tests.txt" ]; then
    echo "== tests that needed a second try:"; cat "$root/build/flaky-tests.txt"
  fi
}
trap report_flaky EXIT

echo "== layout: every C++ file formatted with the repository's .clang-format"
scripts/format.sh --check

echo "== normal build"
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZT_WERROR=ON
run_tests build/release

echo "== address and undefined-behaviour sanitizers, fuzz targets"
CC=clang CXX=clang++ scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DKZT_WERROR=ON \
  -DKZT_BENCH=OFF -DKZT_FUZZ=ON -DKZT_SANITIZE=address,undefined,fuzzer-no-link
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_tests build/asan

echo "== thread sanitizer"
scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=Debug -DKZT_WERROR=ON -DKZT_BENCH=OFF \
  -DKZT_SANITIZE=thread -- kzt_thread_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/support/tsan-suppressions.txt" \
  run_tests build/tsan -L threads

echo "== fuzz targets (brief runs, one per core at a time)"
fuzz_one() {  # target: runs it briefly over its seed corpus, prints its last lines
  local f=$1 name corpus
  name=$(basename "$f")
  corpus="fuzz/corpus/${name%_fuzz}"; [ -d "$corpus" ] || corpus="fuzz/corpus/$name"
  mkdir -p "build/asan/corpus-$name"
  local out
  out=$("$f" -max_total_time="${KZT_FUZZ_SECONDS:-10}" -rss_limit_mb=2048 -print_final_stats=0 \
    "build/asan/corpus-$name" $( [ -d "$corpus" ] && echo "$corpus" ) 2>&1)
  local rc=$?
  printf -- '-- %s\n%s\n' "$name" "$(tail -n 2 <<<"$out")"
  [ $rc -eq 0 ] || { printf '%s\n' "$out" | tail -n 40; echo "== $name failed"; }
  return $rc
}
export -f fuzz_one
for f in build/asan/*_fuzz; do
  [ -f "$f" ] && [ -x "$f" ] && echo "$f"  # the corpus folders end in _fuzz too
done | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {}
echo "== all tests passed"
