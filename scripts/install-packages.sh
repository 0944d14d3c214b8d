#!/usr/bin/env bash
# Installs (as root, on Debian 12) those of the named Debian packages that are
# missing. Leading arguments that start with "-" go to apt-get install.
#   bash scripts/install-packages.sh clang-14 libclang-rt-14-dev ...
#   bash scripts/install-packages.sh --no-install-recommends --no-remove wine64 ...
# With --update-lists alone it only updates the package lists.
#
# CI's legs may install or update at the same time. apt waits for dpkg's lock
# (DPkg::Lock::Timeout) but not for that of its package lists, so of two
# "apt-get update" at once one fails: every update and install here runs
# under one lock of our own.
set -euo pipefail

with_apt_lock() {
  (
    flock -w 1800 9 || { echo "install: apt is busy for half an hour; giving up" >&2; exit 1; }
    DEBIAN_FRONTEND=noninteractive "$@"
  ) 9>/var/lib/apt/orvid-apt.lock
}

update_lists() {
  apt-get -o DPkg::Lock::Timeout=900 update -qq
}

if [ "${1:-}" = --update-lists ]; then
  with_apt_lock update_lists
  exit 0
fi

options=()
while [ "$#" -gt 0 ] && [ "${1#-}" != "$1" ]; do
  options+=("$1")
  shift
done
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
install_missing() {
  update_lists
  apt-get install -y -qq -o DPkg::Lock::Timeout=900 "${options[@]}" "${missing[@]}"
}
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install: ${missing[*]}"
  with_apt_lock install_missing
fi
