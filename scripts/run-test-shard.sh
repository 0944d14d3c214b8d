#!/usr/bin/env bash
# Runs one share of a GoogleTest binary's cases in one process (GoogleTest's
# sharding: of count shares, share index runs every count-th case). A case
# that fails runs once more on its own before it counts, as scripts/test.sh
# does for single tests on a loaded host; when the process ends without
# naming its failures (a crash, a signal) the whole share runs once more.
# The output, with each case's result line, goes to the log file too.
# Each run of the process may take at most <seconds> (the timeouts of the
# cases it runs together, cmake/testRegistration.cmake); one that takes longer
# is stopped and counts as a crash, so a process that hangs (as an emulated
# one rarely does in the emulator itself) gets its second run within CTest's
# limit instead of holding the whole run up to it.
# Usage: run-test-shard.sh <binary> <index> <count> <log file> <seconds>
set -uo pipefail
binary=$1 index=$2 count=$3 log=$4 seconds=$5
mkdir -p "$(dirname "$log")"

# Runs the binary with the given arguments under the time bound; says so in
# the output when the bound stopped it.
run_bounded() {
  timeout --kill-after=30 "$seconds" "$binary" "$@" 2>&1
  local rc=$?
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    echo "== stopped after $seconds s: the process did not end in time"
  fi
  return "$rc"
}

GTEST_SHARD_INDEX=$index GTEST_TOTAL_SHARDS=$count run_bounded | tee "$log"
rc=${PIPESTATUS[0]}
[ "$rc" = 0 ] && exit 0

# The names in GoogleTest's "[  FAILED  ] suite.case (12 ms)" lines and its
# closing list; "[  FAILED  ] 2 tests, listed below:" names none. A process
# that did not reach its closing line (a crash, a signal, the time bound) may
# not have run every case: then the whole share runs again.
failed=
if grep -q '^\[==========\] .* ran\.' "$log"; then
  failed=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\).*/\1/p' "$log" | grep -v '^[0-9]*$' | sort -u | paste -sd: -)
fi
echo "== run again: ${failed:-the whole share}" | tee -a "$log"
if [ -n "$failed" ]; then
  run_bounded --gtest_filter="$failed" | tee -a "$log"
else
  GTEST_SHARD_INDEX=$index GTEST_TOTAL_SHARDS=$count run_bounded | tee -a "$log"
fi
exit "${PIPESTATUS[0]}"
