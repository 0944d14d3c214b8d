// The log's cleaning step for outside text: any bytes as a DJ name, a title
// or a header. The cleaned text must be well-formed UTF-8 without control
// characters, bounded, and pass a log line's own safety step unchanged;
// a raw text in a message must still give a line with no control byte but
// TAB and LF. A broken rule aborts.
#include "foundation/logger.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Whether text is well-formed UTF-8 (shortest forms, no surrogates, nothing
// past U+10FFFF) whose control characters (C0, DEL, C1) are all in allowed.
// Decoded here byte by byte, apart from the text helpers the logger itself
// uses, so that a fault in those cannot hide behind the same fault here.
bool safe(const std::string &text, const std::string &allowed) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        std::uint32_t point = lead;
        std::uint32_t least = 0;
        if (lead >= 0x80) {
            if ((lead & 0xe0) == 0xc0) {
                length = 2, point = lead & 0x1fu, least = 0x80;
            } else if ((lead & 0xf0) == 0xe0) {
                length = 3, point = lead & 0x0fu, least = 0x800;
            } else if ((lead & 0xf8) == 0xf0) {
                length = 4, point = lead & 0x07u, least = 0x10000;
            } else {
                return false;
            }
            if (text.size() - i < length)
                return false;
            for (std::size_t k = 1; k < length; ++k) {
                const unsigned char next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xc0) != 0x80)
                    return false;
                point = (point << 6) | (next & 0x3fu);
            }
            if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
                return false;
        }
        const bool control = point < 0x20 || (point >= 0x7f && point <= 0x9f);
        if (control && (length != 1 || allowed.find(static_cast<char>(point)) == std::string::npos))
            return false;
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string cleaned = ZEV_logger::cleanLogText(text);
    // Each byte shown takes at most 4 ("\xNN"); the mark adds a few more.
    if (!safe(cleaned, "") || cleaned.size() > 4 * ZEV_logger::maxLogTextBytes + 32)
        std::abort();
    const std::string line = ZEV_logger::lineText(ZEV_logger::infoMsg(cleaned));
    if (line.find("msg:" + cleaned + "\n") == std::string::npos)
        std::abort();
    if (!safe(ZEV_logger::lineText(ZEV_logger::infoMsg(text)), "\t\n"))
        std::abort();
    return 0;
}
