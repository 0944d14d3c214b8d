// The DJ web server's title update page: the query text of a request, with
// a DJ on the air so that every check and the title decoding are reached.
// Refusals are logged, nothing is raised. The same bytes taken as a song
// field give a title of well-formed UTF-8 (checked here by a reader of its
// own) without control bytes but TAB, LF and CR, from at most 256 bytes as
// sent, all of them when there are no more.
#include "app/titleUpdate.h"
#include "fuzz/support/fuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// True when text is UTF-8 as RFC 3629 has it: no stray or missing
// continuation byte, no overlong form, no surrogate, nothing past U+10FFFF.
bool strictUtf8(const std::string &text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t more = 0;
        uint32_t value = lead, least = 0;
        if (lead >= 0xF0 && lead <= 0xF7) { more = 3; value = lead & 0x07; least = 0x10000; }
        else if (lead >= 0xE0 && lead <= 0xEF) { more = 2; value = lead & 0x0F; least = 0x800; }
        else if (lead >= 0xC0 && lead <= 0xDF) { more = 1; value = lead & 0x1F; least = 0x80; }
        else if (lead >= 0x80) return false;
        if (text.size() - i - 1 < more)
            return false;
        for (std::size_t k = 1; k <= more; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (c & 0x3F);
        }
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    fuzzSupport::putDJOnAir();
    const std::string query(reinterpret_cast<const char *>(data), size);  // cut at a NUL, as a C text
    std::vector<char> reply(64, 0);
    std::size_t length = reply.size();
    (void)handleTitleUpdate(query.c_str(), reply.data(), length);

    std::size_t used = 0;
    const std::string title = djTitleFromSongField(query, used).toStdString();
    if (used > query.size() || used > 256 || (query.size() <= 256 && used != query.size()) || !strictUtf8(title))
        std::abort();
    for (const char c : title) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
            std::abort();
    }
    return 0;
}
