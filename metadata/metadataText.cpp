#include "metadata/metadataText.h"

#include "foundation/textUtils.h"

namespace {

bool keptControl(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0D; }

} // namespace

uniString::utf8 latin1ToUtf8(const std::string &latin1) {
    uniString::utf8 out;
    out.reserve(latin1.size());
    for (const char ch : latin1) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            out.push_back(static_cast<unsigned char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else if (c >= 0x20 || keptControl(c)) {
            out.push_back(c);
        }
    }
    return out;
}

uniString::utf8 utf8OrLatin1ToUtf8(const std::string &text) {
    if (!isWellFormedUtf8(text))
        return latin1ToUtf8(text);
    uniString::utf8 out;
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 || keptControl(c))
            out.push_back(c);
    }
    return out;
}

uniString::utf8 cleanMetadataText(const uniString::utf8 &text) {
    if (text.empty())
        return text;
    uniString::utf8 kept;
    kept.reserve(text.size());
    bool dropped = false;
    for (const unsigned char c : text) {
        if (c >= 0x20 || keptControl(c))
            kept.push_back(c);
        else
            dropped = true;
    }
    if (!dropped)
        return text;
    return latin1ToUtf8(kept.toAnsi(true));
}
