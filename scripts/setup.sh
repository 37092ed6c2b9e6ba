#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs, from Debian's packages, what the named jobs need:
#   bash scripts/setup.sh [build|test|tsan|memcheck|fuzz|aarch64|bench]...
# build (the default) is the node library, the host libraries and chi-node-host;
# test is every test stage. As root it uses apt-get; otherwise it names what is
# missing and stops.
set -euo pipefail

build=(cmake g++ make pkg-config libsafec-dev nlohmann-json3-dev libcli11-dev help2man)
# The install tests make the .deb: dpkg-shlibdeps and file work out its Depends, lintian checks it.
unit=(libgtest-dev libgmock-dev googletest python3 python3-jsonschema dpkg-dev file lintian)
tsan=()
memcheck=(valgrind)
fuzz=(clang libclang-rt-14-dev llvm)
# The AArch64 cross-build runs its tests under qemu-user against arm64 libraries.
aarch64=(g++-aarch64-linux-gnu qemu-user libsafec-dev:arm64)
bench=(libbenchmark-dev valgrind)

packages=("${build[@]}")
for job in "${@:-build}"; do
  case "$job" in
    build) ;;
    unit) packages+=("${unit[@]}") ;;
    tsan) packages+=("${unit[@]}" "${tsan[@]}") ;;
    memcheck) packages+=("${unit[@]}" "${memcheck[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    aarch64) packages+=("${unit[@]}" "${aarch64[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    test) packages+=("${unit[@]}" "${tsan[@]}" "${memcheck[@]}" "${fuzz[@]}" "${aarch64[@]}" "${bench[@]}") ;;
    *) echo "setup: unknown job '$job' (build, unit, test, tsan, memcheck, fuzz, aarch64, bench)" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    [[ " ${missing[*]-} " == *" $pkg "* ]] || missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Only a job that asks for arm64 packages adds the architecture.
if [[ " ${missing[*]} " == *":arm64 "* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
# The downloads are the network's time, not the build's: timed and printed apart.
start=$SECONDS
apt-get update -qq
apt-get install -y -qq --no-install-recommends --download-only "${missing[@]}"
downloaded=$SECONDS
apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: ${#missing[@]} packages downloaded in $((downloaded - start)) s (package lists included)," \
  "installed in $((SECONDS - downloaded)) s"
