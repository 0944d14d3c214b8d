/*
 * Byte-level text helpers: ASCII tests, a decimal scanner that checks a prefix by hand before a
 * classic-locale stream reads it, XML escaping, Base64 in both directions, UTF-8 checks with a
 * Latin-1 fallback, and path splitting by plain byte searches. utf8CharLength is the one UTF-8
 * validator. isWellFormedUtf8, cleanTitleText and utf8OrLatin1ToUtf8 all rest on it, so changing
 * what it accepts changes all three. No function keeps state between calls.
 */
#include "foundation/textUtils.h"

#include <cmath>
#include <stdexcept>

bool equalsIgnoreCase(const uniString::utf8 &a, const uniString::utf8 &b) {
    // Only A-Z are folded, so texts that differ only in the case of a non-ASCII letter stay
    // unequal.
    return toLower(a) == toLower(b);
}

void throwLogicError(const uniString::utf8 &message) {
    throw std::logic_error(message.toStdString());
}

std::string withLibraryText(const std::string &text, const std::string &why) {
    return why.empty() ? text : text + ": " + why;
}

namespace {

bool isDigitASCII(char c) { return c >= '0' && c <= '9'; }

// The count of decimal digits from text[at] on.
std::size_t digitsAt(const std::string &text, std::size_t at) {
    // Stops at the end of text as well as at a non-digit; at may equal text.size(), and the result
    // is then 0.
    std::size_t n = 0;
    while (at + n < text.size() && isDigitASCII(text[at + n]))
        ++n;
    return n;
}

} // namespace

std::size_t leadingDecimal(const std::string &text, double &number) {
    std::size_t at = 0;
    // A sign alone counts for nothing: "-" has no digits, so 0 is returned below.
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        ++at;
    const std::size_t whole = digitsAt(text, at);
    at += whole;
    std::size_t fraction = 0;
    if (at < text.size() && text[at] == '.') {
        fraction = digitsAt(text, at + 1);
        // A lone "." is not taken. For ".e5" both counts are 0 and the result is 0. For "3.x"
        // whole is 1, so at moves past the "." to 2 and "3." is the number.
        if (whole > 0 || fraction > 0)
            at += 1 + fraction;
    }
    if (whole == 0 && fraction == 0)
        return 0;
    // An exponent counts only when digits follow its letter and sign.
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        // For "1e+" sign is 1 but digits is 0, so at stays 1 and the result covers only "1".
        const std::size_t sign = at + 1 < text.size() && (text[at + 1] == '+' || text[at + 1] == '-') ? 1 : 0;
        const std::size_t digits = digitsAt(text, at + 1 + sign);
        if (digits > 0)
            at += 1 + sign + digits;
    }
    // Only the characters checked above reach the stream.
    std::istringstream in(text.substr(0, at));
    // The classic locale keeps "." as the decimal point whatever the global locale is.
    in.imbue(std::locale::classic());
    double value = 0;
    // An exponent such as "1e999" fails the read or gives a non-finite value. Either way 0 is
    // returned and number is left unchanged.
    if (!(in >> value) || !std::isfinite(value))
        return 0;
    number = value;
    return at;
}

bool wholeDecimal(const std::string &text, double &number) {
    double value = 0;
    // Empty text is rejected up front. For "2x" the scanned length 1 differs from the size 2, so
    // it is rejected too.
    if (text.empty() || leadingDecimal(text, value) != text.size())
        return false;
    number = value;
    return true;
}

std::string escapeXMLString(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // These are the C0 controls other than NUL, TAB, LF and CR, plus every byte of 128 and up;
        // 0xC3 gives "&#195;".
        const bool numeric = (c >= 1 && c <= 8) || c == 11 || c == 12 || (c >= 14 && c <= 31) || c >= 128;
        if (numeric) {
            out += "&#";
            out += std::to_string(c);
            out += ';';
        } else if (const char *entity = uniString::xmlEntity(c)) {
            out += entity;
        } else {
            out += ch;
        }
    }
    return out;
}

void base64Encode(const void *bytes, std::size_t count, std::string &out) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char *in = static_cast<const unsigned char *>(bytes);
    // Reserves the final size: each started group of three bytes gives four characters, so 5 bytes
    // give (5 + 2) / 3 * 4 = 8.
    out.reserve(out.size() + (count + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        // Packs three bytes into 24 bits, which are read out as four 6-bit indices from the top.
        const std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += alphabet[(group >> 18) & 0x3F];
        out += alphabet[(group >> 12) & 0x3F];
        out += alphabet[(group >> 6) & 0x3F];
        out += alphabet[group & 0x3F];
    }
    const std::size_t rest = count - i;
    if (rest == 0)
        return;
    // Missing bytes count as zero. With one byte left, "M" (0x4D) gives indices 19 and 16 and so
    // "TQ==". With two left, three characters and one "=" are written.
    const std::uint32_t group = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    out += alphabet[(group >> 18) & 0x3F];
    out += alphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
}

std::size_t utf8CharLength(const std::string &text, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
        return 1;
    // 0x80-0xBF as a first byte, 0xC0 and 0xC1 (which could only start overlong two-byte forms)
    // and 0xF5 and up all give 0.
    const std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // text.size() - i cannot wrap because i < text.size() is required. A sequence cut short by the
    // end gives 0.
    if (length == 0 || text.size() - i < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 0;
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    const unsigned char d = static_cast<unsigned char>(text[i + 1]);
    // The second byte decides each case: E0 80 80 would be an overlong U+0000, ED A0 80 the
    // surrogate U+D800, and F4 90 80 80 the value U+110000.
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90))
        return 0;
    return length;
}

bool isControlChar(const std::string &text, std::size_t i, std::size_t length) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Three- and four-byte characters are never control characters here.
    if (length == 1)
        return c < 0x20 || c == 0x7F;
    // U+0080 to U+009F.
    return length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
}

bool isWellFormedUtf8(const std::string &text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8CharLength(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

namespace {

// TAB, LF and CR are the only C0 bytes that both converters keep.
bool keptControl(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0D; }

} // namespace

uniString::utf8 latin1ToUtf8(const std::string &latin1) {
    uniString::utf8 out;
    out.reserve(latin1.size());
    for (const char ch : latin1) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            // A Latin-1 byte equals its code point, so 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80
            // | 0x29).
            out.push_back(static_cast<unsigned char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else if (c >= 0x20 || keptControl(c)) {
            out.push_back(c);
        }
    }
    return out;
}

uniString::utf8 utf8OrLatin1ToUtf8(const std::string &text) {
    // One malformed byte anywhere sends the whole text through Latin-1, so its valid multi-byte
    // characters are also re-encoded byte by byte.
    if (!isWellFormedUtf8(text))
        return latin1ToUtf8(text);
    uniString::utf8 out;
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Filtering byte by byte keeps multi-byte characters whole, since all their bytes are 0x80
        // and up. C1 controls encoded as C2 80-9F therefore stay.
        if (c >= 0x20 || keptControl(c))
            out.push_back(c);
    }
    return out;
}

std::string cleanTitleText(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8CharLength(text, i);
        // Skipping one byte and retrying resumes at the next possible start, so a stray byte
        // removes only itself.
        if (length == 0) {
            ++i;
            continue;
        }
        if (!isControlChar(text, i, length))
            out.append(text, i, length);
        i += length;
    }
    return out;
}

bool sameInConstantTime(const std::string &a, const std::string &b) {
    // A length mismatch already makes the result false, but the loop still runs over all of a.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return difference == 0;
}

bool base64Decode(const std::string &text, std::string &out) {
    std::string body = text;
    while (!body.empty() && body.back() == '=')
        body.pop_back();
    // One leftover character in a group cannot make a byte, and more than two "=" are refused.
    // "QQ===" fails, while "QQ" and "QQ==" both decode to "A".
    if (body.size() % 4 == 1 || text.size() - body.size() > 2)
        return false;
    out.clear();
    std::uint32_t group = 0;
    int bits = 0;
    for (char c : body) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        else return false;
        group = (group << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        // Each byte is emitted as soon as 8 bits are present; bits left over at the end give no
        // byte.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((group >> bits) & 0xFF);
        }
    }
    return true;
}

uniString::utf8 fileExtension(const uniString::utf8 &path) {
    const std::size_t pos = path.rfind('.');
    return pos == uniString::utf8::npos ? uniString::utf8() : uniString::utf8(path.substr(pos + 1));
}

uniString::utf8 fileNameOfPath(const uniString::utf8 &path) {
#ifdef _WIN32
    // On Windows either separator ends the folder part.
    return afterLast<uniString::utf8>(path, "/\\");
#else
    return afterLast<uniString::utf8>(path, "/");
#endif
}

uniString::utf8 directoryOfPath(const uniString::utf8 &path) {
    // Only "/" is searched, on every platform, so "C:\\a\\b" gives an empty result unless
    // backslashesToSlashes ran first.
    const std::size_t pos = path.rfind('/');
    return pos == uniString::utf8::npos ? uniString::utf8() : uniString::utf8(path.substr(0, pos + 1));
}

bool backslashesToSlashes(uniString::utf8 &text) {
    bool replaced = false;
    for (auto &c : text) {
        if (c == '\\') {
            c = '/';
            replaced = true;
        }
    }
    return replaced;
}
