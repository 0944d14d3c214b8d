#!/usr/bin/env bash
# Installs (as root, on Debian 12) what is missing, then configures and builds
# orvid into ./build: every target, or only the targets named as arguments.
# Quick when all is in place.
#
#   bash scripts/setup.sh [targets]         everything the build and the tests need
#   bash scripts/setup.sh --run [targets]   only what building and running the
#                                           program and the demo need (no
#                                           GoogleTest, benchmarks or test tools;
#                                           the build then leaves the tests out)
#
# With ORVID_SETUP_ONLY=1 it installs and stops. ORVID_JOBS sets the build's
# parallel jobs (default: one per core). ORVID_WERROR=ON or OFF sets the CMake
# option of that name (warnings as errors; scripts/test.sh turns it on);
# unset, the build keeps what it had.
set -euo pipefail
cd "$(dirname "$0")/.."

run_only=0
if [ "${1:-}" = --run ]; then
  run_only=1
  shift
fi

# Building the program and its test servers, and running the demo.
run_packages=(
  build-essential cmake ninja-build pkg-config
  libexpat1-dev libflac-dev libvorbis-dev libogg-dev
  libmp3lame-dev libmpg123-dev libasound2-dev
  sox lame flac vorbis-tools ffmpeg python3 python3-mutagen coreutils procps curl tzdata
)
# The test suite and the benchmarks on top.
test_packages=(
  libgtest-dev googletest libbenchmark-dev alsa-oss
  mpg123 faad libxml2-utils chromium mp3gain vorbisgain faketime
)

if [ "$run_only" = 1 ]; then
  bash scripts/install-packages.sh "${run_packages[@]}"
else
  bash scripts/install-packages.sh "${run_packages[@]}" "${test_packages[@]}"
fi
# fdk-aac, which encodes and decodes AAC (HE-AAC and HE-AAC v2 too), is in
# Debian's non-free component: listed for this one package only.
bash scripts/install-packages.sh --non-free libfdk-aac-dev
if [ "${ORVID_SETUP_ONLY:-0}" = 1 ]; then
  exit 0
fi

# CI's legs may set up ./build at the same time (the demo and the Windows
# leg): one configure and build at a time.
mkdir -p build
exec 9>build/.setup.lock
flock -w 3600 9
werror=()
if [ -n "${ORVID_WERROR:-}" ]; then
  werror=(-DORVID_WERROR="$ORVID_WERROR")
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${werror[@]}" >/dev/null
jobs=${ORVID_JOBS:-$(nproc)}
if [ $# -gt 0 ]; then
  cmake --build build -j"$jobs" --target "$@"
else
  cmake --build build -j"$jobs"
fi
