// The Windows body of the file log's open and new file: no lock (an open
// file cannot be renamed here), and a rotation closes the file before the
// archives move.

#include "foundation/fileLogger.h"
#include "foundation/fileUtils.h"
#include "foundation/win32/wideText.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ZEV_logger {

namespace {

const char *const notRegular = "it is not a regular file";

// Opens path for appending (made when missing), not inherited by programs
// the process starts; -1 with errno on failure.
int openForAppend(const std::string &path, bool create) {
    const int flags = _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT | (create ? _O_CREAT : 0);
    return ::_wopen(wideOrBytes(path).c_str(), flags, _S_IREAD | _S_IWRITE);
}

bool isRegular(int fd) {
    struct _stat64 st {};
    return ::_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}

} // namespace

void fileLogger_element::openLocked() {
    const std::string p = m_path.toStdString();
    const std::string failure = "logger could not open file " + p + ": ";
    struct _stat64 st {};
    if (::_wstat64(wideOrBytes(p).c_str(), &st) == 0 && (st.st_mode & _S_IFMT) != _S_IFREG) {
        throw std::runtime_error(failure + notRegular);
    }
    m_fd.reset(openForAppend(p, true));
    if (!m_fd) {
        throw std::runtime_error(failure + "it cannot be opened for writing (" + std::strerror(errno) + ")");
    }
    if (!isRegular(m_fd.get())) {
        m_fd.reset();
        throw std::runtime_error(failure + notRegular);
    }
}

std::string fileLogger_element::rotatedPath() const { return m_path.toStdString(); }

std::string fileLogger_element::startNewFile() {
    const std::string log = m_path.toStdString();
    // An open file cannot be moved or removed here, so the file written is
    // still the log's. One that holds nothing is kept: no empty archive.
    struct _stat64 st {};
    if (::_fstat64(m_fd.get(), &st) == 0 && st.st_size == 0) {
        return std::string();
    }
    m_fd.reset();
    // A rename here never replaces a file: a leftover from an earlier run
    // goes first.
    const std::string aside = log + ".oldest";
    removeFile(uniString::utf8(aside));
    std::string shifted = shiftArchivesFrom(log, 1, aside, nullptr);
    if (!shifted.empty()) {
        // The log moves last, so it did not move: it goes on at its name
        // (made anew should it be gone).
        m_fd.reset(openForAppend(log, true));
        return shifted;
    }
    ownedFd next(openForAppend(log, true));
    if (next && isRegular(next.get())) {
        m_fd = std::move(next);
        return std::string();
    }
    std::string why = "no new file can be made: " + std::string(std::strerror(errno));
    // The current file goes on under whichever name it has now.
    const std::string first = archiveName(m_path, 1).toStdString();
    m_fd.reset(openForAppend(m_archiveCount >= 1 ? first : log, false));
    if (!m_fd) {
        m_fd.reset(openForAppend(log, false));
    }
    return why;
}

} // namespace ZEV_logger
