// The AAC decoder on an ADTS stream, the way a relay feeds it: the bytes sit
// in its input ring and it is stepped until the ring holds no whole frame.
// A step never raises.
#include "audio/decoders/decaac.h"
#include "audio/decoders/frameHeaders.h"
#include "fuzz/support/fuzzSupport.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    std::size_t pos = 0;
    liveInput in;
    in.peek = [&](uint8_t *target, std::size_t n) {
        n = std::min(n, size - pos);
        std::memcpy(target, data + pos, n);
        return n;
    };
    in.read = [&](uint8_t *target, std::size_t n) {
        n = in.peek(target, n);
        pos += n;
        return n;
    };
    in.stored = [&]() { return size - pos; };
    in.sink = [](int, int, const int16_t *samples, int bytes) { fuzzSupport::touchSamples(samples, bytes); };
    // The whole input is in the ring already: a step short of bytes goes on
    // at once instead of pausing for more that cannot come.
    in.waitForBytes = [](std::size_t, int) {};
    decaac decoder(in, in);
    // Stop when the rest cannot be a frame yet, or a step took nothing.
    while (pos < size &&
           findAdtsFrame(data + pos, std::min<std::size_t>(size - pos, 8192 + 8), false).what != adtsCut::needMore) {
        const std::size_t before = pos;
        decoder.relayDecode();
        if (pos == before)
            break;
    }
    return 0;
}
