#!/usr/bin/env python3
"""The layering check on small made-up trees: each breach it must name, and the clean forms it
must let pass."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "app_layers.py")

# (what the tree shows, its files, a text the report must hold or None for a clean tree)
CASES = [
    ("a clean module", {"a.h": "int f();\n", "a.cpp": '#include "a.h"\nint f() { return 1; }\n'},
     None),
    ("a header that includes its module back",
     {"a.h": "int f();\n", "a.cpp": '#include "a_parts.h"\n', "a_parts.h": '#include "a.h"\n'},
     "module circle: a -> a_parts -> a"),
    ("headers that include each other", {"a.h": '#include "b.h"\n', "b.h": '#include "a.h"\n'},
     "include circle"),
    ("an inline variable", {"a.h": "inline int g_count = 0;\n"}, "a.h: exports a mutable global"),
    ("an inline object", {"a.h": "#include <string>\ninline std::string g_name{};\n"},
     "a.h: exports a mutable global"),
    ("an extern variable", {"a.h": "extern int g_count;\n"}, "a.h: exports a mutable global"),
    ("constants and inline functions",
     {"a.h": "inline constexpr int kMax = 3;\ninline const char* const kName = \"x\";\n"
             "inline int twice(int v) { return 2 * v; }\nextern const int kLimit;\n"}, None),
    ("a source above its layer", {"sources/a.cpp": '#include "view/b.h"\n', "view/b.h": ""},
     "sources/a.cpp: includes view/b.h, above its layer"),
]


def main():
    failures = 0
    for what, files, expected in CASES:
        with tempfile.TemporaryDirectory() as app:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(app, path)), exist_ok=True)
                with open(os.path.join(app, path), "w", encoding="utf-8") as f:
                    f.write(text)
            run = subprocess.run([sys.executable, CHECK, app], capture_output=True, text=True)
            ok = run.returncode == 0 and not run.stdout if expected is None else (
                run.returncode == 1 and expected in run.stdout)
            if not ok:
                failures += 1
                print(f"{what}: exit {run.returncode}, report:\n{run.stdout or '(none)'}"
                      f"expected {'a clean pass' if expected is None else repr(expected)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
