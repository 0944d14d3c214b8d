/*
 * Removes ID3v2 tags from a stream that arrives in pieces. Each call joins the bytes held from the
 * last call with the new piece in m_work and copies untagged runs to out. A tag body is skipped
 * across calls through m_tagLeft, and a possible header start at the piece's end is kept for the
 * next call.
 */
#include "audio/decoders/liveTagFilter.h"

#include "audio/decoders/frameHeaders.h"

#include <algorithm>
#include <cstring>

void liveTagFilter::pass(const uint8_t *data, std::size_t count, std::vector<uint8_t> &out)
{
    out.clear();
    // Only the held prefix survives from the last call; it was moved to the front of m_work before
    // that call ended.
    m_work.resize(m_held);
    m_work.insert(m_work.end(), data, data + count);
    m_held = 0;
    const uint8_t *p = m_work.data();
    const std::size_t size = m_work.size();
    std::size_t pos = 0;
    while (pos < size) {
        if (m_tagLeft > 0) {
            const std::size_t passed = std::min(m_tagLeft, size - pos);
            m_tagLeft -= passed;
            pos += passed;
            continue;
        }
        const void *found = std::memchr(p + pos, 'I', size - pos);
        const std::size_t at = found ? static_cast<std::size_t>(static_cast<const uint8_t *>(found) - p) : size;
        out.insert(out.end(), p + pos, p + at);
        pos = at;
        if (pos == size)
            break;
        const std::size_t rest = size - pos;
        // A shorter tail that cannot begin a header falls through, so its leading 'I' passes on as
        // an ordinary byte.
        if (rest < id3v2HeaderBytes && mayBeginId3v2Header(p + pos, rest)) {
            // Held for the next piece: they are no more than mostHeld.
            std::memmove(m_work.data(), p + pos, rest);
            m_held = rest;
            break;
        }
        if (rest >= id3v2HeaderBytes) {
            const std::size_t tag = id3v2TagBytes(p + pos);
            if (tag > maxLiveTagBytes) {
                pos += id3v2HeaderBytes;
                continue;
            }
            // A zero size means no tag begins here.
            if (tag > 0) {
                m_tagLeft = tag;
                continue;
            }
        }
        out.push_back(p[pos]);
        ++pos;
    }
    m_work.resize(m_held);
}

void liveTagFilter::reset()
{
    m_tagLeft = 0;
    m_held = 0;
    m_work.clear();
}
