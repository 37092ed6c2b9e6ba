#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up a fresh machine, then builds and runs every test: once as
# released, once under AddressSanitizer and UBSan; then the hardening stages,
# each of which also runs alone (see README).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/leftovers.sh

bash scripts/setup.sh test
for preset in default sanitize; do
  echo "== ${preset}"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$(nproc)"
  leaves_nothing ctest --preset "$preset" -j "$(nproc)"
done

echo "== tsan"
bash scripts/tsan.sh
echo "== memcheck"
bash scripts/memcheck.sh
echo "== fuzz"
bash scripts/fuzz.sh "${ZEL_FUZZ_SECONDS:-60}"
echo "== aarch64"
bash scripts/aarch64.sh
