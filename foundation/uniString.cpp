/*
 * Converts text between UTF-8 bytes, UTF-16 units, Latin-1 bytes and wide strings, always by way
 * of a utf32 string of code points. decodeUtf8 and fromUtf16 build code points, and appendUtf8 and
 * toUtf16 encode them again. Malformed input makes the decoders throw badUnicodeData through
 * badCode or incomplete. toAnsi catches that failure and falls back to the raw bytes. fromWide and
 * toWide choose UTF-16 or code points from the size of wchar_t.
 */
#include "foundation/uniString.h"

#include <array>
#include <cstring>
#include <ostream>

namespace uniString {

namespace {

// Digits are inserted at the front, least significant first; the do-while makes 0 give "0". For
// example 0x1A yields "a", then "1a".
std::string hex(std::uint32_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// The position is cut to 32 bits before it is formatted in hex like the code.
[[noreturn]] void badCode(const char *form, std::uint32_t code, std::size_t position) {
    throw badUnicodeData(std::string("Bad ") + form + " code (" + hex(code) + ") at position " +
                         hex(static_cast<std::uint32_t>(position)));
}

[[noreturn]] void incomplete(const char *form) {
    throw badUnicodeData(std::string("Bad ") + form + " data. Ending sequence is incomplete");
}

// Built once before main; only read afterwards.
const std::array<const char *, 256> entityTable = [] {
    std::array<const char *, 256> table{};
    table['<'] = "&lt;";
    table['>'] = "&gt;";
    table['&'] = "&amp;";
    table['\''] = "&apos;";
    table['"'] = "&quot;";
    return table;
}();

// Each input byte yields at most one code point, so length is enough to reserve. For example,
// bytes C3 A9 have lead 0xC3, so follow is 1 and value is 0x03; then (0x03 << 6) | 0x29 gives
// 0xE9.
void decodeUtf8(const unsigned char *in, std::size_t length, utf32 &out) {
    out.reserve(length);
    std::size_t pos = 0;
    while (pos < length) {
        const unsigned char lead = in[pos];
        if (lead < 0x80) {
            out.push_back(lead);
            ++pos;
            continue;
        }
        int follow;
        std::uint32_t value;
        // Continuation bytes 0x80-0xBF cannot start a sequence. 0xFE starts the 7-byte form, whose
        // lead carries no payload bits.
        if (lead < 0xC0 || lead == 0xFF)
            badCode("UTF-8", lead, pos);
        else if (lead < 0xE0) { follow = 1; value = lead & 0x1F; }
        else if (lead < 0xF0) { follow = 2; value = lead & 0x0F; }
        else if (lead < 0xF8) { follow = 3; value = lead & 0x07; }
        else if (lead < 0xFC) { follow = 4; value = lead & 0x03; }
        else if (lead < 0xFE) { follow = 5; value = lead & 0x01; }
        else { follow = 6; value = 0; }
        ++pos;
        for (int i = 0; i < follow; ++i, ++pos) {
            // The length is checked before each read, so a sequence cut off at the end throws
            // instead of reading past the buffer.
            if (pos >= length)
                incomplete("UTF-8");
            const unsigned char c = in[pos];
            if ((c & 0xC0) != 0x80)
                badCode("UTF-8", c, pos);
            // For the 7-byte form the top four payload bits fall off here,
            // which keeps the low 32 bits of the value.
            value = (value << 6) | (c & 0x3F);
        }
        // U+FEFF is dropped wherever it stands, not only at the start.
        if (value != 0xFEFF)
            out.push_back(value);
    }
}

// This is the inverse of decodeUtf8. For example, 0xE9 is below 0x800, so the lead is 0xC0 | (0xE9
// >> 6) = 0xC3, followed by 0x80 | 0x29 = 0xA9.
void appendUtf8(std::uint32_t cp, utf8 &out) {
    if (cp < 0x80) {
        // C0 controls other than TAB, LF and CR produce no byte at all.
        if (cp >= 0x20 || cp == 0x09 || cp == 0x0A || cp == 0x0D)
            out.push_back(static_cast<unsigned char>(cp));
        return;
    }
    // C1 controls 0x80-0x9F each become one "?".
    if (cp < 0xA0) {
        out.push_back('?');
        return;
    }
    if (cp == 0xFFFE || cp == 0xFFFF)
        return;
    int follow;
    unsigned char lead;
    if (cp < 0x800) { follow = 1; lead = 0xC0; }
    else if (cp < 0x10000) { follow = 2; lead = 0xE0; }
    else if (cp < 0x200000) { follow = 3; lead = 0xF0; }
    else if (cp < 0x4000000) { follow = 4; lead = 0xF8; }
    else if (cp < 0x80000000) { follow = 5; lead = 0xFC; }
    else { follow = 6; lead = 0xFE; }
    // Shifting a 32-bit value right by 36 would be undefined; the 7-byte
    // lead carries no payload anyway.
    const int leadShift = 6 * follow;
    out.push_back(static_cast<unsigned char>(leadShift < 32 ? lead | (cp >> leadShift) : lead));
    for (int i = follow - 1; i >= 0; --i)
        out.push_back(static_cast<unsigned char>(0x80 | ((static_cast<std::uint64_t>(cp) >> (6 * i)) & 0x3F)));
}

} // namespace

// The table is value-initialized, so every byte that is not given an entity maps to null.
const char *xmlEntity(unsigned char byte) { return entityTable[byte]; }

// ---------------------------------------------------------------- utf8

utf8::utf8(const char *text) {
    if (text)
        base::assign(reinterpret_cast<const unsigned char *>(text), std::strlen(text));
}

utf8::utf8(const std::string &text)
    : base(reinterpret_cast<const unsigned char *>(text.data()), text.size()) {}

utf8::utf8(const char *bytes, size_type count)
    : base(reinterpret_cast<const unsigned char *>(bytes), count) {}

std::string utf8::toStdString() const {
    return std::string(reinterpret_cast<const char *>(data()), size());
}

// With keepLatin1, "é" (C3 A9) decodes to 0xE9 and is kept as that one byte; without keepLatin1 it
// is dropped.
std::string utf8::toAnsi(bool keepLatin1) const {
    std::string out;
    try {
        const utf32 decoded = utf32::fromUtf8(*this);
        out.reserve(decoded.size());
        for (const std::uint32_t cp : decoded) {
            if (keepLatin1 || cp < 0x80)
                out.push_back(static_cast<char>(cp & 0xFF));
        }
    } catch (const badUnicodeData &) {
        out.clear();
        for (const unsigned char c : *this) {
            if (keepLatin1 || c < 0x80)
                out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Working byte by byte is enough: no byte of a multibyte UTF-8 sequence is below 0x80, so none of
// them matches one of the five entity bytes.
utf8 utf8::escapeXML() const {
    utf8 out;
    out.reserve(size());
    for (const unsigned char c : *this) {
        if (const char *entity = xmlEntity(c))
            out.append(entity);
        else
            out.push_back(c);
    }
    return out;
}

bool utf8::operator==(const char *text) const {
    const std::size_t n = text ? std::strlen(text) : 0;
    // A null text counts as empty, and the n == 0 test keeps memcmp from being called with a null
    // pointer.
    return n == size() && (n == 0 || std::memcmp(data(), text, n) == 0);
}

utf8 &utf8::operator+=(char c) {
    push_back(static_cast<unsigned char>(c));
    return *this;
}

utf8 &utf8::operator+=(const char *text) { return append(text); }
utf8 &utf8::operator+=(const std::string &text) { return append(text); }

utf8 &utf8::append(const char *text) {
    if (text)
        base::append(reinterpret_cast<const unsigned char *>(text), std::strlen(text));
    return *this;
}

utf8 &utf8::append(const std::string &text) {
    base::append(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    return *this;
}

utf8::size_type utf8::find(const char *text, size_type pos) const {
    // Unlike append, text must not be null here, since its length is taken with strlen
    // unconditionally.
    return base::find(reinterpret_cast<const unsigned char *>(text), pos, std::strlen(text));
}

utf8::size_type utf8::rfind(const char *text, size_type pos) const {
    return base::rfind(reinterpret_cast<const unsigned char *>(text), pos, std::strlen(text));
}

utf8 operator+(const utf8 &a, const utf8 &b) {
    utf8 out(a);
    out.base::append(b);
    return out;
}

utf8 operator+(const utf8 &a, const char *b) {
    utf8 out(a);
    out.append(b);
    return out;
}

utf8 operator+(const char *a, const utf8 &b) {
    utf8 out(a);
    out.base::append(b);
    return out;
}

utf8 operator+(const utf8 &a, const std::string &b) {
    utf8 out(a);
    out.append(b);
    return out;
}

utf8 operator+(const std::string &a, const utf8 &b) {
    utf8 out(a);
    out.base::append(b);
    return out;
}

utf8 operator+(const utf8 &a, char b) {
    utf8 out(a);
    out += b;
    return out;
}

std::ostream &operator<<(std::ostream &out, const utf8 &text) {
    // write is used rather than a formatted insert so that NUL bytes are output and the width
    // setting is not applied.
    return out.write(reinterpret_cast<const char *>(text.data()),
                     static_cast<std::streamsize>(text.size()));
}

// ---------------------------------------------------------------- utf32

utf32 utf32::fromUtf8(const void *bytes, std::size_t length) {
    utf32 out;
    decodeUtf8(static_cast<const unsigned char *>(bytes), length, out);
    return out;
}

utf32 utf32::fromUtf8(const utf8 &text) { return fromUtf8(text.data(), text.size()); }

// Decoding into a separate string and swapping only on success is what leaves the content
// unchanged when fromUtf8 throws.
void utf32::assignUtf8(const utf8 &text) {
    utf32 decoded = fromUtf8(text);
    swap(decoded);
}

// Units are read as byte pairs, so the buffer needs no alignment and its byte order can switch in
// mid-stream.
utf32 utf32::fromUtf16(const void *units, std::size_t unitCount, bool littleEndian) {
    const unsigned char *in = static_cast<const unsigned char *>(units);
    utf32 out;
    out.reserve(unitCount);
    const auto unitAt = [&](std::size_t i) -> std::uint32_t {
        const unsigned char b0 = in[2 * i], b1 = in[2 * i + 1];
        return littleEndian ? (b1 << 8 | b0) : (b0 << 8 | b1);
    };
    for (std::size_t i = 0; i < unitCount; ++i) {
        const unsigned char b0 = in[2 * i], b1 = in[2 * i + 1];
        // Byte-order marks are recognized by their bytes in memory order, whatever order is
        // current, so both marks are always detected.
        if (b0 == 0xFF && b1 == 0xFE) {
            littleEndian = true;
            continue;
        }
        if (b0 == 0xFE && b1 == 0xFF) {
            littleEndian = false;
            continue;
        }
        const std::uint32_t unit = unitAt(i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            out.push_back(unit);
            continue;
        }
        // A low surrogate with no high surrogate before it is rejected at its own index.
        if (unit >= 0xDC00)
            badCode("UTF-16", unit, i);
        if (i + 1 >= unitCount)
            incomplete("UTF-16");
        ++i;
        const std::uint32_t low = unitAt(i);
        if (low < 0xDC00 || low > 0xDFFF)
            badCode("UTF-16", low, i);
        // For example, D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
        out.push_back(0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00));
    }
    return out;
}

utf32 utf32::fromUtf16(const utf16 &text) { return fromUtf16(text.data(), text.size(), true); }

void utf32::assignLatin1(const void *bytes, std::size_t length) {
    const unsigned char *in = static_cast<const unsigned char *>(bytes);
    // Going through unsigned char means byte 0xE9 becomes U+00E9 rather than a sign-extended
    // value.
    assign(in, in + length);
}

void utf32::appendLatin1(const char *text) {
    if (!text)
        return;
    for (; *text; ++text)
        push_back(static_cast<unsigned char>(*text));
}

utf8 utf32::toUtf8() const {
    utf8 out;
    toUtf8(out);
    return out;
}

void utf32::toUtf8(utf8 &out) const {
    out.clear();
    out.reserve(size());
    for (const std::uint32_t cp : *this)
        appendUtf8(cp, out);
}

utf16 utf32::toUtf16(bool leadingBOM) const {
    utf16 out;
    out.reserve(size() + 1);
    if (leadingBOM)
        out.push_back(0xFEFF);
    for (const std::uint32_t cp : *this) {
        if (cp <= 0xFFFF) {
            out.push_back(static_cast<std::uint16_t>(cp));
        } else {
            // This mirrors fromUtf16. For example, 0x1F600 gives v = 0xF600, so the high unit is
            // 0xD800 + 0x3D = D83D and the low unit is DE00. The masks keep each unit inside its
            // surrogate range.
            const std::uint32_t v = cp - 0x10000;
            out.push_back(static_cast<std::uint16_t>(0xD800 + ((v >> 10) & 0x3FF)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        }
    }
    return out;
}

std::wstring toWide(const utf8 &text) {
    const utf32 points = utf32::fromUtf8(text);
    if (sizeof(wchar_t) == 2) {
        const utf16 units = points.toUtf16(false);
        return std::wstring(units.begin(), units.end());
    }
    // Where wchar_t has 32 bits, each code point becomes one wchar_t directly.
    return std::wstring(points.begin(), points.end());
}

utf8 fromWide(const std::wstring &text) {
    utf32 points;
    points.reserve(text.size());
    const bool utf16Units = sizeof(wchar_t) == 2;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // NOLINTNEXTLINE(bugprone-signed-char-misuse): a wchar_t, a code point or UTF-16 unit
        std::uint32_t unit = static_cast<std::uint32_t>(text[i]);
        if (utf16Units) {
            // Masking to 16 bits drops any sign extension of the wchar_t.
            unit &= 0xFFFF;
            const std::uint32_t next = i + 1 < text.size() ? static_cast<std::uint32_t>(text[i + 1]) & 0xFFFF : 0;
            // Units are joined only when a low surrogate actually follows, so a lone high
            // surrogate stays as its own code point.
            if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            }
        }
        points.push_back(unit);
    }
    return points.toUtf8();
}

} // namespace uniString
