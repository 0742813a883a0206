#!/usr/bin/env python3
"""Runs the walk-throughs of the project's Markdown files as they are written.

usage: docs_walkthrough.py BUILD_DIR FILE.md...

A walk-through is a fenced code block whose info string is "sh walkthrough".
Each one runs as one bash script (errexit), on a fresh simulated handset:
every "/tmp/handset" in it is replaced by a new temporary directory, and it
runs in a scratch directory that looks like the top of the checkout: "build"
is BUILD_DIR, so "build/uisvr" is the binary just built, and the checkout's
other top-level entries are links to them ("apps/uiphone/..."). After its
last line the runner waits for the commands it left in the background (the
service is stopped first).

A block whose info string is "LANGUAGE shows PATH" shows a file of the
checkout, such as a scenario that a test runs: it must hold exactly the
file's lines.

What the text says a command prints is checked: a comment of the form
    # prints "K 1", "K 2", "I 12"
requires each quoted text to appear in the block's output (standard output
and standard error of every command, background ones included), and
    # writes out.png
requires the file to exist afterwards. A block fails when a command fails,
when an expected text is missing, or when it runs longer than 120 s.
"""
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(.*)$")
PRINTS = re.compile(r'#\s*prints\s+(.*)$')
WRITES = re.compile(r'#\s*writes\s+(\S+)')
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def blocks(path):
    """Yields (first line number, info words, lines) of each fenced block in path."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if m:
            start, body = i + 1, []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            yield start + 1, m.group(1).split(), body
        i += 1


def check_shown(where, rel, body):
    """Problems of a block that shows the file rel of the checkout."""
    try:
        with open(os.path.join(CHECKOUT, rel), encoding="utf-8") as f:
            want = f.read().split("\n")
    except OSError as e:
        return [f"{where}: the block shows {rel}, which cannot be read: {e.strerror}"]
    if want and want[-1] == "":
        want.pop()
    if body == want:
        return []
    for n, (a, b) in enumerate(zip(body, want), 1):
        if a != b:
            return [f"{where}: the block differs from {rel} at its line {n}: {a!r}, the file has {b!r}"]
    return [f"{where}: the block has {len(body)} lines, {rel} has {len(want)}"]


def run_block(build, where, body):
    with tempfile.TemporaryDirectory(prefix="walkthrough.") as scratch:
        os.symlink(os.path.abspath(build), os.path.join(scratch, "build"))
        for entry in os.listdir(CHECKOUT):
            if not entry.startswith((".", "build")):
                os.symlink(os.path.join(CHECKOUT, entry), os.path.join(scratch, entry))
        handset = os.path.join(scratch, "handset")
        script = "\n".join(line.replace("/tmp/handset", handset) for line in body)
        # Stop the service (and whatever else is left) once the text is done.
        epilogue = "\npkill -TERM -f -- '--root " + handset + "$' 2>/dev/null || true\nwait\n"
        expected, files = [], []
        for line in body:
            m = PRINTS.search(line)
            if m:
                expected += [bytes(q, "utf-8").decode("unicode_escape") for q in QUOTED.findall(m.group(1))]
            m = WRITES.search(line)
            if m:
                files.append(m.group(1))
        proc = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", script + epilogue], cwd=scratch,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
            return [f"{where}: timed out after 120 s"], out
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        text = out.decode("utf-8", "replace")
        problems = []
        if proc.returncode != 0:
            problems.append(f"{where}: the block failed with status {proc.returncode}")
        for e in expected:
            if e not in text:
                problems.append(f"{where}: the text says it prints {e!r}, but the output has no such text")
        for f in files:
            if not os.path.exists(os.path.join(scratch, f)):
                problems.append(f"{where}: the text says it writes {f}, but there is no such file")
        return problems, out


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    build, files = sys.argv[1], sys.argv[2:]
    failed = found = 0
    for path in files:
        for line, info, body in blocks(path):
            where = f"{os.path.basename(path)}:{line}"
            if info[:2] == ["sh", "walkthrough"]:
                problems, out = run_block(build, where, body)
            elif len(info) == 3 and info[1] == "shows":
                problems, out = check_shown(where, info[2], body), b""
            else:
                continue
            found += 1
            if problems:
                failed += 1
                print("\n".join(problems))
                if out:
                    print(f"--- output of {where}:\n{out.decode('utf-8', 'replace')}---")
            else:
                print(f"{where}: ok")
    if found == 0:
        print("no walk-through found in " + " ".join(shlex.quote(f) for f in files))
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
