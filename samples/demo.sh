#!/usr/bin/env bash
# Starts orvid on the sample configuration: makes two short test tones and a
# playlist of them in /tmp/orvid-demo, then runs the program in the
# foreground from the top folder of the source tree. Stop it with Ctrl-C or
#   curl -u admin:changeme http://127.0.0.1:8086/quit
# Other admin routes: /nextsong, /rotatelogs, /toggleshuffle, /restart.
#
# The program is taken from $ORVID_BINARY, else build/app/orvid.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="${ORVID_BINARY:-$top/build/app/orvid}"
media=/tmp/orvid-demo

if [ ! -x "$binary" ]; then
    echo "orvid is not built: $binary (build it first, or set ORVID_BINARY)" >&2
    exit 1
fi
if ! command -v sox >/dev/null; then
    echo "sox is needed to make the demo's test tones" >&2
    exit 1
fi

mkdir -p "$media"
sox -q -n -r 44100 -b 16 -c 2 "$media/tone-440.wav" synth 20 sine 440 gain -6
sox -q -n -r 44100 -b 16 -c 2 "$media/tone-660.wav" synth 20 sine 660 gain -6
printf '%s\n' "$media/tone-440.wav" "$media/tone-660.wav" > "$media/demo.lst"

cd "$top"
exec "$binary" samples/orvid.conf
