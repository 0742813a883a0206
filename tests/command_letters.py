#!/usr/bin/env python3
"""Every place that lists the client commands names every command letter, and
no other: the command table of docs/clients.md, the man page of uictl, uictl's
--help and the simulator page's descriptions (tools/sim/web/app.js). The
letters are those of src/uisvr/uisvr_commands.h.

Usage: command_letters.py SOURCE_DIR UICTL
"""
import re
import subprocess
import sys


def section(text, start, end):
    """The text from the first line matching start up to the first line after
    it matching end."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if re.match(start, line):
            for j in range(i + 1, len(lines)):
                if re.match(end, lines[j]):
                    return "\n".join(lines[i:j])
            return "\n".join(lines[i:])
    return ""


def service_letters(src):
    text = open(f"{src}/src/uisvr/uisvr_commands.h").read()
    return set(re.search(r'UISVR_COMMAND_LETTERS = "([^"]*)"', text).group(1))


def clients_md(src, _):
    # The first column of the table under "## Commands": `T`, or `I`, `P`.
    table = section(open(f"{src}/docs/clients.md").read(), r"## Commands", r"## ")
    return {m for row in re.findall(r"^\| ([^|]*)\|", table, re.M) for m in re.findall(r"`(.)`", row)}


def man_page(src, _):
    # The paragraph "Commands:": each letter in bold (.B T, .BI L " N").
    para = section(open(f"{src}/docs/man/uictl.1").read(), r"Commands:", r"\.SH ")
    return set(re.findall(r"^\.BI? (\S)(?:\s|$)", para, re.M))


def uictl_help(_, uictl):
    # The paragraph "Commands:", items separated by commas: each begins with
    # its letter ("T text"), a pair with "X and Y".
    out = subprocess.run([uictl, "--help"], capture_output=True, text=True, timeout=10).stdout
    para = section(out, r"Commands:", r"^$").removeprefix("Commands:")
    found = set()
    for item in " ".join(para.split()).rstrip(".").split(", "):
        words = item.split()
        found.add(words[0])
        if len(words) > 2 and words[1] == "and":
            found.add(words[2])
    return found


def web_page(src, _):
    # The keys of COMMAND_WHAT, the page's description of each letter.
    text = open(f"{src}/tools/sim/web/app.js").read()
    block = re.search(r"const COMMAND_WHAT = \{(.*?)\};", text, re.S)
    return set(re.findall(r"(?:^|[\s,{])(\w):\s*'", block.group(1))) if block else set()


PLACES = [
    ("docs/clients.md (the command table)", clients_md),
    ("docs/man/uictl.1 (Commands:)", man_page),
    ("uictl --help (Commands:)", uictl_help),
    ("tools/sim/web/app.js (COMMAND_WHAT)", web_page),
]


def main():
    src, uictl = sys.argv[1], sys.argv[2]
    letters = service_letters(src)
    bad = 0
    for name, extract in PLACES:
        found = extract(src, uictl)
        missing, extra = sorted(letters - found), sorted(found - letters)
        if missing:
            print(f"{name}: no {' '.join(missing)}", file=sys.stderr)
        if extra:
            print(f"{name}: {' '.join(extra)} is not a command", file=sys.stderr)
        bad |= bool(missing or extra)
    if not bad:
        print(f"every place lists the commands {''.join(sorted(letters))}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
