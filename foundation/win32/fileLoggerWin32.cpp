// The Windows body of the file log's open, lock and new file (the POSIX one
// is in fileLoggerUnix.cpp). The file is held by its share mode: it is open
// for appending and lets others read, move and delete it, but no one else
// open it for writing, so a second run on the same log finds it in use.

#include "foundation/fileLogger.h"
#include "foundation/fileUtils.h"
#include "foundation/win32/fileErrors.h"
#include "foundation/win32/wideText.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

namespace ZEV_logger {

namespace {

const char *const notRegular = "it is not a regular file";
const char *const heldByAnother = "it is being written by another run";

std::string systemText(int error) { return std::string(std::strerror(error)); }

// Opens path for appending, as disposition says (OPEN_ALWAYS: made when
// missing; CREATE_NEW: made, failing when there is a file), not inherited by
// programs the process starts. Others may read, move or delete the file
// while it is open, but not write it: an open for writing, the log's own in
// another run too, is refused with a sharing violation as long as this one
// is open. -1 with errno on failure, and inUse set when that was the reason.
int openHeld(const std::string &path, DWORD disposition, bool &inUse) {
    inUse = false;
    const HANDLE h = ::CreateFileW(wideOrBytes(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        inUse = code == ERROR_SHARING_VIOLATION;
        errno = errnoOfFileError(code);
        return -1;
    }
    // The C library takes the handle over as a number.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
    if (fd == -1) {
        ::CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

bool isRegular(int fd) {
    struct _stat64 st {};
    return ::_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}

// True when the open file fd holds no bytes.
bool isEmpty(int fd) {
    struct _stat64 st {};
    return ::_fstat64(fd, &st) == 0 && st.st_size == 0;
}

// True when fd is the file that path names now: the same file number, on
// the same volume where both tell theirs (wine tells none, 0, for a handle
// whose file was renamed since it was opened, as the log's new file is).
bool namesFile(const std::string &path, int fd) {
    const fileStamp named = fileStampOf(path);
    const fileStamp open = fileStampOfDescriptor(fd);
    const bool sameVolume = named.volume == open.volume || named.volume == 0 || open.volume == 0;
    return named.known && open.known && sameVolume && named.file == open.file;
}

// Opens the log at path, held as openHeld holds it. Empty when it cannot,
// with why set (to follow "logger could not open file <path>: ") and inUse
// telling whether another run writes it.
ownedFd openLogFile(const std::string &path, std::string &why, bool &inUse) {
    struct _stat64 st {};
    if (::_wstat64(wideOrBytes(path).c_str(), &st) == 0 && (st.st_mode & _S_IFMT) != _S_IFREG) {
        why = notRegular;
        return ownedFd();
    }
    ownedFd fd(openHeld(path, OPEN_ALWAYS, inUse));
    if (inUse) {
        why = heldByAnother;
        return ownedFd();
    }
    if (!fd) {
        why = "it cannot be opened for writing (" + systemText(errno) + ")";
        return ownedFd();
    }
    if (!isRegular(fd.get())) {
        why = notRegular;
        return ownedFd();
    }
    return fd;
}

// Makes a new file beside path, held as openHeld holds it, named path
// followed by "." and six letters; sets name. Empty, with errno, when none
// can be made.
ownedFd makeNewFileBeside(const std::string &path, std::string &name) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<std::size_t> letter(0, sizeof letters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = path + ".";
        for (int i = 0; i < 6; ++i) {
            name += letters[letter(pick)];
        }
        bool inUse = false;
        ownedFd fd(openHeld(name, CREATE_NEW, inUse));
        if (fd || errno != EEXIST) {
            return fd;
        }
    }
    return ownedFd();
}

} // namespace

void fileLogger_element::openLocked() {
    const std::string p = m_path.toStdString();
    std::string why;
    bool inUse = false;
    m_fd = openLogFile(p, why, inUse);
    if (inUse) {
        throw logFileInUse("the log file " + p +
                           " is being written by another run; this run leaves it and its archives as they are");
    }
    if (!m_fd) {
        throw std::runtime_error("logger could not open file " + p + ": " + why);
    }
}

std::string fileLogger_element::rotatedPath() const { return m_path.toStdString(); }

std::string fileLogger_element::startNewFile() {
    const std::string log = rotatedPath();
    // The file written was moved away (as rotation tools do) or removed, or
    // another file has the log's name: what is no longer the log is the
    // operator's, and no archive is made. The log goes on in the file at its
    // name, made when there is none.
    const auto followName = [&]() -> std::string {
        std::string why;
        bool inUse = false;
        ownedFd named = openLogFile(log, why, inUse);
        if (!named) {
            return "the file written no longer has its name, and a file at the name cannot be used: " + why;
        }
        m_fd = std::move(named);
        return std::string();
    };
    if (!namesFile(log, m_fd.get())) {
        return followName();
    }
    if (isEmpty(m_fd.get())) {
        // Nothing to keep: a log without lines is not made an archive.
        return std::string();
    }
    // The new file is made and held under a name of its own, and the old one
    // stays held (an open file that lets others move it can be moved) until
    // the new one has taken the log's name: a run starting meanwhile finds
    // whatever file it opens under that name in use, and gives way. A rename
    // here never replaces a file, so the log is moved aside before the new
    // file takes its name, which is missing in between.
    std::string fresh;
    ownedFd next = makeNewFileBeside(log, fresh);
    if (!next) {
        return "no new file can be made beside it: " + systemText(errno);
    }
    const auto dropFresh = [&] {
        next.reset();
        removeFile(uniString::utf8(fresh));
    };
    // The log moves aside first (to become archive 1, or to be deleted
    // when no archive is kept): whatever step fails after that, it goes
    // back under its name, with every archive at its number.
    const std::string kept = fresh + "_1";
    const std::string first = m_archiveCount >= 1 ? archiveName(uniString::utf8(log), 1).toStdString() : kept;
    if (!moveFileNoReplace(log, kept)) {
        const int error = errno;
        dropFresh();
        // Moved away or removed since the look above.
        if (!namesFile(log, m_fd.get())) {
            return followName();
        }
        return "it cannot be kept as " + first + ": " + systemText(error);
    }
    if (m_archiveCount >= 1) {
        std::string failure = shiftArchivesFrom(log, 2, fresh + "_old", [&]() -> std::string {
            if (moveFileNoReplace(kept, first)) {
                return std::string();
            }
            const std::string error = systemText(errno);
            return "it cannot be kept as " + first + ": " + error;
        });
        if (!failure.empty()) {
            moveFileNoReplace(kept, log);
            dropFresh();
            return failure;
        }
    }
    if (!moveFileNoReplace(fresh, log)) {
        const int error = errno;
        dropFresh();
        moveFileNoReplace(first, log);
        return "the new file cannot be given its name: " + systemText(error);
    }
    m_fd = std::move(next);
    if (m_archiveCount < 1) {
        removeFile(uniString::utf8(kept));
    }
    return std::string();
}

} // namespace ZEV_logger
