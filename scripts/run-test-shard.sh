#!/usr/bin/env bash
# Runs one share of a GoogleTest binary's cases in one process (GoogleTest's
# sharding: of count shares, share index runs every count-th case). A case
# that fails runs once more on its own before it counts, as scripts/test.sh
# does for single tests on a loaded host; when the process ends without
# naming its failures (a crash, a signal) the whole share runs once more.
# The output, with each case's result line, goes to the log file too.
# Each case may take at most <seconds> (one case's timeout): a process in
# which no case has begun or ended for that long is stopped with its process
# group and counts as a crash, so a process that hangs (as an emulated one
# rarely does in the emulator itself) gets its second run within CTest's
# limit, while a slow but healthy process running many cases goes on.
# Usage: run-test-shard.sh <binary> <index> <count> <log file> <seconds>
set -uo pipefail
binary=$1 index=$2 count=$3 log=$4 seconds=$5
mkdir -p "$(dirname "$log")"

# Runs the binary with the given arguments in a process group of its own,
# passing its output on; the time bound starts again at each case's begin
# and result line. Says so in the output when the bound stopped it.
run_bounded() {
  local dir pid line left rc stopped=0 deadline
  dir=$(mktemp -d)
  mkfifo "$dir/out"
  setsid "$binary" "$@" >"$dir/out" 2>&1 &
  pid=$!
  exec 8<"$dir/out"
  deadline=$((SECONDS + seconds))
  while :; do
    left=$((deadline - SECONDS))
    if [ "$left" -le 0 ]; then
      stopped=1
      break
    fi
    if IFS= read -r -t "$left" line <&8; then
      printf '%s\n' "$line"
      case $line in
        '[ RUN      ]'* | '[       OK ]'* | '[  FAILED  ]'* | '[  SKIPPED ]'*) deadline=$((SECONDS + seconds)) ;;
      esac
    else
      rc=$?
      # A last line without its line feed, then the end of the output.
      [ -n "$line" ] && printf '%s\n' "$line"
      [ "$rc" -gt 128 ] && stopped=1
      break
    fi
  done
  if [ "$stopped" = 1 ]; then
    kill -TERM -- "-$pid" 2>/dev/null
    timeout 30 tail --pid="$pid" -f /dev/null
    kill -KILL -- "-$pid" 2>/dev/null
  fi
  exec 8<&-
  wait "$pid"
  rc=$?
  rm -rf "$dir"
  if [ "$stopped" = 1 ]; then
    echo "== stopped: no case began or ended within $seconds s"
    return 124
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
