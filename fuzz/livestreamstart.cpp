// Where a DJ's recording begins: the start of the audio in the bytes of a
// live MP3 or AAC stream, looked for in the whole input and in the pieces a
// recording gets (the bytes before a "needMore" offset dropped, as the
// recording drops them). It never reads outside its input, never answers
// an offset past it, and finds in the pieces what it finds in the whole.
#include "audio/decoders/liveStreamStart.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    for (const liveStreamCodec codec : {liveStreamCodec::mpegAudio, liveStreamCodec::adts}) {
        // An exact-size copy, so any read past the end is seen.
        const std::vector<uint8_t> whole(data, data + size);
        const liveStreamStart all = findLiveStreamStart(whole.data(), whole.size(), codec);
        if (all.offset > size)
            std::abort();
        std::string held;
        std::size_t dropped = 0;
        liveStreamStart inPieces;
        for (std::size_t at = 0; at < size && inPieces.what == liveStreamStart::needMore; at += 97) {
            held.append(reinterpret_cast<const char *>(data) + at, std::min<std::size_t>(97, size - at));
            const std::vector<uint8_t> copy(held.begin(), held.end());
            inPieces = findLiveStreamStart(copy.data(), copy.size(), codec);
            if (inPieces.offset > copy.size())
                std::abort();
            if (inPieces.what == liveStreamStart::needMore) {
                held.erase(0, inPieces.offset);
                dropped += inPieces.offset;
            }
        }
        if (inPieces.what == liveStreamStart::found && all.what != liveStreamStart::found)
            std::abort();
        if (all.what == liveStreamStart::found && inPieces.what == liveStreamStart::found &&
            dropped + inPieces.offset != all.offset)
            std::abort();
    }
    return 0;
}
