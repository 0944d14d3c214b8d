// The relay's stream readers: the bytes a relayed server sends after its
// response head, in pieces of the sizes the first byte picks. Its low bit
// picks the reader (ICY title blocks every 16 bytes, or Zarnoph frames); the
// relay is on air, so titles and metadata go all the way to the manager.
// Only the Zarnoph reader's "payload too large" error may be raised.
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
    const std::size_t piece = 1 + (data[0] >> 1) % 64;
    const char *bytes = reinterpret_cast<const char *>(data);
    std::unique_ptr<microRelay> reader;
    if (data[0] & 1)
        reader.reset(new relay_ranzel2(outlets, "mpeg", 0));
    else
        reader.reset(new relay_ranzel1(outlets, "mpeg", 16));
    try {
        for (std::size_t pos = 1; pos < size; pos += piece) {
            if (reader->wanted() == 0)
                std::abort();
            reader->feed(bytes + pos, std::min(piece, size - pos));
        }
    } catch (const std::runtime_error &) {
        if (!(data[0] & 1))
            std::abort();
    }
    return 0;
}
