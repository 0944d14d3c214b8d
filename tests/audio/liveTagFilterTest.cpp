// ID3v2 tags left out of a live MP3 stream before its decoder: whole tags
// wherever they start and however the stream is cut, a header that declares
// more than the bound dropped as junk, and bytes that only look like a tag's
// start passed on.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/decoders/frameHeaders.h"
#include "audio/decoders/liveTagFilter.h"

namespace {

// An ID3v2.<version> tag header declaring size bytes after it.
std::string tagHeader(std::size_t size, char version = '\x04', char flags = '\x00')
{
    std::string header = std::string("ID3", 3) + version + '\x00' + flags;
    for (int shift = 21; shift >= 0; shift -= 7)
        header += static_cast<char>((size >> shift) & 0x7F);
    return header;
}

std::string passed(const std::string &stream, std::size_t piece)
{
    liveTagFilter filter;
    std::string out;
    std::vector<uint8_t> bytes;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t n = std::min(piece, stream.size() - at);
        filter.pass(reinterpret_cast<const uint8_t *>(stream.data() + at), n, bytes);
        out.append(bytes.begin(), bytes.end());
    }
    return out;
}

} // namespace

TEST(liveTagFilter, leavesOutWholeTagsAndPassesEverythingElse)
{
    // Frame bytes with an "I", an "ID" and an "ID3" that begin no tag.
    const std::string frame = std::string("\xFF\xFB\x90\x00", 4) + " I ID IDs ID3x" + std::string(3, '\0');
    const std::string audio = frame + frame + "end";
    const std::string body(3000, 'T');
    const std::string footer = tagHeader(body.size(), '\x04', '\x10');
    const struct {
        const char *what;
        std::string stream;
        std::string expected;
    } cases[] = {
        {"no tag", audio, audio},
        {"a tag in front", tagHeader(body.size()) + body + audio, audio},
        {"a tag between songs", audio + tagHeader(body.size()) + body + audio, audio + audio},
        {"a version 2.3 tag", tagHeader(body.size(), '\x03') + body + audio, audio},
        {"a tag with a footer", footer + body + std::string(10, 'F') + audio, audio},
        {"an empty tag", tagHeader(0) + audio, audio},
        // Declared past the bound: junk; its header goes, its body stays.
        {"a header declaring 256 MiB", tagHeader((256u << 20) - 1) + audio, audio},
        {"a header declaring one byte past the bound", tagHeader(maxLiveTagBytes - 9) + audio, audio},
        // Not a tag header: a version no tag has, a size byte over 0x7F.
        {"ID3 of version 9", std::string("ID3\x09\x00\x00\x00\x00\x00\x01", 10) + audio,
         std::string("ID3\x09\x00\x00\x00\x00\x00\x01", 10) + audio},
        {"a size byte over 0x7F", std::string("ID3\x04\x00\x00\x00\x80\x00\x01", 10) + audio,
         std::string("ID3\x04\x00\x00\x00\x80\x00\x01", 10) + audio},
    };
    for (const auto &c : cases)
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(1000), c.stream.size()})
            EXPECT_EQ(passed(c.stream, piece), c.expected) << c.what << ", pieces of " << piece;
    // A tag of just the bound is read past.
    EXPECT_EQ(passed(tagHeader(maxLiveTagBytes - 10) + std::string(maxLiveTagBytes - 10, 'x') + audio, 65536),
              audio);
}
