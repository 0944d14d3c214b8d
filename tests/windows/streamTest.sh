#!/usr/bin/env bash
# orvid.exe under wine64 from end to end: a playlist of a WAV, an MP3, a FLAC
# and an Ogg Vorbis file is decoded and streamed as MP3 and as AAC to the
# Linux Ranzel test server over 127.0.0.1, and ffprobe reads both
# recordings as the formats that were asked for.
# Usage: streamTest.sh <orvid.exe> <wine64> <ranzelPeer>. Every wait is bounded.
set -uo pipefail
exe=$(realpath "$1")
wine=$2
peerProgram=$(realpath "$3")
work=$(mktemp -d)
pid=
peer=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$peer" ] && kill "$peer" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "${BASH_SOURCE[0]}")/scriptSupport.sh"

if [ ! -x "$peerProgram" ]; then
  echo "FAIL: no Ranzel test server at $peerProgram (build the native peers first)"
  exit 1
fi
cd "$work" || exit 1
cp "$exe" orvid.exe
# Three seconds of a different tone in each format.
sox -n -r 44100 -c 2 -b 16 one.wav synth 3 sine 440 &&
  sox -n -r 44100 -c 2 -b 16 two.wav synth 3 sine 660 && lame --quiet -b 128 two.wav two.mp3 &&
  sox -n -r 44100 -c 2 -b 16 three.wav synth 3 sine 880 && flac --silent -o three.flac three.wav &&
  sox -n -r 44100 -c 2 -b 16 four.wav synth 3 sine 330 && oggenc --quiet -o four.ogg four.wav ||
  { echo "FAIL: the test files could not be made"; exit 1; }
rm -f two.wav three.wav four.wav
printf 'one.wav\ntwo.mp3\nthree.flac\nfour.ogg\n' > list.lst

# The server (sources on its port + 1).
mkdir received
start_recording_server "$peerProgram" received

admin=$(free_port)
endpoint() {
  printf 'outprotocol_%s=1\nserverip_%s=127.0.0.1\nserverport_%s=%s\npassword_%s=s3cret\n' "$1" "$1" "$1" "$port" "$1"
  printf 'encoder_%s=%s\nbitrate_%s=%s\nsamplerate_%s=44100\nchannels_%s=2\n' "$1" "$2" "$1" "$3" "$1" "$1"
}
{
  printf 'logfile=orvid.log\nscreenlog=0\nplaylistfile=list.lst\nshuffle=0\nadminport=%s\n' "$admin"
  printf 'djport=0\ndjport2=0\nflashpolicyserverport=0\nconfigrewrite=0\ncalendarrewrite=0\n'
  endpoint 1 mp3 128000
  endpoint 2 aac 64000
} > test.conf

"$wine" orvid.exe test.conf > console.txt 2>&1 &
pid=$!

# The list is decoded ahead of the stream; the servers get it at its own
# pace: about 12 s of it at 128 and 64 kbit/s.
largest() {
  local file
  file=$(ls -S received/*."$1" 2>/dev/null | head -n 1)
  [ -n "$file" ] && stat -c %s "$file" || echo 0
}
streamed_all() {
  [ "$(largest mp3)" -ge 200000 ] && [ "$(largest aac)" -ge 100000 ]
}
wait_for streamed_all ||
  fail "the streams did not reach the server: $(largest mp3) MP3 and $(largest aac) AAC bytes"
quit_run "$admin" "the run"
for name in one.wav two.mp3 three.flac four.ogg; do
  grep -q "\[DECODE\] Next file is .*$name" orvid.log || fail "$name was not played"
done
kill "$peer"
wait "$peer"
peer=

# The longest recording of each format: what ffprobe reads of it, and at
# least the length of the playlist.
check_recording() {
  local extension=$1 codec=$2 file probe duration
  file=$(ls -S received/*."$extension" 2>/dev/null | head -n 1)
  if [ -z "$file" ]; then
    fail "no $codec stream reached the server"
    return
  fi
  probe=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels \
    -of default=noprint_wrappers=1 "$file" 2>&1)
  [ "$probe" = "$(printf 'codec_name=%s\nsample_rate=44100\nchannels=2' "$codec")" ] ||
    fail "ffprobe reads the $codec recording as: $probe"
  # Decoding the whole recording (8000 two-byte samples a second) gives its length.
  duration=$(( $(ffmpeg -v quiet -i "$file" -f s16le -ac 1 -ar 8000 - | wc -c) / 16000 ))
  [ "$duration" -ge 12 ] ||
    fail "the $codec recording holds $duration seconds of audio, not the whole playlist"
}
check_recording mp3 mp3
check_recording aac aac

if [ "$failures" -ne 0 ]; then
  echo "--- log"
  cat orvid.log console.txt
  echo "--- server"
  cat peer.txt
  ls -l received
fi
[ "$failures" -eq 0 ] && echo "all passed"
exit $((failures != 0))
