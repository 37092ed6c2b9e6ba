#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets (clang, AddressSanitizer and UBSan) and runs
# each for a bounded time, starting from its seed corpus in fuzz/corpus/.
# Any crash, sanitizer report, leak or timeout fails; the input that caused
# it is left in build/fuzz/artifacts/.
#
#   bash scripts/fuzz.sh [seconds per target, default 60] [extra libFuzzer flags...]
# Both targets run at once, so the stage takes the seconds given once.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "fuzz: the time per target must be a positive number of seconds, not '$seconds'" >&2
  exit 2
fi

source scripts/steps.sh
if wants build; then
  bash scripts/setup.sh fuzz
  cmake --preset fuzz
  # The fuzz targets and what they load, not the rest of the tool.
  cmake --build --preset fuzz -j "$(nproc)" --target request_fuzzer scenario_fuzzer scenario_dict
fi
wants test || exit 0

export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 ${UBSAN_OPTIONS:-}"

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
pids=()
names=()
for target in request scenario; do
  exe="build/fuzz/fuzz/${target}_fuzzer"
  if [ ! -x "$exe" ]; then
    echo "fuzz: ${target}_fuzzer is not part of this build; skipped"
    continue
  fi
  # New inputs go to the build tree; the seeds in the repository stay as they are.
  work="build/fuzz/corpus/$target"
  mkdir -p "$work"
  # A dictionary as the build makes it (the written words and the input table's), else as written.
  dict=()
  if [ -f "build/fuzz/fuzz/$target.dict" ]; then
    dict=(-dict="build/fuzz/fuzz/$target.dict")
  elif [ -f "fuzz/$target.dict" ]; then
    dict=(-dict="fuzz/$target.dict")
  fi
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/${target}-" "${dict[@]}" "$@" "$work" "fuzz/corpus/$target" \
    >"build/fuzz/${target}.log" 2>&1 &
  pids+=("$!")
  names+=("$target")
done

failed=0
for i in "${!pids[@]}"; do
  name="${names[$i]}"
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/${name}.log" | grep -o '[0-9]*$' || true)
    echo "fuzz: ${name}_fuzzer: ${runs:-?} inputs in ${seconds} s, no finding"
  else
    echo "fuzz: ${name}_fuzzer found a fault; inputs in $artifacts" >&2
    tail -n 60 "build/fuzz/${name}.log" >&2
    failed=1
  fi
done
exit "$failed"
