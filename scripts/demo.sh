#!/usr/bin/env bash
# Sets up, builds and runs orvid on a self-contained default.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ -x build/app/orvid ]; then
  exec build/app/orvid "$@"
fi
echo "demo: the build is complete; the orvid program itself is not built yet."
