// The admin server's login check: the "authorization" header read for the
// Basic scheme, its Base64 credential decoded for the refused-login log line,
// and the whole check against the configured user and password. The input
// is the header value. Nothing is raised.
#include "foundation/refCount.h"
#include "foundation/textUtils.h"
#include "web/adminAccess.h"
#include "web/apiAuthorization.h"
#include "web/httpServer_RequestEntry.h"

#include "support/fuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    const std::string header(reinterpret_cast<const char *>(data), size);

    std::string credential;
    if (basicCredential(header, credential)) {
        const std::string user = basicUser(credential);
        std::string plain;
        if (base64Decode(credential, plain) && user != plain.substr(0, plain.find(':')))
            std::abort();  // the logged user is the decoded text before ':'
    }

    // Any bytes encode and decode back to themselves.
    std::string encoded, decoded;
    base64Encode(header.data(), header.size(), encoded);
    if (!base64Decode(encoded, decoded) || decoded != header)
        std::abort();

    const refPtr<httpServer_RequestEntry> entry(new httpServer_RequestEntry);
    entry->peerAddress = "127.0.0.1";
    entry->headers["authorization"] = header;
    const bool accepted = checkBasicAuthorization(*entry, "admin", "pw");
    if (accepted != (basicCredential(header, credential) && credential == "YWRtaW46cHc="))
        std::abort();  // only the exact credential of admin:pw passes
    return 0;
}
