#pragma once
// Where the playable audio of a live MP3 or AAC stream begins, for what is
// kept of a DJ's show: junk, tags and a frame that only tells a file's
// length (the Xing, Info or VBRI frame an encoder writes at a file's start)
// are left out, so a copy of the stream from there claims no length it does
// not have.

#include <cstddef>
#include <cstdint>

enum class liveStreamCodec { mpegAudio, adts };

struct liveStreamStart {
    enum kind { needMore, found };
    kind what = needMore;
    // found: the first byte of the audio. needMore: the bytes before it can
    // never begin the audio and may be dropped.
    std::size_t offset = 0;
};

// How many frames in a row, each with the same version, layer, rate and
// channel count (ADTS: profile, rate and channel configuration), make a
// start: a stray sync word in other bytes is not taken.
constexpr int liveStreamFramesInARow = 4;

// Looks for the start in the bytes held so far. needMore until the frames
// in a row are all there; a frame that tells the file's length only is
// skipped when it is the first one found.
liveStreamStart findLiveStreamStart(const uint8_t *data, std::size_t count, liveStreamCodec codec);

