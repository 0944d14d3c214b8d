// The Windows body of foundation/fileReplacer.h: the temporary file is made
// exclusively in the target's folder with the wide-character calls, flushed
// with _commit and moved over the target with MoveFileExW, which replaces it
// in one step. Windows files have no POSIX permission bits, owner or group:
// the modes are not applied there. A move to another volume fails with
// systemError() EXDEV, as a rename does on POSIX systems.

#include "foundation/fileReplacer.h"
#include "foundation/win32/fileErrors.h"
#include "foundation/win32/wideText.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

fileReplaceError failure(const std::string &what, const std::string &path, int error, bool creating = false) {
    return fileReplaceError(what + " `" + path + "': " + std::strerror(error), creating, error);
}

int openExisting(const std::string &path, int flags) {
    return ::_wopen(wideOrBytes(path).c_str(), flags | _O_BINARY | _O_NOINHERIT);
}

// The folder part of a path (either slash), ending in its separator, or empty.
std::string folderOf(const std::string &path) {
    const std::string::size_type slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string nameOf(const std::string &path) { return path.substr(folderOf(path).size()); }

// -1 when the path does not exist, 0 for a regular file, 1 for anything else.
int kindOf(const std::string &path, int &error) {
    struct _stat64 st {};
    if (::_wstat64(wideOrBytes(path).c_str(), &st) != 0) {
        error = errno;
        return -1;
    }
    return (st.st_mode & _S_IFMT) == _S_IFREG ? 0 : 1;
}

void moveOver(const std::string &temporary, const std::string &target) {
    if (::MoveFileExW(wideOrBytes(temporary).c_str(), wideOrBytes(target).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return;
    throw failure("Could not replace", target, errnoOfFileError(::GetLastError()));
}

// Removes the temporary file unless it was moved into place.
class temporaryFile {
public:
    temporaryFile(const std::string &folder, const std::string &name) : m_path(folder + "." + name + ".XXXXXX") {
        m_fd = makeTemporaryFile(m_path);
        if (m_fd < 0)
            throw failure("Could not create a temporary file in", folder.empty() ? "." : folder, errno, true);
    }
    ~temporaryFile() {
        if (m_fd >= 0)
            ::_close(m_fd);
        if (!m_moved)
            ::_wunlink(wideOrBytes(m_path).c_str());
    }
    temporaryFile(const temporaryFile &) = delete;
    temporaryFile &operator=(const temporaryFile &) = delete;

    void write(const char *data, std::size_t left) {
        while (left > 0) {
            const unsigned step = left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left);
            const int done = ::_write(m_fd, data, step);
            if (done <= 0)
                throw failure("Could not write", m_path, done < 0 ? errno : ENOSPC);
            data += done;
            left -= static_cast<std::size_t>(done);
        }
    }

    void finish() {
        if (::_commit(m_fd) != 0)
            throw failure("Could not flush", m_path, errno);
        const int fd = m_fd;
        m_fd = -1;
        if (::_close(fd) != 0)
            throw failure("Could not close", m_path, errno);
    }

    void moveTo(const std::string &target) {
        moveOver(m_path, target);
        m_moved = true;
    }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_moved = false;
};

} // namespace

bool replaceFileContent(const uniString::utf8 &path, const std::string &content, mode_t) {
    const std::string target = path.toStdString();
    int error = 0;
    const int kind = kindOf(target, error);
    if (kind == 1)
        throw fileReplaceError("Could not replace `" + target + "': not a regular file", false);
    if (kind < 0 && error != ENOENT)
        throw failure("Could not read the status of", target, error);
    temporaryFile file(folderOf(target), nameOf(target));
    file.write(content.data(), content.size());
    file.finish();
    file.moveTo(target);
    return true;  // no owner or group to keep
}

numberedFile createNumberedFile(const std::string &prefix) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string path = prefix + std::to_string(std::rand());
        const int fd = ::_wopen(wideOrBytes(path).c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                                _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            throw failure("Could not create", path, errno, true);
        }
        std::FILE *stream = ::_fdopen(fd, "w+b");
        if (!stream) {
            const int error = errno;
            ::_close(fd);
            ::_wunlink(wideOrBytes(path).c_str());
            throw failure("Could not open", path, error, true);
        }
        return numberedFile{path, filePtr(stream)};
    }
    throw fileReplaceError("Could not create a file named " + prefix + "<number>: every name taken", true, EEXIST);
}

void installTemporaryFile(const std::string &temporary, filePtr &stream, const std::string &target) {
    if (stream) {
        const bool flushed = flushToDisk(stream.get());
        const int error = errno;
        std::FILE *f = stream.release();
        if (std::fclose(f) != 0 || !flushed)
            throw failure("Could not write", temporary, flushed ? errno : error);
    }
    installTemporaryFile(temporary, target);
}

void installTemporaryFile(const std::string &temporary, const std::string &target) {
    const int fd = openExisting(temporary, _O_RDWR);
    if (fd < 0)
        throw failure("Could not open", temporary, errno);
    if (::_commit(fd) != 0) {
        const int error = errno;
        ::_close(fd);
        throw failure("Could not flush", temporary, error);
    }
    if (::_close(fd) != 0)
        throw failure("Could not close", temporary, errno);
    moveOver(temporary, target);
}

namespace {

// The file a path names, through its links: writing through a link replaces
// the linked file, as writing into it would.
std::string resolvedTarget(const std::string &path) {
    const std::string resolved = realPath(path);
    return resolved.empty() ? path : resolved;
}

// Throws unless target still names the file of the stamp checked, through
// the same links, with one name only, and this process could write it
// itself. The names come first: a second name changes the file's change
// time too, and the refusal should say what was found.
void requireCheckedFile(const std::string &target, const std::string &resolved, const fileStamp &checked) {
    const HANDLE handle = ::CreateFileW(wideOrBytes(target).c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw failure("Could not open for writing", target, errnoOfFileError(::GetLastError(), EACCES));
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
    ::CloseHandle(handle);
    if (known && info.nNumberOfLinks > 1)
        throw fileReplaceError("Could not replace `" + target + "': it has " + std::to_string(info.nNumberOfLinks) +
                                   " names (hard links)",
                               false);
    // A new file in its place would not be read-only.
    if (known && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        throw fileReplaceError("Could not replace `" + target + "': it is read-only", false, EACCES);
    if (!(fileStampOf(target) == checked) || resolvedTarget(target) != resolved)
        throw fileReplaceError(
            "Could not replace `" + target + "': it was changed, replaced or linked while its copy was made", false);
}

// Copies source into a temporary file beside target and moves it over
// target; with checked, only while target is still that file, looked at
// before the copy and again just before the move.
void copyInto(const std::string &source, const std::string &target, const fileStamp *checked) {
    const std::string resolved = checked ? resolvedTarget(target) : target;
    int error = 0;
    const int kind = kindOf(resolved, error);
    if (kind < 0)
        throw failure("Could not read the status of", resolved, error);
    if (kind == 1)
        throw fileReplaceError("Could not replace `" + resolved + "': not a regular file", false);
    if (checked)
        requireCheckedFile(target, resolved, *checked);
    const int in = openExisting(source, _O_RDONLY);
    if (in < 0)
        throw failure("Could not open", source, errno);
    try {
        temporaryFile file(folderOf(resolved), nameOf(resolved));
        char buf[65536];
        for (;;) {
            const int got = ::_read(in, buf, sizeof buf);
            if (got < 0)
                throw failure("Could not read", source, errno);
            if (got == 0)
                break;
            file.write(buf, static_cast<std::size_t>(got));
        }
        file.finish();
        // The last look before the move: a file the user changed, replaced,
        // moved, removed or linked while the copy was written is left as
        // the user left it.
        if (checked)
            requireCheckedFile(target, resolved, *checked);
        file.moveTo(resolved);
    } catch (...) {
        ::_close(in);
        throw;
    }
    ::_close(in);
}

}  // namespace

void copyFileIntoPlace(const std::string &source, const std::string &target) { copyInto(source, target, nullptr); }

void copyOverUsersFile(const std::string &source, const std::string &target, const fileStamp &checked) {
    // Windows files have no owner bits here to keep; what is checked is that
    // the file is one name only, not read-only, that this process could
    // write it itself, and that it is still the file checked.
    copyInto(source, target, &checked);
}
