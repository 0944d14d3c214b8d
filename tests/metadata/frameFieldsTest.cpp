// The ID3v2 frame-field decoder, the field formats per frame ID and the
// 32-bit integer codings.

#include "metadata/id3v2Fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// Takes a by value, so the caller's vector is untouched; this lets cases be written as bytes{0} +
// text("eng").
bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies the characters as raw bytes with no encoding step, so "\xE9" stays the single byte 0xE9.
bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// Each field is returned as its UTF-8 std::string so that cases compare as plain strings.
std::vector<std::string> decode(const bytes &data, const std::string &format) {
    const ID3V2::fieldList fields = ID3V2::decodeFrameFields(data.data(), data.size(), format);
    std::vector<std::string> out;
    for (const auto &f : fields)
        out.push_back(f.toStdString());
    return out;
}

// Catches only runtime_error; badUnicodeData is checked separately with EXPECT_THROW.
std::string errorOf(const bytes &data, const std::string &format) {
    try {
        decode(data, format);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

typedef std::vector<std::string> fields;

// format is a space-separated list of field codes, as returned by frameFieldFormat.
struct decodeCase {
    const char *name;
    bytes data;
    std::string format;
    fields expected;
};

} // namespace

// Encoding byte 0 is Latin-1 and 3 is UTF-8, with a UTF-8 BOM dropped. For 1 and 2, a BOM sets the
// byte order; without one, 1 is little-endian and 2 is big-endian. Surrogates D83D DE00 join into
// U+1F600, encoded as F0 9F 98 80.
TEST(FrameFields, DecodesEveryEncodingAndByteOrder) {
    const decodeCase cases[] = {
        {"latin1", bytes{0} + text("caf\xE9"), "e s", {"caf\xC3\xA9"}},
        {"latin1 C1 control shows as ?", bytes{0, 'a', 0x85, 'b'}, "e s", {"a?b"}},
        {"utf16 BOM little-endian", bytes{1, 0xFF, 0xFE, 'H', 0, 'i', 0}, "e s", {"Hi"}},
        {"utf16 BOM big-endian", bytes{1, 0xFE, 0xFF, 0, 'H', 0, 'i'}, "e s", {"Hi"}},
        {"utf16 no BOM, enc 1 is little-endian", bytes{1, 'H', 0, 'i', 0}, "e s", {"Hi"}},
        {"utf16 no BOM, enc 2 is big-endian", bytes{2, 0, 'H', 0, 'i'}, "e s", {"Hi"}},
        {"utf16 enc 2 with little-endian BOM", bytes{2, 0xFF, 0xFE, 0xE9, 0}, "e s", {"\xC3\xA9"}},
        {"utf16 surrogate pair", bytes{1, 0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}, "e s", {"\xF0\x9F\x98\x80"}},
        {"utf8", bytes{3} + text("\xE2\x82\xAC 5"), "e s", {"\xE2\x82\xAC 5"}},
        {"utf8 BOM dropped", bytes{3, 0xEF, 0xBB, 0xBF, 'x'}, "e s", {"x"}},
        {"TXXX two strings utf16", bytes{1, 'a', 0, 0, 0, 'b', 0, 0, 0}, "e s s", {"a", "b"}},
        {"utf16 odd trailing byte ignored", bytes{1, 'a', 0, 'b'}, "e s", {"a"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decode(c.data, c.format), c.expected) << c.name;
}

// "l" reads three language bytes and gives "" for zeros or bytes outside '0'..'z'. "c" prints one
// byte in decimal. "y" reads a big-endian counter: 0,0,1,0 is 256, and nine bytes lose the top
// one. "b" gives base64. A trailing "+" repeats the last code over the rest. Trailing empty fields
// are dropped, but inner ones are kept.
TEST(FrameFields, FormatsOfTheFrameKinds) {
    const decodeCase cases[] = {
        {"only the encoding byte", bytes{0}, "e s", {}},
        {"COMM empty description and text", bytes{0} + text("eng") + bytes{0, 0}, "e l s s", {"eng"}},
        {"COMM full", bytes{0} + text("eng") + text("d") + bytes{0} + text("t"), "e l s s", {"eng", "d", "t"}},
        {"language of zero bytes", bytes{0, 0, 0, 0, 'd', 0, 't'}, "e l s s", {"", "d", "t"}},
        {"language outside 0..z", bytes{0, 'e', '{', 'g', 'd', 0, 't'}, "e l s s", {"", "d", "t"}},
        {"POPM ends after rating", text("me@x") + bytes{0, 0xFF}, "u c y", {"me@x", "255"}},
        {"POPM with counter", text("a") + bytes{0, 3, 0, 0, 1, 0}, "u c y", {"a", "3", "256"}},
        {"PCNT", bytes{0, 0, 1, 0}, "y", {"256"}},
        {"PCNT nine bytes keeps the low eight", bytes{0xFF, 0, 0, 0, 0, 0, 0, 0, 1}, "y", {"1"}},
        {"PCNT without data", bytes{}, "y", {}},
        {"IPLS three strings", bytes{0} + text("a") + bytes{0} + text("b") + bytes{0} + text("c") + bytes{0},
         "e s+", {"a", "b", "c"}},
        {"W frame two URLs", text("http://a") + bytes{0} + text("http://b"), "u+", {"http://a", "http://b"}},
        {"W frame zero runs: inner empties kept, trailing dropped",
         text("a") + bytes{0, 0, 0} + text("b") + bytes(5000, 0), "u+", {"a", "", "", "b"}},
        {"latin1 without terminator read whole", bytes{0} + text("abc"), "e s s", {"abc"}},
        {"PRIV with high bytes", text("own") + bytes{0, 0xFF, 0xD8, 0x80}, "u b", {"own", "/9iA"}},
        {"APIC", bytes{0} + text("image/png") + bytes{0, 3} + text("d") + bytes{0, 1, 2, 3}, "e u c s b",
         {"image/png", "3", "d", "AQID"}},
        {"MCDI", bytes{0xFF}, "b", {"/w=="}},
        {"trailing empty fields removed", bytes{0, 0, 0, 0}, "e s s s", {}},
        {"empty format", bytes{1, 2, 3}, "", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decode(c.data, c.format), c.expected) << c.name;
}

// Encodings above 3 are refused with their number. A language field needs three bytes. UTF-8
// errors give the byte index after the encoding byte, so 0x80 is at position 1. A lone low
// surrogate DC00 fails at 0. A high surrogate with nothing after it is "incomplete".
TEST(FrameFields, Errors) {
    EXPECT_EQ(errorOf(bytes{4, 'a'}, "e s"), "unknown encoding 4");
    EXPECT_EQ(errorOf(bytes{255, 'a'}, "e s"), "unknown encoding 255");
    EXPECT_EQ(errorOf(bytes{0, 'e', 'n'}, "e l s s"), "not enough data");
    EXPECT_EQ(errorOf(bytes{3, 'a', 0x80}, "e s"), "Bad UTF-8 code (80) at position 1");
    EXPECT_EQ(errorOf(bytes{1, 0x00, 0xDC}, "e s"), "Bad UTF-16 code (dc00) at position 0");
    EXPECT_EQ(errorOf(bytes{1, 0x3D, 0xD8}, "e s"), "Bad UTF-16 data. Ending sequence is incomplete");
    EXPECT_THROW(decode(bytes{3, 0xC3}, "e s"), uniString::badUnicodeData);
}

// TIT2 and TCON share "e s", while WXXX and WFED differ from WOAR's "u+". Lowercase, empty and
// unlisted IDs throw "not supported".
TEST(FrameFields, FormatPerFrameId) {
    const std::pair<const char *, const char *> cases[] = {
        {"PRIV", "u b"},     {"PCNT", "y"},       {"GEOB", "e u s s b"}, {"UFID", "u b"},
        {"POPM", "u c y"},   {"IPLS", "e s+"},    {"WXXX", "e s u"},     {"WFED", "e s+"},
        {"COMM", "e l s s"}, {"USLT", "e l s s"}, {"APIC", "e u c s b"}, {"MCDI", "b"},
        {"TXXX", "e s s"},   {"TIT2", "e s"},     {"TCON", "e s"},       {"WOAR", "u+"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ID3V2::frameFieldFormat(c.first), c.second) << c.first;
    for (const char *refused : {"RVA2", "SYLT", "", "tit2"}) {
        try {
            ID3V2::frameFieldFormat(refused);
            ADD_FAILURE() << refused;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "not supported");
        }
    }
}

// readSyncsafe32 packs seven bits per byte: 0x02 << 7 | 0x01 = 257. It does not mask, so a high
// bit leaks through.
TEST(FrameFields, IntegerCodings) {
    const std::uint8_t be[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(ID3V2::readBE32(be), 0x12345678u);
    const std::uint8_t high[] = {0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(ID3V2::readBE32(high), 0xFFFFFFFEu);

    const std::uint8_t safe[] = {0x00, 0x00, 0x02, 0x01};
    EXPECT_EQ(ID3V2::readSyncsafe32(safe), 257u);
    const std::uint8_t unmasked[] = {0x00, 0x00, 0x00, 0x80};
    EXPECT_EQ(ID3V2::readSyncsafe32(unmasked), 0x80u);  // bytes are not masked

    EXPECT_EQ(ID3V2::syncsafeFrameSize(0x0000007F), 127u);  // a 137-byte frame with its header
    // 0x0000017F gives 1 << 7 | 0x7F = 255. Unlike readSyncsafe32, each byte is masked to seven
    // bits, so 0x80808080 gives 0.
    EXPECT_EQ(ID3V2::syncsafeFrameSize(0x0000017F), 255u);
    EXPECT_EQ(ID3V2::syncsafeFrameSize(0x7F7F7F7F), 0x0FFFFFFFu);
    EXPECT_EQ(ID3V2::syncsafeFrameSize(0x80808080), 0u);

    std::uint8_t out[4];
    // Each value round-trips, and every written byte keeps its top bit clear.
    for (const std::uint32_t v : {0u, 1u, 127u, 128u, 257u, 0x0FFFFFFFu}) {
        ID3V2::writeSyncsafe32(v, out);
        for (const std::uint8_t b : out)
            EXPECT_LT(b, 0x80);
        EXPECT_EQ(ID3V2::readSyncsafe32(out), v);
    }
    // 0x10000001 has bit 28 set, which is dropped, leaving 1.
    ID3V2::writeSyncsafe32(0x10000001u, out);  // bits above the 28th are lost
    EXPECT_EQ(ID3V2::readSyncsafe32(out), 1u);
    // writeBE32 stores the most significant byte first.
    ID3V2::writeBE32(0xDEADBEEFu, out);
    EXPECT_EQ(out[0], 0xDE);
    EXPECT_EQ(out[3], 0xEF);
    EXPECT_EQ(ID3V2::readBE32(out), 0xDEADBEEFu);
}

// Random frame bytes under every format the reader uses: the decoder either
// returns fields or throws a runtime error, and never reads outside the
// buffer (the buffer is exactly sized, so a sanitizer build catches overreads).
TEST(FrameFields, RandomBytesNeverReadPastTheBuffer) {
    // The same format strings that frameFieldFormat returns for the IDs listed above.
    const std::string formats[] = {"u b", "y", "e u s s b", "u c y", "e s+", "e s u",
                                   "e l s s", "e u c s b", "b", "e s s", "e s", "u+"};
    // The fixed seed keeps every run repeatable.
    std::mt19937 random(20261213);
    for (int round = 0; round < 4000; ++round) {
        // Lengths 0 to 23 include the empty buffer.
        const std::size_t length = random() % 24;
        std::vector<std::uint8_t> data(length);
        for (auto &b : data) {
            // Bias towards the bytes that steer the decoder: terminators,
            // encodings, byte-order marks and surrogates.
            const std::uint8_t steering[] = {0, 1, 2, 3, 0xFF, 0xFE, 0xD8, 0xDC};
            // About half the bytes come from the steering set, the other half are uniform.
            b = (random() % 2) ? steering[random() % 8] : static_cast<std::uint8_t>(random());
        }
        // A heap copy of exactly `length` bytes, so reads past the end are detectable.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[length ? length : 1]);
        std::copy(data.begin(), data.end(), exact.get());
        for (const auto &format : formats) {
            try {
                const auto result = ID3V2::decodeFrameFields(exact.get(), length, format);
                if (!result.empty()) {
                    // Any successful result has had its trailing empty fields removed, so its last
                    // field is never empty.
                    EXPECT_FALSE(result.back().empty());
                }
            } catch (const std::runtime_error &) {
                // refused: fine
            }
        }
    }
}
