#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What scripts/setup.sh asks for per job, on a machine where nothing is installed:
# the main job's set has no cross, emulator, fuzzing or memory-checking package and
# no foreign architecture; the test set has everything every stage needs.
set -euo pipefail
setup="$1"
fake="$(mktemp -d)"
trap 'rm -rf "$fake"' EXIT
# Nothing installed, and not root: setup names what is missing and stops.
printf '#!/bin/sh\nexit 1\n' >"$fake/dpkg-query"
printf '#!/bin/sh\necho 1000\n' >"$fake/id"
chmod +x "$fake/dpkg-query" "$fake/id"

requested() {
  local out
  out="$(PATH="$fake:$PATH" bash "$setup" "$@" 2>&1 || true)"
  sed -n 's/^setup: missing Debian packages: //p' <<<"$out"
}

fail=0
build="$(requested build)"
default="$(requested)"
[ "$build" = "$default" ] || { echo "setup with no job differs from 'build': '$default' vs '$build'"; fail=1; }
for pkg in cmake g++ libsafec-dev nlohmann-json3-dev libcli11-dev help2man; do
  [[ " $build " == *" $pkg "* ]] || { echo "build set lacks $pkg"; fail=1; }
done
for pkg in $build; do
  case "$pkg" in
    *:*|*aarch64*|qemu*|clang*|libclang*|llvm*|valgrind*|libgtest*|libgmock*|googletest)
      echo "build set requests $pkg"; fail=1 ;;
  esac
done

all="$(requested test)"
for pkg in libgtest-dev python3-jsonschema valgrind clang libclang-rt-14-dev g++-aarch64-linux-gnu qemu-user \
           libsafec-dev:arm64 libcli11-dev dpkg-dev file lintian; do
  [[ " $all " == *" $pkg "* ]] || { echo "test set lacks $pkg"; fail=1; }
done

# Every test job runs the install tests, which package the build.
unit="$(requested unit)"
for pkg in dpkg-dev file lintian; do
  [[ " $unit " == *" $pkg "* ]] || { echo "unit set lacks $pkg"; fail=1; }
done

if PATH="$fake:$PATH" bash "$setup" no-such-job >/dev/null 2>&1; then
  echo "an unknown job was accepted"; fail=1
fi
exit "$fail"
