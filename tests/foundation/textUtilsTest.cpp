/*
 * Pins the behaviour of the ASCII-only text helpers: character classes and case, trimming,
 * tokenizing, number formatting, strict decimal parsing, path splitting, XML escaping, title
 * cleaning, base64 and byte-wise secret comparison. Many tests run one table through both the
 * std::string and the utf8 overloads, so the two must keep giving the same answers. Bytes from
 * 0x80 up are never spaces or letters and are never case-folded.
 */
#include "foundation/textUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using uniString::utf32;
using uniString::utf8;

TEST(textUtilsCharacters, AsciiOnlyClasses) {
    // Walks all 256 byte values, so any change to a class shows up here, including for bytes 128
    // to 255, where both classes must be false.
    for (int c = 0; c < 256; ++c) {
        const unsigned char b = static_cast<unsigned char>(c);
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        EXPECT_EQ(isSpaceASCII(b), space) << c;
        EXPECT_EQ(isSpace32(static_cast<std::uint32_t>(c)), space) << c;
        EXPECT_EQ(isAlphaASCII(b), alpha) << c;
        // Only 'A' to 'Z' move by 32, e.g. 'A' (65) becomes 'a' (97); every other byte comes back
        // as it was.
        EXPECT_EQ(toLowerASCII(b), (c >= 'A' && c <= 'Z') ? c + 32 : c) << c;
    }
    // Values whose low byte is a space are still not spaces.
    EXPECT_FALSE(isSpace32(0x120));
    EXPECT_FALSE(isSpace32(0x80000020u));
    EXPECT_FALSE(isSpaceASCII(static_cast<unsigned char>('\xA0')));
}

TEST(textUtilsCase, LowerCasesOnlyAsciiLetters) {
    // Only the ASCII 'B' changes; the two-byte UTF-8 sequence in front passes through untouched.
    EXPECT_EQ(toLower(utf8("\xC3\x80" "B")), utf8("\xC3\x80" "b"));
    EXPECT_EQ(toLower(std::string("MiXeD 123 \xC9")), "mixed 123 \xC9");
    EXPECT_TRUE(equalsIgnoreCase("MP3", "mp3"));
    EXPECT_TRUE(equalsIgnoreCase("", ""));
    EXPECT_FALSE(equalsIgnoreCase("mp3", "mp4"));
    // These differ only in non-ASCII bytes, which are compared as they are, so they stay unequal.
    EXPECT_FALSE(equalsIgnoreCase("\xC3\x80", "\xC3\xA0"));
}

TEST(textUtilsStrip, TrimsAsciiWhitespaceAtChosenEnds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t \r\n\v\f", ""},
        {" a b ", "a b"},
        {"\xA0x\xA0", "\xA0x\xA0"},
        {"x", "x"},
        {"\tx y\n", "x y"},
    };
    // Each case goes through both the std::string and the utf8 overload, which must agree.
    for (const auto &c : cases) {
        EXPECT_EQ(stripWhitespace(c.first), c.second);
        EXPECT_EQ(stripWhitespace(utf8(c.first)), utf8(c.second));
    }
    // The utf32 overload tests whole code points: 0x20 and 0x09 are stripped, while 0x120 stays
    // even though its low byte is a space.
    const utf32 wide{0x20, 0x120, 0x41, 0x09, 0x20};
    EXPECT_EQ(stripWhitespace(wide), (utf32{0x120, 0x41}));

    const auto isX = [](char c) { return c == 'x'; };
    // The first flag strips from the front and the second from the back; with both false the text
    // is returned unchanged.
    EXPECT_EQ(strip(std::string("xxaxx"), isX, true, false), "axx");
    EXPECT_EQ(strip(std::string("xxaxx"), isX, false, true), "xxa");
    EXPECT_EQ(strip(std::string("xxaxx"), isX, false, false), "xxaxx");
    // Stripping one end alone still empties the text when every character matches.
    EXPECT_EQ(strip(std::string("xxxx"), isX, false, true), "");
}

TEST(textUtilsTokenize, DropsEmptyRuns) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a::b:", {"a", "b"}},
        {":::", {}},
        {"", {}},
        {"abc", {"abc"}},
        {":a:bc::d", {"a", "bc", "d"}},
    };
    for (const auto &c : cases) {
        // Separators at either end and runs of separators produce no empty pieces, so ":::" and ""
        // both give an empty vector.
        EXPECT_EQ(tokenize(c.first, ':'), c.second) << c.first;
        const std::vector<utf8> pieces = tokenize(utf8(c.first), ':');
        EXPECT_EQ(std::vector<utf8>(c.second.begin(), c.second.end()), pieces) << c.first;
    }
}

TEST(textUtilsToString, DefaultStreamFormatting) {
    // Default stream formatting keeps six significant digits, so 1234567.0 becomes 1.23457e+06,
    // and 0.00001 switches to exponent form with a two-digit exponent.
    EXPECT_EQ(toString(0.1), "0.1");
    EXPECT_EQ(toString(1e21), "1e+21");
    EXPECT_EQ(toString(0.5), "0.5");
    EXPECT_EQ(toString(100.0), "100");
    EXPECT_EQ(toString(1234567.0), "1.23457e+06");
    EXPECT_EQ(toString(0.00001), "1e-05");
    EXPECT_EQ(toString(0.1f), "0.1");
    EXPECT_EQ(toString(-0.25f), "-0.25");
    // bool is written as a digit, not as a word.
    EXPECT_EQ(toString(true), "1");
    EXPECT_EQ(toString(false), "0");
    EXPECT_EQ(toString(-42), "-42");
    EXPECT_EQ(toString(static_cast<short>(-7)), "-7");
    EXPECT_EQ(toString(4294967295u), "4294967295");
    EXPECT_EQ(toString(static_cast<unsigned short>(65535)), "65535");
    // The extremes of both 64-bit types must print in full, without going through a narrower type.
    EXPECT_EQ(toString(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(toString(-9223372036854775807ll - 1), "-9223372036854775808");
    EXPECT_EQ(toString(1234567), "1234567");
}

// Only decimal numbers are read, whatever strtod would take: the length
// read, the value, and whether the text is that number alone.
TEST(textUtilsDecimal, OnlyDecimalNumbersAreRead) {
    const struct {
        const char *text;
        // length is the number of characters read from the start of text.
        std::size_t length;  // 0: no decimal number begins the text
        double value;
        bool whole;
    } cases[] = {
        {"-6.5", 4, -6.5, true},
        {"+3", 2, 3, true},
        {"3.00 dB", 4, 3, false},
        {"3.", 2, 3, true},
        {".5", 2, 0.5, true},
        {"-.25x", 4, -0.25, false},
        {"1e-05", 5, 1e-05, true},
        {"1E3", 3, 1000, true},
        {"2e", 1, 2, false},
        {"2e+", 1, 2, false},
        {"007", 3, 7, true},
        {"0x1p3", 1, 0, false},
        {"0x10", 1, 0, false},
        {"inf", 0, 0, false},
        {"-infinity", 0, 0, false},
        {"nan", 0, 0, false},
        {"NAN(1)", 0, 0, false},
        {"1e999", 0, 0, false},
        {"-1e999", 0, 0, false},
        {" 5", 0, 0, false},
        {"+", 0, 0, false},
        {".", 0, 0, false},
        {"-.e1", 0, 0, false},
        {"", 0, 0, false},
        {"6,5", 1, 6, false},
    };
    for (const auto &c : cases) {
        double value = 42;
        // The return value is the count of characters read; "2e" yields 1 because an exponent
        // needs a digit, and "0x10" yields only its leading 0.
        EXPECT_EQ(leadingDecimal(c.text, value), c.length) << c.text;
        // When nothing is read, for instance on "1e999", which is out of range, or on " 5" with
        // its leading space, value must keep its old 42.
        EXPECT_DOUBLE_EQ(value, c.length ? c.value : 42) << c.text;
        double whole = 42;
        // Succeeds only when the number spans the whole text: "3.00 dB" reads 4 of its 7
        // characters, so the result is false and whole keeps 42.
        EXPECT_EQ(wholeDecimal(c.text, whole), c.whole) << c.text;
        EXPECT_DOUBLE_EQ(whole, c.whole ? c.value : 42) << c.text;
    }
}

TEST(textUtilsSmall, EolAndLogicError) {
    EXPECT_EQ(eol(), "\n");
    try {
        // The message, UTF-8 bytes included, must reach what() byte for byte.
        throwLogicError(utf8("bad \xC3\xA9 state"));
        FAIL() << "no exception";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "bad \xC3\xA9 state");
    }
}

TEST(textUtilsPaths, PiecesOfPaths) {
    struct Case {
        const char *path;
        const char *extension;
        const char *withoutExtension;
        const char *fileName;
        const char *directory;
    };
    // The extension is everything after the last dot, even past a slash, as "/x.d/file" shows; a
    // trailing dot gives an empty extension, and stripping removes it. The directory keeps its
    // trailing slash.
    const std::vector<Case> cases = {
        {"a.b.mp3", "mp3", "a.b", "a.b.mp3", ""},
        {"noext", "", "noext", "noext", ""},
        {"dot.", "", "dot", "dot.", ""},
        {"/x.d/file", "d/file", "/x", "file", "/x.d/"},
        {"/music/a.mp3", "mp3", "/music/a", "a.mp3", "/music/"},
        {"/music/", "", "/music/", "", "/music/"},
        {"/tmp/orvid.log", "log", "/tmp/orvid", "orvid.log", "/tmp/"},
        {"", "", "", "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fileExtension(c.path), utf8(c.extension)) << c.path;
        EXPECT_EQ(stripFileExtension(utf8(c.path)), utf8(c.withoutExtension)) << c.path;
        EXPECT_EQ(stripFileExtension(std::string(c.path)), c.withoutExtension) << c.path;
        EXPECT_EQ(fileNameOfPath(c.path), utf8(c.fileName)) << c.path;
        EXPECT_EQ(directoryOfPath(c.path), utf8(c.directory)) << c.path;
    }
    // beforeLast matches the separator as a whole: the last "--" starts at index 4, giving "a--b";
    // without a match the text is returned whole.
    EXPECT_EQ(beforeLast<std::string>("a--b--c", "--"), "a--b");
    EXPECT_EQ(beforeLast<std::string>("abc", "--"), "abc");
    // Either listed character ends the search here: the backslash at index 3 comes last, so only
    // "c" remains.
    EXPECT_EQ(afterLast<std::string>("a/b\\c", "/\\"), "c");
    EXPECT_EQ(afterLast<std::string>("abc/", "/"), "");
    EXPECT_EQ(afterLast<utf8>("abc", "/"), utf8("abc"));
}

TEST(textUtilsPaths, BackslashesToSlashes) {
    utf8 path("c:\\music\\a.mp3");
    // Returns whether anything was replaced, so a second call on the same text, and a call on an
    // empty text, give false.
    EXPECT_TRUE(backslashesToSlashes(path));
    EXPECT_EQ(path, utf8("c:/music/a.mp3"));
    EXPECT_FALSE(backslashesToSlashes(path));
    utf8 empty;
    EXPECT_FALSE(backslashesToSlashes(empty));
}

TEST(textUtilsEscapeXMLString, EntitiesAndNumericReferences) {
    // The five special characters become named entities; control bytes other than tab, LF, CR, NUL
    // and DEL become decimal references, and so does every byte from 0x80 up, which turns one
    // two-byte UTF-8 sequence into two references.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x<y&z", "x&lt;y&amp;z"},
        {"it's \"q\" >", "it&apos;s &quot;q&quot; &gt;"},
        {"\x01", "&#1;"},
        {"\t\n\r\x7F", "\t\n\r\x7F"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\x08\x0B\x0C\x0E\x1F", "&#8;&#11;&#12;&#14;&#31;"},
        {"\xC3\xA9", "&#195;&#169;"},
        {"\xFF", "&#255;"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escapeXMLString(c.first), c.second);
}

TEST(textUtilsTitle, ControlBytesAndInvalidUtf8AreRemoved) {
    // Every control byte is removed, including tab, CR, LF, NUL and DEL; valid multi-byte UTF-8 is
    // kept, while each invalid or cut-short sequence is dropped whole and the text around it is
    // kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Artist - Title", "Artist - Title"},
        {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x8E\xB5"},
        {std::string("a\tb\r\nc\0d\x7f\x01", 11), "abcd"},
        {"caf\xE9!", "caf!"},                      // Latin-1, not UTF-8
        {"\xC2\x85x\xC0\xAFy\xED\xA0\x80z", "xyz"},  // C1, overlong, surrogate
        {"end\xE2\x80", "end"},                    // cut short
    };
    for (const auto &c : cases)
        EXPECT_EQ(cleanTitleText(c.first), c.second) << c.first;
}

TEST(textUtilsBase64, PaddingAndHighBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {"user:secret", "dXNlcjpzZWNyZXQ="},
        {"\xFF\xFE\xFD", "//79"},
        {"\x80", "gA=="},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto &c : cases) {
        // base64Encode appends, so the "prefix:" already in out must survive. One input byte gives
        // two characters and "==", e.g. 0x80 = 100000|00 -> 'g','A' -> "gA==".
        std::string out = "prefix:";
        base64Encode(c.first.data(), c.first.size(), out);
        EXPECT_EQ(out, "prefix:" + c.second);
        std::string back;
        // Each encoded form must decode back to the exact original bytes, NULs included.
        EXPECT_TRUE(base64Decode(c.second, back)) << c.second;
        EXPECT_EQ(back, c.first);
    }
    std::string out;
    // Rejected: a length that is not a multiple of four, data after padding, whitespace, too much
    // padding, and characters outside the alphabet.
    for (const std::string bad : {"Y", "YQ=x", "Y Q==", "YQ===", "a*bc"})
        EXPECT_FALSE(base64Decode(bad, out)) << bad;
}

TEST(textUtilsSecrets, EqualOnlyWhenEveryByteAndTheLengthAgree) {
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {"4711", "4711", true}, {"", "", true},        {"4711", "4712", false}, {"4711", "471", false},
        {"471", "4711", false}, {"", "x", false},      {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    // True only when both lengths and every byte agree; an embedded NUL is compared like any other
    // byte.
    for (const auto &c : cases)
        EXPECT_EQ(sameInConstantTime(c.a, c.b), c.same) << c.a << " " << c.b;
}
