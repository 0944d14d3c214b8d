#!/usr/bin/env bash
# Installs (as root, on Debian 12) everything the build and the tests need,
# then configures and builds orvid into ./build: every target, or only the
# targets named as arguments. Quick when all is in place.
# With ORVID_SETUP_ONLY=1 it installs and stops.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev googletest libbenchmark-dev
  libexpat1-dev libflac-dev libvorbis-dev libogg-dev
  libmp3lame-dev libmpg123-dev libasound2-dev alsa-oss
  sox lame flac vorbis-tools ffmpeg mpg123 faad libxml2-utils tzdata python3 coreutils procps curl chromium
  python3-mutagen mp3gain vorbisgain
)

bash scripts/install-packages.sh "${packages[@]}"
# fdk-aac, which encodes and decodes AAC (HE-AAC and HE-AAC v2 too), is in
# Debian's non-free component: listed for this one package only.
bash scripts/install-packages.sh --non-free libfdk-aac-dev
if [ "${ORVID_SETUP_ONLY:-0}" = 1 ]; then
  exit 0
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build -j"$(nproc)" --target "$@"
else
  cmake --build build -j"$(nproc)"
fi
