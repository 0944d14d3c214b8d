#!/usr/bin/env python3
"""Lists the program's source files that clang-tidy must check again.

    python3 scripts/tidy-changed.py BASE FOLDERS NAME=DATABASE... \\
        [--base-source DIR NAME=DATABASE...]
    python3 scripts/tidy-changed.py --every-source FOLDERS NAME=DATABASE...

BASE is the commit whose changes were last checked clean (scripts/tidy-checked);
FOLDERS the program's folders, as "app|audio|..."; each NAME=DATABASE a compile
database clang-tidy reads (the native build first, then the builds that
compile sources the native one leaves out: the AAC kits of a build without
fdk-aac, the win32/ sources of the Windows build). Each source is checked with
the first database that compiles it.

Prints one line a source, "NAME path" (path from the top folder on): every
source changed since BASE (committed or not), every source that includes a
changed header, directly or through other headers, and, when the build
description changed, every source whose compile command is not what it was
at BASE. For that last part --base-source names a folder that holds BASE's
files, followed by the compile databases made from it (same NAMEs); a
source whose command differs only in where the two trees and their build
folders lie counts as unchanged. Prints "all" only when a .clang-tidy, which
decides the findings, changed, or when BASE is not in this clone's history
(a shallow clone), since then nothing tells what changed. With
--every-source in place of BASE it prints every source of the databases.
"""
import json
import os
import re
import shlex
import subprocess
import sys


def git(*args):
    return subprocess.run(["git", *args], check=True, capture_output=True, text=True).stdout


def read_database(path):
    """{source path from the top folder: compile arguments} of one compile database."""
    with open(path, encoding="utf-8") as f:
        entries = json.load(f)
    commands = {}
    for e in entries:
        if not e["file"].endswith((".cpp", ".c")):
            continue
        source = os.path.normpath(os.path.join(e["directory"], e["file"]))
        args = e.get("arguments") or shlex.split(e["command"])
        commands[source] = (e["directory"], args)
    return commands


def comparable(args, source_top, build_dir):
    """The arguments of a compile command with the output file left out and
    the source tree and build folder named by place holders."""
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        out.append(a.replace(build_dir, "<build>").replace(source_top, "<top>"))
    return out


def pairs(items):
    named = []
    for item in items:
        name, _, path = item.partition("=")
        if not path:
            sys.exit(f"tidy-changed.py: {item} is not NAME=DATABASE")
        named.append((name, path))
    return named


def main():
    argv = sys.argv[1:]
    if len(argv) < 3:
        sys.exit(__doc__)
    base, folders = argv[0], argv[1].split("|")
    rest = argv[2:]
    base_source, base_items = None, []
    if "--base-source" in rest:
        at = rest.index("--base-source")
        base_source, base_items = rest[at + 1], rest[at + 2:]
        rest = rest[:at]
    databases = pairs(rest)
    base_databases = dict(pairs(base_items))

    top = os.getcwd()
    # Which database checks each source: the first that compiles it.
    checked_with = {}
    commands = {}
    for name, path in databases:
        commands[name] = read_database(path)
        for source in commands[name]:
            rel = os.path.relpath(source, top)
            if rel.split(os.sep)[0] in folders:
                checked_with.setdefault(rel, name)
    if base == "--every-source":
        for path in sorted(checked_with):
            print(checked_with[path], path)
        return

    if subprocess.run(["git", "cat-file", "-e", base + "^{commit}"], capture_output=True).returncode != 0:
        print(f"tidy: {base} is not in this clone's history: every source is checked", file=sys.stderr)
        print("all")
        return
    changed = set(git("diff", "--name-only", base, "--").split())
    changed |= set(git("ls-files", "--others", "--exclude-standard").split())
    if any(os.path.basename(p) == ".clang-tidy" for p in changed):
        print("tidy: a .clang-tidy changed: every source is checked", file=sys.stderr)
        print("all")
        return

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
    chosen = {p for p in checked_with if p in changed or includes.get(p, set()) & headers}

    # Sources the build now compiles differently (a definition, a flag, an
    # include folder, a source newly compiled).
    if base_source is not None:
        base_top = os.path.abspath(base_source)
        for name, path in databases:
            if name not in base_databases:
                continue
            before = {}
            for source, (directory, args) in read_database(base_databases[name]).items():
                rel = os.path.relpath(source, base_top)
                before[rel] = comparable(args, base_top, os.path.abspath(os.path.dirname(base_databases[name])))
            build_dir = os.path.abspath(os.path.dirname(path))
            for source, (directory, args) in commands[name].items():
                rel = os.path.relpath(source, top)
                if checked_with.get(rel) != name:
                    continue
                if before.get(rel) != comparable(args, top, build_dir):
                    chosen.add(rel)

    for path in sorted(chosen):
        print(checked_with[path], path)


if __name__ == "__main__":
    main()
