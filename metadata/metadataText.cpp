/*
 * One pass copies every byte at or above 0x20 plus the three kept controls, and records whether
 * anything was dropped.
 */
#include "metadata/metadataText.h"

#include "foundation/textUtils.h"

namespace {

bool keptControl(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0D; }

} // namespace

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
    // Re-encoding runs only after a drop, so an untouched text keeps its exact bytes.
    return latin1ToUtf8(kept.toAnsi(true));
}
