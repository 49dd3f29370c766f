#!/usr/bin/env python3
"""Writes a C++ file that takes the address of every function a header declares, so that linking
it fails for any declaration without a definition. Usage: every_declared_function.py HEADER OUT"""
import re
import sys

header, out = sys.argv[1], sys.argv[2]
text = open(header, encoding="utf-8").read()
text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
text = re.sub(r"//[^\n]*", " ", text)
text = re.sub(r"^\s*#[^\n]*(\\\n[^\n]*)*", " ", text, flags=re.M)

# Top-level statements only: struct bodies and inline definitions are skipped with their braces.
statements, depth, current = [], 0, []
for ch in text:
    if ch == "{":
        depth += 1
    elif ch == "}":
        depth -= 1
        if depth == 0:
            current = []  # a definition or a body ends a statement of its own
        continue
    if depth:
        continue
    if ch == ";":
        statements.append("".join(current).strip())
        current = []
    else:
        current.append(ch)

declaration = re.compile(r"^(?!typedef\b|using\b|extern\s+[A-Za-z_]\w*\s+[A-Za-z_]\w*\s*;)"
                         r"[A-Za-z_][\w\s\*&:<>,]*?[\s\*&]([A-Za-z_]\w*)\s*\((.*)\)$", re.S)
names = []
for s in statements:
    s = " ".join(s.split())
    m = declaration.match(s)
    if m and "(" not in s[: m.start(1)] and m.group(1) not in names:
        names.append(m.group(1))
if len(names) < 10:
    sys.exit(f"{header}: only {len(names)} declarations found; the reader needs a look")

with open(out, "w", encoding="utf-8") as f:
    f.write(f"// Generated from {header}: every declared function, taken by address.\n")
    f.write("#include <xwin32.h>\n#include <cstdio>\n\n")
    f.write("int main() {\n  const void* const functions[] = {\n")
    for n in names:
        f.write(f"      reinterpret_cast<const void*>(&{n}),\n")
    f.write("  };\n  std::printf(\"%u functions\\n\", unsigned(sizeof functions / sizeof *functions));\n")
    f.write("  return 0;\n}\n")
