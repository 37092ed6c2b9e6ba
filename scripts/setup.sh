#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what the build and the tests need, from Debian's packages.
# As root it uses apt-get; otherwise it names what is missing and stops.
set -euo pipefail

packages=(
  cmake
  g++
  make
  pkg-config
  libgtest-dev
  libgmock-dev
  libsafec-dev
  libbenchmark-dev
  valgrind
  nlohmann-json3-dev
  # Hardening: the fuzz build, memcheck, and the AArch64 cross-build run under qemu-user.
  clang
  libclang-rt-14-dev
  llvm
  g++-aarch64-linux-gnu
  qemu-user
  googletest
  libsafec-dev:arm64
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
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
# The arm64 libraries of the cross tests come from Debian's multiarch archive.
if [[ " ${missing[*]} " == *":arm64 "* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
