// A Zarnoph server's replies as the broadcaster judges them: the first byte
// picks the request, the rest is what came back, judged whole (as a reader
// may hand it over) and frame by frame as the reader collects it. A verdict
// never both fails and warns, and only a payload grant that fits is given.
#include "broadcast/zarnophFrame.h"
#include "broadcast/zarnophReplies.h"
#include "fuzz/support/fuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace {

void check(const zarnoph::replyVerdict &v) {
    if (!v.ok() && !v.warning.empty())
        std::abort();
    if (v.grant != 0 && (v.grant < zarnoph::minimumPayload || v.grant > zarnoph::maxPayload || !v.ok()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    fuzzSupport::quietLog();
    const auto req = static_cast<zarnoph::request>(data[0] % 13);
    const char *bytes = reinterpret_cast<const char *>(data) + 1;
    const std::size_t length = size - 1;
    check(zarnoph::judgeReply(req, bytes, length));

    zarnoph::frameReader reader;
    std::size_t pos = 0;
    try {
        while (pos < length) {
            pos += reader.feed(bytes + pos, length - pos);
            if (reader.complete()) {
                check(zarnoph::judgeReply(req, reader.data(), reader.size()));
                reader.reset();
            }
        }
    } catch (const std::runtime_error &) {
        // a broken frame ends the connection before any verdict
    }
    return 0;
}
