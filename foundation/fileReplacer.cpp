#include "foundation/fileReplacer.h"

#include "foundation/descriptorOwner.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

fileReplaceError failure(const std::string &what, const std::string &path, int error,
                         bool creating = false)
{
    return fileReplaceError(what + " `" + path + "': " + std::strerror(error), creating, error);
}

// Gives the open file the owner, group (where permitted: a non-root process
// may not give files away) and permission bits of st.
void takeIdentity(int fd, const struct stat &st, const std::string &path)
{
    if (::fchown(fd, st.st_uid, st.st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    if (::fchmod(fd, st.st_mode & 07777) != 0)
        throw failure("Could not set the mode of", path, errno);
}

void syncFolder(const std::string &folder)
{
    // Makes a rename durable; the content is already safe, so a failure here
    // is not reported.
    const ownedFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.get());
}

// Closes the descriptor and removes the temporary file unless the file was
// handed over (renamed) first.
class temporaryFile {
public:
    explicit temporaryFile(const std::string &folder, const std::string &name)
        : m_path(folder + "." + name + ".XXXXXX")
    {
        m_fd.reset(::mkostemp(&m_path[0], O_CLOEXEC));
        if (!m_fd)
            throw failure("Could not create a temporary file in", folder.empty() ? "." : folder, errno,
                          true);
    }
    ~temporaryFile()
    {
        m_fd.reset();
        if (!m_renamed)
            ::unlink(m_path.c_str());
    }
    temporaryFile(const temporaryFile &) = delete;
    temporaryFile &operator=(const temporaryFile &) = delete;

    void write(const std::string &content) { write(content.data(), content.size()); }

    void write(const char *data, std::size_t left)
    {
        while (left > 0) {
            const ssize_t done = ::write(m_fd.get(), data, left);
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0)
                throw failure("Could not write", m_path, done < 0 ? errno : ENOSPC);
            data += done;
            left -= static_cast<std::size_t>(done);
        }
    }

    void setMode(mode_t mode)
    {
        if (::fchmod(m_fd.get(), mode) != 0)
            throw failure("Could not set the mode of", m_path, errno);
    }

    void setIdentity(const struct stat &st) { takeIdentity(m_fd.get(), st, m_path); }

    // Gives the file st's owner, group and mode; whether the owner and
    // group could be kept (the mode always is, or a failure is raised).
    bool setIdentityIfPermitted(const struct stat &st)
    {
        takeIdentity(m_fd.get(), st, m_path);
        struct stat now;
        if (::fstat(m_fd.get(), &now) != 0)
            throw failure("Could not read the status of", m_path, errno);
        return now.st_uid == st.st_uid && now.st_gid == st.st_gid;
    }

    // The owner, group and mode of st, or a failure: a file that is the
    // user's is never installed under another owner.
    void keepIdentity(const struct stat &st, const std::string &target)
    {
        takeIdentity(m_fd.get(), st, m_path);
        struct stat now;
        if (::fstat(m_fd.get(), &now) != 0)
            throw failure("Could not read the status of", m_path, errno);
        if (now.st_uid != st.st_uid || now.st_gid != st.st_gid || (now.st_mode & 07777) != (st.st_mode & 07777))
            throw fileReplaceError("Could not keep the owner and mode of `" + target + "'", false, EPERM);
    }

    // Flushes to disk and closes; a failure of either means the content may
    // not be what was written.
    void finish()
    {
        if (::fsync(m_fd.get()) != 0)
            throw failure("Could not flush", m_path, errno);
        if (::close(m_fd.release()) != 0)
            throw failure("Could not close", m_path, errno);
    }

    void renameTo(const std::string &target)
    {
        if (::rename(m_path.c_str(), target.c_str()) != 0)
            throw failure("Could not replace", target, errno);
        m_renamed = true;
    }

private:
    std::string m_path;
    ownedFd m_fd;
    bool m_renamed = false;
};

// The file a path names: the target of a symbolic link, so writing through a
// link replaces the linked file as writing into it would.
std::string resolvedTarget(const std::string &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved))
            return resolved;
    }
    return path;
}

// The folder part of a path, ending in "/", or empty.
std::string folderOf(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string nameOf(const std::string &path) { return path.substr(folderOf(path).size()); }

} // namespace

bool replaceFileContent(const uniString::utf8 &path, const std::string &content, mode_t newFileMode)
{
    const std::string target = resolvedTarget(path.toStdString());
    const std::string folder = folderOf(target);
    const std::string name = nameOf(target);

    struct stat st;
    bool existing = false;
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            throw fileReplaceError("Could not replace `" + target + "': not a regular file", false);
        existing = true;
    } else if (errno != ENOENT) {
        throw failure("Could not read the status of", target, errno);
    }

    temporaryFile file(folder, name);
    file.write(content);
    bool ownerKept = true;
    if (existing)
        ownerKept = file.setIdentityIfPermitted(st);
    else
        file.setMode(newFileMode);
    file.finish();
    file.renameTo(target);
    syncFolder(folder);
    return ownerKept;
}

numberedFile createNumberedFile(const std::string &prefix)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string path = prefix + std::to_string(std::rand());
        ownedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST)
                continue;
            throw failure("Could not create", path, errno, true);
        }
        std::FILE *stream = ::fdopen(fd.get(), "w+b");
        if (!stream) {
            const int error = errno;
            fd.reset();
            ::unlink(path.c_str());
            throw failure("Could not open", path, error, true);
        }
        fd.release(); // the stream closes it from now on
        return numberedFile{path, filePtr(stream)};
    }
    throw fileReplaceError("Could not create a file named " + prefix + "<number>: every name taken", true, EEXIST);
}

void installTemporaryFile(const std::string &temporary, filePtr &stream, const std::string &target)
{
    if (stream) {
        const bool flushed = std::fflush(stream.get()) == 0;
        const int error = errno;
        std::FILE *f = stream.release();
        if (std::fclose(f) != 0 || !flushed)
            throw failure("Could not write", temporary, flushed ? errno : error);
    }
    installTemporaryFile(temporary, target);
}

void installTemporaryFile(const std::string &temporary, const std::string &target)
{
    const std::string resolved = resolvedTarget(target);
    ownedFd fd(::open(temporary.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        throw failure("Could not open", temporary, errno);
    struct stat st;
    if (::stat(resolved.c_str(), &st) == 0)
        takeIdentity(fd.get(), st, temporary);
    if (::fsync(fd.get()) != 0)
        throw failure("Could not flush", temporary, errno);
    if (::close(fd.release()) != 0)
        throw failure("Could not close", temporary, errno);
    if (::rename(temporary.c_str(), resolved.c_str()) != 0)
        throw failure("Could not replace", resolved, errno);
    syncFolder(folderOf(resolved));
}

namespace {

// Throws unless target still names the file of the stamp checked, through
// the same resolved path, with one name only.
void requireCheckedFile(const std::string &target, const std::string &resolved, const fileStamp &checked)
{
    const fileStamp now = fileStampOf(target);
    struct stat st;
    const bool oneName = ::stat(resolved.c_str(), &st) == 0 && st.st_nlink == 1;
    if (!(now == checked) || resolvedTarget(target) != resolved || !oneName)
        throw fileReplaceError("Could not replace `" + target +
                                   "': it was changed, replaced or linked while its copy was made",
                               false);
}

void copyInto(const std::string &source, const std::string &target, const fileStamp *checked)
{
    const bool usersFile = checked != nullptr;
    const std::string resolved = resolvedTarget(target);
    struct stat st;
    if (::stat(resolved.c_str(), &st) != 0)
        throw failure("Could not read the status of", resolved, errno);
    if (!S_ISREG(st.st_mode))
        throw fileReplaceError("Could not replace `" + resolved + "': not a regular file", false);
    if (usersFile) {
        // A new file under one name would leave the other names with the
        // old bytes.
        if (st.st_nlink > 1)
            throw fileReplaceError("Could not replace `" + resolved + "': it has " + std::to_string(st.st_nlink) +
                                       " names (hard links)",
                                   false);
        // Only a file this process could change itself: the folder's write
        // permission alone does not make the file ours.
        const ownedFd writable(::open(resolved.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!writable)
            throw failure("Could not open for writing", resolved, errno);
        requireCheckedFile(target, resolved, *checked);
    }
    // Opened without blocking and checked open: a pipe in the source's
    // place would never end the copy.
    ownedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in)
        throw failure("Could not open", source, errno);
    struct stat sourceStatus;
    if (::fstat(in.get(), &sourceStatus) != 0)
        throw failure("Could not read the status of", source, errno);
    if (!S_ISREG(sourceStatus.st_mode))
        throw fileReplaceError("Could not copy `" + source + "': not a regular file", false);
    temporaryFile file(folderOf(resolved), nameOf(resolved));
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(in.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw failure("Could not read", source, errno);
        if (got == 0)
            break;
        file.write(buf, static_cast<std::size_t>(got));
    }
    if (usersFile)
        file.keepIdentity(st, resolved);
    else
        file.setIdentity(st);
    file.finish();
    // The last look before the rename: a file the user replaced or swapped
    // for a link while the copy was written is not overwritten.
    if (checked)
        requireCheckedFile(target, resolved, *checked);
    file.renameTo(resolved);
    in.reset();
    syncFolder(folderOf(resolved));
}

} // namespace

void copyFileIntoPlace(const std::string &source, const std::string &target) { copyInto(source, target, nullptr); }

void copyOverUsersFile(const std::string &source, const std::string &target, const fileStamp &checked)
{
    copyInto(source, target, &checked);
}
