#!/usr/bin/env bash
# The Windows build: installs (as root, on Debian 12) the mingw-w64 cross
# compilers and wine64, cross-builds the codec libraries as static libraries
# from Debian's own source packages, and builds the 32-bit Windows program
# into ./build-win32 and the 64-bit one into ./build-win64.
# scripts/test-windows.sh runs the 64-bit build's tests under wine64.
#
# The libraries go to a cache folder outside the work tree
# (ORVID_WINDOWS_CACHE, default ~/.cache/orvid-windows), one prefix per
# target and set of package versions, reused when present.
# ORVID_SETUP_ONLY=1 installs the packages, then exits (the libraries are
# built by the next full run, so in CI a first build of them runs beside the
# other legs instead of before them);
# ORVID_JOBS sets the parallel jobs (default: all cores);
# ORVID_WINDOWS_32BIT=compile has the compiler check every source of the
# 32-bit program (-fsyntax-only: no object is written) and leaves out its
# link, and so the 32-bit libraries, whose build from
# nothing takes as long as the 64-bit ones: its compile reads the headers of
# the 64-bit libraries, which give both targets the same interface, as
# nothing but a link would tell them apart (CI does so; the default, link,
# builds the 32-bit libraries and links the whole program);
# ORVID_WINDOWS_BUILD=check compiles the program at -O1 without debug
# information and the test code at -O0, and checks a 32-bit program that is
# not linked (ORVID_WINDOWS_32BIT=compile) at -O0
# (CI does so: its programs are only tested, and that takes about half the
# compiling of -O2 -g; the default, release, builds them with -O2 -g), and
# the codec libraries at -O1 without debug information, into a cache prefix
# of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
started=$(date +%s)

packages=(
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64 wine64
  autoconf automake libtool make dpkg-dev cmake ninja-build pkg-config
)

# Source package, and the binary package whose version names its version.
# fdk-aac encodes and decodes AAC, so the Windows build needs neither FAAD2
# nor libavcodec. Its binary package comes from Debian's non-free component
# (installed below, the same way scripts/setup.sh does), which gives its
# version; its source comes from that component's deb-src entry.
declare -A version_of=(
  [expat]=libexpat1-dev [libogg]=libogg-dev [libvorbis]=libvorbis-dev [flac]=libflac-dev
  [lame]=libmp3lame-dev [mpg123]=libmpg123-dev [fdk-aac]=libfdk-aac-dev
)
sources=(libogg libvorbis flac expat lame mpg123 fdk-aac)
# Built side by side, the libraries of a group one after the other: the
# autoconf ones, in build order (libvorbis and flac need libogg), and each
# CMake one. Most of an autoconf build is its configure, which runs on one
# processor, so the CMake builds keep the others busy meanwhile.
groups=("libogg libvorbis flac lame mpg123" expat fdk-aac)
# Raised whenever the way a library is built changes, so the cache is rebuilt.
recipe=2

# The candidate version of each binary package in version_of, read with one
# apt-cache call: each call reads the whole package cache, which takes
# seconds.
declare -A candidate=()
read_candidate_versions() {
  local name version
  while read -r name version; do
    candidate[$name]=$version
  done < <(apt-cache policy "${version_of[@]}" |
             awk '/^[^ ]/ { name = $1; sub(/:$/, "", name) } /^ *Candidate:/ { print name, $2 }')
}

cache=${ORVID_WINDOWS_CACHE:-$HOME/.cache/orvid-windows}
# One file per run: a run that ends removes its own entry, never the one
# another run (of another work tree) still fetches from.
src_list=/etc/apt/sources.list.d/orvid-windows-src-$$.sources

remove_src_list() {
  if [ -e "$src_list" ]; then
    rm -f "$src_list"
    bash "$top/scripts/install-packages.sh" --update-lists || true
  fi
}

# Adds a deb-src entry for Debian's archive while libraries are fetched (main,
# and non-free for fdk-aac alone); it is removed (and the package lists
# updated again) once they are built, or when the script ends early.
add_src_list() {
  [ -e "$src_list" ] && return 0
  trap remove_src_list EXIT
  cat > "$src_list" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: non-free
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  bash "$top/scripts/install-packages.sh" --update-lists
}

# Fetches and unpacks source package $1 at version $2 into the current folder
# with apt-get source, which checks every file against the signed archive
# index. When the mirror no longer holds that version's .dsc (a security
# update replaced by a newer one), the other versions it knows are tried.
# When it lacks only an upstream signature (.asc) that the .dsc lists, the
# files apt-get fetched and checked are unpacked without it; when it lacks
# the Debian packaging (.debian.tar), the checked upstream source is built as
# it is (the packaging holds Debian's build rules, which this script replaces).
fetch_source() {
  local src=$1 version=$2 v tried=" "
  for v in "$version" $(apt-cache showsrc "$src" | awk '/^Version:/ { print $2 }'); do
    case "$tried" in *" $v "*) continue ;; esac
    tried+="$v "
    [ "$v" != "$version" ] && echo "windows: $src $version is not on the mirror; trying $v"
    apt-get source -qq "$src=$v" && return 0
    unpack_without_upstream_signature "$src" "$v" && return 0
  done
  return 1
}

unpack_without_upstream_signature() {
  local src=$1 version=$2 missing=() name
  rm -rf ./*/
  apt-get source -qq --download-only "$src=$version" || true
  while read -r name; do
    [ -e "$name" ] || missing+=("$name")
  done < <(apt-get source --print-uris -qq "$src=$version" | awk '{ print $2 }')
  [ "${#missing[@]}" -gt 0 ] || return 1
  local upstream_only=0
  for name in "${missing[@]}"; do
    case "$name" in
      *.orig*.asc) echo "windows: the mirror lacks $name; unpacking without it" ;;
      *.debian.tar.*) echo "windows: the mirror lacks $name; building the upstream source"; upstream_only=1 ;;
      *) return 1 ;;
    esac
  done
  if [ "$upstream_only" = 1 ]; then
    mkdir upstream
    tar -xf "$(ls ./*.orig.tar.* | grep -v "\.asc$" | head -n 1)" -C upstream --strip-components=1
    return 0
  fi
  # apt-get checked every fetched file against the signed index; dpkg-source
  # would also want the missing signature, which an empty stand-in replaces.
  touch "${missing[@]}"
  dpkg-source --no-check -x ./*.dsc >/dev/null
}

# Builds source package $1 (unpacked in the current folder) for triplet $2
# into prefix $3: only the static libraries that orvid links, their headers
# and pkg-config files (no programs, examples, documentation or tests); its
# autoconf configure uses cache file $config_cache (see libraries_for). The
# output of the CMake builds stays: ninja prints a failed compile's errors
# there, and build_one shows the end of it.
build_library() {
  local src=$1 host=$2 prefix=$3 dir
  dir=$(find . -mindepth 1 -maxdepth 1 -type d | head -n 1)
  cd "$dir"
  local jobs cc=$host-gcc-posix cxx=$host-g++-posix
  jobs=${ORVID_JOBS:-$(nproc)}
  local conf=(--host="$host" --prefix="$prefix" --enable-static --disable-shared
              --disable-dependency-tracking --cache-file="$config_cache")
  local env=(CC="$cc" CXX="$cxx" CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
             PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="")
  # The CMake builds at -O2, as most autoconf ones, rather than CMake's
  # Release -O3, which compiles longer for no use in a test build.
  local opt=-O2
  # With $library_flags (ORVID_WINDOWS_BUILD=check) the autoconf builds get
  # those as their CFLAGS: each configure puts its own optimisation flags
  # before them (lame's, when CFLAGS are given, none), so the last -O is
  # this one; expat's CMake build uses it in place of -O2. fdk-aac keeps
  # -O2: below that gcc cannot inline the functions it marks always_inline.
  if [ -n "$library_flags" ]; then
    env+=(CFLAGS="$library_flags" CXXFLAGS="$library_flags")
    [ "$src" = fdk-aac ] || opt=$library_flags
  fi
  local cmake_release=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$opt -DNDEBUG"
                       -DCMAKE_CXX_FLAGS_RELEASE="$opt -DNDEBUG")
  case "$src" in
    expat)
      cmake -S expat -B build-cross -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_RC_COMPILER="$host-windres" \
        "${cmake_release[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
        -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=ON >/dev/null
      # Debian's patches test "#if XML_DTD == 1", as its own configure
      # defines the switches; CMake defines them empty.
      sed -i -E 's/^#define (XML_[A-Z_]+)$/#define \1 1/' build-cross/expat_config.h
      cmake --build build-cross -j"$jobs"
      cmake --install build-cross >/dev/null
      ;;
    libogg)
      env "${env[@]}" ./configure "${conf[@]}" >/dev/null
      make -C src -j"$jobs" install-libLTLIBRARIES >/dev/null
      make -C include install >/dev/null
      make install-pkgconfigDATA >/dev/null
      ;;
    libvorbis)
      # libvorbis and libvorbisfile: orvid decodes Vorbis but encodes none.
      env "${env[@]}" ./configure "${conf[@]}" --with-ogg="$prefix" >/dev/null
      make -C lib -j"$jobs" install-libLTLIBRARIES lib_LTLIBRARIES="libvorbis.la libvorbisfile.la" >/dev/null
      make -C include install >/dev/null
      make install-pkgconfigDATA pkgconfig_DATA="vorbis.pc vorbisfile.pc" >/dev/null
      ;;
    lame)
      # The encoder alone: orvid decodes MP3 with mpg123.
      env "${env[@]}" ./configure "${conf[@]}" --disable-frontend --disable-gtktest \
        --disable-decoder >/dev/null
      make -C libmp3lame -j"$jobs" >/dev/null
      make -C libmp3lame install-libLTLIBRARIES >/dev/null
      make -C include install >/dev/null
      ;;
    flac)
      env "${env[@]}" ./configure "${conf[@]}" --disable-programs --disable-cpplibs \
        --disable-examples --disable-doxygen-docs --disable-xmms-plugin \
        --disable-stack-smash-protection --with-ogg="$prefix" >/dev/null
      make -C src/libFLAC -j"$jobs" >/dev/null
      make -C src/libFLAC install >/dev/null
      make -C include install >/dev/null
      ;;
    mpg123)
      # Debian 12's mpg123 (1.31) has no switch to leave out its programs:
      # only libmpg123 (not the output and signal libraries beside it), its
      # headers and the pkg-config files are made and installed.
      env "${env[@]}" ./configure "${conf[@]}" --with-cpu=generic_fpu --with-audio=dummy >/dev/null
      make -j"$jobs" install-libLTLIBRARIES install-includeHEADERS install-nodist_includeHEADERS \
        install-pkgconfigDATA lib_LTLIBRARIES=src/libmpg123/libmpg123.la >/dev/null
      ;;
    fdk-aac)
      cmake -S . -B build-cross -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_RC_COMPILER="$host-windres" \
        "${cmake_release[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DBUILD_SHARED_LIBS=OFF -DBUILD_PROGRAMS=OFF -DFDK_AAC_INSTALL_PKGCONFIG_MODULE=ON >/dev/null
      cmake --build build-cross -j"$jobs"
      cmake --install build-cross >/dev/null
      ;;
  esac
}

# Builds library $1 for triplet $2 into $prefix with autoconf cache file $3,
# unless the cache holds it. On failure, shows the end of its build log and
# returns 1.
build_one() {
  local src=$1 host=$2 cache_file=$3 work rc=0
  [ -e "$prefix/.done-$src" ] && return 0
  work=$(mktemp -d)
  echo "windows: building $src for $host"
  # In the background so that every failing step stops it (set -e does
  # not act inside a command whose status is tested).
  (config_cache=$cache_file
   cd "$work" && fetch_source "$src" "${candidate[${version_of[$src]}]:-}"
   build_library "$src" "$host" "$prefix") > "$work/build.log" 2>&1 &
  wait $! || rc=$?
  if [ "$rc" -ne 0 ]; then
    tail -n 60 "$work/build.log" >&2
    echo "windows: building $src for $host failed" >&2
    rm -rf "$work"
    return 1
  fi
  rm -rf "$work"
  touch "$prefix/.done-$src"
}

# Builds every library for triplet $1 unless the cache holds them; sets
# $prefix to the folder that holds them.
libraries_for() {
  local host=$1 key="recipe$recipe${library_flags:+ $library_flags}" src
  for src in "${sources[@]}"; do
    key+=" $src=${candidate[${version_of[$src]}]:-}"
  done
  prefix="$cache/$host-$(printf '%s' "$key" | sha256sum | cut -c1-16)"
  mkdir -p "$prefix"
  # Two runs with the same set of libraries (two work trees) would build
  # into one prefix at once: the second waits for the first, then finds its
  # libraries done.
  local lock
  exec {lock}>"$prefix.lock"
  flock "$lock"
  printf '%s\n' "$key" > "$prefix/versions"
  for src in "${sources[@]}"; do
    [ -e "$prefix/.done-$src" ] || { add_src_list; break; }
  done
  # The autoconf configures, one after the other, share one cache file, so
  # each runs only the checks the ones before it did not.
  local cache_file=$prefix.config.cache group pids=() pid failed=0
  rm -f "$cache_file"
  for group in "${groups[@]}"; do
    # Not tested, so that set -e acts in build_one: a failure ends the group.
    (for src in $group; do build_one "$src" "$host" "$cache_file"; done) &
    pids+=("$!")
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
  done
  rm -f "$cache_file"
  [ "$failed" = 0 ] || exit 1
  exec {lock}>&-
}

bash scripts/install-packages.sh --no-install-recommends --no-remove "${packages[@]}"
bash scripts/install-packages.sh --non-free libfdk-aac-dev
[ "${ORVID_SETUP_ONLY:-0}" = 1 ] && exit 0
win32=${ORVID_WINDOWS_32BIT:-link}
case $win32 in
  link|compile) ;;
  *) echo "windows: ORVID_WINDOWS_32BIT is link or compile, not $win32" >&2; exit 2 ;;
esac
# The codec libraries' optimisation, when not their own.
library_flags=
# Both named whole, so a build folder made one way is made the other way
# when asked.
case ${ORVID_WINDOWS_BUILD:-release} in
  release)
    flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG"
           "-DORVID_TEST_COMPILE_OPTIONS=-O1;-g1")
    flags32=("${flags[@]}")
    ;;
  check)
    flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG"
           -DORVID_TEST_COMPILE_OPTIONS=-O0)
    # A 32-bit program that is compiled only runs nowhere: its sources are
    # checked by the compiler (-fsyntax-only, at -O0), which finds the same
    # errors and warnings of the front end in about half the time of making
    # objects no one links.
    flags32=("${flags[@]}")
    # The codec libraries too are only tested: at -O1 without debug
    # information they compile in less time than at -O2 -g (and go to a
    # cache prefix of their own). lame's configure does not know the cross
    # compiler by its name and adds no -O of its own: it is built at -O0
    # otherwise, so at -O1 it encodes the tests' MP3 faster under wine.
    library_flags=-O1
    if [ "$win32" = compile ]; then
      flags32=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG -fsyntax-only"
               -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG -fsyntax-only"
               -DORVID_TEST_COMPILE_OPTIONS=-O0)
    fi
    ;;
  *) echo "windows: ORVID_WINDOWS_BUILD is release or check, not $ORVID_WINDOWS_BUILD" >&2; exit 2 ;;
esac
read_candidate_versions
libraries_for x86_64-w64-mingw32
prefix64=$prefix
prefix32=$prefix64
if [ "$win32" = link ]; then
  libraries_for i686-w64-mingw32
  prefix32=$prefix
fi
remove_src_list
echo "windows: libraries ready after $(( $(date +%s) - started )) s"

# Builds into folder $1 with toolchain file $2 and the libraries in $3; the
# further arguments go to the build command (--configure-only: configures
# the folder only).
build() {
  local dir=$1 toolchain=$2 prefix=$3 options
  shift 3
  options=("${flags[@]}")
  [ "$dir" = build-win32 ] && options=("${flags32[@]}")
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$toolchain" -DORVID_WINDOWS_PREFIX="$prefix" >/dev/null
  [ "${1:-}" = --configure-only ] && return 0
  cmake --build "$dir" -j"${ORVID_JOBS:-$(nproc)}" "$@"
}
# Of the 32-bit build only the program: nothing of it runs here (wine64
# cannot start 32-bit programs), so its test binaries would be built for
# nothing. The 64-bit build makes and runs them. Without the link, the
# objects of the folder libraries and of orvid.exe (its entry and
# resources), which the compiler checks without writing them: nothing
# archives or links them, and each run checks them all again.
if [ "$win32" = link ]; then
  build build-win32 mingw-i686.cmake "$prefix32" --target orvid
else
  build build-win32 mingw-i686.cmake "$prefix32" --configure-only
  mapfile -t objects < <(ninja -C build-win32 -t targets all |
    sed -n 's#^\([^:]*/CMakeFiles/[^:]*\.\(obj\|res\)\):.*#\1#p' | grep -v '^\(tests\|googletest\)/')
  if ! printf '%s\n' "${objects[@]}" | grep -q '^app/CMakeFiles/orvid\.dir/'; then
    echo "windows: no object of orvid.exe found in build-win32" >&2
    exit 1
  fi
  cmake --build build-win32 -j"${ORVID_JOBS:-$(nproc)}" --target "${objects[@]}"
  echo "windows: the 32-bit program compiled, not linked (ORVID_WINDOWS_32BIT=compile)"
fi
build build-win64 mingw-x86_64.cmake "$prefix64"
echo "windows: built after $(( $(date +%s) - started )) s"

