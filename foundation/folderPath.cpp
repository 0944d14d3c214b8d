#include "foundation/fileUtils.h"

#include <cerrno>

bool makeFolderPath(const std::string &path)
{
#ifdef _WIN32
    const char *const separators = "/\\";
#else
    const char *const separators = "/";
#endif
    // Each folder above it, from the top down: a level that cannot be made
    // (a drive, a share, a folder the process may not write into but that
    // exists) is left to the last step, which fails when the path cannot be
    // made and says why. When it fails only because a folder above it is
    // missing, the reason is why that folder could not be made (the last
    // level that failed with a reason of its own, unless one below it was
    // made after all): "Permission denied" rather than "No such file or
    // directory".
    int cause = 0;
    for (std::string::size_type at = path.find_first_of(separators, 1); at != std::string::npos;
         at = path.find_first_of(separators, at + 1)) {
        const std::string above = path.substr(0, at);
        if (above.find_last_not_of(separators) != above.size() - 1)
            continue;
        if (makeFolder(above))
            cause = 0;
        else if (errno != ENOENT)
            cause = errno;
    }
    if (makeFolder(path))
        return true;
    if (errno == ENOENT && cause != 0)
        errno = cause;
    return false;
}
