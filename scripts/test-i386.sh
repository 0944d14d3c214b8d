#!/usr/bin/env bash
# Builds orvid for 32-bit x86 Linux into ./build-i386 and runs the whole test
# suite there. Installs (as root, on Debian 12) what it needs first; quick when
# all is in place. Arguments go to ctest, as with scripts/test.sh.
# ORVID_SETUP_ONLY=1 installs and exits (CI installs every leg before any runs).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++-multilib
  libexpat1-dev:i386 libflac-dev:i386 libvorbis-dev:i386 libogg-dev:i386
  libmp3lame-dev:i386 libmpg123-dev:i386 libfaad-dev:i386
  libavcodec-dev:i386 libavutil-dev:i386 libasound2-dev:i386 libgtest-dev:i386 libbenchmark-dev:i386
)

install_packages() {
  # Multiarch keeps a shared package at one version, so this may upgrade
  # native base packages (libc6, zlib and others) within the release;
  # --no-remove makes sure nothing the native build uses is taken away.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  bash scripts/install-packages.sh --no-remove "${packages[@]}"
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

install_packages
enable_i386_programs
[ "${ORVID_SETUP_ONLY:-0}" = 1 ] && exit 0

# The native build's optimisation without debug information, which saves a
# sixth or more of the build's processor time; ORVID_BUILD_JOBS sets its
# parallelism.
cmake -S . -B build-i386 -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i386-linux.cmake" -DORVID_TEST_TIMEOUT=1200 >/dev/null
cmake --build build-i386 -j"${ORVID_BUILD_JOBS:-$(nproc)}"

# Emulated programs run a few times slower than native ones (the MP3 and AAC
# encoders, with their x87 floating point, a hundred times), so tests give
# their deadlines more room (and ctest each test more time), and the peer
# tests, which stream in real time, run two at a time, or four where there
# are eight processors or more, which halves their time at the same
# processor time (ORVID_PEER_JOBS sets it). Where the encoders
# cannot keep real time at all, pace tests check the bit rate only as a bound
# from above.
export ORVID_TEST_TIME_SCALE="${ORVID_TEST_TIME_SCALE:-4}"
cd build-i386
status=0
# As in scripts/test.sh, a failed test runs once more before it counts.
ctest --output-on-failure --repeat until-pass:2 -j"$(nproc)" -LE peer "$@" || status=1
peer_jobs=$(( $(nproc) >= 8 ? 4 : 2 ))
ctest --output-on-failure --repeat until-pass:2 -j"${ORVID_PEER_JOBS:-$peer_jobs}" -L peer "$@" || status=1
exit "$status"
