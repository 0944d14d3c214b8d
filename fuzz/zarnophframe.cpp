// Zarnoph frames as any receiving side reads them: the incremental reader
// fed in pieces of the sizes the first byte picks, and each complete frame
// split into reply fields, read as a title fragment and, as a 2.1 login's
// credentials, deciphered from hex. The reader raises only its documented
// errors, and never asks for more than a frame.
#include "broadcast/zarnophFrame.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

void readComplete(const zarnoph::frameReader &reader) {
    uint16_t type = 0;
    try {
        const auto fields = zarnoph::parseReply(reader.data(), reader.size(), type);
        if (fields.empty())
            std::abort();  // there is always a first field
        for (const std::string &f : fields)
            (void)zarnoph::xteaDecipherHex(f, "fuzzKey");
    } catch (const std::runtime_error &) {
        std::abort();  // a frame the reader completed is always whole
    }
    if (reader.size() >= zarnoph::headerSize + zarnoph::fragmentHeaderSize + 1)
        (void)zarnoph::readFragmentHeader(reader.data() + zarnoph::headerSize);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 32;
    const char *bytes = reinterpret_cast<const char *>(data);
    zarnoph::frameReader reader;
    std::size_t pos = 1;
    while (pos < size) {
        const std::size_t wanted = reader.wanted();
        if (wanted == 0 || wanted > zarnoph::maxFrameSize)
            std::abort();
        try {
            const std::size_t took = reader.feed(bytes + pos, std::min(piece, size - pos));
            if (took == 0)
                std::abort();  // a reader that wants bytes takes some
            pos += took;
        } catch (const std::runtime_error &) {
            if (reader.size() != 0)
                std::abort();  // a failure leaves the reader empty
            // Look for the next frame at the next sync byte: one that starts
            // with any other byte fails the same way, and throwing once a
            // byte made a garbage input cost thousands of exceptions.
            ++pos;
            while (pos < size && static_cast<uint8_t>(bytes[pos]) != zarnoph::syncByte)
                ++pos;
            continue;
        }
        if (reader.complete()) {
            readComplete(reader);
            reader.reset();
        }
    }
    return 0;
}
