#include "foundation/urlCoding.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using uniString::utf8;

namespace {

std::string decodeError(const std::string &text) {
    try {
        urlDecode(text);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(urlCodingEscape, UnreservedSetOnly) {
    const std::vector<std::pair<utf8, std::string>> cases = {
        {"Live at 8 (part 1/2)", "Live%20at%208%20%28part%201%2F2%29"},
        {"a-b_c.d~e", "a-b_c.d~e"},
        {"", ""},
        {"1+1=2&x", "1%2B1%3D2%26x"},
        {"\xC3\xA9", "%C3%A9"},
        {utf8(std::string("\0\xFF", 2)), "%00%FF"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escapeRFC3986(c.first), c.second);

    // Exactly the 66 unreserved characters pass unchanged.
    int unchanged = 0;
    for (int b = 0; b < 256; ++b) {
        const std::string escaped = escapeRFC3986(utf8(1, static_cast<unsigned char>(b)));
        const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                           b == '-' || b == '_' || b == '.' || b == '~';
        EXPECT_EQ(escaped.size(), plain ? 1u : 3u) << b;
        unchanged += plain;
        // Every escape decodes back to its byte.
        EXPECT_EQ(urlDecode(escaped), std::string(1, static_cast<char>(b))) << b;
    }
    EXPECT_EQ(unchanged, 66);
}

TEST(urlCodingEscape, AStartEndsOnAWholeCharacter) {
    const struct {
        std::string text;
        std::size_t maxBytes;
        std::string escaped;
        std::size_t used;
    } cases[] = {
        {"abc", 3, "abc", 3},
        {"abcd", 3, "abc", 3},
        {"a b", 3, "a", 1},             // "%20" does not fit after "a"
        {"a b", 4, "a%20", 2},
        {"a\xC3\xA9", 6, "a", 1},       // an "é" is six bytes encoded: whole or not at all
        {"a\xC3\xA9", 7, "a%C3%A9", 3},
        {"\xE6\x97\xA5x", 8, "", 0},
        {"\xFFx", 3, "%FF", 1},          // a byte that starts no character counts alone
        {"", 0, "", 0},
    };
    for (const auto &c : cases) {
        std::size_t used = 99;
        EXPECT_EQ(escapeRFC3986Start(utf8(c.text), c.maxBytes, used), c.escaped) << c.text << " " << c.maxBytes;
        EXPECT_EQ(used, c.used) << c.text << " " << c.maxBytes;
    }
}

TEST(urlCodingStrict, DecodesOrReportsPosition) {
    EXPECT_EQ(urlDecode("a+b%41%2f"), "a bA/");
    EXPECT_EQ(urlDecode(""), "");
    EXPECT_EQ(urlDecode("%00"), std::string("\0", 1));
    EXPECT_EQ(urlDecode("%e9%C3%a9"), "\xE9\xC3\xA9");
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"%4", "Bad data encoding. Incomplete escape sequence at position 2"},
        {"ab%", "Bad data encoding. Incomplete escape sequence at position 3"},
        {"%zz", "Bad data encoding. Expected hex digit at position 1"},
        {"%4z", "Bad data encoding. Expected hex digit at position 2"},
        {"ok%41%%41", "Bad data encoding. Expected hex digit at position 6"},
        {"%+1", "Bad data encoding. Expected hex digit at position 1"},
    };
    for (const auto &f : failures)
        EXPECT_EQ(decodeError(f.first), f.second) << f.first;
}

TEST(urlCodingLenient, CopiesWhatIsNotAnEscape) {
    const std::vector<std::pair<std::string, utf8>> cases = {
        {"a+b%41", "a+bA"},
        {"%zz", "%zz"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%4%41", "%4%41"},
        {"%41%42", "AB"},
        {"%%41", "%%41"},
        {"%c3%A9", "\xC3\xA9"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(urlDecodeLenient(c.first), c.second) << c.first;
}

TEST(urlCodingLenient, AStartNeverCutsAnEscape) {
    const struct {
        std::string text;
        std::size_t maxBytes;
        utf8 decoded;
        std::vector<std::size_t> ends;
    } cases[] = {
        {"a%20b", 1, "a", {1}},
        {"a%20b", 2, "a", {1}},
        {"a%20b", 3, "a", {1}},
        {"a%20b", 4, "a ", {1, 4}},
        {"a%20b", 9, "a b", {1, 4, 5}},
        // Broken escapes are copied, so they may be cut anywhere.
        {"%%41", 3, "%%4", {1, 2, 3}},
        {"%4G%41", 2, "%4", {1, 2}},
        {"100%", 4, "100%", {1, 2, 3, 4}},
        {"%c3%A9", 5, "\xC3", {3}},
        {"%c3%A9", 0, "", {}},
    };
    for (const auto &c : cases) {
        std::vector<std::size_t> ends = {99};
        EXPECT_EQ(urlDecodeLenientStart(c.text, c.maxBytes, ends), c.decoded) << c.text << " " << c.maxBytes;
        EXPECT_EQ(ends, c.ends) << c.text << " " << c.maxBytes;
    }
    // Whatever the limit, the start decodes to a start of the whole text's
    // decoding.
    for (const std::string text : {"a%20b%%41%4G%c3%A9+x%", "%E6%97%A5%E6%9C%AC%", "%%%%%41%4%41"}) {
        const utf8 whole = urlDecodeLenient(text);
        for (std::size_t limit = 0; limit <= text.size() + 1; ++limit) {
            std::vector<std::size_t> ends;
            const utf8 start = urlDecodeLenientStart(text, limit, ends);
            EXPECT_EQ(whole.substr(0, start.size()), start) << text << " " << limit;
            EXPECT_EQ(ends.size(), start.size()) << text << " " << limit;
            EXPECT_LE(ends.empty() ? 0 : ends.back(), limit) << text << " " << limit;
            if (!ends.empty()) {
                EXPECT_EQ(urlDecodeLenient(text.substr(0, ends.back())), start) << text << " " << limit;
            }
        }
    }
}

TEST(urlCodingQuery, SplitsBeforeDecoding) {
    typedef std::vector<std::pair<std::string, std::string>> pairs;
    const std::vector<std::pair<std::string, pairs>> cases = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a", {{"a", ""}}},
        {"a=", {{"a", ""}}},
        {"=x", {{"", "x"}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"a&&b", {{"a", ""}, {"", ""}, {"b", ""}}},
        {"a&", {{"a", ""}}},
        {"&a", {{"", ""}, {"a", ""}}},
        {"", {}},
        {"a%3Db=c", {{"a=b", "c"}}},
        {"t=R%26B%20hits", {{"t", "R&B hits"}}},
        {"x=1&x=2", {{"x", "1"}, {"x", "2"}}},
        {"song=a+b%zz", {{"song", "a+b%zz"}}},
    };
    queryParameterList params{{"stale", "entry"}};
    for (const auto &c : cases) {
        parseQueryString(c.first, params);
        pairs got;
        for (const auto &p : params)
            got.emplace_back(p.first.toStdString(), p.second.toStdString());
        EXPECT_EQ(got, c.second) << c.first;
    }
}

// The log form of URLs and request targets: a login decided on the whole
// text, then the query and fragment, then a login in any encoding, then any
// ":" that is not followed by a port number, with all that follows it.
TEST(urlCodingLogForm, NoQueryAndNoLoginInAnyEncoding) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://u:pw@h/m?pass=x", "http://h/m"},
        {"u:pw@h:8000/m", "h:8000/m"},
        {"/admin.cgi?pass=dj:se@cret99&mode=updinfo&song=Hi", "/admin.cgi"},
        {"http://h:8000/x?pass=u:PW@y/z", "http://"},
        {"u%3ASrcSecret35%40host/live", "host/live"},
        {"http://u%3aSrcSecret48%40host/l", "http://host/l"},
        {"http://u:Secret5%40127.0.0.1:24100/", "http://127.0.0.1:24100/"},
        {"http://u:Secret5%4o127.0.0.1:24100/", "http://u"},
        {"//u%3Apw%40h/m", "//h/m"},
        {"http://u:p@h%40x/m", "http://x/m"},
        {"http://dj:se?cret@host/live", "http://"},
        {"http://127.0.0.1:41060/l#pass=Secret", "http://127.0.0.1:41060/l"},
        {"http://h/m#x?pass=Secret", "http://h/m"},
        {"http://dj:se#cret@host/live", "http://"},
        {"u%3AP?W%40h/m", ""},
        {"http://[::1]:8000/m", "http://[::1]:8000/m"},
        {"http://[::1]:x/m", "http://[::1]"},
        {"http://h:8000/a%40b?x", "http://b"},
        {"/live@night", "/live@night"},
        {"h:/m", "h:/m"},
        {":pth//dj:secret/live", ""},
        {"http://:x//dj:secret/live", "http://"},
        {"http://dj:secret]?@host/live", "http://"},
        {"http://dj:x/secret#@host/live", "http://"},
        {"http://dj:77777?secret@host/live", "http://"},
        {"http://h:65535/m", "http://h:65535/m"},
        {"http://[::1]:secret]?@host/live", "http://"},
        {" http://h:secret/x", " http://h"},
        {"\thttp://dj%3Asecret%40h/x", "\thttp://h/x"},
        {"\xc2\xa0http://dj%3Asecret%40h/live", "\xc2\xa0http://h/live"},
        {"/proxy/http://h:secret/x", "/proxy/http://h"},
        {"http:///dj:secret/live", "http:///dj"},
        {"HTTP:/dj%3Asecret%40h/live", "h/live"},
        {"1://dj:secret/live", "1://dj"},
        {"://dj:secret/live", "://dj"},
        {"//x/http://dj:secret/live", "//x/http://dj"},
        {"http://h:8000/p/http://dj:secret/x", "http://h:8000/p/http://dj"},
        {"http://h/x://dj:secret/live", "http://h/x://dj"},
        {"http://[dj:secret]?@h/", "http://"},
        {"http://[::1/x:secret", "http://["},
        {"/a/b:c", "/a/b"},
        {"x:@@b://h/", "b://h/"},
        {"http://[a:deadbeef]?@h/cal", "http://"},
        {"http://[fe80::1:2]:8000/m", "http://[fe80::1:2]:8000/m"},
        {"x:y//u:p%40h/m", "h/m"},
        // A password that begins with digits is no port when a login's end
        // follows it anywhere; a "?" or "#" inside a login takes all after it.
        {"http://dj:4711#x@host:8000/live", "http://"},
        {"dj:1234?x@host/live", ""},
        {"http://dj:1234/abc%40host/live", "http://host/live"},
        {"http://dj%3A1234/abc%40host/live", "http://host/live"},
        {"http://dj%3a1234/abc%40host%40x/live", "http://x/live"},
        {"dj:1234@host:8000/live", "host:8000/live"},
        {"http://dj:1/a@b/c@host/live?x=1", "http://host/live"},
        {"http://[::1]:8000/live", "http://[::1]:8000/live"},
        {"/live:8000/a%40b", "/live"},
        {"http://h/a%40b", "http://h/a%40b"},
        {"dj:9/htp://x@h/l", "h/l"},
        {"x://a/http://dj:1?p@h/l", "x://"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(urlForLog(c.first), c.second) << c.first;
}
