#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs each test executable of the default build under valgrind memcheck:
# any memory error or definite or indirect leak fails, and so does a file left
# in TMPDIR or /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/leftovers.sh
source scripts/steps.sh

if wants build; then
  bash scripts/setup.sh memcheck
  cmake --preset default
  cmake --build --preset default -j "$(nproc)"
fi
wants test || exit 0

# validate_tests feeds chi-node-host validate nodes that fault on purpose (null records, kept pointers):
# memcheck would report what validate is there to catch.
# toolkit_tests only reads the tool's help, version and generated files: nothing of the node runs there.
mapfile -t executables < <(find build/default/tests -type f -executable -name '*_tests' ! -name validate_tests ! -name toolkit_tests | sort)
if [ ${#executables[@]} -eq 0 ]; then
  echo "memcheck: no test executables under build/default/tests" >&2
  exit 1
fi

logs="$PWD/build/default/memcheck"  # absolute: some tests run the host from another folder
rm -rf "$logs"
mkdir -p "$logs"

# Valgrind is here for memory faults. A sweep that starts the host once per case runs one reader again and
# again, so here it takes every 16th case (the other stages run them all); a host under valgrind is slow, not
# hung, for longer than elsewhere.
export CHI_TEST_SWEEP_STRIDE="${CHI_TEST_SWEEP_STRIDE:-16}"
export CHI_TEST_HOST_SECONDS="${CHI_TEST_HOST_SECONDS:-600}"
# The sweeps that lose each line of the larger captures in turn are the small capture's sweep again, many times
# longer: under valgrind the small one stands for them (the other stages run them all).
# A host started with its standard output closed gets one of valgrind's own descriptors there, so the closed
# output that case holds to an error is open under valgrind. A file-size limit holds valgrind's own log as well,
# and valgrind, not the host, takes the SIGXFSZ when its log passes it.
# The held compare holds the watchdog to a 1 s deadline beside 300 ms callbacks: under valgrind the callbacks
# themselves pass it.
held=HostCompare.TheSideAheadWaitsForTheOtherWithoutTimingOut
lost_line=Captures/HostImportLostLine.NoSingleLostLineIsADifference
write_error=EveryCommand/WriteError.NamesTheFileAndTheReasonAndExitsTwo
export GTEST_FILTER="-$held:$lost_line/moon_pip:$lost_line/late_missing:$write_error/ImportToClosedStdout:$write_error/*PastTheSizeLimit"

# GoogleTest shards per executable. Those whose tests start chi-node-host (most of a second each under valgrind)
# are cut finer and go first; at most one valgrind run per core at a time.
declare -A shards=([compare_tests]=8 [import_tests]=8 [simulator_tests]=8)
runs=()
for heavy in 1 0; do
  for exe in "${executables[@]}"; do
    name=$(basename "$exe")
    n=${shards[$name]:-1}
    if { [ "$heavy" = 1 ] && [ "$n" -gt 1 ]; } || { [ "$heavy" = 0 ] && [ "$n" -eq 1 ]; }; then
      for ((shard = 0; shard < n; ++shard)); do
        runs+=("$exe $shard $n")
      done
    fi
  done
done

check_all() {
  local -A started=() label=()
  local job exe shard n pid rc failed=0 finished=0 log
  # One shard under valgrind: child processes (a host the tests start) are checked too. The tests' own
  # operator new stays theirs: valgrind replaces only the C and C++ runtimes'. No gdbserver: its pipes
  # would stay in TMPDIR.
  run() {
    GTEST_TOTAL_SHARDS=$3 GTEST_SHARD_INDEX=$2 \
      valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
      --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect --vgdb=no \
      --trace-children=yes --soname-synonyms=somalloc=nouserintercepts \
      --log-file="$logs/$4.%p.log" "$1" >"$logs/$4.out" 2>&1
  }
  # Reports one finished run.
  reap() {
    rc=0
    wait -n -p pid || rc=$?
    finished=$((finished + 1))
    local took=$(($(date +%s) - started[$pid]))
    if [ "$rc" -eq 0 ]; then
      echo "memcheck: $finished/${#runs[@]} ${label[$pid]}: no errors, no leaks (${took} s)"
    else
      echo "memcheck: $finished/${#runs[@]} ${label[$pid]} FAILED (${took} s)" >&2
      tail -n 30 "$logs/${label[$pid]}.out" >&2
      for log in "$logs/${label[$pid]}".*.log; do
        grep -q 'ERROR SUMMARY: 0 errors' "$log" || cat "$log" >&2
      done
      failed=1
    fi
  }
  local launched=0
  for job in "${runs[@]}"; do
    read -r exe shard n <<<"$job"
    while [ $((launched - finished)) -ge "$(nproc)" ]; do
      reap
    done
    launched=$((launched + 1))
    run "$exe" "$shard" "$n" "$(basename "$exe").$shard" &
    started[$!]=$(date +%s)
    label[$!]="$(basename "$exe").$shard"
  done
  while [ "$finished" -lt "${#runs[@]}" ]; do
    reap
  done
  return "$failed"
}
leaves_nothing check_all
