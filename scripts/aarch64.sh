#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cross-builds the library and the tests for AArch64 with Debian's toolchain
# and runs the tests under qemu-user. GoogleTest is built for the target
# from Debian's source package first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/leftovers.sh
source scripts/steps.sh

if wants build; then
  bash scripts/setup.sh aarch64
  gtest=build/aarch64-gtest
  if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B build/aarch64-gtest-build \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PWD/$gtest"
    cmake --build build/aarch64-gtest-build -j "$(nproc)"
    cmake --install build/aarch64-gtest-build
  fi

  cmake --preset aarch64
  cmake --build --preset aarch64 -j "$(nproc)"
  lib=build/aarch64/feature/node/zel_depend_node/com.qti.node.zel_depend.so
  if ! aarch64-linux-gnu-readelf -h "$lib" | grep -q 'Machine: *AArch64'; then
    echo "aarch64: $lib is not an AArch64 object" >&2
    exit 1
  fi
fi
if wants test; then
  leaves_nothing ctest --preset aarch64 -j "$(nproc)"
fi
