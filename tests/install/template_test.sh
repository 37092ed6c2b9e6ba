#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# template_test.sh BUILD_DIR CMAKE CTEST CXX
# `chi-node-host new` of the build tree as a node developer uses it: what it refuses, the node it writes built
# with the commands it prints and passing its three tests, its exports with a thread in it, and the node
# broken three ways, each failing a test with a message that names the fault.
set -euo pipefail
build="$1" cmake="$2" ctest="$3" cxx="$4"
tool="$build/bin/chi-node-host"
export CXX="$cxx"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail=0
problem() { echo "$*" >&2; fail=1; }

# A folder that exists and holds something, a file, and names that are none: exit 2, nothing written.
mkdir "$scratch/logs" "$scratch/full" && echo keep >"$scratch/full/mine.txt"
echo file >"$scratch/plain"
refusals=(
  "$scratch/full|--name full|exists and is not an empty folder"
  "$scratch/plain|--name plain|exists and is not an empty folder"
  "$scratch/one|--name 9lives|is no node name"
  "$scratch/two|--name a-b|is no node name"
  "$scratch/my-node||is no node name"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r dir opts words <<<"$row"
  before="$(ls -A "$scratch" "$scratch/full"; cat "$scratch/full/mine.txt" "$scratch/plain")"
  # shellcheck disable=SC2086
  status=0; "$tool" new "$dir" $opts >"$scratch/logs/out" 2>"$scratch/logs/err" || status=$?
  [ "$status" = 2 ] || problem "new $dir $opts: exit $status, not 2"
  grep -q -- "$words" "$scratch/logs/err" || problem "new $dir $opts does not say '$words': $(cat "$scratch/logs/err")"
  [ "$before" = "$(ls -A "$scratch" "$scratch/full"; cat "$scratch/full/mine.txt" "$scratch/plain")" ] ||
    problem "new $dir $opts wrote something"
done

# make NAME: the node NAME written by new and built with the commands new printed.
make_node() {
  local name="$1" dir="$scratch/$1"
  "$tool" new "$dir" --name "$name" >"$scratch/$name.new" || { problem "new $name failed"; return 1; }
  grep -q "^  cmake -S $dir -B $dir/build -DCMAKE_PREFIX_PATH=$(cd "$build" && pwd -P)$" "$scratch/$name.new" ||
    problem "new does not print the configure command against the build tree: $(cat "$scratch/$name.new")"
  grep -q "^  ctest --test-dir $dir/build" "$scratch/$name.new" || problem "new prints no ctest command"
}
build_node() {
  local name="$1" command
  while read -r command; do
    eval "$command" >>"$scratch/$name.log" 2>&1 || { problem "$name: '$command' failed: $(cat "$scratch/$name.log")"; return 1; }
  done < <(grep -E '^  (cmake -S|cmake --build)' "$scratch/$name.new")
}
# run_tests NAME: ctest of the node, its output in NAME.ctest; the exit status is ctest's.
run_tests() { (cd "$scratch/$1/build" && "$ctest" --output-on-failure >"$scratch/$1.ctest" 2>&1); }

# The node as written: every name set, its three tests pass, golden included, though the names changed.
make_node gainer && build_node gainer
if [ -d "$scratch/gainer/build" ]; then
  left="$(grep -rnIE 'com\.example\.(node\.)?template|template_node|node_template' "$scratch/gainer" --exclude-dir=build || true)"
  [ -z "$left" ] || problem "a name of the template is left: $left"
  grep -q '"section": "com.example.gainer"' "$scratch/gainer/scenario.json" || problem "the scenario's section is not set"
  # An editor finds the schema the scenario names, and the scenario holds to it.
  python3 - "$scratch/gainer/scenario.json" <<'PY' || problem "the new scenario does not hold to the schema it names"
import json, sys, jsonschema
scenario = json.load(open(sys.argv[1], encoding="utf-8"))
jsonschema.validate(scenario, json.load(open(scenario["$schema"], encoding="utf-8")))
PY
  [ -f "$scratch/gainer/build/com.example.node.gainer.so" ] || problem "no com.example.node.gainer.so: $(ls "$scratch/gainer/build")"
  readelf -S "$scratch/gainer/build/com.example.node.gainer.so" | grep -q debug_line ||
    problem "the node is built without debug information"
  if run_tests gainer; then
    for t in validate.gainer_node replay.gainer_node.scenario golden.gainer_node.golden; do
      grep -q "$t .*Passed" "$scratch/gainer.ctest" || problem "$t did not run: $(cat "$scratch/gainer.ctest")"
    done
  else
    problem "the new node's tests failed: $(cat "$scratch/gainer.ctest")"
  fi
fi

# Planted faults: NAME | the edit of node.cpp | what the failing test says.
faults=(
  'kept|s/(    uint32_t outputTag = 0;\n)/$1    const ChiNodeProcessRequestInfo* previous = nullptr;\n/; s/(    const uint64_t frame = request->frameNum;\n)/$1    if (node.previous != nullptr \&\& node.previous->frameNum == frame) {\n        CHI_LOG_INFO("frame %lu again", static_cast<unsigned long>(frame));\n    }\n    node.previous = request;\n/|a kept pointer: process-request record'
  'missed|s/dependency->count           = 1;/dependency->count           = 0;/|dependencies: reported \[\], expected \[gain\]'
  'thread|s/#include <new>\n/#include <chrono>\n#include <new>\n#include <thread>\n/; s/(    node->session       = info->hChiSession;\n)/$1    std::thread([] { for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10)); }).detach();\n/|left 1 thread running after its last callback'
)
for row in "${faults[@]}"; do
  IFS='|' read -r name edit says <<<"$row"
  make_node "$name" || continue
  cp "$scratch/$name/node.cpp" "$scratch/$name.orig"
  perl -0pi -e "$edit" "$scratch/$name/node.cpp"
  cmp -s "$scratch/$name/node.cpp" "$scratch/$name.orig" && { problem "$name: the edit no longer applies to node.cpp"; continue; }
  build_node "$name" || continue
  run_tests "$name" && problem "$name: every test passed"
  grep -q "$says" "$scratch/$name.ctest" || problem "$name: no test says '$says': $(cat "$scratch/$name.ctest")"
done

# A thread in the node takes the C++ runtime's template instances with it; the version script keeps them in.
if [ -f "$scratch/thread/build/com.example.node.thread.so" ]; then
  exports="$(nm -D --defined-only "$scratch/thread/build/com.example.node.thread.so" | awk '{ print $NF }')"
  [ "$exports" = ChiNodeEntry ] || problem "the node with a thread exports more than ChiNodeEntry: $exports"
fi
exit "$fail"
