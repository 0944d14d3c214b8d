#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every source file of
# the program (the folder libraries, with their headers; the tests, test
# servers, fuzz targets and benchmarks are left out) and fails on any
# finding, which it prints.
#   bash scripts/tidy.sh [regex]   only the sources whose path from the top
#                                  folder on starts with a match of regex
#   ORVID_SETUP_ONLY=1   install what it needs and stop
#   ORVID_TIDY_JOBS=N    sources checked at once (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

ORVID_SETUP_ONLY=1 bash scripts/setup.sh
bash scripts/install-packages.sh clang-tidy-14
if [ "${ORVID_SETUP_ONLY:-0}" = 1 ]; then
  exit 0
fi

# Only the compile commands are needed, nothing is built. Each source is
# checked as a translation unit of its own: in a batch of sources the others
# count as headers, whose findings .clang-tidy does not show.
out=$top/build-tidy
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DORVID_UNITY_LIBRARIES=OFF -DORVID_TESTS=OFF -DORVID_BENCHMARKS=OFF >/dev/null

folders="app|audio|broadcast|config|foundation|metadata|platform|sources|web"
started=$(date +%s)
log=$out/tidy.log
run-clang-tidy-14 -p "$out" -j "${ORVID_TIDY_JOBS:-2}" -quiet "^$top/(${1:-($folders)/})" >"$log" 2>&1 || true
# Each finding once (a header's finding comes with every source that has it).
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^[^ ].*: (warning|error): ' | sort -u || true)
checked=$(grep -c '^clang-tidy-14 ' "$log" || true)
echo "tidy: $checked sources in $(( $(date +%s) - started )) s"
if [ "$checked" = 0 ]; then
  tail -n 20 "$log"
  echo "tidy: no source was checked"
  exit 1
fi
if [ -n "$findings" ]; then
  echo "$findings"
  echo "tidy: $(echo "$findings" | wc -l) findings (the whole output is in $log)"
  exit 1
fi
echo "tidy: no findings"
