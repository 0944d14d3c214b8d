// The measure of a live source's audio (a DJ's or a relayed stream): its
// frame scan, its reading past tags and its decoder over any bytes in any
// split. The first byte
// picks the stream type, each next one the size of the next piece.
#include "audio/liveAudioMeter.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 2)
        return 0;
    static const char *const types[] = {"audio/mpeg", "aacp", "mp3", "audio/aac"};
    liveAudioMeter meter(types[data[0] % 4], data[0] & 4);
    std::size_t at = 2;
    std::size_t piece = static_cast<std::size_t>(data[1]) * 16 + 1;
    while (at < size) {
        const std::size_t n = piece < size - at ? piece : size - at;
        meter.feed(reinterpret_cast<const char *>(data + at), n);
        if (meter.judge() == liveAudioMeter::change::take)
            meter.tookAir();
        at += n;
        piece = piece * 3 % 4093 + 1;
    }
    return 0;
}
