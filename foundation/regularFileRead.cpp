// The platform-neutral half of the bounded file reader: the refusal texts
// and the read of the whole content. openRegularFile has a body per
// platform (fileUtils.cpp, win32/fileUtilsWin32.cpp).

#include "foundation/regularFileCheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

bool acceptFileStatus(regularFileRead &read, bool regular, std::int64_t size, std::uint64_t maxBytes)
{
    read.file.reset();
    if (!regular) {
        read.result = regularFileRead::outcome::refused;
        read.why = maxBytes == anyFileSize ? std::string("is not a regular file")
                                           : "is not a regular file (only regular files of up to " +
                                                 std::to_string(maxBytes) + " bytes are read)";
        return false;
    }
    if (size < 0 || static_cast<std::uint64_t>(size) > maxBytes) {
        read.result = regularFileRead::outcome::refused;
        read.why = "is larger than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    return true;
}

regularFileRead fileSystemFailure(int systemError)
{
    regularFileRead read;
    if (systemError == ENOENT || systemError == ENOTDIR) {
        read.result = regularFileRead::outcome::missing;
        read.why = "does not exist";
    } else {
        read.result = regularFileRead::outcome::failed;
        read.why = std::string("cannot be read (") + std::strerror(systemError) + ")";
    }
    return read;
}

void readWholeFile(regularFileRead &read, std::uint64_t maxBytes)
{
    char block[65536];
    // Set by the read that fails, if it sets it at all.
    errno = 0;
    // One byte past the bound tells a file that grew since its size was
    // checked.
    while (read.bytes.size() <= maxBytes) {
        const std::uint64_t room = maxBytes + 1 - read.bytes.size();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, room));
        const std::size_t got = std::fread(block, 1, want, read.file.get());
        if (got == 0)
            break;
        read.bytes.append(block, got);
    }
    if (std::ferror(read.file.get()) != 0) {
        // A failed read that left no error number failed all the same.
        read.result = regularFileRead::outcome::failed;
        read.why = fileSystemFailure(errno != 0 ? errno : EIO).why;
    } else {
        acceptFileStatus(read, true, static_cast<std::int64_t>(read.bytes.size()), maxBytes);
    }
    if (!read.ok())
        read.bytes.clear();
    read.file.reset();
}

regularFileRead readRegularFile(const uniString::utf8 &path, std::uint64_t maxBytes)
{
    // A whole file is held in memory: a bound no string can hold (anyFileSize
    // among them, where the one byte past the bound would wrap to none) is
    // refused before anything is opened.
    if (maxBytes >= std::string().max_size()) {
        regularFileRead refused;
        refused.result = regularFileRead::outcome::refused;
        refused.why = "is not read: reading a file whole needs a bound on its size";
        return refused;
    }
    regularFileRead read = openRegularFile(path, maxBytes);
    if (read.ok())
        readWholeFile(read, maxBytes);
    return read;
}

filePtr openAudioFile(const uniString::utf8 &path, fileAccess access, const std::string &failure)
{
    regularFileRead opened = openRegularFile(path, anyFileSize, access);
    if (!opened.ok())
        throw std::runtime_error(failure + " " + path.toStdString() + ": it " + opened.why);
    return std::move(opened.file);
}
