// The log's cleaning step for outside text: any bytes as a DJ name, a title
// or a header. The cleaned text must be well-formed UTF-8 without control
// characters, bounded, and pass a log line's own safety step unchanged;
// a raw text in a message must still give a line with no control byte but
// TAB and LF. A broken rule aborts.
#include "foundation/logger.h"
#include "foundation/textUtils.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Whether text is well-formed UTF-8 whose control characters are all in allowed.
bool safe(const std::string &text, const std::string &allowed) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8CharLength(text, i);
        if (length == 0)
            return false;
        if (isControlChar(text, i, length) && allowed.find(text[i]) == std::string::npos)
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
