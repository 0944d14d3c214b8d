#!/usr/bin/env bash
# Installs (as root, on Debian 12) everything the build and the tests need,
# then configures and builds orvid into ./build: every target, or only the
# targets named as arguments. Quick when all is in place.
# With ORVID_SETUP_ONLY=1 it installs and stops. ORVID_WERROR=ON or OFF sets
# the CMake option of that name (warnings as errors; scripts/test.sh turns it
# on); unset, the build keeps what it had.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev googletest libbenchmark-dev
  libexpat1-dev libflac-dev libvorbis-dev libogg-dev
  libmp3lame-dev libmpg123-dev libfaad-dev libavcodec-dev libavutil-dev libasound2-dev alsa-oss
  sox lame flac vorbis-tools ffmpeg mpg123 faad libxml2-utils tzdata python3 coreutils procps curl chromium
  python3-mutagen mp3gain vorbisgain
)

bash scripts/install-packages.sh "${packages[@]}"
if [ "${ORVID_SETUP_ONLY:-0}" = 1 ]; then
  exit 0
fi

werror=()
if [ -n "${ORVID_WERROR:-}" ]; then
  werror=(-DORVID_WERROR="$ORVID_WERROR")
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${werror[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build -j"$(nproc)" --target "$@"
else
  cmake --build build -j"$(nproc)"
fi
