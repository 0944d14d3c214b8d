// The decoder the factory makes for MP3 files (mpg123), opening the
// bytes as a file and decoding it to the end.
#include "fuzz/support/fuzzSupport.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::decodeWholeFile("mp3", data, size);
    return 0;
}
