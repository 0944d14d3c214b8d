// The decoder the factory makes for FLAC files (libFLAC on the decoder's own thread), opening the
// bytes as a file and decoding it to the end.
#include "fuzz/support/fuzzSupport.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::decodeWholeFile("flac", data, size);
    return 0;
}
