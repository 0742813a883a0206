#!/usr/bin/env python3
"""Lists the include dependencies between the modules of the service, its tools
and its applications, and fails on an include cycle or an include that goes up.

A module is a folder: each directory under src/ (named by the directory:
"uisvr"), under tools/ and under apps/ (named with their parent:
"tools/sim"). Every file of a folder belongs to its module, headers included,
so the folders show the layers. Test code (files named *_test* or *fixture*)
is left out.

An include is looked up as the compiler finds it: beside the including file,
then under src/, then under tools/; one found nowhere (a system or generated
header) is left out.

Each module has a layer (LAYER below, the picture of docs/architecture.md);
a module may include only modules of lower layers, so an include upwards or
sideways fails too, before it can close a cycle. A module in ONLY may include
nothing but the modules listed for it.

Usage: module_deps.py SOURCE_DIR   (prints "module -> modules", one a line)
"""
import os
import re
import sys

TOPS = ("src", "tools", "apps")
LAYER = {
    "debug_log": 0, "fonts": 0, "client": 0, "tools/common": 0,
    "device": 1,
    "framework": 2,
    "bl": 3, "bmp": 3, "registry": 3, "window": 3, "records": 3,
    "nv_window": 4,
    "lcdctl": 5, "reset": 5,
    "keymaps": 6,
    "uisvr": 7,
    "main": 8,
    "tools/registry": 9, "tools/sim": 9, "tools/uictl": 9,
    "apps/uiphone": 10,
}
# Applications are clients of the service: the client library is all they
# use, but for uiphone's read of the configuration store (the extension the
# title bar shows), through the registry and the device layer under it.
ONLY = {
    "apps/uiphone": {"client", "device", "framework", "registry"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module_of(root, path):
    """The module of a file under root: its folder, named as described above."""
    parts = os.path.relpath(path, root).split(os.sep)
    if len(parts) < 3:
        return None  # a file directly under src/, tools/ or apps/
    return parts[1] if parts[0] == "src" else parts[0] + "/" + parts[1]


def resolve(root, including, name):
    """The file an include names, as the compiler finds it, or None."""
    for base in (os.path.dirname(including), os.path.join(root, "src"), os.path.join(root, "tools")):
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(path):
            return path
    return None


def edges(root):
    deps = {}
    for top in TOPS:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(files):
                if not f.endswith((".cpp", ".h")) or "_test" in f or "fixture" in f:
                    continue
                path = os.path.join(dirpath, f)
                me = module_of(root, path)
                if me is None:
                    continue
                deps.setdefault(me, set())
                with open(path, errors="replace") as fh:
                    for line in fh:
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        found = resolve(root, path, m.group(1))
                        them = module_of(root, found) if found else None
                        if them and them != me:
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


def problems(deps):
    """Each module without a layer, each include that does not go down, and
    each include a module in ONLY may not make."""
    out = []
    for m in sorted(deps):
        if m not in LAYER:
            out.append(f"module {m} has no layer in LAYER (tests/module_deps.py)")
            continue
        for d in sorted(deps[m]):
            if LAYER.get(d, 99) >= LAYER[m]:
                out.append(f"{m} (layer {LAYER[m]}) includes {d} (layer {LAYER.get(d, '?')})")
            if m in ONLY and d not in ONLY[m]:
                out.append(f"{m} includes {d}: it may include only {', '.join(sorted(ONLY[m]))}")
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    deps = edges(root)
    for m in sorted(deps):
        print(f"{m:15} -> {', '.join(sorted(deps[m]))}")
    bad = problems(deps)
    for p in bad:
        print(p, file=sys.stderr)
    found = cycle(deps)
    if found:
        print("include cycle: " + " -> ".join(found), file=sys.stderr)
    if found or bad:
        return 1
    print("no include cycle, every include goes to a lower layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
