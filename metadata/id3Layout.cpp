/*
 * Reads and writes the byte layout of an ID3v2 tag at the start of a file. Reading checks the
 * ten-byte header, then walkTag skips any extended header and reads frame headers one after
 * another. It records each frame's offset and length until padding or the declared end, then
 * requires zero bytes to the end and a matching footer when one is flagged. Writing builds
 * zero-filled frames of a ten-byte header plus body and joins them behind a new tag header. Most
 * readers leave the FILE position after what they read; landsWell restores it.
 */
#include "metadata/id3Layout.h"

#include "foundation/textUtils.h"
#include "foundation/uniString.h"
#include "metadata/id3v2Fields.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <sys/types.h>

namespace ID3V2 {

namespace {

bool readBytes(std::FILE *file, uint8_t *target, size_t n)
{
    return std::fread(target, 1, n, file) == n;
}

// Accepts a zero first byte, which readFrameHeader turns into an empty ID that ends the walk. Also
// accepts "LEN" followed by a zero byte, and otherwise only four bytes from '0' to 'z'.
bool frameIdAccepted(const uint8_t *id)
{
    if (id[0] == 0)
        return true;
    if (std::memcmp(id, "LEN\0", 4) == 0)
        return true;
    for (int i = 0; i < 4; ++i)
        if (id[i] < 0x30 || id[i] > 0x7A)
            return false;
    return true;
}

} // namespace

bool parseTagHeader(const uint8_t *b, tagHeader &out)
{
    // Flag bits below the ones defined for the version must be clear: four low bits for version 4,
    // five otherwise. Each size byte must have its top bit clear, as syncsafe numbers require.
    const uint8_t unknownFlags = b[3] == 4 ? 0x0F : 0x1F;
    if (std::memcmp(b, "ID3", 3) != 0 || b[3] == 0xFF || b[4] == 0xFF || (b[5] & unknownFlags) != 0 ||
        b[6] >= 0x80 || b[7] >= 0x80 || b[8] >= 0x80 || b[9] >= 0x80)
        return false;
    out.major = b[3];
    out.revision = b[4];
    out.flags = b[5];
    // The size excludes the ten-byte header, so the frames end at offset 10 + size.
    out.size = readSyncsafe32(b + 6);
    return true;
}

// The footer repeats the header with the marker reversed, so walkTag can compare all ten bytes.
void makeFooter(const tagHeader &header, uint8_t *bytes)
{
    bytes[0] = '3';
    bytes[1] = 'D';
    bytes[2] = 'I';
    bytes[3] = header.major;
    bytes[4] = header.revision;
    bytes[5] = header.flags;
    writeSyncsafe32(header.size, bytes + 6);
}

extendedHeader readExtendedHeaderFields(std::FILE *file, uint8_t major)
{
    // Remembers where the extended header starts and lets readExtendedHeader check and skip it. It
    // then rereads up to six bytes after the size field and seeks back to the end.
    const off_t start = ftello(file);
    extendedHeader out;
    out.length = readExtendedHeader(file, major);
    const off_t end = ftello(file);
    // The fields after the size: two flag bytes and the padding size for
    // version 3, a flag-byte count and the flags for version 4.
    uint8_t fields[6] = {};
    // length - 4 counts the bytes after the size field, and six covers version 3's flags and
    // padding size. A version 3 header of size 6 has length 10 and wanted 6; with size 10, wanted
    // is still 6.
    const size_t wanted = static_cast<size_t>(std::min<int64_t>(out.length - 4, 6));
    if (start < 0 || end < 0 || fseeko(file, start + 4, SEEK_SET) != 0 || !readBytes(file, fields, wanted) ||
        fseeko(file, end, SEEK_SET) != 0)
        throw std::runtime_error("Short extended header");
    if (major == 3) {
        out.hasCrc = (fields[0] & 0x80) != 0;
        if (wanted == 6) {
            out.paddingField = readBE32(fields + 2);
            // start + 6 is the file offset of the padding-size field, after four size bytes and
            // two flag bytes.
            out.paddingOffset = start + 6;
        }
    } else {
        // In version 4 the flags follow a count byte, so the CRC bit is read from the second byte,
        // and only when two bytes were read.
        out.hasCrc = wanted >= 2 && (fields[1] & 0x20) != 0;
    }
    return out;
}

int64_t readExtendedHeader(std::FILE *file, uint8_t major)
{
    uint8_t b[4];
    if (!readBytes(file, b, 4))
        throw std::runtime_error("Short extended header");
    if (major == 3) {
        // Size (not counting itself), two flag bytes, padding size, CRC when
        // the first flag byte's top bit is set; all ignored. Continuing at
        // the declared end keeps the walk in step with the byte count.
        const uint32_t size = readBE32(b);
        if (size > maxFrameData)
            throw std::runtime_error("Suspicious extended header size of " + std::to_string(size));
        // The seek is absolute and relies on the extended header starting at offset 10, as walkTag
        // arranges, so it lands after size + 4 bytes.
        if (fseeko(file, 10 + 4 + static_cast<off_t>(size), SEEK_SET) != 0)
            throw std::runtime_error("Short extended header");
        return static_cast<int64_t>(size) + 4;
    }
    // Version 4: the size counts its own four bytes.
    const uint32_t size = readSyncsafe32(b);
    // Only sizes from 4 to 100 are accepted; the size includes its own four bytes.
    if (size > 100 || size < 4)
        throw std::runtime_error("Suspicious extended header size of " + std::to_string(size));
    if (fseeko(file, size - 4, SEEK_CUR) != 0)
        throw std::runtime_error("Short extended header");
    return size;
}

bool zeroBytesUpTo(std::FILE *file, int64_t framesEnd)
{
    // Reads on from the current position in chunks of up to 4096 bytes. A nonzero byte, a read
    // error or end of file before framesEnd gives false. A position already at or past framesEnd
    // gives true without reading.
    off_t at = ftello(file);
    if (at < 0)
        return false;
    uint8_t chunk[4096];
    while (at < framesEnd) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(framesEnd - at, sizeof chunk));
        const size_t got = std::fread(chunk, 1, want, file);
        for (size_t i = 0; i < got; ++i)
            if (chunk[i] != 0)
                return false;
        if (got < want)
            return false;
        at += static_cast<off_t>(got);
    }
    return true;
}

namespace {

// Whether a frame that ends at `at` is followed by what a tag may hold
// there: another frame header, padding, or the end of the frames. The file
// position is kept.
bool landsWell(std::FILE *file, int64_t at, int64_t framesEnd)
{
    if (at == framesEnd)
        return true;
    if (at > framesEnd)
        return false;
    const off_t back = ftello(file);
    bool fine = false;
    uint8_t id[4];
    if (back >= 0 && fseeko(file, at, SEEK_SET) == 0 && readBytes(file, id, 1)) {
        // A zero byte must start padding that stays zero to the end. Otherwise there must be room
        // for a ten-byte header whose four ID bytes are capital letters or digits.
        if (id[0] == 0) {
            fine = zeroBytesUpTo(file, framesEnd);
        } else if (at + 10 <= framesEnd && readBytes(file, id + 1, 3)) {
            fine = true;
            for (const uint8_t c : id)
                fine = fine && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
        }
    }
    // The position is restored whatever the result; failing to restore it throws, since the caller
    // keeps reading from there.
    if (back < 0 || fseeko(file, back, SEEK_SET) != 0)
        throw std::runtime_error("Short frame header");
    return fine;
}

} // namespace

frameHeader readFrameHeader(std::FILE *file, bool v4, int64_t framesEnd)
{
    uint8_t fh[10];
    if (!readBytes(file, fh, 10))
        throw std::runtime_error("Short frame header");
    if (!frameIdAccepted(fh))
        throw std::runtime_error("Bad frame ID");
    frameHeader out;
    // The ID stops at the first zero byte. An empty ID is returned at once, without a size, and
    // ends the frame walk.
    out.id.assign(reinterpret_cast<const char *>(fh), strnlen(reinterpret_cast<const char *>(fh), 4));
    if (out.id.empty())
        return out;
    const uint32_t stored = readBE32(fh + 4);
    out.frameSize = v4 ? syncsafeFrameSize(stored) : stored;
    // When syncsafeFrameSize's value differs from the plain big-endian one, the plain value is
    // used only if it lands on a frame, padding or the end and the other does not.
    if (v4 && out.frameSize != stored) {
        const off_t dataStart = ftello(file);
        if (dataStart >= 0 && !landsWell(file, dataStart + static_cast<int64_t>(out.frameSize), framesEnd) &&
            landsWell(file, dataStart + static_cast<int64_t>(stored), framesEnd))
            out.frameSize = stored;
    }
    const uint8_t format = fh[9];
    out.compressed = v4 ? (format & 0x08) != 0 : (format & 0x80) != 0;
    out.encrypted = v4 ? (format & 0x04) != 0 : (format & 0x40) != 0;
    // extra counts bytes between header and data: one for encryption, and four for version 3
    // compression or a version 4 data length indicator. In version 4 that indicator is set by
    // compression or by its own flag bit.
    if (v4) {
        if (out.encrypted)
            out.extra += 1;
        if (format & 0x09)
            out.extra += 4;
    } else {
        if (out.compressed)
            out.extra += 4;
        if (out.encrypted)
            out.extra += 1;
    }
    // Unsigned on purpose: a size smaller than its extra bytes wraps to a
    // huge length and is refused here.
    const uint32_t length = out.frameSize - out.extra;
    if (length > maxFrameData)
        throw std::runtime_error("Bad frame size of " + std::to_string(length));
    return out;
}

tagWalk walkTag(std::FILE *file, const tagHeader &header)
{
    // Unsynchronised tags, and versions other than 3 and 4, are refused before any frame is read.
    if (header.flags & 0x80)
        throw std::runtime_error("Unsync not yet supported");
    if (header.major != 3 && header.major != 4)
        throw std::runtime_error("version " + std::to_string(header.major) + " not supported");
    tagWalk walk;
    walk.header = header;
    // For example, a header size of 1000 puts the frames' end at 1010: ten header bytes plus the
    // declared size.
    walk.framesEnd = 10 + static_cast<int64_t>(header.size);
    if (fseeko(file, 10, SEEK_SET) != 0)
        throw std::runtime_error("Short frame header");
    if (header.flags & 0x40) {
        walk.extended = readExtendedHeaderFields(file, header.major);
        if (walk.extended.length > header.size)
            throw std::runtime_error("Corrupt ID3V2 tag, extended header exceeds total length of tag");
    }
    int64_t at = 10 + walk.extended.length;
    // A frame header needs ten bytes; a shorter remainder is left to the padding check below.
    while (walk.framesEnd - at >= 10) {
        const frameHeader fh = readFrameHeader(file, header.major == 4, walk.framesEnd);
        if (fh.id.empty())
            break;
        // A frame may end exactly at framesEnd but never past it.
        if (fh.wholeLength() > walk.framesEnd - at)
            throw std::runtime_error("Corrupt ID3V2 tag, frame size exceeds total length of tag");
        walk.frames.push_back({at, fh.wholeLength()});
        at += fh.wholeLength();
        // Seeking to each frame's end skips its body unread.
        if (fseeko(file, at, SEEK_SET) != 0)
            throw std::runtime_error("Short frame header");
    }
    // Padding starts after the last frame or at an empty ID, and everything up to framesEnd must
    // be zero.
    walk.paddingStart = at;
    if (fseeko(file, at, SEEK_SET) != 0 || !zeroBytesUpTo(file, walk.framesEnd))
        throw std::runtime_error("bytes after the frames that are not padding");
    // The footer is read from framesEnd, where zeroBytesUpTo leaves the position.
    if (header.hasFooter()) {
        uint8_t footer[10];
        uint8_t expected[10];
        makeFooter(header, expected);
        if (!readBytes(file, footer, 10) || std::memcmp(footer, expected, 10) != 0)
            throw std::runtime_error("a footer that is not the header's");
    }
    return walk;
}

frameBuffer::frameBuffer(uint32_t length)
{
    if (length > maxFrameData)
        throw std::runtime_error("Size too big. " + std::to_string(length));
    // Zero-filled, so bytes the builders do not set, such as frame flags and the tag's revision
    // and flags, stay zero.
    m_bytes.assign(length, 0);
}

namespace {

// A frame of the id around the body bytes.
frameBuffer makeFrame(uint8_t version, const char *id, const std::string &body)
{
    if (body.size() > maxFrameData)
        throw std::runtime_error("Size too big. " + std::to_string(body.size() + 10));
    frameBuffer frame(static_cast<uint32_t>(body.size()) + 10);
    std::memcpy(frame.data(), id, 4);
    // Version 4 frame sizes are syncsafe and version 3 sizes plain big-endian; both count only the
    // body.
    if (version == 4)
        writeSyncsafe32(static_cast<uint32_t>(body.size()), frame.data() + 4);
    else
        writeBE32(static_cast<uint32_t>(body.size()), frame.data() + 4);
    std::memcpy(frame.data() + 10, body.data(), body.size());
    return frame;
}

constexpr uint8_t latin1Encoding = 0;
constexpr uint8_t utf16Encoding = 1;

// The characters of a text for a frame; a text that is not UTF-8 is read
// as Latin-1.
uniString::utf32 framePoints(const std::string &text)
{
    return uniString::utf32::fromUtf8(utf8OrLatin1ToUtf8(text));
}

bool fitsLatin1(const uniString::utf32 &points)
{
    for (const uint32_t c : points)
        if (c > 0xFF)
            return false;
    return true;
}

// The text in the frame encoding, with its terminator: one byte a
// character and a zero byte, or UTF-16 little-endian after its byte-order
// mark and two zero bytes.
std::string encodedText(const uniString::utf32 &points, uint8_t encoding)
{
    std::string out;
    // Writes each code point as one byte, which is right only when fitsLatin1 has accepted these
    // points.
    if (encoding == latin1Encoding) {
        for (const uint32_t c : points)
            out += static_cast<char>(c);
        out += '\0';
        return out;
    }
    // Each UTF-16 unit is written low byte first; U+00E9 becomes E9 00.
    for (const uint16_t unit : points.toUtf16(true)) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    out.append(2, '\0');
    return out;
}

} // namespace

frameBuffer makeTextFrame(uint8_t version, const std::string &id, const std::string &text)
{
    const uniString::utf32 points = framePoints(text);
    // Latin-1 is chosen only when every character fits in a byte. "café" stays Latin-1, while any
    // character above U+00FF makes the whole frame UTF-16.
    const uint8_t encoding = fitsLatin1(points) ? latin1Encoding : utf16Encoding;
    // Appending four spaces and copying four bytes pads a short ID and cuts a long one: "TIT"
    // becomes "TIT ".
    return makeFrame(version, (id + "    ").c_str(),
                     std::string(1, static_cast<char>(encoding)) + encodedText(points, encoding));
}

frameBuffer makeCommentFrame(uint8_t version, const std::string &description, const std::string &text)
{
    const uniString::utf32 describing = framePoints(description);
    const uniString::utf32 points = framePoints(text);
    // Description and text share one encoding byte, so either one needing UTF-16 makes both
    // UTF-16.
    const uint8_t encoding = fitsLatin1(describing) && fitsLatin1(points) ? latin1Encoding : utf16Encoding;
    std::string body(1, static_cast<char>(encoding));
    // A fixed three-byte language field sits between the encoding byte and the description.
    body += "XXX";
    body += encodedText(describing, encoding);
    body += encodedText(points, encoding);
    return makeFrame(version, "COMM", body);
}

frameBuffer makeUserTextFrame(uint8_t version, const std::string &description, const std::string &text)
{
    // Uses encoding byte zero and copies both texts as given, each followed by a zero byte. Unlike
    // the other builders, it chooses no encoding and converts nothing.
    std::string body(1, '\0');
    body += description;
    body += '\0';
    body += text;
    body += '\0';
    return makeFrame(version, "TXXX", body);
}

frameBuffer makeTagBuffer(uint8_t version, const std::vector<frameBuffer> &frames)
{
    uint64_t size = 0;
    for (const frameBuffer &f : frames)
        size += f.length();
    // The joined frames are bounded like a single frame; the error reports the size including the
    // header.
    if (size > maxFrameData)
        throw std::runtime_error("Size too big. " + std::to_string(size + 10));
    frameBuffer tag(static_cast<uint32_t>(size) + 10);
    std::memcpy(tag.data(), "ID3", 3);
    tag.data()[3] = version;
    // The tag size excludes the ten-byte header, and no padding is added, so the frames fill the
    // tag exactly.
    writeSyncsafe32(static_cast<uint32_t>(size), tag.data() + 6);
    uint8_t *at = tag.data() + 10;
    for (const frameBuffer &f : frames) {
        std::memcpy(at, f.data(), f.length());
        at += f.length();
    }
    return tag;
}

} // namespace ID3V2
