#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up a fresh machine, then builds and runs every test: once as released, once under AddressSanitizer and
# UBSan, then the hardening stages, each of which also runs alone (see README).
#
# The builds run one after the other, each on every core; a stage's tests start as soon as its build is done,
# beside the builds after it, whose compilers fill the cores a test run leaves idle. Each step writes
# build/test-logs/<step>.log and prints one line when it ends (the log's end when it failed); every minute a
# line names the steps still running and how far each is.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/leftovers.sh

begin=$(date +%s)
bash scripts/setup.sh test
tests_begin=$(date +%s)

logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
cores=$(nproc)

# Runs step $1 (the rest is its command) with its output in its log; one line when it ends.
step() {
  local name=$1 start=$SECONDS status=0
  shift
  touch "$logs/$name.running"
  "$@" >"$logs/$name.log" 2>&1 || status=$?
  rm -f "$logs/$name.running"
  if [ "$status" -eq 0 ]; then
    echo "test: $name passed in $((SECONDS - start)) s"
  else
    echo "test: $name FAILED after $((SECONDS - start)) s (exit $status); the end of $logs/$name.log:" >&2
    tail -n 80 "$logs/$name.log" >&2
  fi
  return "$status"
}

pids=()
names=()
# Each background step in a process group of its own, so that a failed build can stop it whole.
set -m
# Runs a step in the background.
beside() {
  step "$@" &
  pids+=("$!")
  names+=("$1")
}

# Every minute: the steps still running and their progress (a test's count, a build's percentage).
progress() {
  local running name at
  while sleep 60; do
    running=""
    for name in "$logs"/*.running; do
      [ -e "$name" ] || continue
      name=$(basename "$name" .running)
      at=$(grep -aoE '^ *[0-9]+/[0-9]+ Test|^\[ *[0-9]+%\]|^memcheck: [0-9]+/[0-9]+|^fuzz: ' "$logs/$name.log" 2>/dev/null |
        tail -n 1 | grep -oE '[0-9]+(/[0-9]+|%)' || true)
      running+=" $name${at:+ ($at)}"
    done
    echo "test: $(($(date +%s) - tests_begin)) s:${running:- finishing}"
  done
}
progress &
ticker=$!
# A failed build ends the run; the steps already running in the background are stopped with it.
trap 'kill "$ticker" 2>/dev/null || true; for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || true; done' EXIT

ctest_stage() {
  leaves_nothing ctest --preset "$1" -j "$cores"
}
build_preset() {
  cmake --preset "$@" && cmake --build --preset "$1" -j "$cores"
}

# The default build makes the benchmark too, so that its own checks run with the tests.
step default-build build_preset default -DZEL_BUILD_BENCH=ON
beside default-tests ctest_stage default
beside memcheck env ZEL_STEP=test bash scripts/memcheck.sh
step fuzz-build env ZEL_STEP=build bash scripts/fuzz.sh
beside fuzz env ZEL_STEP=test bash scripts/fuzz.sh "${ZEL_FUZZ_SECONDS:-60}"
step sanitize-build build_preset sanitize
beside sanitize-tests ctest_stage sanitize
step tsan-build env ZEL_STEP=build bash scripts/tsan.sh
beside tsan-tests env ZEL_STEP=test bash scripts/tsan.sh
step aarch64-build env ZEL_STEP=build bash scripts/aarch64.sh
beside aarch64-tests env ZEL_STEP=test bash scripts/aarch64.sh

failed=()
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed+=("${names[$i]}")
done
pids=()
end=$(date +%s)
if [ ${#failed[@]} -ne 0 ]; then
  echo "test: FAILED: ${failed[*]} (logs in $logs)" >&2
  exit 1
fi
echo "test: every stage passed in $((end - tests_begin)) s, after $((tests_begin - begin)) s of set-up"
