#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# deb_test.sh BUILD_DIR CMAKE CPACK
# Makes the .deb into a scratch folder, unpacks it, and checks that it names its dependencies, holds the
# install tree's files and runs and validates its node from where it was unpacked.
set -euo pipefail
build="$1" cmake="$2" cpack="$3"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=layout.sh
source "$here/layout.sh"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; exit 1; }
deb="$scratch/out/chi-node-host_1.0.0_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "no $deb: $(ls "$scratch/out")" >&2; exit 1; }

depends="$(dpkg-deb -f "$deb" Depends)"
# What find_package(ChiNodeHost) and the node template need besides a compiler.
for needed in cmake pkg-config libsafec-dev; do
  grep -qE "(^|, )$needed( |,|$)" <<<"$depends" || problem "the package does not depend on $needed: $depends"
done
[[ "$depends" != *g++* && "$depends" != *build-essential* ]] || problem "the package names a compiler: $depends"
[ "$(dpkg-deb -f "$deb" Section)" = devel ] || problem "the package is not in section devel"
[[ "$(dpkg-deb -f "$deb" Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\.[a-z]+\>$ ]] ||
  problem "the maintainer is no name and address: $(dpkg-deb -f "$deb" Maintainer)"

# Debian's checks, where lintian is installed (bash scripts/setup.sh unit installs it): no error in either
# package; the warnings left are those the README explains.
dbgsym="${deb/chi-node-host_/chi-node-host-dbgsym_}"
dbgsym="${dbgsym%.deb}.ddeb"
[ -f "$dbgsym" ] || problem "no debug package beside the package: $(ls "$scratch/out")"
if command -v lintian >/dev/null; then
  # lintian leaves a cache of its own in TMPDIR: the scratch folder takes it.
  mkdir "$scratch/lintian"
  TMPDIR="$scratch/lintian" lintian --tag-display-limit 0 "$deb" "$dbgsym" >"$scratch/lintian.log" 2>&1 || true
  ! grep -q "^E: " "$scratch/lintian.log" || problem "lintian finds errors: $(grep "^E: " "$scratch/lintian.log")"
  explained="$(grep "^W: " "$scratch/lintian.log" |
    grep -vE 'maintscript-calls-ldconfig|pkg-config-unavailable-for-cross-compilation' || true)"
  [ -z "$explained" ] || problem "lintian warnings the README does not explain: $explained"
fi

dpkg-deb -x "$deb" "$scratch/root"
root="$scratch/root/usr"
check_tree "$root"
"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
[ "$(files_of "$root")" = "$(files_of "$scratch/prefix")" ] ||
  problem "the package and the install tree differ: $(diff <(files_of "$scratch/prefix") <(files_of "$root") || true)"
runs_alone "$root"
# The tool and the libraries ship stripped; the debug package holds their debug information by build id.
dpkg-deb -x "$dbgsym" "$scratch/debug"
for binary in bin/chi-node-host lib/chi-node-host/libchilog_host.so lib/chi-node-host/com.qti.node.zel_depend.so; do
  readelf -S "$root/$binary" | grep -q '\.debug_info' && problem "$binary is not stripped"
  id="$(readelf -n "$root/$binary" | awk '/Build ID/ { print $3 }')"
  [ -f "$scratch/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
    problem "the debug package has no debug file for $binary (build id $id)"
done
env -u LD_LIBRARY_PATH "$root/bin/chi-node-host" validate "$root/lib/chi-node-host/com.qti.node.zel_depend.so" \
  --requests 500 >"$scratch/validate.log" 2>&1 || problem "validate failed on the packaged node: $(cat "$scratch/validate.log")"
exit "$fail"
