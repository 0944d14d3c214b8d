#include "foundation/fileReplacer.h"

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
    return fileReplaceError(what + " `" + path + "': " + std::strerror(error), creating);
}

// Closes the descriptor and removes the temporary file unless the file was
// handed over (renamed) first.
class temporaryFile {
public:
    explicit temporaryFile(const std::string &folder, const std::string &name)
        : m_path(folder + "." + name + ".XXXXXX")
    {
        m_fd = ::mkostemp(&m_path[0], O_CLOEXEC);
        if (m_fd < 0)
            throw failure("Could not create a temporary file in", folder.empty() ? "." : folder, errno,
                          true);
    }
    ~temporaryFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_renamed)
            ::unlink(m_path.c_str());
    }
    temporaryFile(const temporaryFile &) = delete;
    temporaryFile &operator=(const temporaryFile &) = delete;

    void write(const std::string &content)
    {
        const char *data = content.data();
        std::size_t left = content.size();
        while (left > 0) {
            const ssize_t done = ::write(m_fd, data, left);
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
        if (::fchmod(m_fd, mode) != 0)
            throw failure("Could not set the mode of", m_path, errno);
    }

    // Flushes to disk and closes; a failure of either means the content may
    // not be what was written.
    void finish()
    {
        if (::fsync(m_fd) != 0)
            throw failure("Could not flush", m_path, errno);
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0)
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
    int m_fd = -1;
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

} // namespace

void replaceFileContent(const uniString::utf8 &path, const std::string &content, mode_t newFileMode)
{
    const std::string target = resolvedTarget(path.toStdString());
    const std::string::size_type slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);

    mode_t mode = newFileMode;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            throw fileReplaceError("Could not replace `" + target + "': not a regular file", false);
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        throw failure("Could not read the status of", target, errno);
    }

    temporaryFile file(folder, name);
    file.write(content);
    file.setMode(mode);
    file.finish();
    file.renameTo(target);

    // Make the rename itself durable; the content is already safe, so a
    // failure here is not reported.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool readWholeFile(const std::string &path, std::string &bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bytes.clear();
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return false;
        }
        if (got == 0)
            break;
        bytes.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}
