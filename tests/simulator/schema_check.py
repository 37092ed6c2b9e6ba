# SPDX-License-Identifier: Apache-2.0
"""The scenario format's JSON Schema: every example holds to it, and it agrees with chi-node-host --dry-run.

Each case of the table hits one rule. Rules the schema cannot express (frames beyond the session, a port
listed twice, a key given twice, 1.0 for an integer) are left out: the parser alone judges them.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import jsonschema

VALID, INVALID = True, False


def segments(n):
    return {"frames": 1, "segments": [{"frames": [0, 0]}] * n}


def cases(every_tag):
    """The table; `every_tag` is the schema's list of vendor tag names, which the simulator tests hold to the
    host's input catalogue."""
    return [
        ("minimal", VALID, {"frames": 1}),
        ("every form of an input", VALID, {
            "$schema": "../../docs/scenario.schema.json", "frames": 10, "nodeFlags": "0x800000000", "seed": 7,
            "ports": [{"port": 0, "width": 64, "height": 48}], "renegotiate": [{"frame": 9, "width": 32, "height": 24}],
            "unknownTags": ["StreamCropInfo"],
            "defaults": {"comment": "c", "zoomRatio": {"from": 1, "to": 2, "jitter": 0.5, "after": 1},
                         "previewEisOffset": {"value": [1, 2], "jitter": [0, 3]}, "sceneMode": None,
                         "streamCrop": {"fov": [0, 0, 8, 8], "residualCrop": [0, 0, 4, 4], "frameDim": [8, 8]}},
            "segments": [{"frames": [2, 5], "streamCrop": {"jitter": 2}, "timestamp": {"absent": True},
                          "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]}]}),
        ("values at their limits", VALID, {
            "frames": 10000000, "firstFrameNumber": 2 ** 62, "seed": 2 ** 64 - 1, "maxCallsPerFrame": 64,
            "defaults": {"timestamp": {"value": 9 * 10 ** 18, "after": 64}, "pipMaxRatio": -1000},
            "unknownTags": every_tag}),
        ("10,000 segments", VALID, segments(10000)),
        ("frames missing", INVALID, {"name": "x"}),
        ("unknown top-level key", INVALID, {"frames": 1, "frame": 1}),
        ("unknown key of an input", INVALID, {"frames": 1, "defaults": {"zoomRatio": {"valeu": 1}}}),
        ("wrong type", INVALID, {"frames": 1, "name": 3}),
        ("out of range", INVALID, {"frames": 1, "defaults": {"zoomRatio": 1000.5}}),
        ("firstFrameNumber past 2^62", INVALID, {"frames": 1, "firstFrameNumber": 2 ** 62 + 1}),
        ("hexadecimal word too long", INVALID, {"frames": 1, "nodeFlags": "0x" + "1" * 17}),
        ("ramp without its end", INVALID, {"frames": 1, "defaults": {"zoomRatio": {"from": 1}}}),
        ("value beside a ramp", INVALID, {"frames": 1, "defaults": {"zoomRatio": {"value": 1, "from": 1, "to": 2}}}),
        ("absent beside another key", INVALID, {"frames": 1, "defaults": {"zoomRatio": {"absent": True, "after": 1}}}),
        ("wrong array length", INVALID, {"frames": 1, "defaults": {"transform": [1, 0, 0, 0, 1, 0, 0, 0]}}),
        ("stream crop without its frame size", INVALID,
         {"frames": 1, "defaults": {"streamCrop": {"fov": [0, 0, 8, 8], "residualCrop": [0, 0, 4, 4]}}}),
        ("segment frames not a pair", INVALID, {"frames": 3, "segments": [{"frames": [1]}]}),
        ("vendor tag name unknown", INVALID, {"frames": 1, "unknownTags": ["StreamCrop"]}),
        ("more than 64 calls", INVALID, {"frames": 1, "maxCallsPerFrame": 65}),
        ("more than 10,000 segments", INVALID, segments(10001)),
        ("declared tags with every form and an expectation", VALID, {
            "frames": 10, "modelCheck": True, "plot": ["gain", "crop"],
            "tags": {"gain": {"section": "com.example", "name": "gain", "type": "int32", "count": 2, "device": True},
                     "stamp": {"androidTag": "0x000E0010", "type": "int64"},
                     "crop": {"section": "com.example", "name": "crop", "type": "int32", "count": 4, "port": 0,
                              "output": True}},
            "defaults": {"gain": {"value": [1, 2], "jitter": 1, "after": 1}, "stamp": 9007199254740993},
            "segments": [{"frames": [2, 3], "gain": {"from": [1, 2], "to": [3, 4]}, "stamp": None}],
            "expect": [{"frames": [0, 9], "dependencies": ["stamp"], "satisfied": True, "crop": [0, 0, 8, 8],
                        "published": ["crop"], "tolerance": 0.5}]}),
        ("a declared name without tags", INVALID, {"frames": 1, "defaults": {"gain": 1}}),
        ("a declaration of an unknown type", INVALID,
         {"frames": 1, "tags": {"gain": {"section": "s", "name": "n", "type": "int16"}}}),
        ("a declaration by section and Android id", INVALID,
         {"frames": 1, "tags": {"gain": {"section": "s", "name": "n", "androidTag": 5, "type": "int32"}}}),
        ("an output without a port", INVALID,
         {"frames": 1, "tags": {"crop": {"androidTag": 5, "type": "int32", "output": True}}}),
        ("a declared name that is a built-in key", INVALID,
         {"frames": 1, "tags": {"zoomRatio": {"androidTag": 5, "type": "int32"}}}),
        ("a declared value neither a number nor a rule", INVALID,
         {"frames": 1, "tags": {"g": {"androidTag": 5, "type": "int32"}}, "defaults": {"g": "one"}}),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True, help="the chi-node-host binary")
    parser.add_argument("--schema", required=True)
    parser.add_argument("--examples", required=True, help="folder of example scenarios")
    args = parser.parse_args()

    with open(args.schema, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    table = cases(schema["properties"]["unknownTags"]["items"]["enum"])
    validator = jsonschema.Draft7Validator(schema)
    failures = []

    examples = sorted(n for n in os.listdir(args.examples) if n.endswith(".json"))
    if not examples:
        failures.append(f"no examples in {args.examples}")
    for name in examples:
        with open(os.path.join(args.examples, name), encoding="utf-8") as f:
            example = json.load(f)
        for error in validator.iter_errors(example):
            failures.append(f"example {name}: {error.json_path}: {error.message[:200]}")
        if example.get("$schema") != "../../docs/scenario.schema.json":
            failures.append(f"example {name}: expected \"$schema\": \"../../docs/scenario.schema.json\"")

    with tempfile.TemporaryDirectory() as scratch:
        for title, expected, scenario in table:
            path = os.path.join(scratch, "case.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(scenario, f)
            schema_says = validator.is_valid(scenario)
            run = subprocess.run([args.host, "--dry-run", path], capture_output=True, text=True, check=False,
                                 timeout=120)
            if run.returncode not in (0, 2):
                failures.append(f"{title}: chi-node-host --dry-run exited {run.returncode}: {run.stderr.strip()}")
                continue
            parser_says = run.returncode == 0
            if schema_says != expected or parser_says != expected:
                why = run.stderr.strip() or "accepted"
                failures.append(f"{title}: expected {'valid' if expected else 'invalid'}, schema says "
                                f"{'valid' if schema_says else 'invalid'}, parser says {why[:300]}")

    for failure in failures:
        print(failure)
    print(f"{len(examples)} examples, {len(table)} cases, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
