#!/usr/bin/env bash
# orvid.exe under wine64 with its live services on, each driven from Linux
# over 127.0.0.1 by the project's own test clients: a console run whose
# playlist has titles beyond ASCII streams MP3 to the Linux Ranzel test
# server; the admin API answers curl (replies checked with xmllint), refuses
# a wrong login and serves while 100 other connections are held open; the
# VU stream sends level packets; a priority list with a name beyond ASCII
# plays next; an ICY-style DJ (calendar DJ event) goes on air with the title
# it sends to the DJ web server and a Zarnoph DJ logs in enciphered, and a
# relay event pulls a second test server's stream; the server's recording
# switches to each one's tone and back.
# Usage: liveTest.sh <orvid.exe> <wine64> <native peers folder>. Every wait
# is bounded.
set -uo pipefail
exe=$(realpath "$1")
wine=$2
peers=$(realpath "$3")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
pid=
peer=
holder=
relayServer=
relayed=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$peer" ] && kill "$peer" 2>/dev/null
  [ -n "$relayServer" ] && kill "$relayServer" 2>/dev/null
  [ -n "$relayed" ] && kill "$relayed" 2>/dev/null
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
source "$here/scriptSupport.sh"

for program in ranzelPeer djPeer; do
  if [ ! -x "$peers/$program" ]; then
    echo "FAIL: no $program in $peers (build the native peers first)"
    exit 1
  fi
done
cd "$work" || exit 1
cp "$exe" orvid.exe

# A tagged tone: tone <file> <Hz> <seconds> <title>.
tone() {
  sox -q -n -r 44100 -c 2 -b 16 "$1.wav" synth "$3" sine "$2" gain -9 &&
    lame --quiet -b 128 --id3v2-only --id3v2-utf16 --ta Orvid --tt "$4" "$1.wav" "$1.mp3" && rm -f "$1.wav"
}
title1='Café 日本'
title2='Ünïcödé ☼'
tone one 440 30 "$title1" && tone two 440 30 "$title2" && tone dj 1000 15 'DJ tone' &&
  tone zarn 1500 8 'Zarnoph tone' && tone news 660 4 'Nachrichten' && tone relayed 2000 25 'Relayed tone' ||
  { echo "FAIL: the test files could not be made"; exit 1; }
printf 'one.mp3\ntwo.mp3\n' > list.lst
mkdir -p priority/archived recorded received relayed

# The output server (sources on its port + 1).
start_recording_server "$peers/ranzelPeer" received

admin=$(free_port)
djport=$(free_port)
# The ICY-style DJs connect to djport + 1, which must be free too.
while ! python3 -c "import socket; socket.socket().bind(('127.0.0.1', $djport + 1))" 2>/dev/null; do
  djport=$(free_port)
done
djport2=$(free_port)
while [ "$djport2" = "$djport" ] || [ "$djport2" = "$((djport + 1))" ]; do djport2=$(free_port); done
# The DJ slot opens a few seconds after the start and lasts ten minutes.
start=$(( $(date +%s) + 5 ))
cat > calendar.xml <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<eventlist>
<event type="dj"><dj archive="1">ann</dj><calendar startdate="$(date -d "@$start" +%Y/%m/%d)" starttime="$(date -d "@$start" +%H:%M:%S)" duration="00:10:00"/></event>
</eventlist>
EOF
{
  printf 'logfile=orvid.log\nscreenlog=1\nplaylistfile=list.lst\nshuffle=0\nadminport=%s\n' "$admin"
  printf 'adminuser=admin\nadminpassword=adminPw7x\nplaylists=priority\\\narchive=priority\\archived\\\n'
  printf 'calendarfile=calendar.xml\ncalendarrewrite=0\nconfigrewrite=0\nflashpolicyserverport=0\n'
  printf 'djport=%s\ndjport2=%s\ndjcipher=c1pher-of-test\ndjbroadcasts=recorded\\\ndjdebug=1\n' "$djport" "$djport2"
  printf 'djlogin_1=ann\ndjpassword_1=ann-Secret9\n'
  printf 'outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=%s\npassword_1=s3cret\n' "$port"
  printf 'encoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n'
} > test.conf

"$wine" orvid.exe test.conf > console.txt 2>&1 &
pid=$!
wait_for_admin "$admin"

# The console shows the titles as the UTF-8 they are.
wait_for grep -q "$title1" console.txt || fail "the console lacks the title $title1"

# The admin API through curl; every reply is well-formed XML.
api() {
  curl -s -m 30 -u admin:adminPw7x --data "$1" -o reply.xml -w '%{http_code}' "http://127.0.0.1:$admin/api"
}
for body in "op=getstatus&seq=1" "op=getoptions&seq=2" "op=setoptions&seq=3&streamtitle=Live%20test" \
            "op=addplaylist&seq=4&name=extra&format=list&entry0=one.mp3" "op=listdjs&seq=5"; do
  code=$(api "$body")
  [ "$code" = 200 ] || fail "$body answered $code"
  xmllint --noout reply.xml 2>/dev/null || fail "$body gave no well-formed XML: $(cat reply.xml)"
  grep -q "<error>" reply.xml && fail "$body failed: $(cat reply.xml)"
done
grep -q "<name>ann</name>" reply.xml || fail "listdjs lacks ann: $(cat reply.xml)"
code=$(curl -s -m 30 -u admin:wrong --data "op=getstatus&seq=6" -o refused.txt -w '%{http_code}' \
  "http://127.0.0.1:$admin/api")
[ "$code" = 401 ] || fail "a wrong login was answered with $code"
# 100 connections held open at once, and a request is still served.
python3 "$here/../support/adminClients.py" hold "$admin" 100 60 > held.txt 2>&1 &
holder=$!
wait_for grep -q "held 100" held.txt || fail "100 connections could not be held: $(cat held.txt)"
code=$(api "op=getstatus&seq=7")
[ "$code" = 200 ] && xmllint --noout reply.xml 2>/dev/null || fail "getstatus beside 100 connections answered $code"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
holder=

# The VU stream sends its head and level packets (three bytes each, the
# first 0xA5) for as long as the client stays.
curl -s -m 3 -D vu.head "http://127.0.0.1:$admin/vu.bin?period=50" -o vu.bin
grep -qa "Content-Type: misc/rz-vu" vu.head || fail "/vu.bin sent no VU head: $(cat vu.head)"
[ "$(stat -c %s vu.bin)" -ge 30 ] && [ "$(head -c 1 vu.bin | od -An -tx1 | tr -d ' ')" = a5 ] ||
  fail "/vu.bin sent no level packets ($(stat -c %s vu.bin) bytes)"

# A priority list named beyond ASCII plays next.
# Its relative entry counts from the folder it was dropped into, though the
# list is moved to the archive folder. It is dated back, as a list written a
# while ago: one just written waits until it has stayed unchanged for some
# seconds.
printf '..\\news.mp3\n' > "priority/Nachrichten für heute.lst"
touch -d '1 minute ago' "priority/Nachrichten für heute.lst"
wait_for grep -q "Next file is .*news.mp3" console.txt || fail "the priority list did not play"
[ -e "priority/archived/Nachrichten für heute.lst" ] || fail "the priority list was not archived"

# The ICY-style DJ: on air with its title, recorded byte for byte.
wait_for grep -q "DJ \`ann' enabled" orvid.log || fail "the DJ slot did not open"
"$peers/djPeer" ranzel --port $((djport + 1)) --user ann --password ann-Secret9 --file dj.mp3 \
  --title "Ann - Live at noon" --web-port "$djport" > dj.txt 2>&1 || fail "the DJ: $(cat dj.txt)"
wait_for grep -q "DJ \`ann' is done" orvid.log || fail "the DJ did not leave the air"
# The recording starts at the show's audio: the file's tag and its Info
# frame (under 2 KiB) are left out, every byte after them is kept.
recording=$(ls recorded/ann_*.mp3 2>/dev/null | head -n 1)
[ -n "$recording" ] && size=$(stat -c %s "$recording") && [ "$size" -gt "$(( $(stat -c %s dj.mp3) - 2048 ))" ] &&
  tail -c "$size" dj.mp3 | cmp -s "$recording" - || fail "the DJ's recording differs from what was sent"

# The Zarnoph DJ with the enciphered login.
"$peers/djPeer" zarnoph --port "$djport2" --user ann --password ann-Secret9 --file zarn.mp3 > zarn.txt 2>&1 ||
  fail "the Zarnoph DJ: $(cat zarn.txt)"
wait_for bash -c "[ \$(grep -c \"DJ \\\`ann' is done\" orvid.log) -ge 2 ]" || fail "the Zarnoph DJ did not leave the air"
# A relay event, added through the admin API, pulls a second Ranzel test
# server's stream (fed by the DJ test client as its source) and puts it on
# the air for 15 s.
relayport=$(free_port)
"$peers/ranzelPeer" --port "$relayport" --password relay:src --record-dir relayed --quiet > source.txt 2>&1 &
relayServer=$!
wait_for bash -c "grep -q 'listening on' source.txt || ! kill -0 $relayServer 2>/dev/null"
"$peers/djPeer" ranzel --port $((relayport + 1)) --user relay --password src --file relayed.mp3 > feed.txt 2>&1 &
relayed=$!
wait_for grep -q "on air" feed.txt || fail "the relayed server got no source: $(cat feed.txt source.txt)"
code=$(api "op=addevent&seq=8&type=relay&priority=5&url=http://127.0.0.1:$relayport/&startdate=$(date +%Y/%m/%d)&starttime=$(date +%H:%M:%S)&duration=00:00:15")
[ "$code" = 200 ] && ! grep -q "<error>" reply.xml || fail "the relay event was not added: $code $(cat reply.xml)"
wait_for grep -q "\[SOURCERELAY\] HTTP/1.[01] 200" orvid.log || fail "the relay did not connect"

# The server's recording: the playlist's 440 Hz, the ICY-style DJ's 1000 Hz,
# the Zarnoph DJ's 1500 Hz, the playlist, the relayed 2000 Hz and the
# playlist again, in that order (tones of half seconds, from the zero
# crossings of the decoded audio; the priority list's 660 Hz is not
# followed, and the playlist may or may not come between the DJs, nor
# between the Zarnoph DJ and the relay, which is added as soon as that DJ has
# left and can follow its last audio at once). The stream reaches the server
# some seconds behind the decoder. A tone counts once two windows in a row
# hold it: a window across a cross-fade can count as a tone between the two.
tones() {
  ffmpeg -v quiet -i received/stream-1.mp3 -f s16le -ac 1 -ar 22050 - | python3 -c '
import array, sys
samples = array.array("h", sys.stdin.buffer.read())
window = 22050 // 2
order = []
last = None
for at in range(0, len(samples) - window, window):
    crossings = sum((samples[i - 1] < 0) != (samples[i] < 0) for i in range(at + 1, at + window))
    heard = next((hz for hz in (440, 1000, 1500, 2000) if abs(crossings - hz) < hz * 0.03), None)
    if heard is not None and heard == last and (not order or order[-1] != heard):
        order.append(heard)
    last = heard
print(" ".join(map(str, order)))'
}
switched() { [[ "$(tones)" == "440 1000 "*"1500 "*"2000 440" ]]; }
wait_for switched ||
  fail "the recording does not switch to the DJs and back: $(tones)"
grep -q "Ann - Live at noon" received/titles.log || fail "the DJ's title did not reach the server"
grep -q "$title2" received/titles.log || fail "the server lacks the title $title2"

quit_run "$admin" "the live run" admin:adminPw7x
for p in "$peer" "$relayServer" "$relayed"; do
  kill "$p" 2>/dev/null
  wait "$p" 2>/dev/null
done
peer= relayServer= relayed=

if [ "$failures" -ne 0 ]; then
  echo "--- log"
  cat orvid.log
  echo "--- console"
  cat console.txt
  echo "--- server"
  cat peer.txt received/titles.log 2>/dev/null
  cat dj.txt zarn.txt 2>/dev/null
fi
[ "$failures" -eq 0 ] && echo "all passed"
exit $((failures != 0))
