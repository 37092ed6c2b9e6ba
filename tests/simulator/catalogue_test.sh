#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The schema's built-in inputs are what the input table makes, byte for byte, and the check does see a schema
# that has fallen behind the table, naming the command that remakes it. The fuzz dictionary is made whole from
# its written words; a written file that holds words of its own below the marker is refused, so the table's
# words are never kept twice.
set -uo pipefail
catalogue="$1"
src="$2"
fail=0
"$catalogue" schema "$src/docs/scenario.schema.json" --check || fail=1

scratch="$(mktemp -d "${TMPDIR:-/tmp}/catalogue.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
# One input's range widened in the schema.
sed 's/"A value of zoomRatio.", "type": "number", "minimum": 0, "maximum": 1000/&0/' \
  "$src/docs/scenario.schema.json" >"$scratch/scenario.schema.json"
cmp -s "$scratch/scenario.schema.json" "$src/docs/scenario.schema.json" &&
  { echo "schema: the stale fixture equals the committed file"; fail=1; }
out="$("$catalogue" schema "$scratch/scenario.schema.json" --check 2>&1)"
rc=$?
[ "$rc" = 1 ] || { echo "schema: a stale file passed the check (exit $rc)"; fail=1; }
[[ "$out" == *"$catalogue schema $scratch/scenario.schema.json --write"* ]] ||
  { echo "schema: the refusal does not name the refresh: $out"; fail=1; }
"$catalogue" schema "$scratch/scenario.schema.json" --write && "$catalogue" schema "$scratch/scenario.schema.json" --check ||
  { echo "schema: --write did not remake it"; fail=1; }

# The made dictionary begins with every written line and holds the table's words after them.
"$catalogue" dict "$src/fuzz/scenario.dict" "$scratch/made.dict" || { echo "dict: not made"; fail=1; }
written=$(wc -l <"$src/fuzz/scenario.dict")
head -n "$written" "$scratch/made.dict" | cmp -s - "$src/fuzz/scenario.dict" ||
  { echo "dict: the written lines are not kept as written"; fail=1; }
[ "$(wc -l <"$scratch/made.dict")" -gt "$written" ] || { echo "dict: no word of the table was added"; fail=1; }
# Words kept below the marker by hand are a second copy of the table.
{ cat "$src/fuzz/scenario.dict"; echo '"\"zoomRatio\""'; } >"$scratch/kept.dict"
out="$("$catalogue" dict "$scratch/kept.dict" "$scratch/kept.made" 2>&1)"
rc=$?
[ "$rc" = 2 ] && [[ "$out" == *"holds lines below"* ]] || { echo "dict: words kept by hand passed (exit $rc): $out"; fail=1; }
exit "$fail"
