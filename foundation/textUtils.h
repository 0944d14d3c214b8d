#pragma once
// Small text operations shared by the whole program: ASCII character tests
// and lower-casing, trimming, splitting, numbers to text, path pieces, XML
// escaping and Base64. Texts are treated as bytes (utf32 as code points); a
// value above 127 is never a space or a letter. Character classes are those
// of the classic POSIX locale whatever the global locale is.
//
// The templates serve std::string, uniString::utf8 and (where said)
// uniString::utf32. Everything here is free of state and thread-safe.

#include "foundation/uniString.h"

#include <cstddef>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

// ---------------------------------------------------------------- characters

// False for 0x80-0xFF; otherwise whether the byte is space, TAB, LF, VT, FF or CR.
inline bool isSpaceASCII(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// False for 0x80-0xFF; otherwise whether the byte is A-Z or a-z.
inline bool isAlphaASCII(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A-Z lower-cased; every other byte (0x80-0xFF included) unchanged.
inline unsigned char toLowerASCII(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// False for every value above 127; otherwise whether it is white space.
inline bool isSpace32(std::uint32_t c) {
    return c <= 127 && isSpaceASCII(static_cast<unsigned char>(c));
}

namespace textDetail {
template <class T>
struct nonDeduced {
    typedef T type;
};

// The whitespace test that suits the character type of T.
template <class T>
bool isSpaceOf(typename T::value_type c) {
    if constexpr (sizeof(typename T::value_type) == 4)
        return isSpace32(static_cast<std::uint32_t>(c));
    else
        return isSpaceASCII(static_cast<unsigned char>(c));
}
} // namespace textDetail

// A copy with every letter A-Z lower-cased; every other byte unchanged.
// For std::string and uniString::utf8.
template <class T>
T toLower(const T &text) {
    T out(text);
    for (auto &c : out)
        c = static_cast<typename T::value_type>(toLowerASCII(static_cast<unsigned char>(c)));
    return out;
}

// True when the texts are equal after lower-casing A-Z only.
bool equalsIgnoreCase(const uniString::utf8 &a, const uniString::utf8 &b);

// ---------------------------------------------------------------- trimming

// A copy without the characters that satisfy pred at the chosen ends.
// For std::string, uniString::utf8 and uniString::utf32.
template <class T, class Pred>
T strip(const T &text, Pred pred, bool leading, bool trailing) {
    if (text.empty())
        return T();
    std::size_t front = 0;
    std::size_t back = text.size();  // one past the last kept character
    if (leading) {
        while (front < back && pred(text[front]))
            ++front;
    }
    if (trailing) {
        while (back > front && pred(text[back - 1]))
            --back;
    }
    return T(text.substr(front, back - front));
}

// strip at both ends with the ASCII whitespace test (isSpace32 for utf32).
// This is the only way the program trims.
template <class T>
T stripWhitespace(const T &text) {
    return strip(text, textDetail::isSpaceOf<T>, true, true);
}

// ---------------------------------------------------------------- splitting

// The maximal runs of characters that are not the separator, in order; empty
// runs are left out. For std::string and uniString::utf8.
template <class T>
std::vector<T> tokenize(const T &text, typename T::value_type separator) {
    std::vector<T> tokens;
    T current;
    for (const auto c : text) {
        if (c == separator) {
            if (!current.empty())
                tokens.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        tokens.push_back(current);
    return tokens;
}

// ---------------------------------------------------------------- numbers

// The text of a value as a default-formatted output stream in the classic
// locale writes it: integers in plain decimal, floating values like printf's
// %g with precision 6 (0.1 gives "0.1", 1e21 gives "1e+21"), bool as "1"/"0".
template <class T>
std::string toString(const T &value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    if constexpr (std::is_same_v<T, float>)
        out << static_cast<double>(value);
    else if constexpr (std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>)
        out << static_cast<int>(value);
    else
        out << value;
    return out.str();
}

// A decimal number in text from outside (option values, gain tags): an
// optional sign, decimal digits with an optional fraction ("-6.5", "+3",
// "3.", ".5"), and an optional decimal exponent ("1e-05", as numbers are
// written above). Hexadecimal numbers ("0x1p3"), "inf", "nan", leading white
// space and values too large for a double are no decimal number, whatever
// the C library's strtod takes. The value is read in the classic locale.
//
// The length of the decimal number at the start of text (0 when none begins
// it; number is then left untouched).
std::size_t leadingDecimal(const std::string &text, double &number);
// True when the whole text is one decimal number (number is then its value).
bool wholeDecimal(const std::string &text, double &number);

// ---------------------------------------------------------------- small text operations

// The line end "\n".
inline std::string eol() { return "\n"; }

// Raises std::logic_error whose text is the bytes of message.
[[noreturn]] void throwLogicError(const uniString::utf8 &message);

// The text before the last occurrence of separator; the whole text when it
// does not occur. For std::string and uniString::utf8.
template <class T>
T beforeLast(const T &text, const typename textDetail::nonDeduced<T>::type &separator) {
    const std::size_t pos = text.rfind(separator);
    return pos == T::npos ? text : T(text.substr(0, pos));
}

// The text after the last character that belongs to the set; the whole text
// when none occurs, empty when that character is the last one.
// For std::string and uniString::utf8.
template <class T>
T afterLast(const T &text, const typename textDetail::nonDeduced<T>::type &set) {
    const std::size_t pos = text.find_last_of(set);
    return pos == T::npos ? text : T(text.substr(pos + 1));
}

// ---------------------------------------------------------------- encodings

// Escapes a byte text for XML: bytes 1-8, 11, 12, 14-31 and 128-255 become
// "&#<decimal>;", the five XML-special characters their entities, every other
// byte (NUL, TAB, LF, CR and 127 included) is copied. A UTF-8 character above
// 127 thus becomes one numeric reference per byte.
std::string escapeXMLString(const std::string &text);

// A failure line with a library's own text for the failure after it:
// text, ": " and why, or text alone when why is empty.
std::string withLibraryText(const std::string &text, const std::string &why);

// A title made fit to send: control bytes (C0, DEL and the C1 range) and
// bytes that are not part of well-formed UTF-8 are removed; everything else
// is kept.
std::string cleanTitleText(const std::string &text);

// The length (1 to 4) of the well-formed UTF-8 character that starts at byte
// i of text; 0 when none starts there: a stray continuation byte, a byte
// UTF-8 never uses, an overlong form, a surrogate, a code point past
// U+10FFFF or a sequence cut off by the end of the text. i < text.size().
std::size_t utf8CharLength(const std::string &text, std::size_t i);

// True when the character of length bytes at byte i of text (as
// utf8CharLength gives it) is a control character: C0, DEL or C1.
bool isControlChar(const std::string &text, std::size_t i, std::size_t length);

// True when text is well-formed UTF-8 throughout (every character as
// utf8CharLength accepts it); an empty text is.
bool isWellFormedUtf8(const std::string &text);

// Re-encodes Latin-1 bytes as UTF-8: bytes 0x80 and up become their two-byte
// form, TAB, LF, CR and 0x20-0x7F are copied, other control bytes dropped.
// Never fails.
uniString::utf8 latin1ToUtf8(const std::string &latin1);

// Text from outside (tags, titles, file names, relayed titles, settings) as
// UTF-8: well-formed UTF-8 is kept character for character, without the
// control bytes latin1ToUtf8 drops; any other text is read as Latin-1
// (latin1ToUtf8). Never fails.
uniString::utf8 utf8OrLatin1ToUtf8(const std::string &text);

// Appends the standard Base64 form (RFC 4648 alphabet, "=" padding, no line
// breaks) of count bytes to out; a count of 0 appends nothing.
void base64Encode(const void *bytes, std::size_t count, std::string &out);

// The bytes of a standard Base64 text ("=" padding optional); false when it
// holds any other character or a length no encoding gives.
bool base64Decode(const std::string &text, std::string &out);

// Byte equality of two secrets whose time depends on the lengths only, not
// on where the texts differ.
bool sameInConstantTime(const std::string &a, const std::string &b);

// ---------------------------------------------------------------- path texts
// Plain byte searches on the whole text; "/" is the only folder separator.

// The text after the last "."; empty when there is none or it is the last byte.
// The "." may lie in a folder name ("/x.d/file" gives "d/file").
uniString::utf8 fileExtension(const uniString::utf8 &path);

// The text before the last "."; the whole text when there is none.
// For uniString::utf8 and std::string.
template <class T>
T stripFileExtension(const T &path) {
    return beforeLast<T>(path, ".");
}

// The text after the last "/" (on Windows also "\\"); the whole path when
// there is none, empty when the path ends in one.
uniString::utf8 fileNameOfPath(const uniString::utf8 &path);

// The text up to and including the last "/"; empty when there is none.
uniString::utf8 directoryOfPath(const uniString::utf8 &path);

// Replaces every backslash by "/" in place; true when at least one was replaced.
bool backslashesToSlashes(uniString::utf8 &text);
