// The WAV header reader, then the WAV decoder on the same bytes to the end.
// The header reader raises std::runtime_error for anything it cannot play.
#include "audio/decoders/decwav.h"
#include "fuzz/support/fuzzSupport.h"

#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    {
        fuzzSupport::quietLog();
        fuzzSupport::scratchFile file("header.wav", data, size);
        try {
            (void)readWavHeader(file.get());
        } catch (const std::runtime_error &) {
        }
    }
    fuzzSupport::decodeWholeFile("wav", data, size);
    return 0;
}
