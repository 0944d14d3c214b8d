#pragma once
// Song tags found in a file name by a pattern such as "*/%N.*".
//
// Pattern elements:
//   %N title ("TIT2"), %R artist ("TPE1"), %A album ("TALB"), %G genre
//   ("TCON"): any text, stored without surrounding white space;
//   %Y  four digits in a row, the year ("TYER");
//   %#  a run of digits, not stored;
//   *   any text, not stored;
//   %%  a literal "%";
//   [ ] an optional sequence (not nested);
//   anything else is literal text.
// Matching runs from the end of the name towards its start: the last element
// is matched against the end of the name first, so a separator splits the
// name at its last occurrence ('%R - %N' on 'A - B - C' gives artist 'A - B'
// and title 'C'), and of two adjacent symbols the right one gets a single
// character. Names are matched code point by code point.
//
// Each caller makes its own parser; it has no lock.

#include "foundation/uniString.h"

#include <map>
#include <memory>

class filenameMetadata {
public:
    typedef std::map<uniString::utf8, uniString::utf8> tokenMap;

    filenameMetadata();
    ~filenameMetadata();
    filenameMetadata(filenameMetadata &&) noexcept;
    filenameMetadata &operator=(filenameMetadata &&) noexcept;
    filenameMetadata(const filenameMetadata &) = delete;
    filenameMetadata &operator=(const filenameMetadata &) = delete;

    // Compiles the pattern. Throws std::runtime_error: "Bad pattern. Trailing
    // %", "Unknown symbol %" + the character (or its decimal code point when
    // outside "0" to "z"), "Optional sequences cannot be nested in pattern",
    // "Unmatched ']' in pattern", "Unterminated optional sequence in
    // pattern"; uniString::badUnicodeData for a pattern that is not UTF-8.
    void setPattern(const uniString::utf8 &pattern);

    // Matches a file name and, on success, replaces the tokens. A name that
    // is not UTF-8 is read as Latin-1, its control bytes but TAB, LF and CR
    // left out (utf8OrLatin1ToUtf8), so the tokens are UTF-8. Throws
    // std::runtime_error when the name does not fit ("Data extends beyond
    // pattern (...)", "Premature end of data (...)", "Parse error, symbol not
    // found (...) (...)", "Parse error, data skipped to find symbol (...)
    // (...)"), leaving the previous tokens in place.
    void parse(const uniString::utf8 &filename);

    // The tokens of the last successful match, keyed by frame ID.
    const tokenMap &getTokens() const;

    // The value stored for the key; an absent key is added with an empty value.
    uniString::utf8 operator[](const uniString::utf8 &key);

    class impl;

private:
    // Null only in a moved-from parser; every operation then throws
    // std::logic_error "<operation> internal impl object is null".
    std::unique_ptr<impl> m_impl;
};
