/*
 * Pins the uniString conversions between utf8, utf16 and utf32: which inputs are encoded, dropped,
 * replaced or rejected, and the exact badUnicodeData messages. Encoding to UTF-8 drops most
 * control code points, turns C1 controls into '?', and extends the lead-byte pattern up to 7-byte
 * forms, while decoding accepts those long and overlong forms and drops byte-order marks wherever
 * they occur. In UTF-16 decoding, a byte-order mark can switch the byte order partway through the
 * input. The helpers at the top build containers from raw values and turn a thrown error into its
 * message text.
 */
#include "foundation/uniString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using uniString::badUnicodeData;
using uniString::utf16;
using uniString::utf32;
using uniString::utf8;

namespace {

// Builds utf8 from raw byte values, so test data can hold bytes that do not form valid text.
utf8 bytes(std::initializer_list<unsigned char> list) { return utf8(list.begin(), list.end()); }

utf32 points(std::initializer_list<std::uint32_t> list) { return utf32(list.begin(), list.end()); }

// Returns what() of the badUnicodeData thrown, or "no error", so a missing throw shows up as a
// plain string mismatch.
std::string utf8Error(const utf8 &in) {
    try {
        utf32::fromUtf8(in);
    } catch (const badUnicodeData &e) {
        return e.what();
    }
    return "no error";
}

// in.size() / 2 counts whole 16-bit units; an odd trailing byte is never passed on.
std::string utf16Error(const std::vector<unsigned char> &in, bool littleEndian) {
    try {
        utf32::fromUtf16(in.data(), in.size() / 2, littleEndian);
    } catch (const badUnicodeData &e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(uniStringUtf8Encode, FiltersControlCharactersAndEncodesEveryLength) {
    struct Case {
        utf32 in;
        utf8 out;
    };
    // 0x0A, 0x09, 0x0D and 0x7F are kept; 0x00 to 0x1F otherwise, 0xFFFE and 0xFFFF are dropped;
    // 0x80 to 0x9F become '?'. For example 0x20AC = 0010|000010|101100 gives E2 82 AC.
    const std::vector<Case> cases = {
        {points({0x41, 0x0A, 0x01, 0x85, 0xE9, 0xFFFE, 0x20AC, 0x1F600}),
         bytes({0x41, 0x0A, 0x3F, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80})},
        {points({}), bytes({})},
        {points({0x00, 0x01, 0x1F, 0x1B, 0xFFFF}), bytes({})},
        {points({0x09, 0x0A, 0x0D, 0x20, 0x7F}), bytes({0x09, 0x0A, 0x0D, 0x20, 0x7F})},
        {points({0x80, 0x9F, 0xA0}), bytes({'?', '?', 0xC2, 0xA0})},
        {points({0x7FF, 0x800, 0xFFFD}), bytes({0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBD})},
        // Surrogates and values past U+10FFFF are encoded by the same rule.
        {points({0xD800}), bytes({0xED, 0xA0, 0x80})},
        {points({0x10FFFF}), bytes({0xF4, 0x8F, 0xBF, 0xBF})},
        {points({0x1FFFFF}), bytes({0xF7, 0xBF, 0xBF, 0xBF})},
        {points({0x200000}), bytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
        {points({0x3FFFFFF}), bytes({0xFB, 0xBF, 0xBF, 0xBF, 0xBF})},
        {points({0x4000000}), bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80})},
        {points({0x7FFFFFFF}), bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
        {points({0x80000000}), bytes({0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80})},
        {points({0xFFFFFFFF}), bytes({0xFE, 0x83, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.in.toUtf8(), c.out) << "first code point " << (c.in.empty() ? 0 : c.in[0]);
        // The overload that takes an output must replace what the output held, not append to it.
        utf8 reused("stale content");
        c.in.toUtf8(reused);
        EXPECT_EQ(reused, c.out);
    }
}

TEST(uniStringUtf8Decode, AcceptedInputs) {
    struct Case {
        utf8 in;
        utf32 out;
    };
    // Byte-order marks are dropped at any position, and the overlong C0 80 is accepted as code
    // point 0, as is the encoded form of a lone surrogate.
    const std::vector<Case> cases = {
        {bytes({}), points({})},
        {bytes({0xEF, 0xBB, 0xBF, 0x41}), points({0x41})},
        {bytes({0x41, 0xEF, 0xBB, 0xBF, 0x42, 0xEF, 0xBB, 0xBF}), points({0x41, 0x42})},
        {bytes({0x00, 0x01, 0x7F}), points({0x00, 0x01, 0x7F})},
        {bytes({0xC0, 0x80}), points({0x00})},
        {bytes({0xED, 0xA0, 0x80}), points({0xD800})},
        {bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}), points({0xE9, 0x20AC, 0x1F600})},
        {bytes({0xF7, 0xBF, 0xBF, 0xBF}), points({0x1FFFFF})},
        {bytes({0xFB, 0xBF, 0xBF, 0xBF, 0xBF}), points({0x3FFFFFF})},
        {bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), points({0x7FFFFFFF})},
        // The 7-byte form keeps the low 32 bits of its 36 payload bits.
        {bytes({0xFE, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), points({0xFFFFFFFF})},
        {bytes({0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80}), points({0x80000000})},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(utf32::fromUtf8(c.in), c.out);
        // The pointer-and-length overload must decode exactly like the container overload.
        EXPECT_EQ(utf32::fromUtf8(c.in.data(), c.in.size()), c.out);
    }
}

TEST(uniStringUtf8Decode, RejectedInputsNameByteAndPositionInHex) {
    struct Case {
        utf8 in;
        std::string message;
    };
    // Messages give the offending byte and its index in lowercase hex without leading zeros;
    // running out of bytes at the end gives the "incomplete" message instead. 0xFE announces six
    // continuation bytes, and only five follow.
    const std::vector<Case> cases = {
        {bytes({0x41, 0x80}), "Bad UTF-8 code (80) at position 1"},
        {bytes({0xE2, 0x41}), "Bad UTF-8 code (41) at position 1"},
        {bytes({0xE2, 0x82}), "Bad UTF-8 data. Ending sequence is incomplete"},
        {bytes({0xFF}), "Bad UTF-8 code (ff) at position 0"},
        {bytes({0xBF}), "Bad UTF-8 code (bf) at position 0"},
        {bytes({0xC3}), "Bad UTF-8 data. Ending sequence is incomplete"},
        {bytes({0xFE, 0x80, 0x80, 0x80, 0x80, 0x80}), "Bad UTF-8 data. Ending sequence is incomplete"},
        // A continuation byte that is really a new lead byte.
        {bytes({0xC3, 0xC3, 0xA9}), "Bad UTF-8 code (c3) at position 1"},
        // Position 26 is written as 1a, the bad byte 0x0A as a.
        {utf8("abcdefghijklmnopqrstuvwxy") + bytes({0xE2, 0x0A}), "Bad UTF-8 code (a) at position 1a"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(utf8Error(c.in), c.message);
}

// A failed assignUtf8 must leave the old content in place, so decoding has to finish before the
// target is overwritten.
TEST(uniStringUtf8Decode, FailedAssignLeavesTargetUnchanged) {
    utf32 target = points({0x61, 0x62});
    EXPECT_THROW(target.assignUtf8(bytes({0x41, 0x80})), badUnicodeData);
    EXPECT_EQ(target, points({0x61, 0x62}));
    target.assignUtf8(bytes({0xC3, 0xA9}));
    EXPECT_EQ(target, points({0xE9}));
}

TEST(uniStringUtf16Decode, ByteOrderMarksAndSurrogates) {
    struct Case {
        std::vector<unsigned char> in;
        bool littleEndian;
        utf32 out;
    };
    // A byte-order mark overrides the littleEndian argument and can switch the order midway: in
    // the third case 0x0041 is read little-endian, then FE FF read as 0xFFFE switches to
    // big-endian for 0x0042. Pair example: (0xD83D - 0xD800) << 10 + (0xDE00 - 0xDC00) + 0x10000 =
    // 0x1F600.
    const std::vector<Case> cases = {
        {{0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}, false, points({0x1F600})},
        {{0xFE, 0xFF, 0x00, 0x41}, true, points({0x41})},
        {{0x41, 0x00, 0xFE, 0xFF, 0x00, 0x42}, true, points({0x41, 0x42})},
        {{0x00, 0x41, 0xFF, 0xFE, 0x42, 0x00}, false, points({0x41, 0x42})},
        {{0x00, 0x00, 0xFF, 0xFF}, true, points({0x00, 0xFFFF})},
        {{0xD8, 0x3D, 0xDE, 0x00}, false, points({0x1F600})},
        {{0xFF, 0xDB, 0xFF, 0xDF}, true, points({0x10FFFF})},
        {{}, true, points({})},
    };
    for (const Case &c : cases)
        EXPECT_EQ(utf32::fromUtf16(c.in.data(), c.in.size() / 2, c.littleEndian), c.out);
}

TEST(uniStringUtf16Decode, RejectedInputs) {
    struct Case {
        std::vector<unsigned char> in;
        std::string message;
    };
    // Positions count 16-bit units. A high surrogate followed by anything other than a low
    // surrogate is reported at the index of that following unit.
    const std::vector<Case> cases = {
        {{0x41, 0x00, 0x42, 0x00, 0x00, 0xDC}, "Bad UTF-16 code (dc00) at position 2"},
        {{0x41, 0x00, 0x00, 0xD8}, "Bad UTF-16 data. Ending sequence is incomplete"},
        {{0x00, 0xD8, 0x41, 0x00}, "Bad UTF-16 code (41) at position 1"},
        {{0x00, 0xD8, 0x00, 0xD8}, "Bad UTF-16 code (d800) at position 1"},
        // The byte-order mark counts as a unit for positions.
        {{0xFF, 0xFE, 0xFF, 0xDF}, "Bad UTF-16 code (dfff) at position 1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(utf16Error(c.in, true), c.message);
}

// Encoding writes the lone 0xD800 and 0xFFFE unchanged and splits values above 0xFFFF into pairs,
// e.g. 0x10000 becomes D800 DC00; passing true puts 0xFEFF in front.
TEST(uniStringUtf16, EncodeAndDecodeRoundTrip) {
    const utf32 text = points({0x41, 0x00, 0xE9, 0xD800, 0xFFFE, 0x10000, 0x1F600, 0x10FFFF});
    const utf16 plain = text.toUtf16(false);
    const std::vector<std::uint16_t> expected = {0x41, 0x00, 0xE9, 0xD800, 0xFFFE,
                                                 0xD800, 0xDC00, 0xD83D, 0xDE00, 0xDBFF, 0xDFFF};
    EXPECT_EQ(std::vector<std::uint16_t>(plain.begin(), plain.end()), expected);
    const utf16 marked = text.toUtf16(true);
    ASSERT_EQ(marked.size(), expected.size() + 1);
    EXPECT_EQ(marked[0], 0xFEFF);

    // Without the lone surrogate the text survives a round trip, with or without the mark.
    const utf32 clean = points({0x41, 0x00, 0xE9, 0x10000, 0x1F600, 0x10FFFF});
    EXPECT_EQ(utf32::fromUtf16(clean.toUtf16(false)), clean);
    EXPECT_EQ(utf32::fromUtf16(clean.toUtf16(true)), clean);
}

// Each byte becomes the code point of the same value; assignLatin1 replaces the old 0x1234, and
// appendLatin1 adds to the end. 0xFF = 00011|111111 encodes as C3 BF.
TEST(uniStringLatin1, AssignAndAppendCopyByteValues) {
    const unsigned char raw[] = {0x41, 0x00, 0xE9, 0xFF};
    utf32 text = points({0x1234});
    text.assignLatin1(raw, sizeof raw);
    EXPECT_EQ(text, points({0x41, 0x00, 0xE9, 0xFF}));
    text.appendLatin1("b\xE9");
    EXPECT_EQ(text, points({0x41, 0x00, 0xE9, 0xFF, 0x62, 0xE9}));
    EXPECT_EQ(text.toUtf8(), bytes({0x41, 0xC3, 0xA9, 0xC3, 0xBF, 0x62, 0xC3, 0xA9}));
}

TEST(uniStringToAnsi, NarrowsDecodedTextOrFallsBackToRawBytes) {
    struct Case {
        utf8 in;
        bool keepLatin1;
        std::string out;
    };
    // Valid UTF-8 is decoded and narrowed: with keepLatin1 each code point keeps its low byte, so
    // 0x20AC becomes 0xAC, while without it non-ASCII characters are dropped. Invalid input such
    // as 41 E9 falls back to its raw bytes under the same rule.
    const std::vector<Case> cases = {
        {bytes({0xC3, 0xA9}), true, "\xE9"},
        {bytes({0xC3, 0xA9}), false, ""},
        {bytes({0x41, 0xE9}), true, "A\xE9"},
        {bytes({0x41, 0xE9}), false, "A"},
        {bytes({0x41, 0xE2, 0x82, 0xAC}), true, "A\xAC"},
        {bytes({0x41, 0xE2, 0x82, 0xAC}), false, "A"},
        {bytes({0xEF, 0xBB, 0xBF, 0x61}), true, "a"},
        {utf8("plain text"), false, "plain text"},
        {bytes({}), true, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.in.toAnsi(c.keepLatin1), c.out);
}

TEST(uniStringEscapeXML, ReplacesTheFiveSpecialCharacters) {
    // Only the five special characters are replaced. An existing entity has its '&' escaped again,
    // and control bytes and UTF-8 bytes are left as they are.
    const std::vector<std::pair<utf8, utf8>> cases = {
        {"R&B's best", "R&amp;B&apos;s best"},
        {"<a href=\"x\">", "&lt;a href=&quot;x&quot;&gt;"},
        {"&amp;", "&amp;amp;"},
        {"plain", "plain"},
        {"", ""},
        {bytes({0x01, 0xC3, 0xA9, 0x0A}), bytes({0x01, 0xC3, 0xA9, 0x0A})},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.first.escapeXML(), c.second);
}

TEST(uniStringUtf8, MixesWithPlainCharTexts) {
    utf8 text("abc");
    // Comparing with a char string needs the exact length, so neither a prefix nor a longer string
    // matches.
    EXPECT_TRUE(text == "abc");
    EXPECT_FALSE(text == "abcd");
    EXPECT_FALSE(text == "ab");
    text += '\xFF';
    EXPECT_EQ(text.size(), 4u);
    // The char '\xFF' is stored as the byte 0xFF, and back() compares equal to 255.
    EXPECT_EQ(text.back(), 0xFF);
    EXPECT_EQ(text.toStdString(), std::string("abc\xFF"));
    const std::string withNul("a\0b", 3);
    EXPECT_EQ(utf8(withNul).size(), 3u);
    EXPECT_EQ(utf8("x") + "y" + std::string("z"), utf8("xyz"));
    EXPECT_EQ(utf8("key=value").find("="), 3u);
}

namespace {

TEST(uniStringWide, RoundTripsThroughThePlatformWideForm) {
    // ASCII, two-byte, three-byte and a character beyond the 16-bit plane,
    // which takes a surrogate pair where wchar_t has 16 bits.
    const utf8 text("a\xc3\xa4\xe2\x82\xac\xf0\x9f\x8e\xb5");
    const std::wstring wide = uniString::toWide(text);
    // The text has four characters; only the last one needs two units where wchar_t is 16 bits
    // wide.
    EXPECT_EQ(wide.size(), sizeof(wchar_t) == 2 ? 5u : 4u);
    // The two-byte sequence decodes to code point 0xE4, held in one wide unit.
    EXPECT_EQ(wide[1], static_cast<wchar_t>(0xE4));
    EXPECT_EQ(uniString::fromWide(wide), text);
    EXPECT_TRUE(uniString::fromWide(std::wstring()).empty());
    // A lead byte with no continuation byte makes toWide throw instead of converting part of the
    // text.
    EXPECT_THROW(uniString::toWide(utf8("\xc3")), badUnicodeData);
}

} // namespace
