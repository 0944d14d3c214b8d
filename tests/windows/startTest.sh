#!/usr/bin/env bash
# orvid.exe under wine64, started as on Linux: a console run started in a
# folder other than the program's finds a relative configuration path, and
# the relative paths in it, in the folder it was started in; a second run on
# the log the first one writes ends at once with 254 and says why, leaving
# the log as it is; an admin restart onto a log another running station
# writes comes back on the settings the station ran with.
# Usage: startTest.sh <orvid.exe> <wine64>. Every wait is bounded.
set -uo pipefail
exe=$(realpath "$1")
wine=$2
work=$(mktemp -d)
pid=
other=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$other" ] && kill "$other" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "${BASH_SOURCE[0]}")/scriptSupport.sh"

# The program in a folder of its own, the station in another.
mkdir -p "$work/bin" "$work/station" "$work/other"
cp "$exe" "$work/bin/orvid.exe"
cd "$work/station" || exit 1
sox -n -r 44100 -c 2 -b 16 tone.wav synth 30 sine 440
echo tone.wav > list.lst
cp tone.wav list.lst ../other/
port=$(free_port)
station="logfile=station.log\nscreenlog=1\nplaylistfile=list.lst\nadminport=$port\n"
station+="adminuser=admin\nadminpassword=tembro\nconfigrewrite=0\n"
printf '%b' "$station" > x.conf

"$wine" ../bin/orvid.exe x.conf > console.txt 2>&1 &
pid=$!
wait_for_admin "$port"
wait_for grep -qs "\[DECODE\] Next file is .*tone.wav" station.log ||
  fail "the run did not log to station.log or play list.lst of the folder it was started in"
[ -z "$(ls ../bin | grep -v '^orvid.exe$')" ] || fail "the run wrote into the program's folder: $(ls ../bin)"

# A second run on the same log.
timeout 120 "$wine" ../bin/orvid.exe x.conf > second.txt 2>&1
status=$?
[ "$status" -eq 254 ] || fail "a second run on the log ended with $status, not 254"
grep -q "Not starting: the log file .*station.log is being written by another run" second.txt ||
  fail "the second run did not say why it ends: $(cat second.txt)"
grep -q "Not starting" station.log && fail "the second run wrote into the log"
[ -e station_2.log ] && fail "the second run moved the log"
curl -s -m 30 -u admin:tembro "http://127.0.0.1:$port/api" --data "op=getstatus&seq=1" | grep -q "<activesource" ||
  fail "the station does not answer after the second run"

# Another station, with a log of its own.
cd ../other || exit 1
otherPort=$(free_port)
printf 'logfile=other.log\nscreenlog=1\nplaylistfile=list.lst\nadminport=%s\nconfigrewrite=0\n' "$otherPort" > y.conf
"$wine" ../bin/orvid.exe y.conf > console.txt 2>&1 &
other=$!
wait_for_admin "$otherPort"
cd ../station || exit 1

# The station's file now names the other station's log (by its Windows
# path), a new admin port and password: the restart passes its check, its
# start finds the log in use and the station comes back on its settings.
otherLog="Z:$(echo "$work/other/other.log" | tr / '\\')"
newPort=$(free_port)
printf '%b' "$station" > x.conf
printf 'logfile=%s\nadminport=%s\nadminpassword=newPw8x\n' "$otherLog" "$newPort" >> x.conf
reply=$(curl -s -m 30 -u admin:tembro "http://127.0.0.1:$port/api" --data "op=restart&seq=2")
[[ "$reply" == *"<error>"* || -z "$reply" ]] && fail "the restart was refused: $reply"
# (The log shows the backslashes of the path doubled.)
cameBack="other.log is being written by another run; this run leaves it and its archives as they are): it"
cameBack+=" comes back on the settings it ran with"
cameBack() {
  grep -sF "The restart could not start the station (the log file Z:" station.log | grep -qF "$cameBack"
}
wait_for cameBack || fail "the station did not say it comes back"
wait_for bash -c "curl -s -m 30 -u admin:tembro http://127.0.0.1:$port/api --data 'op=getstatus&seq=3' |
  grep -q '<activesource'" || fail "the station did not come back on its old admin port and password"
grep -q "newPw8x\|$newPort" ../other/other.log && fail "the restart wrote into the other station's log"

printf '%b' "$station" > x.conf
quit_run "$port" "the station"
pid=$other
quit_run "$otherPort" "the other station"
other=

if [ "$failures" -ne 0 ]; then
  for f in console.txt station.log ../other/console.txt; do
    echo "--- $f"
    cat "$f"
  done
fi
[ "$failures" -eq 0 ] && echo "all passed"
exit $((failures != 0))
