#!/usr/bin/env python3
"""Fails when a public symbol has no documentation.

    check_docs.py GIR HEADER... [--stamp FILE]

Reads the scanner's GIR and requires a doc comment for every type,
function, method, constructor, virtual method, signal, property, public
field (a
function slot through its virtual method), parameter and non-void return
value in it. The GIR leaves out the
headers' object-like macros (TYPE_POLICY_KIT_KELVANE and its kin), so every
#define in the headers, other than the include guards, must open a doc
comment of its own. Writes the stamp file when everything is documented.
"""
import re
import sys
import xml.etree.ElementTree as ET

CORE = "{http://www.gtk.org/introspection/core/1.0}"
GLIB = "{http://www.gtk.org/introspection/glib/1.0}"
CALLABLES = {"method", "constructor", "function", "virtual-method", "callback", "function-macro"}
MEMBERS = CALLABLES | {"property", GLIB + "signal", "field"}


def tag(element):
    return element.tag.replace(CORE, "")


def has_doc(element):
    doc = element.find(CORE + "doc")
    return doc is not None and (doc.text or "").strip() != ""


def check_callable(element, path, missing):
    parameters = element.find(CORE + "parameters")
    for parameter in [] if parameters is None else parameters:
        if tag(parameter) in ("parameter", "instance-parameter") and not has_doc(parameter):
            missing.append("%s: parameter %s" % (path, parameter.get("name")))
    value = element.find(CORE + "return-value")
    if value is not None:
        kind = value.find(CORE + "type")
        void = kind is not None and kind.get("name") == "none"
        if not void and not has_doc(value):
            missing.append("%s: return value" % path)


def check_gir(path, missing):
    namespace = ET.parse(path).getroot().find(CORE + "namespace")
    for node in namespace:
        kind = tag(node)
        if kind == "docsection" or node.get("moved-to"):
            continue
        name = node.get("name")
        if not has_doc(node):
            missing.append("%s %s" % (kind, name))
        if kind in CALLABLES:
            check_callable(node, name, missing)
        for member in node:
            member_kind = tag(member)
            if member_kind not in MEMBERS or member.get("private") == "1":
                continue
            # A slot's documentation is that of its virtual method.
            if member_kind == "field" and member.find(CORE + "callback") is not None:
                continue
            member_path = "%s.%s" % (name, member.get("name"))
            if not has_doc(member):
                missing.append("%s %s" % (member_kind.replace(GLIB, ""), member_path))
            if member_kind in CALLABLES or member_kind == GLIB + "signal":
                check_callable(member, member_path, missing)


def check_macros(header, missing):
    text = open(header, encoding="utf-8").read()
    documented = set(re.findall(r"/\*\*\s*\n\s*\* ([A-Za-z_][A-Za-z0-9_]*):", text))
    guards = set(re.findall(r"#ifndef ([A-Z0-9_]+_H)\b", text))
    for name in re.findall(r"^#define ([A-Za-z_][A-Za-z0-9_]*)", text, re.MULTILINE):
        if name not in guards and name not in documented:
            missing.append("%s: macro %s" % (header, name))


def main(argv):
    stamp = None
    if "--stamp" in argv:
        at = argv.index("--stamp")
        stamp = argv[at + 1]
        argv = argv[:at] + argv[at + 2:]
    gir, headers = argv[1], argv[2:]
    missing = []
    check_gir(gir, missing)
    for header in headers:
        check_macros(header, missing)
    for line in missing:
        print("undocumented: " + line, file=sys.stderr)
    if missing:
        return 1
    if stamp:
        open(stamp, "w").close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
