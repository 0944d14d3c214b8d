#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite. The build treats warnings
# as errors (ORVID_WERROR=OFF builds with a compiler that warns where
# Debian 12's does not).
set -euo pipefail
cd "$(dirname "$0")/.."
ORVID_WERROR=${ORVID_WERROR:-ON} bash scripts/setup.sh
cd build
# A test that fails is run once more before the run counts as failed: the
# network tests wait on real processes and can lose a race on a loaded host.
ctest --output-on-failure --repeat until-pass:2 -j"$(nproc)" "$@"
