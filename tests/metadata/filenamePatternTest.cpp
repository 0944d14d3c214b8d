// Filename patterns: right-to-left matching, the tokens found, and every
// error text of pattern compiling and matching.

#include "metadata/filenameMetadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

namespace {

// Maps frame IDs such as TIT2 or TPE1 to their matched text; std::map makes the comparison ignore
// token order.
typedef std::map<std::string, std::string> tokens;

// Builds a fresh parser for each call, so no token carries over between cases; setPattern runs
// before parse, and errors from either reach the caller as exceptions.
tokens match(const char *pattern, const char *name) {
    filenameMetadata parser;
    parser.setPattern(pattern);
    parser.parse(name);
    tokens out;
    for (const auto &t : parser.getTokens())
        out[t.first.toStdString()] = t.second.toStdString();
    return out;
}

// Only runtime_error is caught; any other exception type passes through to the test.
std::string errorOf(const char *pattern, const char *name) {
    try {
        match(pattern, name);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

// Matching runs from the right, so "%R - %N" on "A - B - C" splits at the last " - ": TPE1 "A -
// B", TIT2 "C". Adjacent tokens give the right one a single character, and "é" counts as one
// character, not two bytes. Values are trimmed, and an all-blank value yields no token at all.
TEST(FilenamePattern, MatchesFromTheRight) {
    struct {
        const char *pattern;
        const char *name;
        tokens expected;
    } cases[] = {
        {"*/%N.*", "/music/Artist - Song.mp3", {{"TIT2", "Artist - Song"}}},
        {"*/%N.*", "/a.b/c/x.y.ogg", {{"TIT2", "x.y"}}},
        {"%R - %N", "A - B - C", {{"TPE1", "A - B"}, {"TIT2", "C"}}},
        {"%N%R", "abc", {{"TIT2", "ab"}, {"TPE1", "c"}}},
        {"%N%R", "\xC3\xA9x", {{"TIT2", "\xC3\xA9"}, {"TPE1", "x"}}},
        {"*/%Y - %N.*", "/x/1999 - Title.ogg", {{"TYER", "1999"}, {"TIT2", "Title"}}},
        {"*/%R/%A/%# %N.*", "/m/Band/Record/07 Song.flac",
         {{"TPE1", "Band"}, {"TALB", "Record"}, {"TIT2", "Song"}}},
        {"%G: %N", "Jazz: So What", {{"TCON", "Jazz"}, {"TIT2", "So What"}}},
        {"*/%N.*", "/m/  padded  .mp3", {{"TIT2", "padded"}}},
        {"*/%N.*", "/m/   .mp3", {}},
        {"100%% %N", "100% pure", {{"TIT2", "pure"}}},
        {"%N[ (%Y)]", "Song (1999)", {{"TIT2", "Song"}, {"TYER", "1999"}}},
        {"%N[ (%Y)]", "Song", {{"TIT2", "Song"}}},
        {"[%R - ]%N", "Band - Song", {{"TPE1", "Band"}, {"TIT2", "Song"}}},
        {"*/[%R - ]%N.*", "/x/Song.mp3", {{"TIT2", "Song"}}},
        {"*/[%R - ]%N.*", "/x/A - B - Song.mp3", {{"TPE1", "A - B"}, {"TIT2", "Song"}}},
        {"%N[]", "Song", {{"TIT2", "Song"}}},
    };
    // The pattern and name are streamed with each failure to identify the case.
    for (const auto &c : cases)
        EXPECT_EQ(match(c.pattern, c.name), c.expected) << c.pattern << " on " << c.name;
}

// "*%Y" on "x12345" takes "2345", the four digits ending at the string's end. "%Y*" on "1999abc"
// takes the leading "1999".
TEST(FilenamePattern, YearTakesTheFourDigitsNearestTheEnd) {
    EXPECT_EQ(match("*%Y", "x12345"), (tokens{{"TYER", "2345"}}));
    EXPECT_EQ(match("%Y*", "1999abc"), (tokens{{"TYER", "1999"}}));
}

// Unknown symbols other than letters are named by their decimal code point: space is 32, "~" is
// 126, and "é" (U+00E9) is 233. Because matching works from the right, "%N.mp3" on "x.mp3.mp3"
// succeeds.
TEST(FilenamePattern, Errors) {
    struct {
        const char *pattern;
        const char *name;
        const char *error;
    } cases[] = {
        {"%N%", "x", "Bad pattern. Trailing %"},
        {"%q", "x", "Unknown symbol %q"},
        {"% N", "x", "Unknown symbol %32"},
        {"%~", "x", "Unknown symbol %126"},
        {"%\xC3\xA9", "x", "Unknown symbol %233"},
        {"[a[b]]", "x", "Optional sequences cannot be nested in pattern"},
        {"a]", "x", "Unmatched ']' in pattern"},
        {"[a", "x", "Unterminated optional sequence in pattern"},
        {"*/%N.*", "Song.mp3", "Premature end of data (*/)"},
        {"[]x", "x", "Premature end of data ([])"},
        {"x%N", "Song", "Premature end of data (x)"},
        {"%N.mp3", "a/b.mp3x", "Parse error, data skipped to find symbol (%TIT2.mp3) (a/b.mp3x)"},
        {"*/%Y - %N.*", "/x/19a99 - Title.ogg", "Parse error, symbol not found (*/%YEAR) (/x/19a99)"},
        {"%# %N", "ab cd", "Parse error, symbol not found (%#) (ab)"},
        {"%Y", "x12345", "Data extends beyond pattern (x1)"},
        {"%N.mp3", "x.mp3.mp3", "(no error)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(errorOf(c.pattern, c.name), c.error) << c.pattern << " on " << c.name;
}

// A pattern that is not valid UTF-8 throws badUnicodeData from setPattern. Names are decoded as
// Latin-1 when they are not UTF-8: byte 0xF6 becomes "ö", stored as C3 B6.
TEST(FilenamePattern, MalformedUtf8PatternIsRefusedAndANameNotInUtf8IsLatin1) {
    filenameMetadata parser;
    EXPECT_THROW(parser.setPattern("%N\xFF"), uniString::badUnicodeData);
    parser.setPattern("%R - %N");
    parser.parse("Bj\xF6rk - Se\xF1or \xD1u");
    EXPECT_EQ(parser["TPE1"].toStdString(), "Bj\xC3\xB6rk");
    EXPECT_EQ(parser["TIT2"].toStdString(), "Se\xC3\xB1or \xC3\x91u");
    // Byte 0xC3 followed by a space is invalid UTF-8, so the name is read as Latin-1 and the later
    // "\xC3\xA9" becomes "Ã©", which is C3 83 C2 A9.
    parser.parse("a\xC3 - \xC3\xA9");  // one byte that is not UTF-8 makes the whole name Latin-1
    EXPECT_EQ(parser["TIT2"].toStdString(), "\xC3\x83\xC2\xA9");
}

// A failed parse leaves the previous tokens in place. operator[] inserts a missing key with an
// empty value, so the count of TALB goes from 0 to 1.
TEST(FilenamePattern, TokensSurviveAFailedMatchAndLookupAddsKeys) {
    filenameMetadata parser;
    parser.setPattern("%R - %N");
    parser.parse("Band - Song");
    EXPECT_THROW(parser.parse("nothing here"), std::runtime_error);
    EXPECT_EQ(parser["TIT2"].toStdString(), "Song");
    EXPECT_EQ(parser.getTokens().count("TALB"), 0u);
    EXPECT_EQ(parser["TALB"].toStdString(), "");
    EXPECT_EQ(parser.getTokens().count("TALB"), 1u);

    // A new successful match replaces every token.
    parser.setPattern("%N");
    // Even though TPE1 and the inserted TALB existed before, only TIT2 remains afterwards.
    parser.parse("Other");
    EXPECT_EQ(parser.getTokens().size(), 1u);
    EXPECT_EQ(parser["TIT2"].toStdString(), "Other");
}

// After the move, each method on the source throws logic_error naming itself, while the
// destination keeps working.
TEST(FilenamePattern, MovedFromParserRefusesEveryOperation) {
    filenameMetadata parser;
    filenameMetadata other(std::move(parser));
    const std::pair<const char *, std::function<void()>> operations[] = {
        {"setPattern internal impl object is null", [&] { parser.setPattern("%N"); }},
        {"parse internal impl object is null", [&] { parser.parse("x"); }},
        {"getTokens internal impl object is null", [&] { parser.getTokens(); }},
        {"operator[] internal impl object is null", [&] { parser["TIT2"]; }},
    };
    for (const auto &op : operations) {
        try {
            op.second();
            // Reached only if the call did not throw.
            ADD_FAILURE() << op.first;
        } catch (const std::logic_error &e) {
            EXPECT_STREQ(e.what(), op.first);
        }
    }
    other.setPattern("%N");
    other.parse("fine");
    EXPECT_EQ(other["TIT2"].toStdString(), "fine");
}

// Random patterns on random names: every match either succeeds with tokens
// taken from the name or fails with a runtime error; nothing reads outside
// the name or loops.
TEST(FilenamePattern, RandomPatternsAndNames) {
    // Lone "%" and unbalanced brackets are included so that many patterns are refused.
    const char *patternPieces[] = {"%N", "%R", "%A", "%G", "%Y", "%#", "*", "[", "]", " - ", "/", ".", "a", "1", "%%", "%"};
    const char *namePieces[] = {"a", "b", "1", "9", " ", "-", "/", ".", "%", "[", "\xC3\xA9"};
    // The fixed seed makes every run use the same patterns and names.
    std::mt19937 random(1213);
    for (int round = 0; round < 3000; ++round) {
        std::string pattern, name;
        // Patterns take 0 to 6 pieces and names 0 to 15, so empty patterns and empty names both
        // occur.
        for (int i = random() % 7; i > 0; --i)
            pattern += patternPieces[random() % (sizeof patternPieces / sizeof *patternPieces)];
        for (int i = random() % 16; i > 0; --i)
            name += namePieces[random() % (sizeof namePieces / sizeof *namePieces)];
        filenameMetadata parser;
        try {
            parser.setPattern(pattern);
            parser.parse(name);
        } catch (const std::runtime_error &) {
            // Refused patterns and names are skipped; only successful matches are checked.
            continue;
        }
        // The name pieces keep every name valid UTF-8, so each trimmed token must appear
        // byte-for-byte inside the name.
        for (const auto &token : parser.getTokens()) {
            EXPECT_FALSE(token.second.empty()) << pattern << " on " << name;
            EXPECT_NE(name.find(token.second.toStdString()), std::string::npos) << pattern << " on " << name;
        }
    }
}
