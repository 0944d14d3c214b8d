#!/usr/bin/env bash
# Installs (as root, on Debian 12) everything the build and the tests need,
# then configures and builds orvid into ./build. Quick when all is in place.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev googletest libbenchmark-dev
  libexpat1-dev libflac-dev libvorbis-dev libogg-dev
  libmp3lame-dev libmpg123-dev libfaad-dev libavcodec-dev libavutil-dev
  sox lame flac vorbis-tools ffmpeg mpg123 faad libxml2-utils tzdata python3 coreutils procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
