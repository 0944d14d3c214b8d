// The DJ web server's request handling: the bytes a client sends, read line
// by line as the serving thread reads them, answered by the server with its
// pages (the title update page, with a DJ on the air, and a page whose
// callback claims more reply than its buffer holds). Nothing is raised.
#include "app/titleUpdate.h"
#include "fuzz/support/fuzzSupport.h"
#include "web/tamrin.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

int overlongPage(const char *, char *reply, std::size_t *replyLength, void *) {
    reply[0] = 'x';
    *replyLength += 100;
    return 1;
}

tamrinServer &djWebServer() {
    // Made once with an ephemeral port that nobody connects to; it lives as
    // long as the process.
    static tamrinServer *const server = [] {
        tamrinServer *s = tamrinCreate(0, 1, "", "", 256);
        if (s == nullptr)
            std::abort();
        tamrinAddPeerCallbackPage(s, "/admin.cgi", "text/html", nullptr, titleUpdatePage);
        tamrinAddCallbackPage(s, "/long", "text/plain", nullptr, overlongPage);
        return s;
    }();
    return *server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    fuzzSupport::putDJOnAir();
    const std::string request(reinterpret_cast<const char *>(data), size);
    (void)tamrinAnswerTo(djWebServer(), request);
    return 0;
}
