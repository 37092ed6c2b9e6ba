#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# install_test.sh BUILD_DIR CMAKE CTEST CXX
# Installs the build to a scratch prefix (and once more under DESTDIR), checks what is there and that
# the tool runs from it alone, then uses the prefix as another project would: the node template
# built and validated through the CMake package, its version checked, its test functions, and a
# node compiled with pkg-config alone.
set -euo pipefail
build="$1" cmake="$2" ctest="$3" cxx="$4"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=layout.sh
source "$here/layout.sh"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

check_tree "$prefix"
runs_alone "$prefix"
readelf -d "$prefix/bin/chi-node-host" | grep -q 'RUNPATH.*\[\$ORIGIN/../lib/chi-node-host\]' ||
  problem "chi-node-host has no RUNPATH \$ORIGIN/../lib/chi-node-host: $(readelf -d "$prefix/bin/chi-node-host" | grep -i path)"

# The same tree under DESTDIR, nothing of the staging folder written into it.
DESTDIR="$scratch/stage" "$cmake" --install "$build" --prefix /opt/chi >/dev/null
[ "$(files_of "$prefix")" = "$(files_of "$scratch/stage/opt/chi")" ] ||
  problem "DESTDIR install differs: $(diff <(files_of "$prefix") <(files_of "$scratch/stage/opt/chi") || true)"
if grep -rlF "$scratch/stage" "$scratch/stage/opt/chi" >/dev/null; then
  problem "the staged tree names its staging folder: $(grep -rlF "$scratch/stage" "$scratch/stage/opt/chi")"
fi

# A project of its own: configure (with -D options) and say whether it configured.
consumer() {
  local name="$1"; shift
  "$cmake" -S "$scratch/$name" -B "$scratch/$name/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" "$@" >"$scratch/$name.log" 2>&1
}

# A node written by the installed tool, built and tested against the prefix: validate, its replay, its golden.
env -u LD_LIBRARY_PATH "$prefix/bin/chi-node-host" new "$scratch/template" --name template >"$scratch/new.log" ||
  problem "new failed from the prefix: $(cat "$scratch/new.log")"
grep -qF -- "-DCMAKE_PREFIX_PATH=$(cd "$prefix" && pwd -P)" "$scratch/new.log" ||
  problem "new does not name the prefix to configure against: $(cat "$scratch/new.log")"
grep -qF "\"\$schema\": \"$(cd "$prefix" && pwd -P)/share/chi-node-host/scenario.schema.json\"" \
  "$scratch/template/scenario.json" || problem "the new scenario does not name the installed schema"
if consumer template -DCHI_VALIDATE_ARGS="--requests;500" &&
   "$cmake" --build "$scratch/template/build" >>"$scratch/template.log" 2>&1 &&
   (cd "$scratch/template/build" && "$ctest" --output-on-failure >>"$scratch/template.log" 2>&1); then
  for t in validate.template_node replay.template_node.scenario golden.template_node.golden; do
    grep -q "$t .*Passed" "$scratch/template.log" || problem "no $t test passed: $(cat "$scratch/template.log")"
  done
  [ -s "$scratch/template/build/template_node.validate.xml" ] || problem "validate wrote no JUnit report"
else
  problem "the new node did not build or pass its tests against the prefix:"; cat "$scratch/template.log" >&2
fi

# The package's version, and its test functions' arguments, from a small project.
mkdir "$scratch/user"
cat >"$scratch/user/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(user LANGUAGES CXX)
find_package(ChiNodeHost \${WANT} CONFIG REQUIRED)
enable_testing()
add_library(node MODULE $scratch/template/node.cpp)
target_link_libraries(node PRIVATE ChiNodeHost::platform)
set_target_properties(node PROPERTIES CXX_VISIBILITY_PRESET hidden)
# A host of its own, on the installed log sinks.
file(WRITE \${CMAKE_CURRENT_BINARY_DIR}/loghost.cpp [=[
#include <chi/hostlog.h>
int main() { chihost::setNodeLogLevel(chihost::LogEntryError, true); return g_enableChxLogs[0] == 0x800 ? 0 : 1; }
]=])
add_executable(loghost \${CMAKE_CURRENT_BINARY_DIR}/loghost.cpp)
target_link_libraries(loghost PRIVATE ChiNodeHost::chilog_host)
if(STATIC_NODE)
  add_library(archive STATIC $scratch/template/node.cpp)
  target_link_libraries(archive PRIVATE ChiNodeHost::platform)
  chi_node_host_add_validation(archive)
endif()
chi_node_host_add_validation(node NAME quick ARGS --include "^entry\\\\." --json \${CMAKE_CURRENT_BINARY_DIR}/quick.json)
chi_node_host_add_replay(node $scratch/template/scenario.json ARGS --no-check --quiet)
chi_node_host_add_replay(node $prefix/share/chi-node-host/scenarios/default.json NAME checked)
CMAKE
consumer user -DWANT=2.0 && problem "find_package(ChiNodeHost 2.0) was accepted"
grep -q "ChiNodeHostConfig.cmake, version: 1.0.0" "$scratch/user.log" ||
  problem "a refused version does not name the one found: $(cat "$scratch/user.log")"
consumer user -DWANT=0.9 && problem "find_package(ChiNodeHost 0.9) was accepted: another major version"
consumer user -DWANT=1.0 -DSTATIC_NODE=ON && problem "a static library was accepted for validation"
grep -q "archive is a STATIC_LIBRARY" "$scratch/user.log" ||
  problem "a static library's refusal does not name it and its type: $(cat "$scratch/user.log")"
rm -rf "$scratch/user/build"
if consumer user -DWANT=1.0 && "$cmake" --build "$scratch/user/build" >>"$scratch/user.log" 2>&1; then
  listed="$(cd "$scratch/user/build" && "$ctest" -N -V)"
  grep -q "Test #1: quick$" <<<"$listed" || problem "NAME did not name the validation: $listed"
  grep -q "Test #2: replay.node.scenario$" <<<"$listed" || problem "the replay is not named replay.node.scenario: $listed"
  b="$scratch/user/build"
  grep -qF "\"validate\" \"$b/libnode.so\" \"--junit\" \"$b/node.validate.xml\" \"--include\" \"^entry\\.\" \"--json\"" <<<"$listed" ||
    problem "the validation's command line is not as given: $listed"
  grep -qF "\"run\" \"$scratch/template/scenario.json\" \"-l\" \"$b/libnode.so\" \"--no-check\" \"--quiet\"" <<<"$listed" ||
    problem "the replay's command line is not as given: $listed"
  (cd "$scratch/user/build" && "$ctest" -R '^(quick|replay\.node\.scenario)$' >>"$scratch/user.log" 2>&1) ||
    problem "the validation or the replay failed: $(cat "$scratch/user.log")"
  env -u LD_LIBRARY_PATH "$b/loghost" || problem "a host linked to ChiNodeHost::chilog_host did not set the log switch"
  [ -s "$scratch/user/build/quick.json" ] || problem "ARGS did not reach validate (no --json report)"
  # The node's tags are not in the default session, so its requests fail: the replay's exit status counts.
  (cd "$scratch/user/build" && "$ctest" -R '^checked$' >/dev/null 2>&1) && problem "a failing replay passed"
else
  problem "a project using the package did not build: $(cat "$scratch/user.log")"
fi

# pkg-config alone: one file that also takes the bounds-checked fill, every symbol resolved at link (the log
# sinks from the installed ones, as a host provides them).
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags="$(pkg-config --cflags --libs chi-node-platform)" || problem "pkg-config does not know chi-node-platform"
cat "$scratch/template/node.cpp" - >"$scratch/onefile.cpp" <<'CPP'
#include <chi/chiboundscheck.h>
namespace {
__attribute__((used)) int clear(void* p, rsize_t n) { return memset_s(p, n, 0, n); }
}
CPP
# shellcheck disable=SC2086
"$cxx" -std=c++17 -shared -fPIC -fvisibility=hidden -Wall -Werror "$scratch/onefile.cpp" -o "$scratch/onefile.so" \
  $flags -L"$prefix/lib/chi-node-host" -lchilog_host -Wl,--no-undefined 2>"$scratch/onefile.log" ||
  problem "a node did not build with pkg-config's flags ($flags): $(cat "$scratch/onefile.log")"
[ -f "$scratch/onefile.so" ] && { "$prefix/bin/chi-node-host" validate "$scratch/onefile.so" --include '^entry\.' >/dev/null ||
  problem "the pkg-config node failed validate's entry checks"; }
exit "$fail"
