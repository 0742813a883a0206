#!/usr/bin/env python3
"""Lists the include dependencies between the service's modules and fails on
an include cycle.

A module is a directory under src/, except the headers named in LAYERS, which
are modules of their own: they sit below the rest of their directory, and
lower modules include them instead of the directory's interface. Test code
(files named *_test* or *fixture*) is left out.

Each module has a layer (LAYER below, the picture of docs/architecture.md);
a module may include only modules of lower layers, so an include upwards or
sideways fails too, before it can close a cycle.

Usage: module_deps.py SOURCE_DIR   (prints "module -> modules", one a line)
"""
import os
import re
import sys

LAYERS = {
    "uisvr/uisvr_records.h": "uisvr_records",
    "framework/debug_log.h": "debug_log",
}
LAYER = {
    "debug_log": 0, "fonts": 0, "client": 0,
    "device": 1,
    "framework": 2,
    "bl": 3, "bmp": 3, "registry": 3, "window": 3, "uisvr_records": 3,
    "nv_window": 4,
    "lcdctl": 5, "reset": 5,
    "keymaps": 6,
    "uisvr": 7,
    "main": 8,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module_of(rel):
    """The module a path under src/ (a source file or an included header) belongs to."""
    return LAYERS.get(rel, rel.split("/")[0])


def edges(src):
    deps = {}
    for top in sorted(os.listdir(src)):
        if not os.path.isdir(os.path.join(src, top)):
            continue
        for dirpath, _, files in os.walk(os.path.join(src, top)):
            for f in sorted(files):
                if not f.endswith((".cpp", ".h")) or "_test" in f or "fixture" in f:
                    continue
                path = os.path.join(dirpath, f)
                me = module_of(os.path.relpath(path, src))
                deps.setdefault(me, set())
                with open(path, errors="replace") as fh:
                    for line in fh:
                        m = INCLUDE.match(line)
                        if not m or "/" not in m.group(1):
                            continue
                        if not os.path.exists(os.path.join(src, m.group(1))):
                            continue  # a generated header or one outside src/
                        them = module_of(m.group(1))
                        if them != me:
                            deps[me].add(them)
    return deps


def cycle(deps):
    """One include cycle as a list of modules, or None."""
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for d in sorted(deps.get(n, ())):
            if state.get(d) == 1:
                return stack[stack.index(d):] + [d]
            if d not in state:
                found = visit(d)
                if found:
                    return found
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(deps):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return None


def main():
    src = os.path.join(sys.argv[1] if len(sys.argv) > 1 else ".", "src")
    deps = edges(src)
    for m in sorted(deps):
        print(f"{m:14} -> {', '.join(sorted(deps[m]))}")
    bad = 0
    for m in sorted(deps):
        if m not in LAYER:
            print(f"module {m} has no layer in LAYER (tests/module_deps.py)", file=sys.stderr)
            bad = 1
            continue
        for d in sorted(deps[m]):
            if LAYER.get(d, 99) >= LAYER[m]:
                print(f"{m} (layer {LAYER[m]}) includes {d} (layer {LAYER.get(d, '?')})", file=sys.stderr)
                bad = 1
    found = cycle(deps)
    if found:
        print("include cycle: " + " -> ".join(found), file=sys.stderr)
        return 1
    if bad:
        return 1
    print("no include cycle, every include goes to a lower layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
