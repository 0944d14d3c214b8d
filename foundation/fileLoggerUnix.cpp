// The POSIX body of the file log's open, lock and new file (the Windows one is
// in win32/fileLoggerWin32.cpp).

#include "foundation/fileLogger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZEV_logger {

namespace {

std::string systemText(int error) { return std::string(std::strerror(error)); }

// Why the log file cannot be opened, to follow "logger could not open file
// <path>: ".
std::string openFailure(int error) {
    if (error == ENOENT || error == ENOTDIR) {
        return "it does not exist and cannot be made (" + systemText(error) + ")";
    }
    return "it cannot be opened for writing (" + systemText(error) + ")";
}

const char *const notRegular = "it is not a regular file";

// Opens the log for appending, making it with exactly 0660 (whatever the
// process umask is, which is left alone) when it is missing. As
// openRegularFile does, a path that names anything but a regular file is
// refused before the open (opening some devices already acts on them), the
// open never waits (a pipe with no reader would hold it for ever) and the
// open file's own status is checked, so a pipe put in the file's place
// meanwhile is refused too. Raises "logger could not open file <path>:
// <reason>".
ownedFd openLogFile(const std::string &path) {
    const std::string failure = "logger could not open file " + path + ": ";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw std::runtime_error(failure + notRegular);
    }
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    ownedFd fd;
    bool made = false;
    for (int attempt = 0; attempt < 2 && !fd; ++attempt) {
        fd.reset(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0660));
        if (fd) {
            made = true;
            break;
        }
        if (errno != EEXIST) {
            throw std::runtime_error(failure + openFailure(errno));
        }
        fd.reset(::open(path.c_str(), flags));
        if (!fd && errno != ENOENT) {
            throw std::runtime_error(failure + (errno == ENXIO ? std::string(notRegular) : openFailure(errno)));
        }
    }
    if (!fd) {
        throw std::runtime_error(failure + openFailure(ENOENT));
    }
    if (::fstat(fd.get(), &st) != 0) {
        throw std::runtime_error(failure + openFailure(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error(failure + notRegular);
    }
    if (made) {
        ::fchmod(fd.get(), 0660);
    }
    // Lines are written whole: a file system that heeds the flag for regular
    // files must not give short writes.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status == -1 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) == -1) {
        throw std::runtime_error(failure + openFailure(errno));
    }
    return fd;
}

// True when fd is the file that path names now.
bool namesFile(const std::string &path, int fd) {
    struct stat named {};
    struct stat open {};
    return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

// Takes the lock on fd without waiting: 1 when taken, 0 when another open
// file holds it, -1 when the file system keeps no locks.
int lockFile(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return 1;
    }
    return errno == EWOULDBLOCK ? 0 : -1;
}

} // namespace

void fileLogger_element::openLocked() {
    const std::string p = m_path.toStdString();
    // A run that rotates replaces the file under the name between our open
    // and our lock at most a few times in a row; the file the path names
    // then is tried.
    for (int attempt = 0; attempt < 8; ++attempt) {
        m_fd = openLogFile(p);
        const int locked = lockFile(m_fd.get());
        if (locked == 0) {
            m_fd.reset();
            throw logFileInUse("the log file " + p +
                               " is being written by another run; this run leaves it and its archives as they are");
        }
        if (locked < 0 || namesFile(p, m_fd.get())) {
            return;
        }
    }
}

std::string fileLogger_element::startNewFile() {
    const std::string log = m_path.toStdString();
    // The new file is made and locked under a name of its own, and the old
    // one keeps its lock until the new one has taken the log's name: a run
    // starting meanwhile finds whatever file it opens under that name
    // locked, and gives way.
    std::string fresh = log + ".XXXXXX";
    ownedFd next(::mkostemp(&fresh[0], O_APPEND | O_CLOEXEC));
    if (!next) {
        return "no new file can be made beside it: " + systemText(errno);
    }
    ::fchmod(next.get(), 0660);
    lockFile(next.get());
    if (m_archiveCount >= 1) {
        // The log gets a second name beside the new file first, so the
        // archives move up only once the log can become archive 1, and the
        // log keeps its name until the new file replaces it in one step. On
        // a file system without second names the log is moved instead, and
        // its name is missing until the new file takes it.
        const std::string kept = fresh + "_1";
        const std::string first = archiveName(m_path, 1).toStdString();
        if (::link(log.c_str(), kept.c_str()) != 0) {
            const int linkError = errno;
            if (::rename(log.c_str(), kept.c_str()) != 0) {
                ::unlink(fresh.c_str());
                return "it cannot be kept as " + first + ": " + systemText(linkError);
            }
        }
        shiftArchivesFrom(2);
        ::rename(kept.c_str(), first.c_str());
    }
    if (::rename(fresh.c_str(), log.c_str()) != 0) {
        const int error = errno;
        ::unlink(fresh.c_str());
        return "the new file cannot be given its name: " + systemText(error);
    }
    m_fd = std::move(next);
    return std::string();
}

} // namespace ZEV_logger
