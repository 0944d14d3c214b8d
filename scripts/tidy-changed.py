#!/usr/bin/env python3
"""Lists the program's source files that clang-tidy must check again.

    python3 scripts/tidy-changed.py BASE FOLDERS

BASE is the commit whose whole program was last checked clean; FOLDERS the
program's folders, as "app|audio|...". Prints one path a line (from the top
folder on): every source file changed since BASE (committed or not), and every
source file that includes a changed header, directly or through other
headers. Prints "all" when BASE is not in this clone's history or when what
decides the findings changed (.clang-tidy, scripts/tidy.sh, this script).
"""
import os
import re
import subprocess
import sys


def git(*args):
    return subprocess.run(["git", *args], check=True, capture_output=True, text=True).stdout


def main():
    base, folders = sys.argv[1], sys.argv[2].split("|")
    if subprocess.run(["git", "cat-file", "-e", base + "^{commit}"], capture_output=True).returncode != 0:
        print("all")
        return
    changed = set(git("diff", "--name-only", base, "--").split())
    changed |= set(git("ls-files", "--others", "--exclude-standard").split())
    if changed & {".clang-tidy", "scripts/tidy.sh", "scripts/tidy-changed.py"}:
        print("all")
        return

    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
    includes = {}  # file -> the project files it names in #include "..."
    for folder in folders:
        for top, _, names in os.walk(folder):
            for name in names:
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(top, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        includes[path] = set(include.findall(f.read()))

    # The changed headers, then every header that includes one of them.
    headers = {p for p in changed if p.endswith(".h") and p in includes}
    grown = True
    while grown:
        more = {p for p, named in includes.items() if p.endswith(".h") and named & headers} - headers
        headers |= more
        grown = bool(more)
    sources = {p for p in includes if p.endswith(".cpp") and (p in changed or includes[p] & headers)}
    for path in sorted(sources):
        print(path)


if __name__ == "__main__":
    main()
