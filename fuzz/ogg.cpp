// The decoder the factory makes for Ogg Vorbis files (vorbisfile), opening the
// bytes as a file and decoding it to the end (on past damaged pages).
#include "fuzz/support/fuzzSupport.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::decodeWholeFile("ogg", data, size);
    return 0;
}
