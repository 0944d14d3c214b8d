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
# The unit tests keep the processors busy; the peer tests mostly wait for
# real time to pass (streams go out at their bit rate: each takes about a
# fifth of a processor on average), so more of them run at a time than there
# are processors, at least 6 (ORVID_PEER_JOBS sets how many).
peer_jobs=${ORVID_PEER_JOBS:-$(( $(nproc) * 3 / 2 > 6 ? $(nproc) * 3 / 2 : 6 ))}
status=0
ctest --output-on-failure --repeat until-pass:2 -j"$(nproc)" -LE peer "$@" || status=1
ctest --output-on-failure --repeat until-pass:2 -j"$peer_jobs" -L peer "$@" || status=1
exit "$status"
