#pragma once
// Leaves the ID3v2 tags out of a live MP3 stream before its bytes reach the
// decoder, which would otherwise hold a whole tag (as large as its header
// declares) until it ends. A tag of up to maxLiveTagBytes (frameHeaders.h)
// is read past as it streams, never held; a header that declares a larger
// one is junk and its ten bytes are dropped, the bytes behind it pass on.
//
// Not thread-safe: one decoder's thread uses an instance.

#include <cstddef>
#include <cstdint>
#include <vector>

class liveTagFilter {
public:
    // Bytes held back from one call to the next at most: a tag header's
    // start cut off at the end of a piece.
    static constexpr std::size_t mostHeld = 9;

    // The bytes of the next piece of the stream without its tags, in out
    // (replacing what it held). Bytes that may begin a tag header at the
    // piece's end come with the next call.
    void pass(const uint8_t *data, std::size_t count, std::vector<uint8_t> &out);
    // Forgets a tag under way and the bytes held (a new stream follows).
    void reset();

private:
    std::size_t m_tagLeft = 0;
    std::vector<uint8_t> m_work;  // the bytes held, then the piece
    std::size_t m_held = 0;
};
