#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs each test executable of the default build under valgrind memcheck:
# any memory error or definite or indirect leak fails, and so does a file left
# in TMPDIR or /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/leftovers.sh

bash scripts/setup.sh memcheck
cmake --preset default
cmake --build --preset default -j "$(nproc)"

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

# Each executable runs as several GoogleTest shards at once: the end-to-end sweeps start the host hundreds of
# times, and under valgrind one after the other they would take most of an hour.
shards=4
# The sweeps that lose each line of the larger captures in turn are the small capture's sweep again, many times
# longer: under valgrind the small one stands for them (the other stages run them all).
# A host started with its standard output closed gets one of valgrind's own descriptors there, so the closed
# output that case holds to an error is open under valgrind. A file-size limit holds valgrind's own log as well,
# and valgrind, not the host, takes the SIGXFSZ when its log passes it.
lost_line=Captures/HostImportLostLine.NoSingleLostLineIsADifference
write_error=EveryCommand/WriteError.NamesTheFileAndTheReasonAndExitsTwo
export GTEST_FILTER="-$lost_line/moon_pip:$lost_line/late_missing:$write_error/ImportToClosedStdout:$write_error/*PastTheSizeLimit"

check_all() {
  local pids=() runs=() exe name shard failed=0 i log
  for exe in "${executables[@]}"; do
    name=$(basename "$exe")
    for ((shard = 0; shard < shards; ++shard)); do
      # Child processes (a host the tests start) are checked too. The tests' own
      # operator new stays theirs: valgrind replaces only the C and C++ runtimes'.
      # No gdbserver: its pipes would stay in TMPDIR.
      GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard \
        valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect --vgdb=no \
        --trace-children=yes --soname-synonyms=somalloc=nouserintercepts \
        --log-file="$logs/$name.$shard.%p.log" "$exe" >"$logs/$name.$shard.out" 2>&1 &
      pids+=("$!")
      runs+=("$name.$shard")
    done
  done

  for i in "${!runs[@]}"; do
    if wait "${pids[$i]}"; then
      echo "memcheck: ${runs[$i]}: no errors, no leaks"
    else
      echo "memcheck: ${runs[$i]} FAILED" >&2
      tail -n 30 "$logs/${runs[$i]}.out" >&2
      for log in "$logs/${runs[$i]}".*.log; do
        grep -q 'ERROR SUMMARY: 0 errors' "$log" || cat "$log" >&2
      done
      failed=1
    fi
  done
  return "$failed"
}
leaves_nothing check_all
