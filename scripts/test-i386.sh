#!/usr/bin/env bash
# Builds orvid for 32-bit x86 Linux into ./build-i386 and runs every unit
# test there, and the peer tests where the 32-bit build differs
# (ORVID_I386_PEER_TESTS in tests/CMakeLists.txt: large files, the codecs,
# tags, binary frames; the native suite runs every peer test). Installs (as
# root, on Debian 12) what it needs first; quick when all is in place.
# Arguments go to ctest, as with scripts/test.sh.
# ORVID_SETUP_ONLY=1 makes only the upgrades of native packages that the
# i386 ones need: CI installs every leg before any runs, but the 200-odd
# packages of this one take minutes to install, so the leg installs them
# itself while the other legs already build.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++-multilib
  libexpat1-dev:i386 libflac-dev:i386 libvorbis-dev:i386 libogg-dev:i386
  libmp3lame-dev:i386 libmpg123-dev:i386
  libasound2-dev:i386 libgtest-dev:i386
)

install_packages() {
  # Multiarch keeps a shared package at one version, so this may upgrade
  # native base packages (libc6, zlib and others) within the release;
  # --no-remove makes sure nothing the native build uses is taken away.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  bash scripts/install-packages.sh --no-remove "${packages[@]}"
  # fdk-aac comes from Debian's non-free component, as in scripts/setup.sh.
  bash scripts/install-packages.sh --no-remove --non-free libfdk-aac-dev:i386
}

# Multiarch keeps a package shared by both architectures at one version, so
# the i386 packages may need newer native ones (libc6-dev, zlib and others,
# within the release). Those change the headers and libraries the other legs
# compile against, so they are upgraded before the legs start, never while
# they build.
upgrade_shared_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  bash scripts/install-packages.sh --update-lists
  local shared
  mapfile -t shared < <(apt-get install -s --no-remove "${packages[@]}" |
    awk '$1 == "Inst" && $3 ~ /^\[/ && $2 !~ /:i386$/ { print $2 }')
  if [ "${#shared[@]}" -gt 0 ]; then
    bash scripts/install-packages.sh --no-remove --only-upgrade "${shared[@]}"
  fi
}

# True when a tiny 32-bit program runs here.
i386_runs() {
  local dir rc=0
  dir=$(mktemp -d)
  printf 'int main(void) { return 0; }\n' > "$dir/hello.c"
  gcc -m32 -o "$dir/hello" "$dir/hello.c" && "$dir/hello" 2>/dev/null || rc=1
  rm -rf "$dir"
  return "$rc"
}

# Some kernels refuse 32-bit x86 programs. Then qemu runs them: register it
# with binfmt_misc for i386 ELF files. The F flag opens the emulator now, so
# it also works inside other mount namespaces. Other registrations stay.
enable_i386_programs() {
  i386_runs && return 0
  echo "test-i386: this kernel does not run 32-bit x86 programs; running them through qemu"
  bash scripts/install-packages.sh qemu-user-static
  local misc=/proc/sys/fs/binfmt_misc
  [ -e "$misc/register" ] || mount -t binfmt_misc binfmt_misc "$misc"
  if [ ! -e "$misc/qemu-i386" ]; then
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' > "$misc/register"
  fi
  grep -qx enabled "$misc/qemu-i386" || echo 1 > "$misc/qemu-i386"
  if ! i386_runs; then
    echo "test-i386: 32-bit x86 programs still do not run" >&2
    exit 1
  fi
}

# True when 32-bit x86 programs run through qemu: its registration (left
# from an earlier run, too) comes before the kernel's own loader.
i386_emulated() {
  grep -qsx enabled /proc/sys/fs/binfmt_misc/qemu-i386
}

upgrade_shared_packages
[ "${ORVID_SETUP_ONLY:-0}" = 1 ] && exit 0
install_packages
enable_i386_programs
# The tests learn it from ORVID_TEST_EMULATOR: qemu hands on only what it
# translates of the system's answers (of TCP_INFO the first four bytes, so
# no server's receive window), and they expect what the program does then.
if i386_emulated; then
  export ORVID_TEST_EMULATOR=qemu-i386
fi

# Only what the leg runs (no benchmarks, so no benchmark library either, no
# peer tests left to the native suite, no debug information), and all of it
# at -O0: the leg looks for faults of the 32-bit widths, which show at any
# optimisation; the tests' time goes to the libraries and the emulator, not
# to our code, and -O0 compiles the program in about two thirds of the time
# of -O1. ORVID_BUILD_JOBS sets the build's parallelism. Starting an
# emulated test process costs about half a second of processor time (the
# emulator translates the loading of a hundred shared libraries each time),
# so each test binary runs its cases in a few processes that share them (unit
# tests about 25 a process, peer tests, which take longer, about 3) instead
# of one process per case.
cmake -S . -B build-i386 -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O0 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O0 -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i386-linux.cmake" -DORVID_TEST_TIMEOUT=1200 \
  -DORVID_TEST_COMPILE_OPTIONS=-O0 -DORVID_BENCHMARKS=OFF -DORVID_PEER_TESTS=i386 \
  -DORVID_CASES_PER_TEST_PROCESS=25 -DORVID_PEER_CASES_PER_TEST_PROCESS=3 >/dev/null
cmake --build build-i386 -j"${ORVID_BUILD_JOBS:-$(nproc)}"

# Emulated programs run a few times slower than native ones (the MP3 and AAC
# encoders, with their x87 floating point, a hundred times), so tests give
# their deadlines more room (and ctest each test more time). Where the
# encoders cannot keep real time at all, pace tests check the bit rate only
# as a bound from above. The peer tests spend most of their time waiting for
# real time to pass, so they run more at a time than there are processors
# (ORVID_PEER_JOBS sets how many).
export ORVID_TEST_TIME_SCALE="${ORVID_TEST_TIME_SCALE:-4}"
cd build-i386
rm -rf test-logs
status=0
# A failed case runs once more before it counts, and a process that hangs is
# stopped and its share run again (scripts/run-test-shard.sh).
ctest --output-on-failure -j"$(nproc)" -LE peer "$@" || status=1
ctest --output-on-failure -j"${ORVID_PEER_JOBS:-$(( $(nproc) * 3 / 2 ))}" -L peer "$@" || status=1

# Each case's result, from the logs of the processes that ran them.
if [ -d test-logs ]; then
  echo "test-i386: cases passed: $(cat test-logs/*.log | grep -c '^\[       OK \]'), skipped: $(cat test-logs/*.log | grep -c '^\[  SKIPPED \] .*(')"
  grep -h -B3 '^\[  SKIPPED \] .*(' test-logs/*.log | grep -v '^\[ RUN' || true
fi
exit "$status"
