#!/usr/bin/env bash
# Installs (as root, on Debian 12) those of the named Debian packages that are
# missing. Other installs may run at the same time: apt waits for its lock.
# Leading arguments that start with "-" go to apt-get install.
#   bash scripts/install-packages.sh clang-14 libclang-rt-14-dev ...
#   bash scripts/install-packages.sh --no-install-recommends --no-remove wine64 ...
set -euo pipefail
options=()
while [ "$#" -gt 0 ] && [ "${1#-}" != "$1" ]; do
  options+=("$1")
  shift
done
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get install -y -qq -o DPkg::Lock::Timeout=900 "${options[@]}" "${missing[@]}"
fi
