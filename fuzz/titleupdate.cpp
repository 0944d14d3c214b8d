// The DJ web server's title update page: the query text of a request, with
// a DJ on the air so that every check and the title decoding are reached.
// Refusals are logged, nothing is raised.
#include "app/titleUpdate.h"
#include "fuzz/support/fuzzSupport.h"
#include "sources/djMgr.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// One DJ manager for the process with "dj1" on the air, as a live DJ
// connection would leave it.
djMgr &onAir() {
    static djMgr *const dj = [] {
        auto *m = new djMgr();  // lives as long as the process
        djMgr::accountMap accounts;
        accounts["dj1"] = djInfo(1, "dj1", "pw:x");
        m->setDJs(accounts);
        m->enableDJ("dj1", false);
        bool archive = false;
        (void)m->requestRunPermission("dj1", "pw:x", "127.0.0.1", 5000, archive);
        processDJManager = m;
        return m;
    }();
    return *dj;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    (void)onAir();
    const std::string query(reinterpret_cast<const char *>(data), size);  // cut at a NUL, as a C text
    std::vector<char> reply(64, 0);
    std::size_t length = reply.size();
    (void)handleTitleUpdate(query.c_str(), reply.data(), length);
    return 0;
}
