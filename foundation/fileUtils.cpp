#include "foundation/fileUtils.h"
#include "foundation/descriptorOwner.h"
#include "foundation/regularFileCheck.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace {

std::vector<std::string> globPaths(const std::string &pattern) {
    std::vector<std::string> paths;
    glob_t found{};
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i)
            paths.emplace_back(found.gl_pathv[i]);
    }
    ::globfree(&found);
    return paths;
}

bool startsWith(const std::string &text, const char *prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

} // namespace

bool patternMatchesAnyFile(const std::string &pattern) { return !globPaths(pattern).empty(); }

std::vector<std::string> expandFilePattern(const std::string &pattern, const std::string &baseFolder) {
    if (pattern.empty())
        return {};
    const bool absolute = startsWith(pattern, "\\\\") || startsWith(pattern, "/") ||
                          startsWith(pattern, "./") || startsWith(pattern, "../");
    if (absolute)
        return globPaths(pattern);
    return globPaths((baseFolder.empty() ? std::string("./") : baseFolder) + pattern);
}

std::string currentWorkingDirectory() {
    char buffer[2048];
    if (!::getcwd(buffer, sizeof buffer - 1))
        throw std::runtime_error("Could not get current working directory");
    std::string folder(buffer);
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

std::string realPath(const std::string &path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::int32_t fileSize(const uniString::utf8 &path) {
    struct stat status {};
    if (::stat(path.toStdString().c_str(), &status) != 0)
        return 0;
    if (status.st_size < 0 || status.st_size > std::numeric_limits<std::int32_t>::max())
        return 0;
    return static_cast<std::int32_t>(status.st_size);
}

bool fileExists(const uniString::utf8 &path) {
    struct stat status {};
    return ::stat(path.toStdString().c_str(), &status) == 0;
}

bool isRegularFile(const uniString::utf8 &path) {
    struct stat status {};
    return ::stat(path.toStdString().c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isFolder(const std::string &path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void removeFile(const uniString::utf8 &path) { (void)::unlink(path.toStdString().c_str()); }

int makeTemporaryFile(std::string &nameTemplate) { return ::mkostemp(&nameTemplate[0], O_CLOEXEC); }

int createNewFile(const std::string &path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool makeFolder(const std::string &path) {
    if (::mkdir(path.c_str(), 0755) != 0) {
        if (errno != EEXIST)
            return false;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return false;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        return true;
    }
    // mkdir narrows the mode by the umask (0 leaves it, 077 gives 0700): the
    // folder made here is set to 0755 itself, through a descriptor so that no
    // link put in its place is followed.
    const ownedFd made(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return made && ::fchmod(made.get(), 0755) == 0;
}

bool moveFile(const std::string &from, const std::string &to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool moveFileNoReplace(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the one-step form: a second name made
    // exclusively, then the first one removed.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    if (::unlink(from.c_str()) != 0) {
        const int error = errno;
        (void)::unlink(to.c_str());
        errno = error;
        return false;
    }
    return true;
}

bool heldAgainstWriting(const std::string &) { return false; }

bool isPlainFile(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int duplicateDescriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

namespace {

// Nanoseconds since 1970, wrapping past what 64 bits hold (the year 2262):
// stamps are only compared, and a file dated far ahead must not overflow.
std::int64_t nanosecondsOf(const struct timespec &t) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
                                     static_cast<std::uint64_t>(t.tv_nsec));
}

fileStamp stampOfStatus(const struct stat &st) {
    fileStamp stamp;
    stamp.known = true;
    stamp.volume = static_cast<std::uint64_t>(st.st_dev);
    stamp.file = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::int64_t>(st.st_size);
    stamp.modifiedNs = nanosecondsOf(st.st_mtim);
    stamp.changedNs = nanosecondsOf(st.st_ctim);
    return stamp;
}

} // namespace

fileStamp fileStampOf(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? stampOfStatus(st) : fileStamp();
}

fileStamp fileStampOfDescriptor(int fd) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 ? stampOfStatus(st) : fileStamp();
}

bool flushToDisk(std::FILE *f) { return std::fflush(f) == 0 && ::fsync(fileno(f)) == 0; }

void fileCloser::operator()(std::FILE *f) const noexcept {
    if (f)
        std::fclose(f);
}

filePtr openFile(const uniString::utf8 &path, const char *mode) {
    // "e": closed at exec, so a command the program runs holds none of its files.
    const std::string closedAtExec = std::string(mode) + "e";
    return filePtr(std::fopen(path.toStdString().c_str(), closedAtExec.c_str()));
}

regularFileRead openRegularFile(const uniString::utf8 &path, std::uint64_t maxBytes, fileAccess access) {
    regularFileRead read;
    const std::string name = path.toStdString();
    struct stat st {};
    // Checked before the open as well: opening some devices already acts on
    // them (a tape rewinds, a terminal becomes the controlling one).
    if (::stat(name.c_str(), &st) != 0)
        return fileSystemFailure(errno);
    if (!acceptFileStatus(read, S_ISREG(st.st_mode), st.st_size, maxBytes))
        return read;
    // Non-blocking: a pipe put in the file's place meanwhile never blocks
    // the open, and the status of the open file refuses it.
    const bool writable = access == fileAccess::readWrite;
    ownedFd fd(::open(name.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return fileSystemFailure(errno);
    if (::fstat(fd.get(), &st) != 0)
        return fileSystemFailure(errno);
    if (!acceptFileStatus(read, S_ISREG(st.st_mode), st.st_size, maxBytes))
        return read;
    // The stream goes to decoders and tag writers that take a short read
    // for the end; a file system that heeds the flag for regular files
    // must not give them one.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1)
        return fileSystemFailure(errno);
    std::FILE *file = ::fdopen(fd.get(), writable ? "r+b" : "rb");
    if (!file)
        return fileSystemFailure(errno);
    (void)fd.release();
    read.file.reset(file);
    read.result = regularFileRead::outcome::read;
    return read;
}
