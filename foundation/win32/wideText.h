#pragma once
// Text conversions and path helpers of the Windows build. Everything here is
// plain C++ and builds everywhere; lastErrorText and the version resource
// reader exist in the Windows build only.

#include <cstdint>
#include <string>

// The C library's multibyte conversion of the current locale (mbstowcs),
// sized by a first counting pass so no character is cut. A null text, or a
// text the locale cannot convert, gives the empty text.
std::wstring toWideString(const char *text);
// The reverse (wcstombs), sized the same way; a null text or a text the
// locale cannot convert gives the empty text.
std::string toNarrowString(const wchar_t *text);
std::string toNarrowString(const std::wstring &text);

// The wide form of a UTF-8 text; text that is not UTF-8 is widened byte for
// byte, so system calls and logs still get all of it.
std::wstring wideOrBytes(const std::string &text);
// The UTF-8 form of a wide text (uniString::fromWide); empty when it cannot be
// converted.
std::string utf8OfWide(const std::wstring &text);

// The text up to and including the last character that belongs to `set`;
// empty when none of them occurs.
std::wstring upToLastOf(const std::wstring &text, const std::wstring &set);
// The path up to and including its last backslash; empty without one.
std::wstring directoryOfWidePath(const std::wstring &path);

// "a.b.c.d" from the two 32-bit halves of a version resource's product
// version: the high and low words of the most significant half, then those
// of the least significant half.
std::string versionTextOf(uint32_t versionMS, uint32_t versionLS);

#ifdef _WIN32
// The system's message text (utf8, with the line end the system appends) for
// the calling thread's last error code; empty when the system has none.
std::string lastErrorText();
// The text with every %NAME% of a set environment variable replaced by its
// value; the text itself when that cannot be done.
std::string expandEnvironmentText(const std::string &text);
// The full path of the running executable, however long.
std::wstring modulePath();
// The product version of the executable's version resource ("2.0.0.54"),
// empty when the resource cannot be read.
std::string readVersionResourceText();
#endif
