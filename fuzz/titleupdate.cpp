// The DJ web server's title update page: the query text of a request, with
// a DJ on the air so that every check and the title decoding are reached.
// Refusals are logged, nothing is raised.
#include "app/titleUpdate.h"
#include "fuzz/support/fuzzSupport.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    fuzzSupport::putDJOnAir();
    const std::string query(reinterpret_cast<const char *>(data), size);  // cut at a NUL, as a C text
    std::vector<char> reply(64, 0);
    std::size_t length = reply.size();
    (void)handleTitleUpdate(query.c_str(), reply.data(), length);
    return 0;
}
