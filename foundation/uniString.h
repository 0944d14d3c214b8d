#pragma once
// Unicode text types.
//
// Text inside the program is UTF-8, held in uniString::utf8. Text that arrives
// in other forms (Latin-1 or UTF-16 tag fields, raw UTF-8 byte buffers, wide
// strings on Windows) is decoded into uniString::utf32, a string of code
// points, and encoded from there into the form that is needed: utf32 is the
// hub, no conversion goes directly from one encoded form to another.
//
// Conversions keep no shared state and may run on any thread at once.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <ios>
#include <initializer_list>
#include <iosfwd>
#include <stdexcept>
#include <string>

namespace uniString {

// Thrown by the decoders on malformed input. The message is one of
//   "Bad UTF-8 code (<byte>) at position <pos>"
//   "Bad UTF-8 data. Ending sequence is incomplete"
//   "Bad UTF-16 code (<unit>) at position <pos>"
//   "Bad UTF-16 data. Ending sequence is incomplete"
// with the numbers in lower-case hexadecimal without prefix.
class badUnicodeData : public std::runtime_error {
public:
    explicit badUnicodeData(const std::string &message) : std::runtime_error(message) {}
};

// Character traits for the code units of the string types. The standard
// library's generic traits for non-char types pass null pointers to memcpy
// for empty ranges and are not offered by every library, so the types carry
// their own.
template <class T>
struct codeUnitTraits {
    typedef T char_type;
    typedef std::uint32_t int_type;
    typedef std::streamoff off_type;
    typedef std::streampos pos_type;
    typedef std::mbstate_t state_type;

    static void assign(char_type &to, const char_type &from) noexcept { to = from; }
    static constexpr bool eq(char_type a, char_type b) noexcept { return a == b; }
    static constexpr bool lt(char_type a, char_type b) noexcept { return a < b; }
    static int compare(const char_type *a, const char_type *b, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] != b[i])
                return a[i] < b[i] ? -1 : 1;
        }
        return 0;
    }
    static std::size_t length(const char_type *s) {
        std::size_t n = 0;
        while (s[n] != char_type())
            ++n;
        return n;
    }
    static const char_type *find(const char_type *s, std::size_t n, const char_type &c) {
        for (std::size_t i = 0; i < n; ++i) {
            if (s[i] == c)
                return s + i;
        }
        return nullptr;
    }
    static char_type *move(char_type *to, const char_type *from, std::size_t n) {
        if (n)
            std::memmove(to, from, n * sizeof(char_type));
        return to;
    }
    static char_type *copy(char_type *to, const char_type *from, std::size_t n) {
        if (n)
            std::memcpy(to, from, n * sizeof(char_type));
        return to;
    }
    static char_type *assign(char_type *s, std::size_t n, char_type c) {
        for (std::size_t i = 0; i < n; ++i)
            s[i] = c;
        return s;
    }
    static constexpr char_type to_char_type(int_type c) noexcept { return static_cast<char_type>(c); }
    static constexpr int_type to_int_type(char_type c) noexcept { return static_cast<int_type>(c); }
    static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
    static constexpr int_type eof() noexcept { return 0xFFFFFFFFu; }
    static constexpr int_type not_eof(int_type c) noexcept { return c == eof() ? 0 : c; }
};

class utf32;

// A string of UTF-8 code units (bytes). Nothing validates the content on the
// way in; lengths and positions are counted in bytes. It has the whole
// interface of a standard string of unsigned char, plus conveniences for
// mixing with plain char texts.
class utf8 : public std::basic_string<unsigned char, codeUnitTraits<unsigned char>> {
public:
    typedef std::basic_string<unsigned char, codeUnitTraits<unsigned char>> base;

    utf8() = default;
    utf8(const base &other) : base(other) {}
    utf8(base &&other) noexcept : base(std::move(other)) {}
    // Copies the bytes of a NUL-terminated text unchanged (null gives empty).
    utf8(const char *text);
    // Copies the bytes of a standard string unchanged.
    utf8(const std::string &text);
    utf8(const unsigned char *bytes, size_type count) : base(bytes, count) {}
    utf8(const char *bytes, size_type count);
    utf8(size_type count, unsigned char c) : base(count, c) {}
    utf8(std::initializer_list<unsigned char> bytes) : base(bytes) {}
    template <class It>
    utf8(It first, It last) : base(first, last) {}

    // The same bytes as a std::string, for system calls, logs and exception texts.
    std::string toStdString() const;

    // Narrows to single bytes. The text is decoded as UTF-8; when that works,
    // keepLatin1 keeps the low 8 bits of every code point, otherwise only
    // code points up to 0x7F are kept. When decoding fails the raw bytes are
    // used instead: all of them with keepLatin1, else only those below 0x80.
    // Never throws on content.
    std::string toAnsi(bool keepLatin1) const;

    // A copy with < > & ' " replaced by their XML entities; every other byte
    // (control characters and bytes 0x80 and up included) is copied.
    utf8 escapeXML() const;

    // Same length and bytes as the NUL-terminated text.
    bool operator==(const char *text) const;
    bool operator!=(const char *text) const { return !(*this == text); }

    using base::operator+=;
    // Appends one byte unchanged.
    utf8 &operator+=(char c);
    utf8 &operator+=(const char *text);
    utf8 &operator+=(const std::string &text);

    using base::append;
    utf8 &append(const char *text);
    utf8 &append(const std::string &text);

    using base::find;
    size_type find(const char *text, size_type pos = 0) const;
    using base::rfind;
    size_type rfind(const char *text, size_type pos = npos) const;
};

utf8 operator+(const utf8 &a, const utf8 &b);
utf8 operator+(const utf8 &a, const char *b);
utf8 operator+(const char *a, const utf8 &b);
utf8 operator+(const utf8 &a, const std::string &b);
utf8 operator+(const std::string &a, const utf8 &b);
utf8 operator+(const utf8 &a, char b);

// Writes the bytes unchanged.
std::ostream &operator<<(std::ostream &out, const utf8 &text);

// A string of 16-bit UTF-16 code units in host byte order.
class utf16 : public std::basic_string<std::uint16_t, codeUnitTraits<std::uint16_t>> {
public:
    typedef std::basic_string<std::uint16_t, codeUnitTraits<std::uint16_t>> base;
    utf16() = default;
    utf16(const base &other) : base(other) {}
    utf16(base &&other) noexcept : base(std::move(other)) {}
    utf16(std::initializer_list<std::uint16_t> units) : base(units) {}
    template <class It>
    utf16(It first, It last) : base(first, last) {}
};

// A string of code points. It holds whatever the decoders produce, code points
// above 0x10FFFF and surrogates included.
class utf32 : public std::basic_string<std::uint32_t, codeUnitTraits<std::uint32_t>> {
public:
    typedef std::basic_string<std::uint32_t, codeUnitTraits<std::uint32_t>> base;
    utf32() = default;
    utf32(const base &other) : base(other) {}
    utf32(base &&other) noexcept : base(std::move(other)) {}
    utf32(std::initializer_list<std::uint32_t> points) : base(points) {}
    template <class It>
    utf32(It first, It last) : base(first, last) {}

    // Decodes UTF-8. Every U+FEFF is dropped; overlong forms, surrogates and
    // values above 0x10FFFF are accepted as decoded, as are the 5-, 6- and
    // 7-byte forms that toUtf8 writes. Throws badUnicodeData.
    static utf32 fromUtf8(const void *bytes, std::size_t length);
    static utf32 fromUtf8(const utf8 &text);

    // Decodes UTF-16 from `units` 2-byte units read from memory. The byte
    // order starts as littleEndian says; a unit whose bytes are FF FE (in
    // memory order) switches to little-endian, FE FF to big-endian, anywhere
    // in the input, and neither is output. Throws badUnicodeData.
    static utf32 fromUtf16(const void *units, std::size_t unitCount, bool littleEndian);
    // Decodes host-order units, starting little-endian.
    static utf32 fromUtf16(const utf16 &text);

    // Replaces the content by the decoded text; on failure throws
    // badUnicodeData and leaves the content unchanged.
    void assignUtf8(const utf8 &text);

    // Replaces the content: every byte becomes the code point of that value.
    void assignLatin1(const void *bytes, std::size_t length);
    // Appends every byte of the NUL-terminated text as the code point of that value.
    void appendLatin1(const char *text);

    // The UTF-8 form, control characters filtered: 0x00-0x1F except TAB, LF
    // and CR are dropped, 0x80-0x9F become "?", 0xFFFE and 0xFFFF are dropped.
    // Everything else, surrogates and values above 0x10FFFF included, is
    // encoded (up to 7 bytes for values from 0x80000000). No byte-order mark.
    utf8 toUtf8() const;
    void toUtf8(utf8 &out) const;

    // The UTF-16 form in host order, unfiltered; with leadingBOM, U+FEFF first.
    utf16 toUtf16(bool leadingBOM) const;
};

// The entity that replaces a byte in XML text ("&lt;", "&gt;", "&amp;",
// "&apos;", "&quot;"), or null when the byte is not one of those five.
const char *xmlEntity(unsigned char byte);

// The platform's wide string of a UTF-8 text (no byte-order mark): UTF-16
// where wchar_t has 16 bits (Windows), code points where it has 32.
// Throws badUnicodeData on malformed UTF-8.
std::wstring toWide(const utf8 &text);
// The UTF-8 form (as utf32::toUtf8 writes it) of a platform wide string;
// surrogate pairs are joined where wchar_t has 16 bits, a lone surrogate is
// kept as its own code point.
utf8 fromWide(const std::wstring &text);

} // namespace uniString
