#!/usr/bin/env python3
"""Checks how app/ is layered: no include circle among its files; the model includes nothing of
the application; sources include no view, output or driver; views and outputs include no driver
and no source; the terminal includes nothing of the window; only the interface (what vramtally-ui
links beyond vramtally) includes the interface; no module (a .cpp with its .h) includes a header
that includes the module back; and no app header exports a mutable global, by `extern` or as an
`inline` variable. Prints each breach and exits 1."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
EXTERN = re.compile(r'^\s*extern\s+(?!const\b|"C")', re.M)
# `inline int count = 0;`, `inline std::string name{};`: one mutable object shared by every file.
INLINE_VARIABLE = re.compile(
    r'^[ \t]*(?:static[ \t]+)?inline[ \t]+(?!constexpr\b|const\b)(?:[\w:<>,*&]+[ \t]+)+[*&]*\w+'
    r'[ \t]*(?:=|\{[^}]*\}[ \t]*;|;)', re.M)

# What each layer may not include (path prefixes relative to app/).
FORBIDDEN = {
    "model": ["sources/", "view/", "window/", "output/", "snapshot", "headless", "app_options",
              "example_data"],
    "sources": ["view/", "window/", "output/", "snapshot", "headless", "app_options",
                "example_data"],
    "history": ["sources/", "view/", "window/", "output/", "snapshot", "headless", "app_options",
                "example_data"],
    "snapshot": ["view/", "window/", "output/", "headless", "app_options", "example_data"],
    "view": ["window/", "sources/", "snapshot", "headless"],
    "output": ["window/", "view/", "sources/", "snapshot", "headless", "app_options"],
    "terminal": ["window/"],
    "record": ["window/", "terminal/", "sources/", "snapshot", "headless", "view/"],
}

# The window, the terminal and what only they use: vramtally links none of it (CMakeLists.txt's
# VRAMTALLY_INTERFACE_SOURCES), so nothing else may include it. interface_direct.cpp is where
# vramtally-ui calls it.
INTERFACE = ("window/", "terminal/", "actions/", "example_data", "interface_direct.cpp")


def layer(path):
    if path.startswith("model."):
        return "model"
    if path.startswith("snapshot."):
        return "snapshot"
    if path.startswith("history."):
        return "history"
    top = path.split("/")[0]
    return top if top in FORBIDDEN else None


def module_circles(graph):
    """A .cpp and its .h are one module: a header that includes the module back is a circle even
    where no file includes itself."""
    module = lambda path: os.path.splitext(path)[0]
    edges = {}
    for node, incs in graph.items():
        for inc in incs:
            if module(inc) != module(node):
                edges.setdefault(module(node), set()).add(module(inc))
    found, state = [], {}

    def visit(m, trail):
        state[m] = 1
        for nxt in sorted(edges.get(m, ())):
            if state.get(nxt) == 1:
                found.append("module circle: " + " -> ".join(trail[trail.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[m] = 2

    for m in sorted(edges):
        if m not in state:
            visit(m, [m])
    return found


def main(app):
    graph, problems = {}, []
    for root, _, files in os.walk(app):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            full = os.path.join(root, name)
            rel = os.path.relpath(full, app)
            text = open(full, encoding="utf-8").read()
            graph[rel] = [i for i in INCLUDE.findall(text) if os.path.exists(os.path.join(app, i))]
            if rel.endswith(".h") and (EXTERN.search(text) or INLINE_VARIABLE.search(text)):
                problems.append(f"{rel}: exports a mutable global")
            for inc in graph[rel]:
                if inc.startswith(INTERFACE) and not rel.startswith(INTERFACE):
                    problems.append(f"{rel}: includes {inc}, which only vramtally-ui links")
                for banned in FORBIDDEN.get(layer(rel), []):
                    if inc.startswith(banned):
                        problems.append(f"{rel}: includes {inc}, above its layer")
    state = {}

    def visit(node, trail):
        state[node] = 1
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                problems.append("include circle: " + " -> ".join(trail[trail.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    problems += module_circles(graph)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
