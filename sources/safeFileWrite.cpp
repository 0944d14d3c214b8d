/*
 * Replaces a file's content in one step and reads a file whole, using plain POSIX calls.
 * writeFileReplacing creates a temporary file beside the target with mkostemp, writes every byte
 * through writeAll, copies the old file's permission bits, syncs and closes it, and only then
 * renames it over the target. Any failure along the way unlinks the temporary file and throws.
 * readWholeFile reads in 64 KiB pieces until end of file.
 */
#include "sources/safeFileWrite.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Loops because write may take fewer bytes than asked. A call interrupted by a signal (EINTR) is
// repeated, and any other error gives false.
bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t done = write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

} // namespace

void writeFileReplacing(const std::string &path, const std::string &bytes)
{
    const std::string::size_type slash = path.rfind('/');
    // The folder keeps its trailing slash, so "music/list.txt" gives the template
    // "music/.orvid-XXXXXX", and a bare name gives ".orvid-XXXXXX" in the working directory.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = folder + ".orvid-XXXXXX";
    std::vector<char> templ(name.begin(), name.end());
    templ.push_back('\0');
    const int fd = mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("Could not open file.");
    }
    const std::string tmp(templ.data());

    mode_t mode = 0644;
    struct stat old;
    if (stat(path.c_str(), &old) == 0) {
        // Only the permission, set-id and sticky bits (07777) are kept, leaving the file type out.
        mode = old.st_mode & 07777;
    }
    bool ok = writeAll(fd, bytes.data(), bytes.size()) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    // close runs even after an earlier failure, so the descriptor is always released, and a
    // failing close also fails the write.
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        throw std::runtime_error("I/O error writing to file");
    }
}

bool readWholeFile(const std::string &path, std::string &bytes)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bytes.clear();
    char buf[65536];
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        bytes.append(buf, static_cast<std::size_t>(got));
    }
    close(fd);
    return true;
}
