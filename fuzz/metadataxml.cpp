// The metadata document readers of the source protocols: the two converters,
// which raise std::runtime_error on malformed XML, as documented, and the
// rebuild of a DJ's document, which either refuses it the same way or gives
// well-formed UTF-8 without control bytes but TAB and LF that both converters
// read without fault, and that, converted to either form, is never longer
// than what an output sends in one message.
#include "foundation/textUtils.h"
#include "metadata/metadata.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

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
    const std::string sent(reinterpret_cast<const char *>(data), size);
    for (const bool songForm : {true, false}) {
        std::string rebuilt;
        try {
            rebuilt = metadata::rebuiltXml(sent, songForm).toStdString();
        } catch (const std::runtime_error &) {
            continue;
        }
        if (!isWellFormedUtf8(rebuilt))
            std::abort();
        for (const char c : rebuilt) {
            const unsigned char u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7F)
                std::abort();
        }
        if (rebuilt.size() > metadata::maxXmlBytes)
            std::abort();
        try {
            if (metadata::convert3902To3901(uniString::utf8(rebuilt)).size() > metadata::maxXmlBytes ||
                metadata::convert3901To3902(uniString::utf8(rebuilt)).size() > metadata::maxXmlBytes)
                std::abort();
        } catch (const std::runtime_error &) {
            std::abort();  // a rebuilt document is always read
        }
    }
    return 0;
}
