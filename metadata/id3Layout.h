#pragma once
// The byte layout of an ID3v2 tag as the tag reader and the replay-gain
// writer both walk it: the tag header, the extended header and the frame
// headers, with the same size rules and error texts for both.
//
// Free of shared state; any thread.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ID3V2 {

// Frames and the extended header larger than this are refused.
constexpr uint32_t maxFrameData = 10240000;

struct tagHeader {
    uint8_t major = 0;
    uint8_t revision = 0;
    uint8_t flags = 0;
    uint32_t size = 0;  // the tag's bytes after the ten header bytes (the footer not counted)
    // Version 4 only (flag 0x10): ten bytes after the tag, "3DI" and then
    // the header's own version, flags and size.
    bool hasFooter() const { return (flags & 0x10) != 0; }
    // Header, frames, padding and footer.
    int64_t wholeLength() const { return static_cast<int64_t>(size) + (hasFooter() ? 20 : 10); }
};

// The ten header bytes; false when they are not a valid ID3v2 header. The
// footer flag is taken for version 4; any other unknown flag is refused.
bool parseTagHeader(const uint8_t *bytes, tagHeader &out);

// The footer that belongs to the header (ten bytes).
void makeFooter(const tagHeader &header, uint8_t *bytes);

struct extendedHeader {
    int64_t length = 0;          // the tag's bytes it occupies
    bool hasCrc = false;         // a CRC of the frames is stored in it
    int64_t paddingField = -1;   // version 3: the padding size it states
    int64_t paddingOffset = -1;  // version 3: that field's file offset
};

// Reads the extended header that follows the tag header (the file stands
// just after it) and answers how many of the tag's bytes it occupies; the
// file is left at its end. Throws std::runtime_error "Short extended header"
// or "Suspicious extended header size of <n>".
int64_t readExtendedHeader(std::FILE *file, uint8_t major);
// The same with what the header states.
extendedHeader readExtendedHeaderFields(std::FILE *file, uint8_t major);

struct frameHeader {
    std::string id;          // empty where the padding begins
    uint32_t frameSize = 0;  // the bytes after the ten header bytes
    uint32_t extra = 0;      // of those, the flag-announced bytes before the data
    bool compressed = false;
    bool encrypted = false;
    int64_t wholeLength() const { return static_cast<int64_t>(frameSize) + 10; }
};

// Reads the next ten-byte frame header. Throws std::runtime_error "Short
// frame header", "Bad frame ID" or "Bad frame size of <n>" (data past the
// extra bytes larger than maxFrameData). A version 4 size is syncsafe; when
// its plain big-endian reading differs (older taggers wrote them so) and the
// syncsafe one lands on neither a frame header, nor padding (zero bytes up
// to framesEnd), nor framesEnd itself while the plain one does, the plain
// one is taken. framesEnd is the file offset where the tag's frames and
// padding end; the file is left after the header.
frameHeader readFrameHeader(std::FILE *file, bool v4, int64_t framesEnd);

// True when the bytes from the file's position up to framesEnd are all zero
// (also when there are none). The position is left where it ends.
bool zeroBytesUpTo(std::FILE *file, int64_t framesEnd);

// A tag as the replay-gain writer and its check walk it: every frame, then
// padding of zero bytes up to the end of the frames.
struct tagWalk {
    tagHeader header;
    extendedHeader extended;   // length 0 without one
    int64_t framesEnd = 0;     // 10 + size: where the frames and padding end
    int64_t paddingStart = 0;  // where the last frame ends
    struct frame {
        int64_t offset = 0;  // of its header
        int64_t length = 0;  // header included
    };
    std::vector<frame> frames;
};

// Walks the tag whose header was read from the file's first ten bytes.
// Throws std::runtime_error with the reason for what it does not fully
// understand: "Unsync not yet supported", "version <n> not supported",
// "Corrupt ID3V2 tag, extended header exceeds total length of tag",
// "Corrupt ID3V2 tag, frame size exceeds total length of tag", "bytes after
// the frames that are not padding", "a footer that is not the header's", or
// a frame header's own error.
tagWalk walkTag(std::FILE *file, const tagHeader &header);

// The bytes of one built frame or tag. Sizes above maxFrameData are refused
// with std::runtime_error "Size too big. <n>".
class frameBuffer {
public:
    explicit frameBuffer(uint32_t length);
    uint8_t *data() { return m_bytes.data(); }
    const uint8_t *data() const { return m_bytes.data(); }
    uint32_t length() const { return static_cast<uint32_t>(m_bytes.size()); }

private:
    std::vector<uint8_t> m_bytes;
};

// Built frames: all flag bytes 0; the size field syncsafe for version 4,
// plain big-endian otherwise. Texts are UTF-8 (any other text is read as
// Latin-1) and keep every character: a text frame or a comment frame (its
// language "XXX") is written in ISO-8859-1 (encoding 0, each text followed
// by a zero byte) when every character fits, else in UTF-16 with a
// byte-order mark (encoding 1, each text followed by two zero bytes). The
// user-text frame is written in ISO-8859-1 as it is (its texts are ASCII).
frameBuffer makeTextFrame(uint8_t version, const std::string &id, const std::string &text);
frameBuffer makeCommentFrame(uint8_t version, const std::string &description, const std::string &text);
frameBuffer makeUserTextFrame(uint8_t version, const std::string &description, const std::string &text);
// A whole tag of the given version holding the frames in order: "ID3",
// version, revision 0, flags 0, syncsafe size; no extended header, no
// padding.
frameBuffer makeTagBuffer(uint8_t version, const std::vector<frameBuffer> &frames);

} // namespace ID3V2
