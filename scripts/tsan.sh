#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds with ThreadSanitizer and runs every test, the thread test among them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/leftovers.sh
source scripts/steps.sh

if wants build; then
  bash scripts/setup.sh tsan
  cmake --preset tsan
  cmake --build --preset tsan -j "$(nproc)"
fi
if wants test; then
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
  leaves_nothing ctest --preset tsan -j "$(nproc)"
fi
