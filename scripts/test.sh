#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cd build
# A test that fails is run once more before the run counts as failed: the
# network tests wait on real processes and can lose a race on a loaded host.
ctest --output-on-failure --repeat until-pass:2 -j"$(nproc)" "$@"
