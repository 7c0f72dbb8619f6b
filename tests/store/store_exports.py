#!/usr/bin/env python3
"""The store library exports exactly the functions its header declares.

    store_exports.py LIBRARY HEADER

Reads the library's dynamic symbol table with nm: every defined symbol is
a function of the header (or the type function G_DECLARE_FINAL_TYPE
declares), under the version node KELVANE_STORE_1.0, and every such
function is there. The reader of the snapshot it is built with stays
inside.
"""
import re
import subprocess
import sys


def main(library, header):
    text = open(header, encoding="utf-8").read()
    declared = set(re.findall(r"^[A-Za-z][\w \*]*?\b(kelvane_store_\w+)\(", text, re.M))
    declared.add("kelvane_store_get_type")
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True,
                         text=True).stdout
    exported, problems = set(), []
    for line in out.splitlines():
        _, kind, name = line.split()
        symbol, _, version = name.partition("@")
        version = version.lstrip("@")
        if kind == "A" and symbol == "KELVANE_STORE_1.0":
            continue
        if kind != "T" or version != "KELVANE_STORE_1.0":
            problems.append("unexpected export: " + line)
            continue
        exported.add(symbol)
    problems += ["exported but not declared: " + s for s in sorted(exported - declared)]
    problems += ["declared but not exported: " + s for s in sorted(declared - exported)]
    for problem in problems:
        print(problem)
    if not problems:
        print("%d functions exported, as declared" % len(exported))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
