#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Fails naming every test of a build that CTest would let run for ever."""
import json
import subprocess
import sys

ctest, build = sys.argv[1], sys.argv[2]
listing = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, capture_output=True, text=True, check=True,
                         timeout=60)
tests = json.loads(listing.stdout)["tests"]
untimed = [t["name"] for t in tests
           if not any(p["name"] == "TIMEOUT" and float(p["value"]) > 0 for p in t.get("properties", []))]
if untimed:
    print("tests without a TIMEOUT (register them with zel_discover_tests, or call zel_default_timeouts() after "
          "add_test):\n  " + "\n  ".join(untimed))
    sys.exit(1)
print(f"{len(tests)} tests, each with a timeout")
