#!/usr/bin/env python3
"""Prints one closing line for the test programs that meson ran.

Reads the JSON test logs given on the command line (missing ones are
skipped) and counts the programs by result, e.g.
"tests: 61 passed, 0 failed, 2 skipped".
"""
import json
import sys

passed = failed = skipped = 0
for path in sys.argv[1:]:
    try:
        with open(path, encoding="utf-8") as log:
            for line in log:
                result = json.loads(line).get("result")
                if result in ("OK", "EXPECTEDFAIL"):
                    passed += 1
                elif result == "SKIP":
                    skipped += 1
                else:
                    failed += 1
    except FileNotFoundError:
        continue
print(f"tests: {passed} passed, {failed} failed, {skipped} skipped")
sys.exit(1 if failed else 0)
