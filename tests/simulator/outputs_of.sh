#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Writes every output of the shipped scenarios to OUT: table, summary, CSV, JSON lines and recording of each,
# and the import of the built-in session's log with its replay. Two builds' folders are then compared with
# `diff -r`; a recording's header (version line, library path, check word) differs between builds, so
# recordings are compared past it with `cmp -l`:
#
#   bash tests/simulator/outputs_of.sh OLD/chi-node-host OLD.out
#   bash tests/simulator/outputs_of.sh build/default/bin/chi-node-host NEW.out
#   diff -r OLD.out NEW.out
set -uo pipefail
tool="$1"
out="$2"
src="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$out"

run() { # name scenario...
  local name="$1"
  shift
  "$tool" run "$@" --table all --csv "$out/$name.csv" --jsonl "$out/$name.jsonl" \
    --record "$out/$name.rec" >"$out/$name.txt" 2>&1
  echo "exit $?" >>"$out/$name.txt"
}

run builtin
"$tool" run --table all --log "$out/builtin.log" >/dev/null 2>&1
for s in "$src"/examples/scenarios/*.json "$src"/tests/import/scenarios/*.json; do
  run "$(basename "$s" .json)" "$s"
done
"$tool" import "$out/builtin.log" -o "$out/imported.json" >"$out/import.txt" 2>&1
echo "exit $?" >>"$out/import.txt"
run imported-replay "$out/imported.json"
rm -f "$out/builtin.log"
