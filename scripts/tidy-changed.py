#!/usr/bin/env python3
"""Lists the program's source files that clang-tidy must check again.

    python3 scripts/tidy-changed.py BASE FOLDERS COMPILE_COMMANDS

BASE is the commit whose whole program was last checked clean; FOLDERS the
program's folders, as "app|audio|..."; COMPILE_COMMANDS the compile database
of the build clang-tidy reads. Prints one path a line (from the top folder
on): every source file changed since BASE (committed or not), and every
source file that includes a changed header, directly or through other
headers, as far as the compile database holds them (the win32/ sources that
only the Windows build compiles are left to the Windows leg). Prints "all"
only when .clang-tidy, which decides the findings, changed, or when BASE is
not in this clone's history (a shallow clone), since then nothing tells what
changed. A change to the build description (CMakeLists.txt, cmake/) or to
these scripts is no reason to check everything: the sources it compiles
differently are not told apart, and "tidy.sh --all" checks the whole program
whenever the developers move scripts/tidy-checked on.
"""
import json
import os
import re
import subprocess
import sys


def git(*args):
    return subprocess.run(["git", *args], check=True, capture_output=True, text=True).stdout


def main():
    base, folders, database = sys.argv[1], sys.argv[2].split("|"), sys.argv[3]
    if subprocess.run(["git", "cat-file", "-e", base + "^{commit}"], capture_output=True).returncode != 0:
        print(f"tidy: {base} is not in this clone's history: every source is checked", file=sys.stderr)
        print("all")
        return
    changed = set(git("diff", "--name-only", base, "--").split())
    changed |= set(git("ls-files", "--others", "--exclude-standard").split())
    if ".clang-tidy" in changed:
        print("tidy: .clang-tidy changed: every source is checked", file=sys.stderr)
        print("all")
        return

    top = os.getcwd()
    with open(database, encoding="utf-8") as f:
        compiled = {os.path.relpath(os.path.join(e["directory"], e["file"]), top) for e in json.load(f)}

    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
    includes = {}  # file -> the project files it names in #include "..."
    for folder in folders:
        for walked, _, names in os.walk(folder):
            for name in names:
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(walked, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        includes[path] = set(include.findall(f.read()))

    # The changed headers, then every header that includes one of them.
    headers = {p for p in changed if p.endswith(".h") and p in includes}
    grown = True
    while grown:
        more = {p for p, named in includes.items() if p.endswith(".h") and named & headers} - headers
        headers |= more
        grown = bool(more)
    sources = {p for p in includes if p.endswith(".cpp") and p in compiled
               and (p in changed or includes[p] & headers)}
    for path in sorted(sources):
        print(path)


if __name__ == "__main__":
    main()
