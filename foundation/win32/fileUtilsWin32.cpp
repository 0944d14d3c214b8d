// The Windows body of foundation/fileUtils.h: paths are UTF-8 text handed to
// the wide-character file calls, and patterns are listed with FindFirstFileW
// (wildcards in the last part of the path only, either slash separating).

#include "foundation/fileUtils.h"
#include "foundation/regularFileCheck.h"
#include "foundation/win32/fileErrors.h"
#include "foundation/win32/wideText.h"

#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <wchar.h>

#include <cerrno>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

namespace {

// compare clamps the count to the text's length, so a text shorter than the prefix compares
// unequal instead of throwing.
bool startsWith(const std::string &text, const char *prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// A drive-letter path ("C:\...", "c:/...").
bool hasDrive(const std::string &path) {
    // Only the first two characters are checked: "C:", "C:foo" and "c:/x" all count, and only
    // ASCII letters qualify.
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Prefixes each name FindFirstFileW matches with the pattern's folder part, so the results read as
// paths like the pattern rather than as bare names.
std::vector<std::string> listPaths(const std::string &pattern) {
    std::vector<std::string> paths;
    // For "logs\*.txt" cut is 4 and folder becomes "logs\"; for "*.txt" folder stays empty and the
    // names come back alone.
    const std::string::size_type cut = pattern.find_last_of("/\\");
    const std::string folder = cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW(wideOrBytes(pattern).c_str(), &found);
    // No match, a missing folder and a bad pattern all end here alike, with an empty list.
    if (h == INVALID_HANDLE_VALUE)
        return paths;
    do {
        const std::wstring name = found.cFileName;
        // The folder's own entries are skipped; continue inside a do-while still runs the
        // FindNextFileW test.
        if (name == L"." || name == L"..")
            continue;
        // The folder text is kept exactly as given, slash kind included; only the found name is
        // converted.
        paths.push_back(folder + utf8OfWide(name));
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
    return paths;
}

// Zero means success; on failure errno is left as the C library set it, and openRegularFile passes
// it on.
bool statusOf(const uniString::utf8 &path, struct _stat64 &status) {
    return ::_wstat64(wideOrBytes(path.toStdString()).c_str(), &status) == 0;
}

} // namespace

// Any match counts, folders included, apart from "." and "..".
bool patternMatchesAnyFile(const std::string &pattern) { return !listPaths(pattern).empty(); }

std::vector<std::string> expandFilePattern(const std::string &pattern, const std::string &baseFolder) {
    if (pattern.empty())
        return {};
    // Rooted, drive-prefixed or explicitly dot-relative patterns are listed as given; any other
    // pattern is taken relative to baseFolder.
    const bool absolute = startsWith(pattern, "/") || startsWith(pattern, "\\") || startsWith(pattern, "./") ||
                          startsWith(pattern, ".\\") || startsWith(pattern, "../") || startsWith(pattern, "..\\") ||
                          hasDrive(pattern);
    if (absolute)
        return listPaths(pattern);
    // baseFolder is joined without a separator, so it must end in one: "conf\" with "*.ini" lists
    // "conf\*.ini" and returns names like "conf\a.ini". With no base, ".\" is used and the results
    // keep that prefix.
    return listPaths((baseFolder.empty() ? std::string(".\\") : baseFolder) + pattern);
}

std::string currentWorkingDirectory() {
    wchar_t buffer[2048];
    // A path that does not fit in 2047 wide characters fails here and throws.
    if (!::_wgetcwd(buffer, 2047))
        throw std::runtime_error("Could not get current working directory");
    std::string folder = utf8OfWide(buffer);
    if (folder.empty())
        throw std::runtime_error("Could not get current working directory");
    // Callers can append a name directly: "C:\work" becomes "C:\work\", while a root such as "C:\"
    // keeps its single slash.
    if (folder.back() != '/' && folder.back() != '\\')
        folder += '\\';
    return folder;
}

std::string realPath(const std::string &path) {
    // The system's final path of the opened file or folder (links followed),
    // given in its long form "\\?\C:\..." or "\\?\UNC\server\...".
    const HANDLE h = ::CreateFileW(wideOrBytes(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Returns an empty string when the path cannot be opened. FILE_FLAG_BACKUP_SEMANTICS with no
    // access rights lets folders be opened too.
    if (h == INVALID_HANDLE_VALUE)
        return std::string();
    std::wstring final(MAX_PATH, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(h, &final[0], static_cast<DWORD>(final.size()), 0);
    // When the buffer is too small, the call returns the size it needs including the terminator. A
    // length not below the buffer size therefore means one retry with that room.
    if (length >= final.size()) {
        final.resize(length + 1);
        length = ::GetFinalPathNameByHandleW(h, &final[0], static_cast<DWORD>(final.size()), 0);
    }
    ::CloseHandle(h);
    // Zero means failure. A length still too large means the name grew between the two calls, and
    // that case is given up as well.
    if (length == 0 || length >= final.size())
        return std::string();
    final.resize(length);
    // "\\?\UNC\srv\s\x" keeps its text from index 7, "\srv\s\x", and the prepended backslash makes
    // it "\\srv\s\x"; "\\?\C:\x" becomes "C:\x".
    if (final.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        final = L"\\" + final.substr(7);
    else if (final.compare(0, 4, L"\\\\?\\") == 0)
        final = final.substr(4);
    return utf8OfWide(final);
}

std::int32_t fileSize(const uniString::utf8 &path) {
    struct _stat64 status {};
    if (!statusOf(path, status))
        return 0;
    // A file larger than 32 bits can hold reports 0, the same as a missing or empty file.
    if (status.st_size < 0 || status.st_size > std::numeric_limits<std::int32_t>::max())
        return 0;
    return static_cast<std::int32_t>(status.st_size);
}

bool fileExists(const uniString::utf8 &path) {
    struct _stat64 status {};
    return statusOf(path, status);
}

bool isRegularFile(const uniString::utf8 &path) {
    struct _stat64 status {};
    return statusOf(path, status) && (status.st_mode & _S_IFMT) == _S_IFREG;
}

bool isFolder(const std::string &path) {
    struct _stat64 status {};
    return statusOf(uniString::utf8(path), status) && (status.st_mode & _S_IFMT) == _S_IFDIR;
}

// The result is discarded, so a missing or locked file leaves no trace of the failure.
void removeFile(const uniString::utf8 &path) { (void)::_wunlink(wideOrBytes(path.toStdString()).c_str()); }

// Works like POSIX mkstemp: the trailing "XXXXXX" is overwritten in place with random letters and
// digits and the file is created exclusively. On success nameTemplate holds the created name.
int makeTemporaryFile(std::string &nameTemplate) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::size_t size = nameTemplate.size();
    // Fewer than six characters, or any other ending, sets EINVAL and returns -1 with the name
    // untouched.
    if (size < 6 || nameTemplate.compare(size - 6, 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    std::random_device seed;
    std::mt19937 pick(seed());
    // sizeof letters counts the terminating zero, so the highest index is sizeof - 2, giving 62
    // symbols.
    std::uniform_int_distribution<std::size_t> letter(0, sizeof letters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = size - 6; i < size; ++i)
            nameTemplate[i] = letters[letter(pick)];
        const int fd = ::_wopen(wideOrBytes(nameTemplate).c_str(),
                                _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
        // Only a name clash tries again. Success returns the descriptor, and any other failure
        // returns -1 at once with errno from _wopen.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    // After 100 clashes nameTemplate keeps the last name tried, and errno is still EEXIST.
    return -1;
}

// _O_EXCL makes the call fail with EEXIST when the path exists, so an existing file is never
// truncated or reused.
int createNewFile(const std::string &path) {
    return ::_wopen(wideOrBytes(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

bool makeFolder(const std::string &path) {
    // Folders have no mode bits here: a new one takes the access rights of
    // its parent.
    if (::_wmkdir(wideOrBytes(path).c_str()) == 0)
        return true;
    // Any failure other than an existing entry ends here, with errno from _wmkdir.
    if (errno != EEXIST)
        return false;
    const DWORD attributes = ::GetFileAttributesW(wideOrBytes(path).c_str());
    // An existing entry is success only if it is a folder; a file of that name sets ENOTDIR.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool moveFile(const std::string &from, const std::string &to) {
    // MOVEFILE_COPY_ALLOWED lets the move cross volumes by copying and deleting. Write-through
    // makes the call return only once the move is on disk.
    if (::MoveFileExW(wideOrBytes(from).c_str(), wideOrBytes(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
        return true;
    // The Windows error is mapped to an errno value, so callers check errno as they would on
    // POSIX.
    errno = errnoOfFileError(::GetLastError());
    return false;
}

bool moveFileNoReplace(const std::string &from, const std::string &to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target makes the call fail instead of being
    // overwritten.
    if (::MoveFileExW(wideOrBytes(from).c_str(), wideOrBytes(to).c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
        return true;
    errno = errnoOfFileError(::GetLastError());
    return false;
}

bool isPlainFile(const std::string &path) {
    const DWORD attributes = ::GetFileAttributesW(wideOrBytes(path).c_str());
    // Folders, reparse points and devices are refused, and so is a path whose attributes cannot be
    // read.
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool heldAgainstWriting(const std::string &path) {
    // Asks for the right the log's own open asks for, and lets the holder
    // do anything: only the holder's share mode can refuse it.
    const HANDLE h = ::CreateFileW(wideOrBytes(path).c_str(), FILE_APPEND_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        return false;
    }
    // Only a sharing violation gives true: a missing file, denied access or any other error gives
    // false.
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

int duplicateDescriptor(int fd) { return ::_dup(fd); }

namespace {

// Nanoseconds since 1970 from the system's 100-nanosecond steps since 1601,
// wrapping past what 64 bits hold (from 1601, today would not fit; from
// 1970, the year 2262): stamps are only compared, and a file dated far
// ahead must not overflow.
std::int64_t nanoseconds(LARGE_INTEGER hundreds)
{
    const std::uint64_t from1601To1970 = 116444736000000000u;
    // Before the cast the arithmetic is unsigned, so a time before 1970 wraps and comes out
    // negative.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(hundreds.QuadPart) - from1601To1970) * 100u);
}

fileStamp stampOfHandle(HANDLE h) {
    fileStamp stamp;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO times;
    // Both queries must succeed. Only then is known set and the fields filled; otherwise the stamp
    // is returned as default-constructed.
    if (::GetFileInformationByHandle(h, &info) &&
        ::GetFileInformationByHandleEx(h, FileBasicInfo, &times, sizeof times)) {
        stamp.known = true;
        stamp.volume = info.dwVolumeSerialNumber;
        // The volume serial and the 64-bit file index identify the file itself, so a file replaced
        // under the same name gives a different stamp.
        stamp.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        stamp.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                               info.nFileSizeLow);
        stamp.modifiedNs = nanoseconds(times.LastWriteTime);
        stamp.changedNs = nanoseconds(times.ChangeTime);
    }
    return stamp;
}

} // namespace

fileStamp fileStampOf(const std::string &path) {
    // Attributes only: the times of FileBasicInfo need that right.
    HANDLE h = ::CreateFileW(wideOrBytes(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A missing or unopenable path gives fileStamp(); the backup-semantics flag lets folders be
    // stamped too.
    if (h == INVALID_HANDLE_VALUE)
        return fileStamp();
    const fileStamp stamp = stampOfHandle(h);
    ::CloseHandle(h);
    return stamp;
}

fileStamp fileStampOfDescriptor(int fd) {
    // A negative descriptor never reaches _get_osfhandle, and -1 from either path means no stamp.
    const intptr_t handle = fd < 0 ? -1 : ::_get_osfhandle(fd);
    if (handle == -1)
        return fileStamp();
    // The C library hands the handle over as a number.
    return stampOfHandle(reinterpret_cast<HANDLE>(handle));  // NOLINT(performance-no-int-to-ptr)
}

// fflush moves the stream's buffer to the system, then _commit forces the system's buffers to
// disk. Both must succeed.
bool flushToDisk(std::FILE *f) { return std::fflush(f) == 0 && ::_commit(::_fileno(f)) == 0; }

void fileCloser::operator()(std::FILE *f) const noexcept {
    // A null stream is accepted, so an empty filePtr can be destroyed.
    if (f)
        std::fclose(f);
}

filePtr openFile(const uniString::utf8 &path, const char *mode) {
    // The close-on-exec letter "e" of the POSIX modes becomes "N" (not
    // inherited); the Windows library refuses letters it does not know.
    std::wstring wideMode;
    for (const char *c = mode; *c; ++c)
        wideMode += *c == 'e' ? L'N' : static_cast<wchar_t>(*c);
    return filePtr(::_wfopen(wideOrBytes(path.toStdString()).c_str(), wideMode.c_str()));
}

regularFileRead openRegularFile(const uniString::utf8 &path, std::uint64_t maxBytes, fileAccess access) {
    regularFileRead read;
    struct _stat64 st {};
    if (!statusOf(path, st))
        return fileSystemFailure(errno);
    // Type and size are checked before opening, and checked again below on the open file.
    if (!acceptFileStatus(read, (st.st_mode & _S_IFMT) == _S_IFREG, st.st_size, maxBytes))
        return read;
    filePtr file = openFile(path, access == fileAccess::readWrite ? "r+be" : "rbe");
    if (!file)
        return fileSystemFailure(errno);
    // The status of the open file: another may have taken the name since.
    if (::_fstat64(::_fileno(file.get()), &st) != 0)
        return fileSystemFailure(errno);
    if (!acceptFileStatus(read, (st.st_mode & _S_IFMT) == _S_IFREG, st.st_size, maxBytes))
        return read;
    read.file = std::move(file);
    read.result = regularFileRead::outcome::read;
    return read;
}
