// The POSIX body of the file log's open, lock and new file (the Windows one is
// in win32/fileLoggerWin32.cpp).

#include "foundation/fileLogger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
const char *const aLink = "it is a symbolic link";

// Whether the open of the log's name follows a symbolic link there: the
// start does (a log path the operator made a link works), a rotation that
// takes the file at the name does not (a link planted at the name would
// send the log into whatever file it names).
enum class links { follow, refuse };

// Opens the log for appending, making it with exactly 0660 (whatever the
// process umask is, which is left alone) when it is missing. As
// openRegularFile does, a path that names anything but a regular file is
// refused before the open (opening some devices already acts on them), the
// open never waits (a pipe with no reader would hold it for ever) and the
// open file's own status is checked, so a pipe put in the file's place
// meanwhile is refused too. Empty when it cannot, with why set to the
// reason (to follow "logger could not open file <path>: "). With
// links::refuse a symbolic link at the path is refused, and the open never
// follows one put there meanwhile (a link never makes the file it names).
ownedFd openLogFile(const std::string &path, std::string &why, links atPath) {
    const bool refuseLink = atPath == links::refuse;
    struct stat st {};
    if ((refuseLink ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) == 0 && !S_ISREG(st.st_mode)) {
        why = S_ISLNK(st.st_mode) ? aLink : notRegular;
        return ownedFd();
    }
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (refuseLink ? O_NOFOLLOW : 0);
    ownedFd fd;
    bool made = false;
    for (int attempt = 0; attempt < 2 && !fd; ++attempt) {
        fd.reset(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0660));
        if (fd) {
            made = true;
            break;
        }
        if (errno != EEXIST) {
            why = openFailure(errno);
            return ownedFd();
        }
        fd.reset(::open(path.c_str(), flags));
        if (!fd && errno != ENOENT) {
            why = errno == ENXIO ? std::string(notRegular)
                  : refuseLink && errno == ELOOP ? std::string(aLink)
                                                 : openFailure(errno);
            return ownedFd();
        }
    }
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        why = openFailure(fd ? errno : ENOENT);
        return ownedFd();
    }
    if (!S_ISREG(st.st_mode)) {
        why = notRegular;
        return ownedFd();
    }
    if (made) {
        ::fchmod(fd.get(), 0660);
    }
    // Lines are written whole: a file system that heeds the flag for regular
    // files must not give short writes.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status == -1 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) == -1) {
        why = openFailure(errno);
        return ownedFd();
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

// Opens the log at path and takes its lock. Empty when it cannot, with why
// set (to follow "logger could not open file <path>: ") and inUse telling
// whether another run holds the lock.
ownedFd openLockedFile(const std::string &path, std::string &why, bool &inUse, links atPath) {
    inUse = false;
    ownedFd fd;
    // A run that rotates replaces the file under the name between our open
    // and our lock at most a few times in a row; the file the path names
    // then is tried.
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd = openLogFile(path, why, atPath);
        if (!fd) {
            return fd;
        }
        const int locked = lockFile(fd.get());
        if (locked == 0) {
            inUse = true;
            why = "it is being written by another run";
            return ownedFd();
        }
        if (locked < 0 || namesFile(path, fd.get())) {
            break;
        }
    }
    return fd;
}

// True when the open file fd holds no bytes.
bool isEmpty(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_size == 0;
}

} // namespace

void fileLogger_element::openLocked() {
    const std::string p = m_path.toStdString();
    std::string why;
    bool inUse = false;
    m_fd = openLockedFile(p, why, inUse, links::follow);
    if (inUse) {
        throw logFileInUse("the log file " + p +
                           " is being written by another run; this run leaves it and its archives as they are");
    }
    if (!m_fd) {
        throw std::runtime_error("logger could not open file " + p + ": " + why);
    }
    // A symbolic link at the log's name now is the operator's: it stays, and
    // the rotations move and make the file it names, in that file's folder.
    struct stat st {};
    std::string text(4096, '\0');
    const ssize_t length = ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                               ? ::readlink(p.c_str(), &text[0], text.size())
                               : -1;
    char *const target = length > 0 ? ::realpath(p.c_str(), nullptr) : nullptr;
    if (target != nullptr) {
        m_linkText = text.substr(0, static_cast<std::size_t>(length));
        m_linkTarget = target;
        std::free(target);
    }
}

std::string fileLogger_element::rotatedPath() const {
    std::string p = m_path.toStdString();
    if (m_linkTarget.empty()) {
        return p;
    }
    std::string text(m_linkText.size() + 1, '\0');
    const ssize_t length = ::readlink(p.c_str(), &text[0], text.size());
    return length >= 0 && text.substr(0, static_cast<std::size_t>(length)) == m_linkText ? m_linkTarget : p;
}

std::string fileLogger_element::startNewFile() {
    // Through the operator's link, the file it names is the log: the link
    // stays, and the newest lines are always behind it.
    const std::string log = rotatedPath();
    // The file written was moved away (as rotation tools do before they send
    // SIGHUP) or removed, or another file has the log's name: what is no
    // longer the log is the operator's, and no archive is made. The log goes
    // on in the file at its name, made when there is none; a symbolic link
    // at the name is refused (anyone who may write the folder could plant
    // one to have the log appended to any file the run may write).
    const auto followName = [&]() -> std::string {
        std::string why;
        bool inUse = false;
        ownedFd named = openLockedFile(log, why, inUse, links::refuse);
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
    bool linked = false;
    std::string first;
    if (m_archiveCount >= 1) {
        // The log gets a second name beside the new file first, so the
        // archives move up only once the log can become archive 1, and the
        // log keeps its name until the new file replaces it in one step. On
        // a file system without second names the log is moved instead, and
        // its name is missing until the new file takes it. Whatever step
        // fails, the log is left under its name alone, with no copy beside.
        const std::string kept = fresh + "_1";
        first = archiveName(uniString::utf8(log), 1).toStdString();
        linked = ::link(log.c_str(), kept.c_str()) == 0;
        if (!linked) {
            const int linkError = errno;
            if (::rename(log.c_str(), kept.c_str()) != 0) {
                ::unlink(fresh.c_str());
                // Moved away or removed since the look above.
                if (!namesFile(log, m_fd.get())) {
                    return followName();
                }
                return "it cannot be kept as " + first + ": " + systemText(linkError);
            }
        }
        std::string failure = shiftArchivesFrom(log, 2, fresh + "_old", [&]() -> std::string {
            if (::rename(kept.c_str(), first.c_str()) == 0) {
                return std::string();
            }
            const std::string error = systemText(errno);
            return "it cannot be kept as " + first + ": " + error;
        });
        if (!failure.empty()) {
            if (linked) {
                ::unlink(kept.c_str());
            } else {
                ::rename(kept.c_str(), log.c_str());
            }
            ::unlink(fresh.c_str());
            return failure;
        }
    }
    if (::rename(fresh.c_str(), log.c_str()) != 0) {
        const int error = errno;
        ::unlink(fresh.c_str());
        if (linked) {
            ::unlink(first.c_str());
        } else if (!first.empty()) {
            ::rename(first.c_str(), log.c_str());
        }
        return "the new file cannot be given its name: " + systemText(error);
    }
    m_fd = std::move(next);
    return std::string();
}

} // namespace ZEV_logger
