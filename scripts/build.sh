#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up a fresh machine and builds the node library and its host tools.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only what the library and the host need: the test toolchains come with scripts/test.sh.
bash scripts/setup.sh build
cmake --preset default -DZEL_BUILD_TESTS=OFF
cmake --build --preset default -j "$(nproc)"
echo "build: $(find build/default/feature -name 'com.qti.node.zel_depend.so' -type f)"

# The main job: replay the built-in default session against the library just built.
build/default/bin/chi-node-host --plot build/default/session.svg
