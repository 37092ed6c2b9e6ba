#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The schema's and the fuzz dictionary's built-in inputs are what the input table makes, byte for byte; and the
# check does see a file that has fallen behind the table, naming the command that remakes it.
set -uo pipefail
catalogue="$1"
src="$2"
fail=0
"$catalogue" schema "$src/docs/scenario.schema.json" --check || fail=1
"$catalogue" dict "$src/fuzz/scenario.dict" --check || fail=1

scratch="$(mktemp -d "${TMPDIR:-/tmp}/catalogue.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
# One input word dropped from the dictionary, one input's range widened in the schema.
grep -vxF '"\"zoomRatio\""' "$src/fuzz/scenario.dict" >"$scratch/scenario.dict"
sed 's/"A value of zoomRatio.", "type": "number", "minimum": 0, "maximum": 1000/&0/' \
  "$src/docs/scenario.schema.json" >"$scratch/scenario.schema.json"
for stale in "dict fuzz/scenario.dict" "schema docs/scenario.schema.json"; do
  set -- $stale "$scratch/$(basename "${stale#* }")"
  cmp -s "$3" "$src/$2" && { echo "$1: the stale fixture equals the committed file"; fail=1; }
  set -- "$1" "$3"
  out="$("$catalogue" "$1" "$2" --check 2>&1)"
  rc=$?
  [ "$rc" = 1 ] || { echo "$1: a stale file passed the check (exit $rc)"; fail=1; }
  [[ "$out" == *"$catalogue $1 $2 --write"* ]] || { echo "$1: the refusal does not name the refresh: $out"; fail=1; }
  "$catalogue" "$1" "$2" --write && "$catalogue" "$1" "$2" --check || { echo "$1: --write did not remake it"; fail=1; }
done
exit "$fail"
