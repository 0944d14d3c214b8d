// The response head a relayed server sends: status class and text, redirect
// target (resolved against the URL asked for),
// header lines and the head's log form, whose redirect shows no login ("@"
// after ":" or "//") and no query. Only the texts of a refused head may be
// raised.
#include "broadcast/relayEvent.h"
#include "broadcast/relayResponse.h"
#include "fuzz/support/fuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    const std::string head(reinterpret_cast<const char *>(data), size);
    // The status, which names a refusal in the log, stays within its line.
    const std::string status = relayStatusText(head);
    if (relayStatusClass(head) != (status.empty() ? '\0' : status[0]) || status.find("\r\n") != std::string::npos ||
        status.size() > head.size())
        std::abort();
    std::string url;
    if (relayRedirectTarget(head, url)) {
        // A relative target is resolved against the URL asked for; the
        // result is parsed as any event's URL is.
        try {
            const relayEvent followed(relayEvent("http://h:8000/a/b?q", 0).resolve(url), 0);
            if (followed.host.empty())
                std::abort();
        } catch (const std::runtime_error &) {
        }
    }
    std::string shown;
    if (relayRedirectTarget(relayHeadForLog(head), shown)) {
        const std::string::size_type at = shown.rfind('@');
        const std::string::size_type slashes = shown.find("//");
        if (shown.find('?') != std::string::npos ||
            (at != std::string::npos && (shown.find(':') < at || (slashes != std::string::npos && slashes < at))))
            std::abort();
    }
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
