#!/usr/bin/env bash
# Builds the Windows programs (scripts/windows.sh) and runs the 64-bit
# build's tests under wine64, in a wine prefix of its own that is removed
# afterwards. Arguments go to ctest. wine64 alone cannot start 32-bit
# programs, so the 32-bit build is only built and linked.
# ORVID_SETUP_ONLY=1 installs what the leg needs, then exits.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

bash scripts/windows.sh
# The end-to-end tests stream to the Linux Ranzel test server
# (build/peers/ranzelPeer), go on air as DJs through the Linux DJ test
# client (build/peers/djPeer) and check the recordings with the Linux tools.
# They are built after the Windows programs, so that CI can start this leg
# beside the suite, which builds ./build meanwhile (scripts/setup.sh builds
# one folder's targets at a time).
bash scripts/setup.sh ranzelPeer djPeer
[ "${ORVID_SETUP_ONLY:-0}" = 1 ] && exit 0

export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d)
cleanup() {
  WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# The first program of a new prefix makes the prefix and starts its service
# manager by itself. An explicit "wineboot --init" on top would start a
# second service manager on the same pipe, and each service command would
# then reach either one: a service installed through one is unknown to the
# other, so starting, querying and stopping it fail at random.
/usr/lib/wine/wine64 cmd /c exit >"$WINEPREFIX.boot.log" 2>&1 || true
rm -f "$WINEPREFIX.boot.log"

status=0
# As in the other legs, a failed test runs once more before it counts: a
# program started under wine can fail to start while wine is busy setting up
# another one.
(cd build-win64 && ctest --output-on-failure --repeat until-pass:2 -j2 "$@") || status=1
echo "test-windows: done after $(( $(date +%s) - started )) s"
exit "$status"
