// Random and mutated inputs for the decoders and the XML parser: each either
// succeeds or throws its documented exception, and never reads outside its
// input (run under the address sanitizer to see the latter).

#include "foundation/httpDate.h"
#include "foundation/uniString.h"
#include "foundation/urlCoding.h"
#include "foundation/xmlNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using uniString::badUnicodeData;
using uniString::utf32;
using uniString::utf8;

namespace {

// Bytes in a heap block of exactly their size, so that a read past the end
// is caught by the sanitizer.
std::unique_ptr<unsigned char[]> exactCopy(const std::vector<unsigned char> &bytes) {
    // An empty input still gets a one-byte block; the length passed beside the pointer is what
    // bounds the read.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return copy;
}

// A seeded generator: every run draws the same inputs, so a failing one comes back each time.
class randomBytes {
public:
    explicit randomBytes(unsigned seed) : m_gen(seed) {}

    std::vector<unsigned char> any(std::size_t maxLength) {
        // The length is uniform from 0 to maxLength inclusive, so empty inputs occur; each byte is
        // the low eight bits of a draw.
        std::vector<unsigned char> out(std::uniform_int_distribution<std::size_t>(0, maxLength)(m_gen));
        for (auto &b : out)
            b = static_cast<unsigned char>(m_gen());
        return out;
    }

    // Bytes drawn mostly from a small alphabet, which reaches deeper states
    // of the decoders than uniform noise does.
    std::vector<unsigned char> from(const std::string &alphabet, std::size_t maxLength) {
        std::vector<unsigned char> out(std::uniform_int_distribution<std::size_t>(0, maxLength)(m_gen));
        for (auto &b : out)
            b = (m_gen() % 8 == 0) ? static_cast<unsigned char>(m_gen())
                                   : static_cast<unsigned char>(alphabet[m_gen() % alphabet.size()]);
        return out;
    }

    // A copy of text with a few bytes replaced, inserted or removed.
    std::string mutate(std::string text) {
        // One to four edits.
        const int edits = 1 + static_cast<int>(m_gen() % 4);
        for (int i = 0; i < edits; ++i) {
            // pos is below the current size, so an insert never appends at the very end; on empty
            // text only an insert changes anything.
            const std::size_t pos = text.empty() ? 0 : m_gen() % text.size();
            switch (m_gen() % 3) {
            case 0:
                if (!text.empty())
                    text[pos] = static_cast<char>(m_gen());
                break;
            case 1:
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<char>(m_gen()));
                break;
            default:
                if (!text.empty())
                    text.erase(pos, 1);
                break;
            }
        }
        return text;
    }

    std::uint32_t next() { return m_gen(); }

private:
    std::mt19937 m_gen;
};

// A prefix longer than text just compares unequal; compare from position 0 does not throw.
bool startsWith(const std::string &text, const std::string &prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

} // namespace

TEST(textFuzz, Utf8DecoderSucceedsOrThrowsBadUnicodeData) {
    randomBytes rnd(20261213);
    const std::string utf8Alphabet("\x41\x80\xBF\xC3\xA9\xE2\x82\xAC\xF0\x9F\xFE\xFF\xEF\xBB", 14);
    for (int i = 0; i < 20000; ++i) {
        // Odd rounds use uniform noise, even rounds the alphabet.
        const auto bytes = (i % 2) ? rnd.any(24) : rnd.from(utf8Alphabet, 24);
        const auto exact = exactCopy(bytes);
        try {
            const utf32 decoded = utf32::fromUtf8(exact.get(), bytes.size());
            // Each code point takes at least one byte, so the decoded length never exceeds the
            // byte count.
            EXPECT_LE(decoded.size(), bytes.size());
        } catch (const badUnicodeData &e) {
            const std::string what = e.what();
            EXPECT_TRUE(startsWith(what, "Bad UTF-8 code (") || what == "Bad UTF-8 data. Ending sequence is incomplete")
                << what;
        }
        // Narrowing never throws, whatever the bytes.
        const utf8 text(bytes.begin(), bytes.end());
        EXPECT_LE(text.toAnsi(true).size(), bytes.size());
        EXPECT_LE(text.toAnsi(false).size(), bytes.size());
    }
}

TEST(textFuzz, Utf16DecoderSucceedsOrThrowsBadUnicodeData) {
    randomBytes rnd(7);
    // The explicit length keeps the leading zero byte, which would otherwise end the literal.
    const std::string unitBytes("\x00\x41\xD8\xDC\xDB\xDF\xFE\xFF", 8);
    for (int i = 0; i < 20000; ++i) {
        auto bytes = (i % 2) ? rnd.any(24) : rnd.from(unitBytes, 24);
        // Clearing the low bit trims the input to whole 16-bit units: 7 bytes become 6, that is
        // three units.
        bytes.resize(bytes.size() & ~std::size_t(1));
        const auto exact = exactCopy(bytes);
        for (const bool littleEndian : {true, false}) {
            try {
                // Every input is decoded in both byte orders.
                utf32::fromUtf16(exact.get(), bytes.size() / 2, littleEndian);
            } catch (const badUnicodeData &e) {
                const std::string what = e.what();
                EXPECT_TRUE(startsWith(what, "Bad UTF-16 code (") ||
                            what == "Bad UTF-16 data. Ending sequence is incomplete")
                    << what;
            }
        }
    }
}

TEST(textFuzz, EncodedCodePointsDecodeBack) {
    randomBytes rnd(99);
    for (int i = 0; i < 5000; ++i) {
        utf32 points;
        const int count = static_cast<int>(rnd.next() % 12);
        for (int k = 0; k < count; ++k) {
            std::uint32_t cp = rnd.next();
            switch (rnd.next() % 4) {
            // The cuts aim at the ranges below 0x800, 0x10000 and 0x110000; the default keeps the
            // full 32-bit draw, which the UTF-8 round trip must survive too.
            case 0: cp %= 0x800; break;
            case 1: cp %= 0x10000; break;
            case 2: cp %= 0x110000; break;
            default: break;
            }
            // Leave out what the encoder filters and the decoder drops.
            if (cp < 0xA0 || cp == 0xFFFE || cp == 0xFFFF || cp == 0xFEFF)
                continue;
            points.push_back(cp);
        }
        EXPECT_EQ(utf32::fromUtf8(points.toUtf8()), points);
        // The UTF-16 round trip is tried only when every point is at most 0x10FFFF and none lies
        // in 0xD800 to 0xDFFF, since UTF-16 can carry no others.
        bool fitsUtf16 = true;
        for (const std::uint32_t cp : points)
            fitsUtf16 = fitsUtf16 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (fitsUtf16) {
            EXPECT_EQ(utf32::fromUtf16(points.toUtf16(true)), points);
        }
    }
}

TEST(textFuzz, UrlDecodersNeverFailOtherwise) {
    randomBytes rnd(3);
    const std::string urlAlphabet("%+&=0aFz9", 9);
    // One list serves every round; what parseQueryString puts in it is not checked, only that the
    // call returns.
    queryParameterList params;
    for (int i = 0; i < 20000; ++i) {
        const auto bytes = (i % 2) ? rnd.any(20) : rnd.from(urlAlphabet, 20);
        const std::string text(bytes.begin(), bytes.end());
        try {
            // The strict decoder may throw, but only with these two texts; its output, like the
            // lenient one's, is never longer than the input, since an escape of three characters
            // gives one byte.
            EXPECT_LE(urlDecode(text).size(), text.size());
        } catch (const std::runtime_error &e) {
            const std::string what = e.what();
            EXPECT_TRUE(startsWith(what, "Bad data encoding. Expected hex digit at position ") ||
                        startsWith(what, "Bad data encoding. Incomplete escape sequence at position "))
                << what;
        }
        EXPECT_LE(urlDecodeLenient(text).size(), text.size());
        parseQueryString(text, params);
        // Lenient decoding of an escape of every byte gives the bytes back.
        EXPECT_EQ(urlDecodeLenient(escapeRFC3986(utf8(text))), utf8(text));
    }
}

TEST(textFuzz, XmlParserSucceedsOrThrowsParserError) {
    randomBytes rnd(11);
    const std::string seeds[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><eventlist><event type=\"dj\" id=\"1\">"
        "<name> x </name><![CDATA[ raw ]]></event><!-- c --></eventlist>",
        "<a xml:space=\"preserve\"> t <b x='1'>&amp;&#233;</b>\n</a>",
        "<r><s/><s>\xC3\xA9</s></r>",
    };
    const std::string xmlAlphabet("<>/=\"' ab![]CDATA&;#x", 21);
    for (int i = 0; i < 6000; ++i) {
        std::string doc;
        if (i % 3 == 0) {
            const auto bytes = rnd.from(xmlAlphabet, 40);
            doc.assign(bytes.begin(), bytes.end());
        } else {
            doc = rnd.mutate(seeds[static_cast<std::size_t>(i) % 3]);
        }
        const std::vector<unsigned char> bytes(doc.begin(), doc.end());
        const auto exact = exactCopy(bytes);
        try {
            // The size is passed, so the parser needs no terminator and the exact block catches
            // any read beyond it.
            const auto root = xmlNode::parse(exact.get(), static_cast<int>(bytes.size()));
            ASSERT_TRUE(root);
            EXPECT_EQ(root->parent(), nullptr);
            // Path lookups, with .. and . steps, run over whatever tree came out; results are
            // ignored, since only crashes and out-of-bounds reads matter here.
            xmlNode::findNodes(root.get(), "/eventlist/event");
            xmlNode::findNode(root.get(), "a/../b/./s");
        } catch (const std::runtime_error &e) {
            EXPECT_TRUE(startsWith(e.what(), "XML parser error: ")) << e.what();
        }
    }
}

TEST(textFuzz, HttpDateParserNeverReadsPastItsText) {
    randomBytes rnd(5);
    const std::string seed = "Sun, 06 Nov 1994 08:49:37 GMT";
    // Anything the parser writes to standard output during the loop is captured and discarded; the
    // flush moves buffered output into the capture first.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5000; ++i) {
        std::string text = rnd.mutate(seed);
        // Cutting at the first NUL makes c_str end where the text does, so the copy below is the
        // text plus exactly one terminator, the end the parser must stop at.
        text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
        const std::vector<unsigned char> bytes(text.c_str(), text.c_str() + text.size() + 1);
        const auto exact = exactCopy(bytes);
        parseHttpDate(reinterpret_cast<const char *>(exact.get()));
    }
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
}
