#!/usr/bin/env bash
# orvid.exe under wine64: a console run with a configuration plays its
# playlist (wine has no sound card: the capture it asks for fails with a
# clear line and the run goes on), answers the admin server and ends with 0
# when told to quit; an installed service starts, runs, stops and is
# removed through the service manager; the command words that cannot
# succeed in a console end with -1.
# Usage: programTest.sh <orvid.exe> <wine64>. Every wait is bounded.
# The wine prefix must have one service manager: make a new prefix by
# running any program in it, as scripts/test-windows.sh does, not with an
# extra "wineboot --init", which starts a second one.
set -uo pipefail
exe=$(realpath "$1")
wine=$2
work=$(mktemp -d)
pid=
keeper=
service=orvidtest$$
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$keeper" ] && timeout 60 "$wine" sc stop "$service" > /dev/null 2>&1
  timeout 60 "$wine" orvid.exe uninstall "$service" > /dev/null 2>&1
  [ -n "$keeper" ] && kill "$keeper" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "${BASH_SOURCE[0]}")/scriptSupport.sh"

cd "$work" || exit 1
cp "$exe" orvid.exe
sox -n -r 44100 -c 2 -b 16 tone.wav synth 30 sine 440
echo tone.wav > list.lst
port=$(free_port)
printf 'logfile=orvid.log\nscreenlog=1\nplaylistfile=list.lst\nadminport=%s\ncapture=1\n' "$port" > test.conf

"$wine" orvid.exe test.conf > console.txt 2>&1 &
pid=$!
wait_for_admin "$port"
# The capture opens its device on a thread of its own, so its failure and
# the playlist's start come in either order.
wait_for grep -q "\[CAPTUREWIN32\] No audio devices found" console.txt ||
  fail "the capture did not fail with \"No audio devices found\""
wait_for grep -q "\[DECODE\] Next file is .*tone.wav" console.txt || fail "the playlist was not played"
quit_run "$port" "a console run that was told to quit"
grep -q "\[MAIN\] Halvern/win32 v2.0.0.54 (" console.txt || fail "no banner with the version of the resource"
grep -q "\[MAIN\] Exiting threads" orvid.log || fail "the log file lacks the end of the run"
if [ "$failures" -ne 0 ]; then
  echo "--- console"
  cat console.txt
fi

# The service: wine ends the service manager and its services once no other
# program of the prefix runs, so a command interpreter waits meanwhile, on
# a pipe that closes when this script ends.
service_state() {
  timeout 60 "$wine" sc query "$service" 2>/dev/null | grep -q "STATE *: *$1 "
}
rm -f orvid.log
if timeout 120 "$wine" orvid.exe install "$service" 0 0 test.conf > install.txt 2>&1; then
  mkfifo keeper.fifo
  exec 3<> keeper.fifo
  "$wine" cmd <&3 > /dev/null 2>&1 &
  keeper=$!
  timeout 60 "$wine" sc start "$service" > /dev/null 2>&1
  if wait_for service_state 4; then
    wait_for grep -qs "Admin server listening on port $port" orvid.log || fail "the service did not start its run"
    timeout 60 "$wine" sc stop "$service" > /dev/null 2>&1
    wait_for service_state 1 || fail "the service is not STOPPED after sc stop"
    grep -qs "Logger shutdown" orvid.log || fail "the service's run did not end cleanly"
  else
    fail "the service is not RUNNING: $(timeout 60 "$wine" sc query "$service" 2>&1)"
  fi
  timeout 120 "$wine" orvid.exe uninstall "$service" > /dev/null 2>&1 || fail "uninstall failed"
  service_state 1 && fail "the service is still there after uninstall"
else
  fail "install failed: $(cat install.txt)"
fi

# Words that fail in a console: the service dispatcher outside the service
# manager, and install and uninstall without their arguments (install's
# message box returns at once under wine). Their status is -1.
for words in "daemon orvid" "DAEMON" "install onlyaname" "uninstall"; do
  # shellcheck disable=SC2086
  timeout 120 "$wine" orvid.exe $words > /dev/null 2>&1
  status=$?
  [ "$status" -eq 255 ] || fail "\"$words\" ended with $status, not -1"
done

[ "$failures" -eq 0 ] && echo "all passed"
exit $((failures != 0))
