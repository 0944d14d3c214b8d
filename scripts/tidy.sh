#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the source files of
# the program (the folder libraries, with their headers; the tests, test
# servers, fuzz targets and benchmarks are left out) and fails on any
# finding, which it prints. Three compile databases are made (nothing is
# built): the native build's; a build without fdk-aac, for the AAC kits over
# libavcodec and FAAD2 that only such a build compiles; and the 64-bit
# Windows build's, for the win32/ sources, checked as the mingw-w64 compiler
# sees them (its headers, Windows' target). Each source is checked with the
# first of them that compiles it.
#
#   bash scripts/tidy.sh           what changed since the commit named in
#                                  scripts/tidy-checked: the sources changed,
#                                  those that include a changed header and,
#                                  when the build description changed, those
#                                  it now compiles differently (all of them
#                                  only when .clang-tidy changed, or when that
#                                  commit is not in the history). CI runs this.
#   bash scripts/tidy.sh --mark    the same; when nothing is found and the work
#                                  tree is committed, scripts/tidy-checked is
#                                  set to this commit: run it before a change
#                                  lands, and commit scripts/tidy-checked
#   bash scripts/tidy.sh --all     every source; moves the mark as --mark does
#   bash scripts/tidy.sh [regex]   only the sources whose path from the top
#                                  folder on starts with a match of regex
#   ORVID_SETUP_ONLY=1   install what it needs and stop
#   ORVID_TIDY_JOBS=N    sources checked at once (default: the cores)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

ORVID_SETUP_ONLY=1 bash scripts/setup.sh
# clang-tidy; libavcodec and FAAD2 for the build without fdk-aac; the
# mingw-w64 compiler, whose headers the Windows sources are read with.
bash scripts/install-packages.sh clang-tidy-14 libavcodec-dev libfaad-dev
bash scripts/install-packages.sh --no-install-recommends --no-remove g++-mingw-w64-x86-64-posix
if [ "${ORVID_SETUP_ONLY:-0}" = 1 ]; then
  exit 0
fi

out=$top/build-tidy
mkdir -p "$out"
checked_file=$top/scripts/tidy-checked
folders="app|audio|broadcast|config|foundation|metadata|platform|sources|web"
names=(native nofdk windows)

# configure <source folder> <build folder> <database name>: the compile
# commands of one database, each source a translation unit of its own (in a
# batch of sources the others count as headers, whose findings .clang-tidy
# does not show).
configure() {
  local src=$1 dir=$2 name=$3 options=()
  case $name in
    nofdk) options=(-DORVID_FDK_AAC=OFF) ;;
    windows)
      # The Windows build finds its libraries through pkg-config files in a
      # prefix of cross-built libraries (scripts/windows.sh). clang-tidy needs
      # only the compile commands, so a prefix of such files without
      # libraries stands in: the Windows sources include none of their
      # headers. The modules are those CMakeLists.txt asks for.
      local stub=$dir/stub-prefix module
      mkdir -p "$stub/lib/pkgconfig" "$stub/include"
      for module in expat flac vorbisfile vorbis ogg libmpg123 fdk-aac; do
        printf 'prefix=%s\nName: %s\nDescription: compile commands only\nVersion: 0\nCflags: -I${prefix}/include\nLibs:\n' \
          "$stub" "$module" >"$stub/lib/pkgconfig/$module.pc"
      done
      : >"$stub/lib/libmp3lame.a"
      options=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-x86_64.cmake" -DORVID_WINDOWS_PREFIX="$stub")
      ;;
  esac
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DORVID_UNITY_LIBRARIES=OFF -DORVID_TESTS=OFF -DORVID_BENCHMARKS=OFF "${options[@]}" >"$dir.configure.log" 2>&1 ||
    { tail -n 30 "$dir.configure.log"; echo "tidy: the $name build of $src could not be configured"; return 1; }
}

databases=()
for name in "${names[@]}"; do
  configure "$top" "$out/$name" "$name"
  databases+=("$name=$out/$name/compile_commands.json")
done

# Extra arguments per database: the Windows one reads the mingw-w64
# compiler's C++ and Windows headers (clang alone does not find that
# compiler's version folder, "12-posix") with clang's own built-in headers.
declare -A extra=()
mingw_headers() {
  local dir
  printf '%s\n' --target=x86_64-w64-mingw32 -nostdinc
  while read -r dir; do
    dir=$(realpath "$dir")
    # gcc's own built-in headers give way to clang's.
    [[ $dir == /usr/lib/gcc/*/include || $dir == /usr/lib/gcc/*/include-fixed ]] && continue
    printf '%s\n' "-isystem$dir"
  done < <(echo | x86_64-w64-mingw32-g++-posix -x c++ -E -v - 2>&1 |
             sed -n '/<[.][.][.]> search starts/,/End of search/p' | sed -n 's/^ //p')
  printf '%s\n' "-isystem$(ls -d /usr/lib/llvm-14/lib/clang/*/include | head -n 1)"
}
extra[windows]=$(mingw_headers)

# The sources to check, one "database path" a line.
whole=0
mark=0
case ${1:-} in
  --all) whole=1 ;;
  --mark) mark=1 ;;
  "") ;;
  *) whole=2 ;;
esac
if [ "$whole" = 0 ]; then
  base=$(cat "$checked_file")
  base_args=()
  # A change to the build description may compile sources differently:
  # those are found by comparing the compile commands made from the marked
  # commit's files with today's.
  if git cat-file -e "$base^{commit}" 2>/dev/null &&
     [ -n "$(git diff --name-only "$base" -- CMakeLists.txt '*/CMakeLists.txt' cmake/)" ]; then
    echo "tidy: the build description changed since $base: the compile commands made from both are compared"
    rm -rf "$out/base"
    mkdir -p "$out/base/src"
    git archive "$base" | tar -x -C "$out/base/src"
    base_args=(--base-source "$out/base/src")
    for name in "${names[@]}"; do
      configure "$out/base/src" "$out/base/$name" "$name"
      base_args+=("$name=$out/base/$name/compile_commands.json")
    done
  fi
  sources=$(python3 scripts/tidy-changed.py "$base" "$folders" "${databases[@]}" "${base_args[@]}")
  if [ "$sources" = all ]; then
    whole=1
  elif [ -z "$sources" ]; then
    echo "tidy: no source changed since $base, whose changes were checked clean"
  else
    echo "tidy: the sources changed since $base: $(echo "$sources" | wc -l)"
  fi
fi
if [ "$whole" != 0 ]; then
  sources=$(python3 scripts/tidy-changed.py --every-source "$folders" "${databases[@]}")
  if [ "$whole" = 2 ]; then
    sources=$(echo "$sources" | awk -v re="^($1)" '$2 ~ re' || true)
    [ -n "$sources" ] || { echo "tidy: no source matches $1"; exit 1; }
  fi
fi

started=$(date +%s)
log=$out/tidy.log
: >"$log"
for name in "${names[@]}"; do
  files=$(echo "$sources" | sed -n "s/^$name //p")
  [ -n "$files" ] || continue
  pattern="($(echo "$files" | sed 's/[.]/[.]/g; s/$/$/' | paste -sd'|' -))"
  args=()
  while read -r arg; do
    [ -n "$arg" ] && args+=("-extra-arg-before=$arg")
  done <<<"${extra[$name]:-}"
  run-clang-tidy-14 -p "$out/$name" -j "${ORVID_TIDY_JOBS:-$(nproc)}" -quiet "${args[@]}" "^$top/$pattern" >>"$log" 2>&1 || true
done
# Each finding once (a header's finding comes with every source that has it).
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^[^ ].*: (warning|error): ' | sort -u || true)
checked=$(grep -c '^clang-tidy-14 ' "$log" || true)
echo "tidy: $checked sources in $(( $(date +%s) - started )) s"
if [ -n "$sources" ] && [ "$checked" = 0 ]; then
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
if [ "$whole" = 1 ] || [ "$mark" = 1 ]; then
  if [ -z "$(git status --porcelain)" ]; then
    git rev-parse HEAD >"$checked_file"
    echo "tidy: scripts/tidy-checked now names $(git rev-parse --short HEAD): commit it"
  else
    echo "tidy: the work tree holds changes that are not committed: scripts/tidy-checked stays"
  fi
fi
