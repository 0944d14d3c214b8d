#!/usr/bin/env bash
# Runs one share of a GoogleTest binary's cases in one process (GoogleTest's
# sharding: of count shares, share index runs every count-th case). A case
# that fails runs once more on its own before it counts, as scripts/test.sh
# does for single tests on a loaded host; when the process ends without
# naming its failures (a crash, a signal) the whole share runs once more.
# The output, with each case's result line, goes to the log file too.
# Usage: run-test-shard.sh <binary> <index> <count> <log file>
set -uo pipefail
binary=$1 index=$2 count=$3 log=$4
mkdir -p "$(dirname "$log")"

GTEST_SHARD_INDEX=$index GTEST_TOTAL_SHARDS=$count "$binary" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
[ "$rc" = 0 ] && exit 0

# The names in GoogleTest's "[  FAILED  ] suite.case (12 ms)" lines and its
# closing list; "[  FAILED  ] 2 tests, listed below:" names none.
failed=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\).*/\1/p' "$log" | grep -v '^[0-9]*$' | sort -u | paste -sd: -)
echo "== run again: ${failed:-the whole share}" | tee -a "$log"
if [ -n "$failed" ]; then
  "$binary" --gtest_filter="$failed" 2>&1 | tee -a "$log"
else
  GTEST_SHARD_INDEX=$index GTEST_TOTAL_SHARDS=$count "$binary" 2>&1 | tee -a "$log"
fi
exit "${PIPESTATUS[0]}"
