#!/bin/bash
# Folders depend one way: each may include only itself and the folders
# before it in this order (platform/ right after foundation/, broadcast/
# before sources/); the tests of a folder (tests/<folder>/) keep to its rule.
# Prints every #include that reaches a folder above its own and fails when
# there is one.
#   usage: scripts/check-layers.sh [source-root]
set -eu
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
layers="foundation platform config metadata audio broadcast sources web app"

cd "$root"
folders=()
for f in $layers; do
    [ -d "$f" ] && folders+=("$f")
    [ -d "tests/$f" ] && folders+=("tests/$f")
done
grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z0-9_]+/' "${folders[@]}" |
    awk -v layers="$layers" '
        BEGIN { n = split(layers, l, " "); for (i = 1; i <= n; i++) rank[l[i]] = i }
        {
            split($0, at, ":"); file = at[1]; line = at[2]
            split(file, parts, "/"); own = parts[1] == "tests" ? parts[2] : parts[1]
            match($0, /"[a-z0-9_]+\//); target = substr($0, RSTART + 1, RLENGTH - 2)
            if ((target in rank) && rank[target] > rank[own]) {
                print file ":" line ": " own "/ includes " target "/, which is above it"
                bad = 1
            }
        }
        END {
            if (bad) { print "Folders depend one way: " layers > "/dev/stderr"; exit 1 }
            print "Folder includes run one way."
        }'
