/*
 * Converts between narrow and wide text, either through the C library's current locale or through
 * UTF-8, and derives directory and version strings from wide paths and version words.
 */
#include "foundation/win32/wideText.h"

#include <cstdlib>
#include <vector>

#include "foundation/uniString.h"

std::wstring toWideString(const char *text) {
    if (!text)
        return std::wstring();
    // A first call with a null destination only counts the wide characters, without the
    // terminator; (size_t)-1 means a byte sequence the locale rejects.
    const std::size_t length = std::mbstowcs(nullptr, text, 0);
    if (length == static_cast<std::size_t>(-1))
        return std::wstring();
    // The extra zero element is never touched by the second call, which writes at most length
    // characters, so the buffer is always terminated.
    std::vector<wchar_t> buffer(length + 1, L'\0');
    std::mbstowcs(buffer.data(), text, length);
    return std::wstring(buffer.data());
}

std::string toNarrowString(const wchar_t *text) {
    if (!text)
        return std::string();
    const std::size_t length = std::wcstombs(nullptr, text, 0);
    if (length == static_cast<std::size_t>(-1))
        return std::string();
    std::vector<char> buffer(length + 1, '\0');
    std::wcstombs(buffer.data(), text, length);
    return std::string(buffer.data());
}

std::string toNarrowString(const std::wstring &text) { return toNarrowString(text.c_str()); }

std::wstring wideOrBytes(const std::string &text) {
    try {
        return uniString::toWide(uniString::utf8(text));
    } catch (const uniString::badUnicodeData &) {
        // Bytes that are not valid UTF-8 map one to one onto the first 256 code points; the
        // unsigned char cast keeps a byte such as 0xE9 at U+00E9 instead of a sign-extended value.
        std::wstring wide;
        for (const char c : text)
            wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
        return wide;
    }
}

std::string utf8OfWide(const std::wstring &text) {
    try {
        return uniString::fromWide(text).toStdString();
    } catch (...) {
        return std::string();
    }
}

std::wstring upToLastOf(const std::wstring &text, const std::wstring &set) {
    const std::size_t at = text.find_last_of(set);
    // Example: text L"C:\\a\\b.exe" with set L"\\" gives L"C:\\a\\".
    return at == std::wstring::npos ? std::wstring() : text.substr(0, at + 1);
}

std::wstring directoryOfWidePath(const std::wstring &path) { return upToLastOf(path, L"\\"); }

std::string versionTextOf(uint32_t versionMS, uint32_t versionLS) {
    return std::to_string(versionMS >> 16) + "." + std::to_string(versionMS & 0xFFFF) + "." +
           std::to_string(versionLS >> 16) + "." + std::to_string(versionLS & 0xFFFF);
}
