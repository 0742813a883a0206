#!/usr/bin/env python3
"""Each program's --help against its section of docs/cli.md: every option
(--name) the help names appears in the section and the reverse (--help
itself, which every program answers, aside). uisvr-sim's commands each have
a section of their own, "uisvr-sim COMMAND", and every command its top-level
help lists must have one.

Usage: cli_doc_test.py CLI.md NAME=PROGRAM...
"""
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")
HEADING = re.compile(r"^#{2,6} `([^`]+)`", re.M)
ANY_HEADING = re.compile(r"^#{1,6} ", re.M)


def options(text):
    return set(OPTION.findall(text)) - {"--help"}


def sections(doc):
    """The text under each heading that names a program in backticks, up to
    the next heading of any level."""
    out = {}
    for m in HEADING.finditer(doc):
        nxt = ANY_HEADING.search(doc, m.end())
        out[m.group(1)] = doc[m.end():nxt.start() if nxt else len(doc)]
    return out


def help_text(argv):
    r = subprocess.run(argv + ["--help"], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} --help: status {r.returncode}: {r.stderr}")
    return r.stdout


def main():
    doc_path, programs = sys.argv[1], dict(a.split("=", 1) for a in sys.argv[2:])
    with open(doc_path, encoding="utf-8") as f:
        secs = sections(f.read())
    checks = []  # (section name, argv)
    for name, path in programs.items():
        checks.append((name, [path]))
        if name == "uisvr-sim":
            # The command lines come before the example.
            top = help_text([path]).split("Example")[0]
            for cmd in dict.fromkeys(re.findall(r"^  uisvr-sim ([a-z][a-z-]*)", top, re.M)):
                checks.append((f"uisvr-sim {cmd}", [path, cmd]))
    bad = []
    for name, argv in checks:
        if name not in secs:
            bad.append(f"{doc_path}: no section `{name}`")
            continue
        in_help, in_doc = options(help_text(argv)), options(secs[name])
        for o in sorted(in_help - in_doc):
            bad.append(f"{doc_path}: `{name}`: {o} is in --help but not in the section")
        for o in sorted(in_doc - in_help):
            bad.append(f"{doc_path}: `{name}`: {o} is in the section but not in --help")
    for b in bad:
        print(b)
    print(f"cli_doc_test: {len(checks)} sections compared, {len(bad)} difference(s)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
