// The policy file check: any bytes, as a policy file may hold them. Only a
// cross-domain policy passes; nothing is raised.
#include "sources/flashPolicyServer.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    std::string why;
    const bool policy = isPolicyDocument(bytes, why);
    if (!policy && why.empty())
        std::abort();  // every refusal says why
    if (policy && bytes.size() > maxPolicyFileBytes)
        std::abort();
    return 0;
}
