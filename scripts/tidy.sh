#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the source files of
# the program (the folder libraries, with their headers; the tests, test
# servers, fuzz targets and benchmarks are left out) and fails on any
# finding, which it prints.
#   bash scripts/tidy.sh           the sources changed since the commit named
#                                  in scripts/tidy-checked, the last whose
#                                  whole program was checked clean, and those
#                                  that include a changed header (all of them
#                                  only when .clang-tidy changed, or when that
#                                  commit is not in the history: a change to
#                                  the build description or to these scripts
#                                  does not make CI check the whole program);
#                                  the win32/ sources that only the Windows
#                                  build compiles are left to the Windows leg
#   bash scripts/tidy.sh --all     every source; when none has a finding and
#                                  the work tree is committed, scripts/tidy-checked
#                                  is set to this commit (commit it)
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
checked_file=$top/scripts/tidy-checked
whole=0
case ${1:-} in
  --all) whole=1; pattern="($folders)/" ;;
  "")
    base=$(cat "$checked_file")
    changed=$(python3 scripts/tidy-changed.py "$base" "$folders" "$out/compile_commands.json")
    if [ "$changed" = all ]; then
      whole=1
      pattern="($folders)/"
    elif [ -z "$changed" ]; then
      echo "tidy: no source of this build changed since $base, whose whole program was checked clean"
      exit 0
    else
      echo "tidy: the sources changed since $base: $(echo "$changed" | wc -l)"
      pattern="($(echo "$changed" | sed 's/[.]/[.]/g; s/$/$/' | paste -sd'|' -))"
    fi
    ;;
  *) pattern=$1 ;;
esac
started=$(date +%s)
log=$out/tidy.log
run-clang-tidy-14 -p "$out" -j "${ORVID_TIDY_JOBS:-2}" -quiet "^$top/$pattern" >"$log" 2>&1 || true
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
if [ "$whole" = 1 ] && [ -z "$(git status --porcelain)" ]; then
  git rev-parse HEAD >"$checked_file"
  echo "tidy: scripts/tidy-checked now names $(git rev-parse --short HEAD)"
fi
