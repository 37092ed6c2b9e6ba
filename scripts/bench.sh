#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints every performance figure of the node: time per request against its
# floor, instructions per request (callgrind), heap allocations per request
# (memcheck), stack use of the request path, the node object's size, the
# host simulator's throughput with the node's share of it, and compare's
# beside the release before it (built from the repository).
#
#   bash scripts/bench.sh              # everything, a few minutes
#   BENCH_QUICK=1 bash scripts/bench.sh   # shorter timing runs, same counts
#
# Run by hand, never by the tests: the timings depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh bench

requests=10000                  # counted requests per callgrind run
kinds=(satisfied logs_on three_deps moon_mode)
if [ "${BENCH_QUICK:-0}" = 1 ]; then
  timing=(--benchmark_min_time=0.1)
else
  timing=(--benchmark_enable_random_interleaving=true --benchmark_repetitions=10 --benchmark_min_time=0.1
          --benchmark_report_aggregates_only=true)
fi

status=0                        # 1 when a request allocated
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

section() { printf '\n== %s\n' "$1"; }

# ---------------------------------------------------------------------------
section "machine"
echo "cpu:      $(lscpu | sed -n 's/^Model name: *//p' | head -1)"
echo "cores:    $(nproc) online ($(lscpu | sed -n 's/^Core(s) per socket: *//p' | head -1) per socket, $(lscpu | sed -n 's/^Thread(s) per core: *//p' | head -1) thread(s) per core)"
echo "compiler: $(c++ --version | head -1)"
echo "valgrind: $(valgrind --version)"
echo "build:    preset bench (CMAKE_BUILD_TYPE=RelWithDebInfo, as released: -O2 -g)"
echo "load:     $(cut -d" " -f1-3 /proc/loadavg) (1, 5, 15 min; timings are only as quiet as the machine)"
echo "commit:   $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD 2>/dev/null || echo ' (with local changes)')"

cmake --preset bench >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build --preset bench -j "$(nproc)" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
bench=build/bench/bench/zel_bench
# Timed runs stay on one core, so that a migration does not land inside a measurement.
pin=(taskset -c "$(($(nproc) - 1))")

# ---------------------------------------------------------------------------
section "node object"
"$bench" --sizes

# ---------------------------------------------------------------------------
section "time per request (Google Benchmark; floor = the node's platform calls made directly)"
"${pin[@]}" "$bench" --benchmark_color=false "${timing[@]}"

section "where the write-back's time goes: the same runs with memset_s interposed (satisfied, moon_mode)"
for fill in plain none; do
  case $fill in
    plain) echo "zel_bench_fill_plain: memset_s with the same checks and an ordinary memset, no fence" ;;
    none)  echo "zel_bench_fill_none: memset_s with the same checks and no write (the records are zero already)" ;;
  esac
  "${pin[@]}" "build/bench/bench/zel_bench_fill_$fill" --benchmark_filter='^(satisfied|moon_mode)/' "${timing[@]}" 2>/dev/null |
    sed -n '/^request /,$p'
done

# An experiment, not a variant of the product: the library built from a copy of this tree whose write-back
# skips its two memset_s calls (which the node must make), timed against the same floor.
echo "without the memset_s calls (library built from a copy of the tree with the two calls taken out):"
exp="$work/without-fill"
mkdir -p "$exp/src"
tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$exp/src"
node_cpp="$exp/src/feature/node/zel_depend_node/ZELDependNode.cpp"
sed -i -e 's/if (memset_s(&write, sizeof(write), 0, sizeof(write)) != 0) {/if (false) {/' \
       -e 's/if (memset_s(&publish, sizeof(publish), 0, sizeof(publish)) != 0) {/if (false) {/' "$node_cpp"
if [ "$(grep -c 'memset_s(' "$node_cpp")" -ne 0 ] || [ "$(grep -c 'if (false) {' "$node_cpp")" -ne 2 ]; then
  echo "  skipped: the write-back's memset_s calls are no longer the two this experiment expects"
elif cmake -S "$exp/src" -B "$exp/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_TESTS=OFF >"$exp/log" 2>&1 &&
     cmake --build "$exp/build" --target zel_depend_node -j "$(nproc)" >>"$exp/log" 2>&1; then
  ZEL_NODE_LIBRARY="$exp/build/feature/node/zel_depend_node/com.qti.node.zel_depend.so" \
    "${pin[@]}" "$bench" --benchmark_filter='^satisfied/(node|floor|floor\+fill)$' "${timing[@]}" 2>/dev/null |
    sed -n '/^request /,$p'
else
  cat "$exp/log"
  exit 1
fi
echo "load after the timed runs: $(cut -d" " -f1-3 /proc/loadavg)"

# ---------------------------------------------------------------------------
section "instructions per request (callgrind, $requests requests after 16 warm-up ones)"

# Total instructions of a callgrind profile, and the inclusive cost of the functions matching $2.
total_ir() { awk '/^totals:/ { print $2 }' "$1"; }
inclusive_ir() {
  callgrind_annotate --inclusive=yes --auto=no --threshold=100 "$1" 2>/dev/null |
    awk -v pat="$2" '$0 ~ pat && $1 ~ /^[0-9,]+$/ { if (!found) { gsub(",", "", $1); v = $1; found = 1 } } END { print v + 0 }'
}
exclusive_sum() {
  callgrind_annotate --inclusive=no --auto=no --threshold=100 "$1" 2>/dev/null |
    awk -v pat="$2" '$0 ~ pat && $1 ~ /^[0-9,]+$/ { gsub(",", "", $1); s += $1 } END { print s + 0 }'
}

for kind in "${kinds[@]}"; do
  for path in node floor; do
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.$kind.$path" \
      "$bench" --count="$kind:$path" --requests="$requests" >"$work/cg.$kind.$path.stdout" 2>"$work/cg.$kind.$path.log"
  done
done

printf '%-11s %8s %8s %11s %10s %12s %9s %10s\n' request node floor node-floor memset_s node-own calls ins/call
for kind in "${kinds[@]}"; do
  node=$(total_ir "$work/cg.$kind.node")
  floor=$(total_ir "$work/cg.$kind.floor")
  memset=$(inclusive_ir "$work/cg.$kind.node" '_memset_s_chk')
  calls=$(awk '{ for (i = 1; i < NF; ++i) if ($i == "platform-calls") print $(i + 1) }' "$work/cg.$kind.floor.stdout")
  platform=$(exclusive_sum "$work/cg.$kind.floor" 'FastPlatform::')
  awk -v k="$kind" -v n="$node" -v f="$floor" -v m="$memset" -v c="$calls" -v p="$platform" -v r="$requests" 'BEGIN {
    printf "%-11s %8.0f %8.0f %11.0f %10.0f %12.0f %9.0f %10.1f\n", k, n / r, f / r, (n - f) / r, m / r, (n - f - m) / r, c / r, p / c
  }'
done
cat <<'EOF'
  node, floor:  instructions per request through the node, and for the floor alone
  node-floor:   the node's own cost; memset_s: its part spent in the bounds-checked fill
                (two 40-byte clears the node must make; libsafec here, libboundscheck on a device)
  node-own:     node-floor without memset_s; calls: platform calls per request;
  ins/call:     instructions the in-memory platform spends per call (the floor's profile)
EOF

section "where a satisfied request's instructions go (callgrind, exclusive, per request)"
callgrind_annotate --inclusive=no --auto=no --threshold=100 "$work/cg.satisfied.node" 2>/dev/null |
  awk -v r="$requests" '$1 ~ /^[0-9,]+$/ && $2 ~ /^\(/ && $3 != "PROGRAM" {
    ir = $1; gsub(",", "", ir)
    name = $0; gsub(/\(anonymous namespace\)/, "{anon}", name); sub(/^[^)]*\) +/, "", name); sub(/ \[.*$/, "", name); sub(/^[^:]*\//, "", name); sub(/\(.*$/, "", name)
    if (ir / r >= 1) printf "%8.1f  %s\n", ir / r, name
  }'
echo "(chinodeutils.h: the ChiNodeUtils accessors inlined into the request; ZELDependNode.cpp: the node's"
echo " own steps, one frame; FastPlatform: the host; mem_prim_set, _memset_s_chk: libsafec's memset_s)"

# ---------------------------------------------------------------------------
section "heap allocations per request (memcheck: all of malloc, calloc, realloc and new)"
allocs() {
  valgrind --tool=memcheck "$bench" --count="$1:node" --requests="$2" 2>&1 >/dev/null |
    sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' | tr -d ,
}
for kind in "${kinds[@]}"; do
  base=$(allocs "$kind" 0)
  more=$(allocs "$kind" 1000)
  [ "$base" = "$more" ] || status=1
  awk -v k="$kind" -v a="$base" -v b="$more" 'BEGIN {
    printf "%-11s %g allocations per request (%d in the process with 1000 requests, %d with none)\n", k, (b - a) / 1000, b, a
  }'
done

# ---------------------------------------------------------------------------
section "stack of the request path (-fstack-usage and -fcallgraph-info of the node library, preset stack-usage)"
cmake --preset stack-usage >"$work/su-configure.log" 2>&1 || { cat "$work/su-configure.log"; exit 1; }
cmake --build --preset stack-usage -j "$(nproc)" --target zel_depend_node >"$work/su-build.log" 2>&1 ||
  { cat "$work/su-build.log"; exit 1; }
objects=build/stack-usage/feature/node/zel_depend_node/CMakeFiles/zel_depend_node.dir
echo "frames of the functions a process request runs (bytes, as the compiler emitted them):"
cat "$objects"/*.su build/stack-usage/platform/CMakeFiles/chi_platform.dir/chi/*.su |
  awk -F'\t' '$1 ~ /ZELNodeProcRequest|OnProcess|CheckDependency|GetSceneMode|IsEnableMoonMode|GetMoonModeMainCamPip|UpdatePipPSMetadata|WritePortMetadata|GetMetaData|GetPSMetaData|GetVendorTagBase/ {
    name = $1; sub(/^.*:[0-9]+:[0-9]+:/, "", name); printf "%6d  %-16s %s\n", $2, $3, name }'
echo "(a function missing from the list is inlined into its caller's frame)"
# Deepest chain of the node's own frames from the process-request callback; calls through the
# platform's pointers and into the log sinks add the host's frames on top.
awk '
  /^node:/ {
    t = $0; sub(/.*title: "/, "", t); sub(/".*/, "", t)
    l = $0; sub(/.*label: "/, "", l); sub(/".*/, "", l)
    split(l, parts, "\\\\n"); label[t] = parts[1]
    if (match(l, /[0-9]+ bytes/)) bytes[t] = substr(l, RSTART, RLENGTH) + 0
  }
  /^edge:/ {
    s = $0; sub(/.*sourcename: "/, "", s); sub(/".*/, "", s)
    d = $0; sub(/.*targetname: "/, "", d); sub(/".*/, "", d)
    if (!((s, d) in seen)) { seen[s, d] = 1; out[s] = out[s] SUBSEP d }
  }
  function deepest(f,    n, i, c, best, b, list) {
    if (f in memo) return memo[f]
    best = 0; chain[f] = ""
    n = split(out[f], list, SUBSEP)
    for (i = 2; i <= n; ++i) {
      c = list[i]
      if (!(c in bytes)) continue
      b = deepest(c)
      if (b > best) { best = b; chain[f] = c }
    }
    memo[f] = bytes[f] + best
    return memo[f]
  }
  END {
    for (t in label) if (label[t] ~ /ZELNodeProcRequest/) root = t
    if (root == "") { print "no ZELNodeProcRequest in the call graph"; exit 1 }
    total = deepest(root)
    line = ""
    for (f = root; f != ""; f = chain[f]) {
      name = label[f]; sub(/\(.*$/, "", name); sub(/^.* /, "", name); sub(/^.*::/, "", name)
      line = line (line == "" ? "" : " -> ") name " " bytes[f]
    }
    printf "deepest chain within the node: %s = %d bytes\n", line, total
  }' "$objects"/*.ci

# ---------------------------------------------------------------------------
section "host simulator (chi-node-host on the 100,000-frame scenario)"
sim=build/bench/bin/chi-node-host
scenario=examples/scenarios/long-session.json
if [ ! -x "$sim" ] || [ ! -f "$scenario" ]; then
  echo "simulator not built"
else
  # Three timed runs; the median is the figure.
  for run in 1 2 3; do
    start=$(date +%s%N)
    "${pin[@]}" "$sim" "$scenario" --quiet >"$work/sim.out" 2>"$work/sim.err" || { cat "$work/sim.out" "$work/sim.err"; exit 1; }
    end=$(date +%s%N)
    echo $(((end - start) / 1000)) >>"$work/sim.times"
  done
  grep '^summary:' "$work/sim.out"
  frames=$(sed -n 's/^summary: frames \([0-9]*\),.*/\1/p' "$work/sim.out")
  median_us=$(sort -n "$work/sim.times" | sed -n 2p)
  awk -v us="$median_us" -v f="$frames" -v all="$(sort -n "$work/sim.times" | tr '\n' ' ')" 'BEGIN {
    printf "wall time %.3f s (median of 3; us: %s): %.0f frames/s, %.2f us per frame\n", us / 1e6, all, f / (us / 1e6), us / f }'

  # Another node's session: four declared tags (request, device, port payload, output), expectations on
  # every frame; held to at least half the long session's speed.
  declared=bench/declared-session.json
  tagnode=build/bench/bench/libbench_tag_node.so
  for run in 1 2 3; do
    start=$(date +%s%N)
    "${pin[@]}" "$sim" run "$declared" -l "$tagnode" --quiet >"$work/decl.out" 2>&1 || { cat "$work/decl.out"; exit 1; }
    end=$(date +%s%N)
    echo $(((end - start) / 1000)) >>"$work/decl.times"
  done
  grep '^expect:' "$work/decl.out"
  awk -v us="$(sort -n "$work/decl.times" | sed -n 2p)" -v long="$median_us" -v f="$frames" 'BEGIN {
    printf "declared tags: wall time %.3f s (median of 3): %.0f frames/s, %.2f of the long session'"'"'s speed\n",
           us / 1e6, f / (us / 1e6), long / us }'
  # Beside the release before: BENCH_BASELINE names its chi-node-host. The two run in turn, eleven times each,
  # so the machine's load falls on both alike; the medians are the figures.
  if [ -n "${BENCH_BASELINE:-}" ]; then
    : >"$work/a.times"
    : >"$work/b.times"
    for run in $(seq 11); do
      for side in a b; do
        tool=$([ "$side" = a ] && echo "$sim" || echo "$BENCH_BASELINE")
        start=$(date +%s%N)
        "${pin[@]}" "$tool" run "$scenario" --quiet >/dev/null 2>&1 || { echo "  $tool failed"; break 2; }
        end=$(date +%s%N)
        echo $(((end - start) / 1000)) >>"$work/$side.times"
      done
    done
    awk -v a="$(sort -n "$work/a.times" | sed -n 6p)" -v b="$(sort -n "$work/b.times" | sed -n 6p)" \
        -v base="$BENCH_BASELINE" 'BEGIN {
      printf "against %s (11 runs in turn, medians): this build %.3f s, baseline %.3f s: %.2f of its speed\n",
             base, a / 1e6, b / 1e6, b / a }'
  fi

  # The node runs in a child process: follow it, one profile per process.
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/cg.sim.%p" "$sim" "$scenario" --quiet \
    >/dev/null 2>"$work/cg.sim.log"
  all=0 own=0 request=0 child=0 parent=0
  for profile in "$work"/cg.sim.[0-9]*; do
    ir=$(total_ir "$profile")
    all=$((all + ir))
    node=$(exclusive_sum "$profile" 'zel_depend\\.so')
    own=$((own + node))
    request=$((request + $(inclusive_ir "$profile" 'ZELNodeProcRequest')))
    if [ "$node" -gt 0 ]; then child=$((child + ir)); else parent=$((parent + ir)); fi
  done
  awk -v a="$all" -v o="$own" -v r="$request" -v c="$child" -v p="$parent" -v f="$frames" 'BEGIN {
    printf "instructions per frame (callgrind, both processes): %.0f in all\n", a / f
    printf "  the node process (child):                    %7.0f  (%5.2f%% of the run)\n", c / f, 100 * c / a
    printf "    the node library itself:                   %7.0f  (%5.2f%%)\n", o / f, 100 * o / a
    printf "    process-request calls, host callbacks in:  %7.0f  (%5.2f%%)\n", r / f, 100 * r / a
    printf "  chi-node-host itself (parent: check, outputs):%6.0f  (%5.2f%%)\n", p / f, 100 * p / a }'
fi

# ---------------------------------------------------------------------------
section "chi-node-host validate on this node (default request count), beside the release before"
# The release before every record was guarded on every call and the guarded mappings were reused; both tools judge
# the same library, run alternately so that the machine's load falls on both alike.
validate_base=${VALIDATE_BASELINE:-fb300b7}
if [ -x "$sim" ]; then
  base_sim=""
  if git cat-file -e "$validate_base^{commit}" 2>/dev/null; then
    mkdir -p "$work/validate-base/src"
    git archive "$validate_base" | tar -xf - -C "$work/validate-base/src"
    if cmake -S "$work/validate-base/src" -B "$work/validate-base/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DZEL_BUILD_TESTS=OFF >"$work/validate-base/log" 2>&1 &&
       cmake --build "$work/validate-base/build" --target chi-node-host -j "$(nproc)" >>"$work/validate-base/log" 2>&1; then
      base_sim="$work/validate-base/build/bin/chi-node-host"
    else
      echo "  the release before ($validate_base) did not build; see nothing beside"
    fi
  fi
  for run in 1 2 3; do
    for tool in "$sim" $base_sim; do
      label=$([ "$tool" = "$sim" ] && echo "this build " || echo "$validate_base    ")
      /usr/bin/time -f "%e %U %S" -o "$work/validate.time" "${pin[@]}" "$tool" validate \
        build/bench/bin/com.qti.node.zel_depend.so >"$work/validate.out" 2>&1 ||
        { cat "$work/validate.out"; exit 1; }
      read -r wall user sys <"$work/validate.time"
      printf '%s run %d: %s; wall %s s (user %s s, system %s s)\n' "$label" "$run" \
        "$(tail -n 1 "$work/validate.out")" "$wall" "$user" "$sys"
    done
  done
fi

# ---------------------------------------------------------------------------
section "compare (chi-node-host compare on the 100,000-frame scenario, every node log level open)"
# Side by side with the release before the two libraries ran at once; BENCH_COMPARE_BEFORE=none leaves it out.
before_rev=${BENCH_COMPARE_BEFORE:-fb300b7}
if [ -x "$sim" ] && [ -f "$scenario" ] && [ -x /usr/bin/time ]; then
  tools=("$sim")
  libs=("$(dirname "$sim")/com.qti.node.zel_depend.so")
  names=("this build")
  if [ "$before_rev" != none ] && git rev-parse -q --verify "$before_rev^{commit}" >/dev/null; then
    mkdir -p "$work/before"
    git archive "$before_rev" | tar -x -C "$work/before"
    if cmake -S "$work/before" -B "$work/before/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_TESTS=OFF \
         >"$work/before.log" 2>&1 &&
       cmake --build "$work/before/build" --target chi-node-host zel_depend_node -j "$(nproc)" >>"$work/before.log" 2>&1; then
      tools+=("$work/before/build/bin/chi-node-host")
      libs+=("$work/before/build/feature/node/zel_depend_node/com.qti.node.zel_depend.so")
      names+=("$before_rev")
    else
      echo "  the release before ($before_rev) did not build:"
      tail -n 20 "$work/before.log"
    fi
  fi
  # The two sides at once on two cores; the other rows on one, as before.
  two=(taskset -c "$(($(nproc) - 2)),$(($(nproc) - 1))")
  # A million frames (the long session's last inputs held on): the side ahead waits, memory stays flat.
  sed 's/"frames": 100000,/"frames": 1000000,/' "$scenario" >"$work/million.json"
  # Median wall time of three runs and the largest peak resident memory (of the host or any process under it).
  timed() {
    local run secs kb
    : >"$work/times.txt"
    for run in 1 2 3; do
      if ! /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$work/cmp.out" 2>&1; then
        cat "$work/cmp.out" >&2
        : >"$work/compare-failed"
        echo "0 0"
        return
      fi
      tail -n 1 "$work/time.txt" >>"$work/times.txt"
    done
    secs=$(sort -n "$work/times.txt" | awk 'NR == 2 { print $1 }')
    kb=$(sort -k2 -n "$work/times.txt" | awk 'END { print $2 }')
    echo "$secs $kb"
  }
  printf '  %-42s %-11s %7s %9s %9s\n' "" build seconds frames/s "peak MiB"
  for k in "${!tools[@]}"; do
    tool=${tools[$k]}
    lib=${libs[$k]}
    "${pin[@]}" "$tool" run "$scenario" -l "$lib" --quiet --record "$work/long.rec" >/dev/null
    [ "$k" -eq 0 ] && stat -c %s "$work/long.rec" |
      awk '{ printf "  recording (run --record): %.1f MiB, %.0f bytes a frame\n", $1 / 1048576, $1 / 100000 }'
    while IFS='|' read -r what frames cpus a b file; do
      if [ "$cpus" = two ]; then cores=("${two[@]}"); else cores=("${pin[@]}"); fi
      a=${a/LIB/$lib}; a=${a/REC/$work/long.rec}; b=${b/LIB/$lib}; b=${b/REC/$work/long.rec}
      read -r secs kb < <(timed "${cores[@]}" "$tool" compare "$a" "$b" "$file")
      awk -v w="$what" -v n="${names[$k]}" -v s="$secs" -v k="$kb" -v f="$frames" 'BEGIN {
        printf "  %-42s %-11s %7.2f %9.0f %9.1f\n", w, n, s, (s > 0 ? f / s : 0), k / 1024 }'
    done <<EOF_PAIRS
library against library, two cores|100000|two|LIB|LIB|$scenario
library against library, one core|100000|one|LIB|LIB|$scenario
library against recording, one core|100000|one|LIB|REC|$scenario
recording against recording, one core|100000|one|REC|REC|$scenario
library against library, 1,000,000 frames|1000000|two|LIB|LIB|$work/million.json
EOF_PAIRS
  done
  [ ! -e "$work/compare-failed" ] || { echo "bench: a comparison failed" >&2; exit 1; }
else
  echo "simulator not built"
fi

# ---------------------------------------------------------------------------
section "import (chi-node-host import: wall time and peak resident memory against lines read and frames kept)"
if [ -x "$sim" ] && [ -x /usr/bin/time ]; then
  # A preview with EIS jitter at every frame: the crop written back moves at every frame.
  cat >"$work/jitter.json" <<'JSON'
{ "frames": 250000, "seed": 11, "ports": [ { "port": 0, "width": 1920, "height": 1080 } ],
  "defaults": { "timestamp": 1, "zoomRatio": 1.0, "SATBypassIPECrop": 1, "sceneMode": 0, "moonMode": 0,
    "previewEisOffset": { "value": [0, 0], "jitter": [6, 4] }, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1],
    "streamCrop": { "fov": [0, 0, 4000, 3000], "residualCrop": [96, 54, 1728, 972], "frameDim": [1920, 1080] } } }
JSON
  "$sim" "$scenario" --quiet --log "$work/long.log" --log-level all >/dev/null
  "$sim" "$work/jitter.json" --quiet --log "$work/jitter.log" --log-level all >/dev/null
  # One session whose frame numbers jump ahead: the default example's capture, frames from 80 on moved by N.
  "$sim" examples/scenarios/default.json --quiet --log "$work/default.log" --log-level all >/dev/null
  for jump in 1000000 5000000; do
    awk -v j="$jump" '{ while (match($0, /Request: [0-9]+/)) {
        n = substr($0, RSTART + 9, RLENGTH - 9) + 0; out = out substr($0, 1, RSTART + 8) (n >= 80 ? n + j : n)
        $0 = substr($0, RSTART + RLENGTH) } print out $0; out = "" }' "$work/default.log" >"$work/jump$jump.log"
  done
  for capture in long jitter jump1000000 jump5000000; do
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "${pin[@]}" "$sim" import "$work/$capture.log" -o "$work/$capture.json" \
      >"$work/import.out" 2>&1 || { cat "$work/import.out"; exit 1; }
    read -r secs kb < <(tail -n 1 "$work/time.txt")
    lines=$(wc -l <"$work/$capture.log")
    frames=$(sed -n 's/^frames: *\([0-9]*\) .*: [0-9]* stuck, \([0-9]*\) lost.*/\1 \2/p' "$work/import.out")
    "$sim" --dry-run "$work/$capture.json" >/dev/null 2>&1 && runs="run reads it" || runs="run REFUSES it"
    awk -v c="$capture" -v l="$lines" -v f="$frames" -v s="$secs" -v k="$kb" -v b="$(stat -c %s "$work/$capture.json")" \
        -v r="$runs" 'BEGIN { split(f, n, " "); kept = n[1] - n[2]
      printf "  %-12s %9d lines %8d frames (%7d kept) %6.2f s %5.2f us/line %7.1f MiB peak RSS  scenario %6.2f MiB, %s\n",
             c, l, n[1], kept, s, s * 1e6 / l, k / 1024, b / 1048576, r }'
  done
else
  echo "simulator not built"
fi

# ---------------------------------------------------------------------------
section "scenario parsing and the segment index (bench/scenario_bench, inputs generated by it)"
"${pin[@]}" build/bench/bench/scenario_bench --benchmark_color=false "${timing[@]}" 2>/dev/null |
  sed -n '/^Benchmark/,$p'
echo "(heap_x: the heap's peak while parsing, as a multiple of the file; frame/*: every input of one frame)"
build/bench/bench/scenario_bench --write-inputs="$work" >"$work/inputs.txt"
echo "chi-node-host --dry-run on the same inputs (wall time, peak resident memory of the whole process):"
while read -r file verdict; do
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "${pin[@]}" "$sim" --dry-run "$file" >/dev/null 2>&1 || true
    read -r secs kb < <(tail -n 1 "$work/time.txt")
  else
    start=$(date +%s%N); "${pin[@]}" "$sim" --dry-run "$file" >/dev/null 2>&1 || true; end=$(date +%s%N)
    secs=$(awk -v d=$((end - start)) 'BEGIN { printf "%.2f", d / 1e9 }'); kb=0
  fi
  awk -v f="$(basename "$file")" -v v="$verdict" -v s="$secs" -v k="$kb" -v b="$(stat -c %s "$file")" 'BEGIN {
    printf "  %-28s %9.2f MiB %-8s %6.2f s  %7.1f MiB peak RSS\n", f, b / 1048576, v, s, k / 1024 }'
done <"$work/inputs.txt"
start=$(date +%s%N)
"${pin[@]}" "$sim" "$work/overlapping_10k.json" --quiet >"$work/overlap.out" 2>&1 || { cat "$work/overlap.out"; exit 1; }
end=$(date +%s%N)
awk -v d=$((end - start)) 'BEGIN { printf "chi-node-host overlapping_10k.json --quiet (100,000 frames, 10,000 segments over all of them): %.2f s, %.1f us per frame\n", d / 1e9, d / 1e3 / 100000 }'

if [ "$status" -ne 0 ]; then
  echo "bench: a request allocated on the heap; it must not" >&2
fi
exit "$status"
