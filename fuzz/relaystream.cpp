// The relay's stream readers: the bytes a relayed server sends after its
// response head, in pieces of the sizes the first byte picks. Its low bit
// picks the reader (ICY title blocks every 16 bytes, or Zarnoph frames), the
// next one a body in chunked coding; the relay is on air, so titles and
// metadata go all the way to the manager. Only the Zarnoph reader's
// "payload too large" error, a broken chunked body's error and the end of
// a chunked body may be raised.
#include "broadcast/relayReaders.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "fuzz/support/fuzzSupport.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

class relayOnAir : public liveSourceStatus {
public:
    bool captureActive() const override { return false; }
    bool activeDJ(uniString::utf8 &) const override { return false; }
    bool relayActive() const override { return true; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    fuzzSupport::quietLog();
    static const relayOnAir sources;
    static sourceAndEndpointManager manager(sources);
    static inputRingType ring(4096);  // small, so overflows are reached
    const relayOutlets outlets{ring, manager};
    const bool framed = (data[0] & 1) != 0;
    const bool chunked = (data[0] & 2) != 0;
    const std::size_t piece = 1 + (data[0] >> 2) % 64;
    const char *bytes = reinterpret_cast<const char *>(data);
    std::unique_ptr<microRelay> reader;
    if (framed)
        reader.reset(new relay_ranzel2(outlets, "mpeg", 0));
    else
        reader.reset(new relay_ranzel1(outlets, "mpeg", 16));
    if (chunked)
        reader->readChunked();
    const uint64_t ringBytesBefore = reader->audioBytes();
    try {
        for (std::size_t pos = 1; pos < size; pos += piece) {
            if (reader->wanted() == 0)
                std::abort();
            const std::size_t n = std::min(piece, size - pos);
            const uint64_t before = reader->audioBytes();
            reader->take(bytes + pos, n);
            // A chunked body's size lines never reach the ring (an ICY
            // reader passes on at most what it took; a frame, once whole).
            if (!framed && reader->audioBytes() - before > n)
                std::abort();
        }
    } catch (const std::runtime_error &) {
        if (!framed && !chunked)
            std::abort();
    }
    if (reader->audioBytes() - ringBytesBefore > size)
        std::abort();
    return 0;
}
