// The parts of wideText.h that ask the system.

#include "foundation/win32/wideText.h"

#include "foundation/uniString.h"

#include <vector>

#include <windows.h>

std::string lastErrorText() {
    const DWORD code = ::GetLastError();
    wchar_t *text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the buffer argument, hence the cast of &text; the length returned counts characters
    // without the terminator.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
        code, LANG_USER_DEFAULT, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    if (length == 0 || !text)
        return std::string();
    // The text is copied and converted before LocalFree releases the system's buffer.
    std::string result = utf8OfWide(std::wstring(text, length));
    ::LocalFree(text);
    return result;
}

std::string expandEnvironmentText(const std::string &text) {
    const std::wstring wide = wideOrBytes(text);
    // Asked with no buffer, the call returns the size needed in characters, terminator included; 0
    // means failure, and the input then comes back unexpanded.
    const DWORD needed = ::ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0);
    if (needed == 0)
        return text;
    std::wstring expanded(needed, L'\0');
    const DWORD written = ::ExpandEnvironmentStringsW(wide.c_str(), &expanded[0], needed);
    // A result larger than needed means the buffer was too small for the second expansion; the
    // original text is returned then.
    if (written == 0 || written > needed)
        return text;
    // written counts the terminator, so dropping one character leaves just the expanded text.
    expanded.resize(written - 1);
    return utf8OfWide(expanded);
}

std::wstring modulePath() {
    // A path that fills the buffer may have been cut: try again with more room.
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return std::wstring();
        // A length equal to the buffer size means the path may have been cut; from 261 characters
        // the buffer doubles until it passes 65536, so the last try uses 66816 characters and a
        // longer path gives the empty text.
        if (length < buffer.size())
            return std::wstring(buffer.data(), length);
        if (buffer.size() > 65536)
            return std::wstring();
        buffer.resize(buffer.size() * 2);
    }
}

std::string readVersionResourceText() {
    const std::wstring path = modulePath();
    if (path.empty())
        return std::string();
    DWORD handle = 0;
    // A size of 0 means the executable has no version resource or cannot be read.
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0)
        return std::string();
    std::vector<unsigned char> info(size);
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, info.data()))
        return std::string();
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT fixedSize = 0;
    // The root block "\\" yields the fixed file information; its size is checked before any field
    // is read.
    if (!::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &fixedSize) || !fixed ||
        fixedSize < sizeof(VS_FIXEDFILEINFO))
        return std::string();
    return versionTextOf(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
}
