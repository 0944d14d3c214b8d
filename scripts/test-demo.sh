#!/usr/bin/env bash
# Runs the README's demo as a newcomer would (DEMO_SECONDS=25, into
# $DEMO_DIR, default ./build/demo-check) and fails unless its three
# recordings decode with ffprobe, each test server's titles log holds a
# title, orvid stopped with status 0 and no process the demo started is left.
# With ORVID_SETUP_ONLY=1 it installs what the demo needs and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${ORVID_SETUP_ONLY:-0}" = 1 ]; then
  exec bash scripts/setup.sh --run
fi
demo=${DEMO_DIR:-$(pwd)/build/demo-check}
rc=0
DEMO_DIR=$demo DEMO_SECONDS=${DEMO_SECONDS:-25} bash scripts/demo.sh || rc=$?

failures=0
fail() { echo "demo check: $*" >&2; failures=$((failures + 1)); }

[ "$rc" = 0 ] || fail "the demo ended with status $rc"
[ "$(cat "$demo/orvid.status" 2>/dev/null)" = 0 ] || fail "orvid did not stop with status 0"
for recording in "$demo"/received/mp3/stream-1.mp3:mp3 "$demo"/received/aac/stream-1.aac:aac \
                 "$demo"/received/zarnoph/zarnoph-1.mp3:mp3; do
  file=${recording%:*}
  codec=${recording##*:}
  got=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 "$file" 2>/dev/null || true)
  [ "$got" = "$codec" ] || fail "$file does not decode as $codec (ffprobe: ${got:-nothing})"
done
for server in mp3 aac zarnoph; do
  # A song's title, or the jingle's when the run falls where the calendar
  # airs it (once every two minutes, after a song).
  grep -qE 'Tone in|Station jingle' "$demo/received/$server/titles.log" 2>/dev/null ||
    fail "the $server server's titles.log holds no title"
done
pids=$(cat "$demo/pids" 2>/dev/null || true)
pids="$pids $(sed -n 's/.*\[MAIN\] PID: \([0-9]*\).*/\1/p' "$demo/orvid.log" 2>/dev/null | tail -1)"
for pid in $pids; do
  ! kill -0 "$pid" 2>/dev/null || fail "process $pid the demo started is still running"
done
if pgrep -f -- "$demo/" >/dev/null; then
  fail "processes with $demo in their command line are still running: $(pgrep -f -- "$demo/" | tr '\n' ' ')"
fi
if [ "$failures" -gt 0 ]; then
  echo "demo check: $failures failure(s); the demo's files are in $demo" >&2
  exit 1
fi
echo "demo check: three recordings decode, every server has its titles, orvid stopped with 0, nothing left running"
