#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang-14, libFuzzer, ASan and UBSan
# into build-fuzz/ and runs each for SECONDS (default 60) on the committed
# seeds (fuzz/corpus/<name>/), the reproducers of fixed faults
# (fuzz/regressions/<name>/) and short media files made here.
#
#   bash scripts/fuzz.sh [SECONDS]
#   ORVID_FUZZ_JOBS=N        targets run N at a time (default: one a core; each
#                            runs for its SECONDS whatever share of a core it gets)
#   ORVID_FUZZ_TARGETS="a b" only those targets (names without fuzz_)
#   ORVID_SETUP_ONLY=1       install what the fuzz build needs and stop
#
# Prints "fuzz_<name>: <runs> runs, <findings> findings" per target and a
# total line; exits non-zero on any finding, with the reproducer left in
# build-fuzz/findings/. What a target learns is kept in build-fuzz/corpus/,
# so later runs go on from there.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
seconds=${1:-60}

ORVID_SETUP_ONLY=1 bash scripts/setup.sh
bash scripts/install-packages.sh clang-14 libclang-rt-14-dev
if [ "${ORVID_SETUP_ONLY:-0}" = 1 ]; then
  exit 0
fi

out=$top/build-fuzz
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -O1 with line tables only: the usual flags for coverage-guided fuzzing, a
# little slower per input than -O2 but much cheaper to compile; findings
# still name file and line.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DORVID_FUZZ=ON -DORVID_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$out" -j"${ORVID_BUILD_JOBS:-$(nproc)}" --target fuzz_targets

# Short media files for the decoders and the tag readers, made fresh each run.
seeds=$out/seeds
rm -rf "$seeds"
mkdir -p "$seeds"/{mp3,flac,ogg,wav,aac,adts,id3,id3writer,vcedit}
make_seeds() {
  local tmp=$out/seed-work
  rm -rf "$tmp" && mkdir -p "$tmp"
  sox -n -r 22050 -c 2 -b 16 "$tmp/st.wav" synth 0.3 sine 440 sine 660
  sox -n -r 8000 -c 1 -b 16 "$tmp/mono.wav" synth 0.2 sine 300
  cp "$tmp/st.wav" "$tmp/mono.wav" "$seeds/wav/"
  sox -n -r 8000 -c 1 -b 16 -e signed-integer -t wavpcm "$seeds/wav/plain.wav" synth 0.1 sine 500
  lame --quiet -b 32 --tt "Title" --ta "Artist" --tl "Album" --ty 2001 --tc "note" --tg Rock \
    --add-id3v2 "$tmp/st.wav" "$seeds/mp3/tagged.mp3"
  lame --quiet -b 8 -m m --id3v1-only --tt "Old" --ta "Tag" "$tmp/mono.wav" "$seeds/mp3/v1.mp3"
  lame --quiet -V 9 "$tmp/mono.wav" "$seeds/mp3/vbr.mp3"
  cp "$seeds"/mp3/*.mp3 "$seeds/id3/"
  cp "$seeds"/mp3/*.mp3 "$seeds/id3writer/"
  flac --silent -o "$seeds/flac/tagged.flac" -T TITLE=Title -T ARTIST=Artist -T TRACKNUMBER=3 \
    -T TRACKTOTAL=9 "$tmp/st.wav"
  flac --silent -o "$seeds/flac/mono.flac" "$tmp/mono.wav"
  oggenc --quiet -q 0 -t Title -a Artist -o "$seeds/ogg/tagged.ogg" "$tmp/st.wav"
  oggenc --quiet -q 0 -o "$seeds/ogg/mono.ogg" "$tmp/mono.wav"
  # Pages with a damaged stretch in the middle: the decoder reads
  # on past the pages that fail their check.
  sox -n -r 22050 -c 2 -b 16 "$tmp/long.wav" synth 3 sine 440 sine 660 whitenoise vol 0.3
  oggenc --quiet -q 2 -o "$seeds/ogg/damaged.ogg" "$tmp/long.wav"
  printf '%0400d' 0 | dd of="$seeds/ogg/damaged.ogg" bs=1 conv=notrunc status=none \
    seek=$(($(stat -c %s "$seeds/ogg/damaged.ogg") / 2))
  cp "$seeds"/ogg/*.ogg "$seeds/vcedit/"
  ffmpeg -loglevel error -y -i "$tmp/st.wav" -c:a aac -b:a 32k -f adts "$seeds/aac/st.aac"
  ffmpeg -loglevel error -y -i "$tmp/mono.wav" -c:a aac -b:a 16k -f adts "$seeds/aac/mono.aac"
  cp "$seeds"/aac/*.aac "$seeds/adts/"
  head -c 1200 "$seeds/mp3/tagged.mp3" | tail -c 400 >"$seeds/adts/mpeg-frames"
  rm -rf "$tmp"
}
make_seeds

findings_dir=$out/findings
mkdir -p "$findings_dir" "$out/logs"
targets=()
for exe in "$out"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  name=${name#fuzz_}
  if [ -n "${ORVID_FUZZ_TARGETS:-}" ] && ! [[ " $ORVID_FUZZ_TARGETS " == *" $name "* ]]; then
    continue
  fi
  targets+=("$name")
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no targets built" >&2
  exit 1
fi

# Leaks inside third-party libraries that the program cannot free.
export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp"

# One target: its learnt corpus first (libFuzzer adds new inputs there),
# then the read-only seed folders that exist.
run_target() {
  local name=$1
  local corpus=$out/corpus/$name
  mkdir -p "$corpus"
  local dirs=("$corpus")
  for d in "$top/fuzz/corpus/$name" "$top/fuzz/regressions/$name" "$seeds/$name"; do
    [ -d "$d" ] && dirs+=("$d")
  done
  rm -f "$findings_dir/fuzz_$name-"*
  local rc=0
  "$out/fuzz/fuzz_$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$findings_dir/fuzz_$name-" "${dirs[@]}" \
    >"$out/logs/$name.log" 2>&1 || rc=$?
  local runs findings
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$name.log" | tail -1)
  findings=$(find "$findings_dir" -maxdepth 1 -name "fuzz_$name-*" | wc -l)
  if [ "$rc" -ne 0 ] && [ "$findings" -eq 0 ]; then
    findings=1   # stopped without leaving a reproducer: the log says why
  fi
  echo "${runs:-0} $findings" >"$out/logs/$name.result"
}

jobs_at_once=${ORVID_FUZZ_JOBS:-$(nproc)}
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do
    wait -n || true
  done
  rm -f "$out/logs/$name.result"
  run_target "$name" &
done
wait

total_runs=0
total_findings=0
for name in "${targets[@]}"; do
  read -r runs findings <"$out/logs/$name.result"
  echo "fuzz_$name: $runs runs, $findings findings"
  if [ "$findings" -ne 0 ]; then
    echo "  log: $out/logs/$name.log"
    grep -m 3 -E "ERROR|SUMMARY|deadly signal" "$out/logs/$name.log" | sed 's/^/  /' || true
  fi
  total_runs=$((total_runs + runs))
  total_findings=$((total_findings + findings))
done
echo "fuzz: ${#targets[@]} targets, $total_runs runs, $total_findings findings"
[ "$total_findings" -eq 0 ]
