// The two metadata document converters of the source protocols. Both raise
// std::runtime_error on malformed XML, as documented.
#include "metadata/metadata.h"

#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const uniString::utf8 document(data, size);
    try {
        (void)metadata::convert3902To3901(document);
    } catch (const std::runtime_error &) {
    }
    try {
        (void)metadata::convert3901To3902(document);
    } catch (const std::runtime_error &) {
    }
    return 0;
}
