// The response head a relayed server sends: status class, redirect target
// and header lines. Only the texts of a refused head may be raised.
#include "broadcast/relayResponse.h"
#include "fuzz/support/fuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    const std::string head(reinterpret_cast<const char *>(data), size);
    (void)relayStatusClass(head);
    std::string url;
    (void)relayRedirectTarget(head, url);
    try {
        const relayStreamInfo info = parseRelayHeaders(head);
        if (info.mime.empty() && info.framed)
            std::abort();
        if (!info.framed && info.metaInterval == 0)
            std::abort();
    } catch (const std::runtime_error &) {
    }
    return 0;
}
