// The frame header readers of live streams: the ADTS header, the ADTS frame
// cutter walked over the whole input the way the AAC decoder walks its ring
// (in and out of step), and the MPEG audio header reader. None of them
// raises.
#include "audio/decoders/frameHeaders.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    // Exact-size copies, so any read past the end is seen.
    if (size >= adtsHeaderBytes) {
        std::vector<uint8_t> head(data, data + adtsHeaderBytes);
        adtsHeader header;
        if (parseAdtsHeader(head.data(), header))
            (void)adtsSamplingFrequency(header.samplingFrequencyIndex);
    }
    (void)mpegAudioHeaderInfo(data, size);

    bool inStep = false;
    std::size_t pos = 0;
    while (pos < size) {
        const adtsCut cut = findAdtsFrame(data + pos, size - pos, !inStep);
        if (cut.what == adtsCut::needMore)
            break;
        if (cut.bytes == 0 || cut.bytes > size - pos)
            std::abort();  // the cutter must always move on, inside its input
        inStep = cut.what == adtsCut::frame;
        pos += cut.bytes;
    }
    return 0;
}
