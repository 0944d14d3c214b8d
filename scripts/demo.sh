#!/usr/bin/env bash
# Sets up and builds orvid, the test servers it streams to and the DJ test
# client (nothing else: no test tool chain), then runs its main job on a
# self-contained default: a short tagged playlist (WAV, MP3, FLAC and Ogg
# Vorbis made here), test streaming servers on 127.0.0.1 that record what
# they receive, and orvid streaming the playlist to them as MP3 (128 kbit/s)
# and AAC (64 kbit/s) over Ranzel 1 and as MP3 (128 kbit/s) over Zarnoph 2.1,
# with titles, open to a live DJ account "demo" all day.
#
#   bash scripts/demo.sh              runs until Ctrl-C
#   DEMO_SECONDS=60 bash scripts/demo.sh   stops by itself 60 s after orvid starts
#
# Everything goes to $DEMO_DIR (default /tmp/orvid-demo): the test servers'
# PIDs go to pids, orvid's exit status to orvid.status. The demo ends with
# orvid's exit status.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bash scripts/setup.sh --run orvid ranzelPeer zarnophPeer djClient

demo=${DEMO_DIR:-/tmp/orvid-demo}
media=$demo/media
received=$demo/received
# A fresh start: recordings, logs and titles of an earlier run would mix in.
rm -rf "$received" "$demo/recorded" "$demo"/orvid*.log "$demo/pids" "$demo/orvid.status"
mkdir -p "$media" "$received" "$demo/priority/archived"

# A free TCP port pair on 127.0.0.1 (the server's port and port + 1), from
# below the system's range of ephemeral ports: a port from that range could
# be handed to another program's connection or listener (a test run beside
# the demo) between this pick and orvid's start.
free_port() {
  python3 - <<'PY'
import random, socket
try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
except (OSError, ValueError, IndexError):
    low = 32768
def pair_free(p):
    a, b = socket.socket(), socket.socket()
    try:
        a.bind(("127.0.0.1", p)); b.bind(("127.0.0.1", p + 1)); return True
    except OSError:
        return False
    finally:
        a.close(); b.close()
for _ in range(1000):
    if low > 10002:
        p = random.randrange(10000, low - 1)
    else:
        s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close()
    if pair_free(p):
        print(p); break
PY
}

echo "demo: making a tagged sample playlist in $media"
sox -q -n -r 44100 -b 16 -c 2 "$media/one.wav" synth 15 sine 440 gain -9
sox -q -n -r 44100 -b 16 -c 2 "$media/two.wav" synth 15 sine 554 gain -9
sox -q -n -r 44100 -b 16 -c 2 "$media/three.wav" synth 15 sine 659 gain -9
sox -q -n -r 48000 -b 16 -c 1 "$media/four.wav" synth 15 sine 880 gain -9
lame --quiet -b 128 --tt "Tone in A" --ta "Demo Ensemble" --tl "Sample Tones" \
  "$media/one.wav" "$media/one.mp3"
flac --silent -f -T "TITLE=Tone in C sharp" -T "ARTIST=Demo Ensemble" -T "ALBUM=Sample Tones" \
  -o "$media/two.flac" "$media/two.wav"
oggenc --quiet -t "Tone in E" -a "Demo Ensemble" -l "Sample Tones" -o "$media/three.ogg" "$media/three.wav"
printf '%s\n' "$media/one.mp3" "$media/two.flac" "$media/three.ogg" "$media/four.wav" > "$media/demo.lst"
# The calendar's jingle: once every 2 minutes (see calendar.xml below).
sox -q -n -r 44100 -b 16 -c 2 "$media/jingle.wav" synth 3 pluck E5 gain -3
lame --quiet -b 128 --tt "Station jingle" --ta "orvid demo" "$media/jingle.wav" "$media/jingle.mp3"
printf '%s\n' "$media/jingle.mp3" > "$media/jingles.lst"
# A show for the DJ test client.
sox -q -n -r 44100 -b 16 -c 2 "$media/show.wav" synth 30 sine 330 gain -9
lame --quiet -b 128 --tt "Live show" --ta "Demo DJ" "$media/show.wav" "$media/show.mp3"

port=$(free_port)
admin=$(free_port)
echo "demo: making VU-meter images and a page in $demo"
python3 scripts/vu-images.py "$demo/vuimages" --page "$demo/vu.html" --admin "127.0.0.1:$admin"
# True when port $1 is within one of port $2 (a Ranzel server takes $2 and $2 + 1).
near() { [ "$1" -ge $(($2 - 1)) ] && [ "$1" -le $(($2 + 1)) ]; }
aacport=$(free_port)
while near "$aacport" "$port"; do aacport=$(free_port); done
zarnport=$(free_port)
while near "$zarnport" "$port" || near "$zarnport" "$aacport"; do zarnport=$(free_port); done
password=demo-$RANDOM$RANDOM
# The DJ servers: the DJ web server (titles) on djport, ICY-style DJ encoders
# on djport + 1, Zarnoph DJ encoders on djport2.
# True when port $1 or the one after it is one of the ports taken so far
# (the candidate is not in the list yet: djport is set only once it passes).
taken() {
  local p
  for p in "$port" $((port + 1)) "$aacport" $((aacport + 1)) "$zarnport" "$admin" ${djport:+"$djport" $((djport + 1))}; do
    [ "$1" -eq "$p" ] || [ $(($1 + 1)) -eq "$p" ] && return 0
  done
  return 1
}
djport=
pick=$(free_port)
while taken "$pick"; do pick=$(free_port); done
djport=$pick
pick=$(free_port)
while taken "$pick"; do pick=$(free_port); done
djport2=$pick
mkdir -p "$demo/recorded"

cat > "$demo/orvid.conf" <<CONF
# Made by scripts/demo.sh: the sample playlist streamed to the test server.
logfile=$demo/orvid.log
playlistfile=$media/demo.lst
shuffle=0
playlists=$demo/priority/
archive=$demo/priority/archived/
calendarfile=$demo/calendar.xml
calendarrewrite=0
playlistfilename_1=jingles
playlistfilepath_1=$media/jingles.lst
configrewrite=0
adminport=$admin
adminuser=admin
adminpassword=$password
djport=$djport
djport2=$djport2
djbroadcasts=$demo/recorded/
djlogin_1=demo
djpassword_1=$password
flashpolicyserverport=0
vuimagedirectory=$demo/vuimages/
streamtitle=orvid demo
calculatereplaygain=1
replaygainrunahead=4
applyreplaygain=1

endpointname_1=mp3
encoder_1=mp3
bitrate_1=128000
samplerate_1=44100
channels_1=2
outprotocol_1=1
serverip_1=127.0.0.1
serverport_1=$port
password_1=$password

endpointname_2=aac
encoder_2=aac
bitrate_2=64000
samplerate_2=44100
channels_2=2
outprotocol_2=1
serverip_2=127.0.0.1
serverport_2=$aacport
password_2=$password

endpointname_3=zarnoph
encoder_3=mp3
bitrate_3=128000
samplerate_3=44100
channels_3=2
outprotocol_3=3
serverip_3=127.0.0.1
serverport_3=$zarnport
streamid_3=1
zarnuserid_3=demo
password_3=$password
CONF
cat > "$demo/calendar.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8" ?>
<eventlist>
<event type="playlist">
<playlist loopatend="0" shuffle="0" priority="10" >jingles</playlist>
<calendar starttime="00:02:00" duration="00:01:50" timeoffset="00:00:00" repeat="128"/>
</event>
<event type="dj">
<dj archive="1">demo</dj>
<calendar starttime="00:00:00" duration="23:59:59" repeat="127"/>
</event>
</eventlist>
XML

peers=()
cleanup() {
  for pid in "${peers[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# One test server per endpoint, each recording into its own folder.
for name in mp3 aac; do
  p=$port; [ "$name" = aac ] && p=$aacport
  mkdir -p "$received/$name"
  build/peers/ranzelPeer --port "$p" --password "$password" --record-dir "$received/$name" --quiet &
  peers+=($!)
done
mkdir -p "$received/zarnoph"
build/peers/zarnophPeer --port "$zarnport" --stream-id 1 --user demo --password "$password" \
  --record-dir "$received/zarnoph" --quiet &
peers+=($!)

cat <<TXT
demo: the test servers record the MP3 stream in $received/mp3, the AAC
      stream in $received/aac and the Zarnoph 2.1 MP3 stream in
      $received/zarnoph/zarnoph-1.mp3 (titles in titles.log beside each).
demo: listen live with any player, e.g.
        ffplay -nodisp http://127.0.0.1:$port/        (MP3)
        ffplay -nodisp http://127.0.0.1:$aacport/        (AAC)
      or play the Zarnoph recording as it grows:
        ffplay -nodisp $received/zarnoph/zarnoph-1.mp3
demo: VU meters: open file://$demo/vu.html in a browser on this machine
      (levels as packets: curl -s http://127.0.0.1:$admin/vu.bin | od -An -tx1);
demo: go on the air as a live DJ without DJ software, from another terminal:
        build/peers/djClient --port $djport --user demo --password $password \\
          --file $media/show.mp3 --title "Demo DJ - Live show"
      (the show reaches the servers about 20 s after it is sent: the audio
      encoded ahead plays out first). With an MP3 or AAC encoder: server
      127.0.0.1, port $djport where the encoder asks for the streaming
      server's port, $((djport + 1)) where it asks for the source port,
      password demo:$password; send titles to
        http://127.0.0.1:$djport/admin.cgi?mode=updinfo&pass=demo:$password&song=<title>
      Zarnoph encoders (plain or enciphered login): server 127.0.0.1, port
      $djport2, user demo, password $password.
      Shows are recorded in $demo/recorded.
demo: admin API (user admin, password $password), e.g.
        curl -u admin:$password -d op=getstatus -d seq=1 http://127.0.0.1:$admin/api
demo: while it runs, the admin port $admin and the DJ ports $djport, $((djport + 1)) and
      $djport2 listen on every network interface: they are reachable from the
      network, guarded by the password above.
demo: stop with Ctrl-C${DEMO_SECONDS:+ or wait $DEMO_SECONDS s, counted from when orvid starts}.
TXT

# The test servers' PIDs (orvid logs its own as "[MAIN] PID: ").
printf '%s\n' "${peers[@]}" > "$demo/pids"
status=0
if [ -n "${DEMO_SECONDS:-}" ]; then
  # SIGINT, as Ctrl-C, DEMO_SECONDS after orvid's start; killed when it has
  # not stopped 30 s later.
  timeout --foreground --preserve-status --signal=INT --kill-after=30 "$DEMO_SECONDS" \
    build/app/orvid "$demo/orvid.conf" || status=$?
else
  build/app/orvid "$demo/orvid.conf" || status=$?
fi
echo "$status" > "$demo/orvid.status"
echo "demo: orvid stopped with status $status"
echo "demo: replay gains measured and written into the sample files:"
echo "  one.mp3:    $(/usr/bin/python3 -c "import sys; from mutagen.id3 import ID3; f=ID3(sys.argv[1]).getall('TXXX:replaygain_track_gain'); print(f[0].text[0] if f else '(none yet)')" "$media/one.mp3" 2>/dev/null || echo '(none yet)')"
echo "  two.flac:   $(metaflac --show-tag=REPLAYGAIN_TRACK_GAIN "$media/two.flac" | cut -d= -f2)"
echo "  three.ogg:  $(vorbiscomment -l "$media/three.ogg" | grep '^REPLAYGAIN_TRACK_GAIN=' | cut -d= -f2)"
echo "  four.wav:   measured only (WAV files carry no tags)"
echo "demo: received streams:"
ls -l "$received"/mp3 "$received"/aac "$received"/zarnoph
exit "$status"
