// The decoders of text that arrives over HTTP: form fields, query strings
// and dates. Only urlDecode documents an exception (std::runtime_error for a
// broken escape).
#include "foundation/httpDate.h"
#include "foundation/urlCoding.h"

#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    try {
        (void)urlDecode(text);
    } catch (const std::runtime_error &) {
    }
    (void)urlDecodeLenient(text);
    queryParameterList params;
    parseQueryString(text, params);
    (void)parseHttpDate(text.c_str());
    return 0;
}
