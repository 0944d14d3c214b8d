/*
 * Decides whether a tagged copy of an audio file differs from the original only by added tags, and
 * installs it over the original if so. taggedCopyProblem picks a checker from the kind text. MP3
 * and AAC compare ID3v2 frames and the bytes after the tag; FLAC compares metadata blocks and the
 * audio after them; Ogg compares packets stream by stream. Each checker throws refused with a
 * reason, which becomes the returned text, and an empty string means the copy passed. Throughout,
 * old items must survive unchanged and in order, and additions are allowed only where each
 * checker's rule permits.
 */
#include "metadata/taggedCopyCheck.h"

#include "foundation/fileReplacer.h"
#include "foundation/fileUtils.h"
#include "metadata/id3Layout.h"
#include "metadata/id3Parser.h"
#include "metadata/id3v2Fields.h"
#include "metadata/metadata.h"

#include <ogg/ogg.h>

#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <vector>

#include <sys/types.h>

namespace {

// A refusal's reason, thrown inside the check.
struct refused {
    // Returned as is by taggedCopyProblem as the refusal text.
    std::string reason;
};

// A FLAC block's length has 24 bits; ID3v2 frames are smaller still.
constexpr int64_t largestBlock = (int64_t(1) << 24) + 20;
// The old and new tags are held whole while compared.
constexpr int64_t largestTag = int64_t(64) << 20;

// Reads exactly length bytes at offset. A negative or oversized length, a failed seek or a short
// read all refuse rather than return partial data, and the size cap bounds the memory a single
// read can take.
std::string bytesAt(std::FILE *file, int64_t offset, int64_t length)
{
    if (length < 0 || length > largestBlock)
        throw refused{"a tag or block too large to compare"};
    std::string bytes(static_cast<size_t>(length), '\0');
    if (fseeko(file, offset, SEEK_SET) != 0 || std::fread(&bytes[0], 1, bytes.size(), file) != bytes.size())
        throw refused{"a tag or block runs past the end of the file"};
    return bytes;
}

// The two files from the given offsets to their ends, byte for byte.
bool sameRest(std::FILE *a, int64_t fromA, std::FILE *b, int64_t fromB)
{
    if (fseeko(a, fromA, SEEK_SET) != 0 || fseeko(b, fromB, SEEK_SET) != 0)
        return false;
    char x[65536];
    char y[sizeof x];
    for (;;) {
        const size_t gotA = std::fread(x, 1, sizeof x, a);
        const size_t gotB = std::fread(y, 1, sizeof y, b);
        // Counts are compared first, so when one file ends earlier its shorter chunk already makes
        // the files differ.
        if (gotA != gotB || std::memcmp(x, y, gotA) != 0)
            return false;
        // A short chunk from both files means end of file or an error, which ferror tells apart.
        // Equal files whose length is an exact multiple of 65536 end on the next pass with 0 and 0
        // bytes.
        if (gotA < sizeof x)
            return !std::ferror(a) && !std::ferror(b);
    }
}

// Whether every item of `old` appears in `now` in the same order, `now`
// holding only items that `extra` allows besides.
template <typename T, typename Same, typename Extra>
bool keptInOrder(const std::vector<T> &old, const std::vector<T> &now, Same same, Extra extra)
{
    // Greedy match on the first equal item. For example, old [A,B] and now [A,X,B,Y]: A matches
    // now[0] so j=1; X is not B, so extra(X) must hold and j=2; B matches and j=3; the trailing Y
    // must also satisfy extra.
    size_t j = 0;
    for (const T &item : old) {
        while (j < now.size() && !same(item, now[j])) {
            if (!extra(now[j]))
                return false;
            ++j;
        }
        // Running out of now before finding the item means an old item is missing or changed.
        if (j == now.size())
            return false;
        ++j;
    }
    for (; j < now.size(); ++j)
        if (!extra(now[j]))
            return false;
    return true;
}

// ---- MP3 ----

struct id3Tag {
    bool present = false;
    ID3V2::tagWalk walk;
    std::vector<std::string> frames;
};

// Reports no tag only when the file does not begin with "ID3"; a file that does begin so but
// cannot be parsed is refused.
id3Tag readId3(std::FILE *file, const char *which)
{
    id3Tag tag;
    uint8_t raw[10];
    const size_t got = fseeko(file, 0, SEEK_SET) == 0 ? std::fread(raw, 1, 10, file) : 0;
    if (got < 3 || std::memcmp(raw, "ID3", 3) != 0)
        return tag;
    ID3V2::tagHeader header;
    if (got < 10 || !ID3V2::parseTagHeader(raw, header))
        throw refused{std::string(which) + " ID3v2 header is not understood"};
    try {
        tag.walk = ID3V2::walkTag(file, header);
    } catch (const std::runtime_error &e) {
        throw refused{std::string(which) + " ID3v2 tag is not understood: " + e.what()};
    }
    tag.present = true;
    if (header.wholeLength() > largestTag)
        throw refused{std::string(which) + " ID3v2 tag is too large to compare"};
    // Each frame's raw bytes are kept so that old frames can be compared byte for byte.
    for (const ID3V2::tagWalk::frame &f : tag.walk.frames)
        tag.frames.push_back(bytesAt(file, f.offset, f.length));
    return tag;
}

void checkId3(std::FILE *a, std::FILE *b, const std::string &copyName)
{
    // a is the original and b the copy; the copy must carry a tag even when the original had none.
    const id3Tag old = readId3(a, "its");
    const id3Tag now = readId3(b, "the new");
    if (!now.present)
        throw refused{"the copy has no ID3v2 tag"};
    const ID3V2::tagWalk &w = now.walk;
    if (w.extended.hasCrc)
        throw refused{"the new tag holds a CRC"};
    // A negative paddingField means the extended header states no padding size.
    if (w.extended.paddingField >= 0 && w.extended.paddingField != w.framesEnd - w.paddingStart)
        throw refused{"the new tag's extended header states a padding size that is not its padding"};
    if (w.header.hasFooter()) {
        uint8_t footer[10];
        // The footer must be byte-identical to the one rendered from the copy's header.
        ID3V2::makeFooter(w.header, footer);
        if (bytesAt(b, w.framesEnd, 10) != std::string(reinterpret_cast<const char *>(footer), 10))
            throw refused{"the new tag's footer is not its header"};
    }
    {
        // The copy is parsed again with the program's own ID3 reader, which must succeed and
        // report the same total tag length that the walk found.
        metadata tags;
        int32_t length = 0;
        int32_t position = 0;
        if (!ID3Parser().readID3V2Tag(uniString::utf8(copyName), b, length, position, tags) ||
            length != w.header.wholeLength())
            throw refused{"the new tag does not read back"};
    }
    // With no old tag the audio starts at byte 0, so the whole original must follow the new tag.
    int64_t audioStart = 0;
    if (old.present) {
        const ID3V2::tagWalk &v = old.walk;
        audioStart = v.header.wholeLength();
        if (v.header.major != w.header.major || v.header.flags != w.header.flags)
            throw refused{"the new tag's version or flags differ"};
        if (v.extended.length != w.extended.length)
            throw refused{"the new tag's extended header differs"};
        if (v.extended.length > 0) {
            std::string before = bytesAt(a, 10, v.extended.length);
            std::string after = bytesAt(b, 10, w.extended.length);
            // Added frames change the padding, so the 4 padding-size bytes are zeroed in both
            // before comparison. The offset is taken minus 10 because the extended header starts
            // right after the 10-byte tag header.
            if (v.extended.paddingOffset >= 0) {
                // The padding size is checked against the padding above.
                before.replace(static_cast<size_t>(v.extended.paddingOffset - 10), 4, 4, '\0');
                after.replace(static_cast<size_t>(w.extended.paddingOffset - 10), 4, 4, '\0');
            }
            if (before != after)
                throw refused{"the new tag's extended header differs"};
        }
        // Any new frame may appear anywhere; every old frame must stay byte-identical and in
        // order.
        if (!keptInOrder(
                old.frames, now.frames, [](const std::string &x, const std::string &y) { return x == y; },
                [](const std::string &) { return true; }))
            throw refused{"a frame of the old tag is missing or changed"};
    }
    if (!sameRest(a, audioStart, b, w.header.wholeLength()))
        throw refused{"the audio bytes after the tag differ"};
}

// ---- Vorbis comments (FLAC block or Ogg header packet) ----

struct commentList {
    std::string vendor;
    std::vector<std::string> comments;
};

// Vorbis comment lengths and counts are little-endian 32-bit.
uint32_t readLE32(const unsigned char *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Reads the vendor string, then the count, then count length-prefixed strings. Every length is
// checked against the remaining bytes before use, so at never passes n and n - at cannot
// underflow. Bytes after the last comment are ignored.
bool parseComments(const unsigned char *p, size_t n, commentList &out)
{
    size_t at = 0;
    const auto text = [&](std::string &target) {
        if (n - at < 4)
            return false;
        const uint32_t length = readLE32(p + at);
        at += 4;
        if (n - at < length)
            return false;
        target.assign(reinterpret_cast<const char *>(p + at), length);
        at += length;
        return true;
    };
    if (!text(out.vendor) || n - at < 4)
        return false;
    const uint32_t count = readLE32(p + at);
    at += 4;
    // Each comment needs at least its 4-byte length, so a count above the remaining bytes divided
    // by 4 cannot fit; refusing here stops a huge count from driving resize.
    if (count > (n - at) / 4)
        return false;
    out.comments.resize(count);
    for (std::string &c : out.comments)
        if (!text(c))
            return false;
    return true;
}

// The old comments stay, in front of the added ones, under the same vendor.
bool commentsKept(const unsigned char *old, size_t oldLength, const unsigned char *now, size_t nowLength)
{
    commentList before;
    commentList after;
    if (!parseComments(old, oldLength, before) || !parseComments(now, nowLength, after))
        return false;
    // The vendor must match, and the old comments must form a prefix of the new list.
    if (before.vendor != after.vendor || after.comments.size() < before.comments.size())
        return false;
    for (size_t i = 0; i < before.comments.size(); ++i)
        if (before.comments[i] != after.comments[i])
            return false;
    return true;
}

// ---- FLAC ----

struct flacBlock {
    int type = 0;
    std::string body;
};

// FLAC block type numbers for PADDING and VORBIS_COMMENT.
constexpr int flacPadding = 1;
constexpr int flacComments = 4;

// Walks block headers from byte 4 until the last-block flag. Padding bodies are neither read nor
// kept, so padding may change size freely. end receives the offset just past the metadata, where
// the audio frames begin.
std::vector<flacBlock> readFlacBlocks(std::FILE *file, const char *which, int64_t &end)
{
    char marker[4];
    if (fseeko(file, 0, SEEK_SET) != 0 || std::fread(marker, 1, 4, file) != 4 || std::memcmp(marker, "fLaC", 4) != 0)
        throw refused{std::string(which) + " FLAC stream does not start the file"};
    std::vector<flacBlock> blocks;
    int64_t at = 4;
    int64_t held = 0;
    for (bool last = false; !last;) {
        const std::string head = bytesAt(file, at, 4);
        const auto *h = reinterpret_cast<const unsigned char *>(head.data());
        // The top bit of the first header byte is the last-block flag and the low 7 bits are the
        // type; the next three bytes are a big-endian length. For example, 0x84 0x00 0x00 0x28
        // means the last block, type 4, 40 bytes.
        last = (h[0] & 0x80) != 0;
        const int64_t length = (int64_t(h[1]) << 16) | (int64_t(h[2]) << 8) | h[3];
        flacBlock block;
        block.type = h[0] & 0x7F;
        // Padding counts toward the total too, so huge padding is refused as well.
        held += length;
        if (held > largestTag)
            throw refused{std::string(which) + " FLAC metadata is too large to compare"};
        if (block.type != flacPadding)
            block.body = bytesAt(file, at + 4, length);
        at += 4 + length;
        if (block.type != flacPadding)
            blocks.push_back(std::move(block));
    }
    end = at;
    return blocks;
}

void checkFlac(std::FILE *a, std::FILE *b)
{
    int64_t oldEnd = 0;
    int64_t newEnd = 0;
    const std::vector<flacBlock> old = readFlacBlocks(a, "its", oldEnd);
    const std::vector<flacBlock> now = readFlacBlocks(b, "the new", newEnd);
    bool oldHasComments = false;
    for (const flacBlock &block : old)
        oldHasComments = oldHasComments || block.type == flacComments;
    const auto same = [](const flacBlock &x, const flacBlock &y) {
        if (x.type != y.type)
            return false;
        if (x.type != flacComments)
            return x.body == y.body;
        return commentsKept(reinterpret_cast<const unsigned char *>(x.body.data()), x.body.size(),
                            reinterpret_cast<const unsigned char *>(y.body.data()), y.body.size());
    };
    // A new comment block may appear only when the original had none; otherwise no block at all
    // may be added.
    const auto extra = [&](const flacBlock &y) { return !oldHasComments && y.type == flacComments; };
    if (!keptInOrder(old, now, same, extra))
        throw refused{"a metadata block or comment of the old file is missing or changed"};
    // The audio after each file's metadata must match byte for byte, wherever that metadata ends.
    if (!sameRest(a, oldEnd, b, newEnd))
        throw refused{"the audio frames after the metadata differ"};
}

// ---- Ogg ----

// The packets of an Ogg file, logical stream by logical stream (numbered in
// the order their first pages come), read a page at a time.
class oggPackets {
public:
    // Always rewinds to the start of the file, so the reader can be built on a stream in any
    // position.
    explicit oggPackets(std::FILE *file) : m_file(file)
    {
        ogg_sync_init(&m_sync);
        std::fseek(file, 0, SEEK_SET);
    }
    ~oggPackets()
    {
        ogg_sync_clear(&m_sync);
        for (auto &s : m_streams)
            ogg_stream_clear(&s.second.state);
    }
    oggPackets(const oggPackets &) = delete;
    oggPackets &operator=(const oggPackets &) = delete;

    struct stream {
        ogg_stream_state state;
        int number = 0;
    };
    struct packet {
        int stream = 0;
        int64_t index = 0;  // within its stream
        std::string bytes;
    };

    bool ended() const { return m_ended; }
    std::deque<packet> &queue() { return m_queue; }
    size_t queued() const { return m_queuedBytes; }
    // Must be called for each packet popped from queue() so that queued() stays the byte total of
    // the packets still queued.
    void taken(const packet &p) { m_queuedBytes -= p.bytes.size(); }
    int streams() const { return m_nextNumber; }
    const std::map<int, int64_t> &lastGranules() const { return m_lastGranule; }
    // Bytes read that never formed part of a page: data that pageseek skipped, plus any incomplete
    // page left at the end.
    int64_t bytesOutsidePages() const { return m_read - m_inPages; }

    // Reads the next page and queues its packets; false at the end.
    bool step()
    {
        ogg_page page;
        for (;;) {
            // pageseek returns a positive page length when a page is complete, a negative count of
            // skipped bytes, or 0 when it needs more data.
            const long n = ogg_sync_pageseek(&m_sync, &page);
            if (n > 0) {
                m_inPages += n;
                break;
            }
            if (n < 0)
                continue;
            char *buffer = ogg_sync_buffer(&m_sync, 65536);
            const size_t got = buffer ? std::fread(buffer, 1, 65536, m_file) : 0;
            if (got == 0) {
                m_ended = true;
                return false;
            }
            ogg_sync_wrote(&m_sync, static_cast<long>(got));
            m_read += static_cast<int64_t>(got);
        }
        const long serial = ogg_page_serialno(&page);
        auto found = m_streams.find(serial);
        // A beginning-of-stream page, or a page with an unseen serial, starts a fresh stream state
        // under the next number. A serial that reappears with a new beginning page therefore
        // becomes a new stream number.
        if (ogg_page_bos(&page) || found == m_streams.end()) {
            if (found != m_streams.end()) {
                ogg_stream_clear(&found->second.state);
                m_streams.erase(found);
            }
            found = m_streams.emplace(serial, stream()).first;
            ogg_stream_init(&found->second.state, static_cast<int>(serial));
            found->second.number = m_nextNumber++;
        }
        stream &s = found->second;
        ogg_stream_pagein(&s.state, &page);
        // A granule position of -1 means no packet ends on the page, so only real positions are
        // recorded and the map keeps the last one of each stream.
        if (ogg_page_granulepos(&page) != -1)
            m_lastGranule[s.number] = ogg_page_granulepos(&page);
        ogg_packet op;
        int result;
        while ((result = ogg_stream_packetout(&s.state, &op)) != 0) {
            packet p;
            p.stream = s.number;
            p.index = m_packetCount[s.number]++;
            // A negative result marks a gap in the data; a placeholder packet is queued so that
            // later packets keep their indexes.
            if (result > 0)
                p.bytes.assign(reinterpret_cast<const char *>(op.packet), static_cast<size_t>(op.bytes));
            else
                p.bytes = "\x01hole";  // never equal to a real packet of the other file's count
            m_queuedBytes += p.bytes.size();
            m_queue.push_back(std::move(p));
        }
        return true;
    }

private:
    std::FILE *m_file;
    ogg_sync_state m_sync;
    std::map<long, stream> m_streams;
    std::map<int, int64_t> m_packetCount;
    std::map<int, int64_t> m_lastGranule;
    std::deque<packet> m_queue;
    size_t m_queuedBytes = 0;
    int m_nextNumber = 0;
    int64_t m_read = 0;
    int64_t m_inPages = 0;
    bool m_ended = false;
};

// The Vorbis comment header begins with packet type 3 followed by "vorbis"; compare also handles
// strings shorter than 7 bytes.
bool isCommentHeader(const std::string &bytes) { return bytes.compare(0, 7, "\x03vorbis", 7) == 0; }

// Pops from both files' queues packets of the same stream and compares them.
void matchPackets(oggPackets &a, oggPackets &b)
{
    // Per stream number, the packets of one file still waiting for their counterpart from the
    // other. The held counters add one per packet so that empty packets still count.
    std::map<int, std::deque<oggPackets::packet>> waitingA;
    std::map<int, std::deque<oggPackets::packet>> waitingB;
    size_t heldA = 0;
    size_t heldB = 0;
    const auto take = [](oggPackets &from, std::map<int, std::deque<oggPackets::packet>> &mine, size_t &mineHeld,
                         std::map<int, std::deque<oggPackets::packet>> &theirs, size_t &theirHeld, bool mineIsOld) {
        while (!from.queue().empty()) {
            oggPackets::packet p = std::move(from.queue().front());
            from.queue().pop_front();
            from.taken(p);
            std::deque<oggPackets::packet> &other = theirs[p.stream];
            // When the other file has nothing waiting for this stream, this packet waits;
            // otherwise the two fronts are the next pair of that stream.
            if (other.empty()) {
                mineHeld += p.bytes.size() + 1;
                mine[p.stream].push_back(std::move(p));
                continue;
            }
            const oggPackets::packet q = std::move(other.front());
            other.pop_front();
            theirHeld -= q.bytes.size() + 1;
            const std::string &oldBytes = mineIsOld ? p.bytes : q.bytes;
            const std::string &newBytes = mineIsOld ? q.bytes : p.bytes;
            bool same = oldBytes == newBytes;
            // Only a stream's second packet (index 1) may differ, and only if both are comment
            // headers that keep the old comments; the 7-byte header prefix is skipped.
            if (!same && p.index == 1 && isCommentHeader(oldBytes) && isCommentHeader(newBytes))
                same = commentsKept(reinterpret_cast<const unsigned char *>(oldBytes.data()) + 7, oldBytes.size() - 7,
                                    reinterpret_cast<const unsigned char *>(newBytes.data()) + 7,
                                    newBytes.size() - 7);
            if (!same)
                throw refused{"an Ogg packet or comment of the old file is missing or changed"};
        }
    };
    while (!a.ended() || !b.ended()) {
        // The file that is behind reads on, so the two stay close.
        if (!a.ended() && (b.ended() || heldA <= heldB))
            a.step();
        else
            b.step();
        take(a, waitingA, heldA, waitingB, heldB, true);
        take(b, waitingB, heldB, waitingA, heldA, false);
        // Bounds memory when one file's packets run far ahead of the other's.
        if (heldA + heldB > 64 * 1024 * 1024)
            throw refused{"the copy's Ogg packets do not follow the original's"};
    }
    // Packets still waiting after both files end mean one stream holds more packets in one file
    // than in the other.
    if (heldA + heldB != 0)
        throw refused{"an Ogg packet of the old file is missing, or one was added"};
}

void checkOgg(std::FILE *a, std::FILE *b)
{
    oggPackets old(a);
    oggPackets now(b);
    matchPackets(old, now);
    // Compared after matching because stream numbers alone do not show that a whole stream was
    // added or dropped.
    if (old.streams() != now.streams())
        throw refused{"the copy's logical Ogg streams differ"};
    if (old.lastGranules() != now.lastGranules())
        throw refused{"the copy's Ogg granule positions differ"};
    // Data outside pages must have the same size in both files; otherwise it would be lost or
    // gained in the copy.
    if (old.bytesOutsidePages() != now.bytesOutsidePages())
        throw refused{std::to_string(old.bytesOutsidePages()) +
                      " bytes outside its Ogg pages (an appended tag?) would not be kept"};
}

// Only ASCII letters are changed; other bytes pass through.
std::string lowerCase(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

// Returns an empty string when the copy passes; otherwise the refusal reason or the text of any
// other std::exception. Both files are opened before the kind is examined.
std::string taggedCopyProblem(const std::string &original, const std::string &copy, const std::string &kind)
{
    try {
        filePtr a = openAudioFile(uniString::utf8(original), fileAccess::read, "could not open");
        filePtr b = openAudioFile(uniString::utf8(copy), fileAccess::read, "could not open the copy");
        const std::string type = lowerCase(kind);
        // The kind is matched without regard to case; aac and aacp files are checked by the same
        // ID3v2 rules as mp3.
        if (type == "mp3" || type == "aac" || type == "aacp")
            checkId3(a.get(), b.get(), copy);
        else if (type == "flac")
            checkFlac(a.get(), b.get());
        else if (type == "ogg")
            checkOgg(a.get(), b.get());
        else
            return "no tag writer for files of type " + kind;
    } catch (const refused &r) {
        return r.reason;
    } catch (const std::exception &e) {
        return e.what();
    }
    return std::string();
}

// Installs nothing unless the check returned no problem. The copy then goes over the original
// through copyOverUsersFile with the caller's stamp, and a fileReplaceError comes back as text.
std::string installTaggedCopy(const std::string &original, const std::string &copy, const std::string &kind,
                              const fileStamp &checked)
{
    std::string problem = taggedCopyProblem(original, copy, kind);
    if (!problem.empty())
        return problem;
    try {
        copyOverUsersFile(copy, original, checked);
    } catch (const fileReplaceError &e) {
        return e.what();
    }
    return std::string();
}
