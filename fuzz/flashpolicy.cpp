// The Flash policy request reader: the bytes a client sends, taken in
// pieces of the sizes the first byte picks (as they may arrive from the
// socket), until a request is complete or too long. Nothing is raised.
#include "sources/flashPolicyServer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 64;
    std::string request;
    for (std::size_t pos = 1; pos < size;) {
        const std::size_t count = std::min(piece, size - pos);
        std::size_t used = 0;
        const policyRequestStep step = takePolicyRequestBytes(request, data + pos, count,
                                                              flashPolicyProtocol::maxRequestLength, used);
        if (used == 0 || used > count)
            std::abort();  // every piece must be taken, and only it
        pos += used;
        if (step == policyRequestStep::tooLong)
            break;
        if (step == policyRequestStep::complete) {
            (void)isPolicyRequest(request);
            request.clear();
        }
    }
    return 0;
}
