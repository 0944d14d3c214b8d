#!/usr/bin/env bash
# Installs (as root, on Debian 12) those of the named Debian packages that are
# missing. Leading arguments that start with "-" go to apt-get install.
#   bash scripts/install-packages.sh clang-14 libclang-rt-14-dev ...
#   bash scripts/install-packages.sh --no-install-recommends --no-remove wine64 ...
# With --update-lists alone it only updates the package lists.
# With --only-upgrade the named packages, installed already, are upgraded to
# the newest version of the release (none is installed that is missing).
# With --non-free the named packages come from Debian 12's non-free component
# (fdk-aac is there): an entry for that component is listed for this one
# install and removed again afterwards, so nothing else comes from it.
#   bash scripts/install-packages.sh --non-free libfdk-aac-dev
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
non_free=0
while [ "$#" -gt 0 ] && [ "${1#-}" != "$1" ]; do
  if [ "$1" = --non-free ]; then
    non_free=1
  else
    options+=("$1")
  fi
  shift
done
missing=()
for p in "$@"; do
  installed=0
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && installed=1
  if [ "$installed" = 0 ] || [[ " ${options[*]} " == *" --only-upgrade "* ]]; then
    missing+=("$p")
  fi
done
# One file per run, so that a run never removes another's entry.
non_free_list=/etc/apt/sources.list.d/orvid-non-free-$$.sources
remove_non_free() {
  rm -f "$non_free_list"
  update_lists || true
}
add_non_free() {
  # Removed when the locked part ends, however it ends.
  trap remove_non_free EXIT
  cat > "$non_free_list" <<'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: non-free
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
}
install_missing() {
  if [ "$non_free" = 1 ]; then
    add_non_free
  fi
  update_lists
  apt-get install -y -qq -o DPkg::Lock::Timeout=900 "${options[@]}" "${missing[@]}"
}
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install: ${missing[*]}"
  with_apt_lock install_missing
fi
