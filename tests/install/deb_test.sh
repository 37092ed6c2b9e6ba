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
[ -n "$depends" ] || problem "the package depends on nothing"
[[ "$depends" == *libsafec-dev* ]] || problem "the package does not depend on libsafec-dev: $depends"
[ "$(dpkg-deb -f "$deb" Section)" = devel ] || problem "the package is not in section devel"

dpkg-deb -x "$deb" "$scratch/root"
root="$scratch/root/usr"
check_tree "$root"
"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
[ "$(files_of "$root")" = "$(files_of "$scratch/prefix")" ] ||
  problem "the package and the install tree differ: $(diff <(files_of "$scratch/prefix") <(files_of "$root") || true)"
runs_alone "$root"
env -u LD_LIBRARY_PATH "$root/bin/chi-node-host" validate "$root/lib/chi-node-host/com.qti.node.zel_depend.so" \
  --requests 500 >"$scratch/validate.log" 2>&1 || problem "validate failed on the packaged node: $(cat "$scratch/validate.log")"
exit "$fail"
