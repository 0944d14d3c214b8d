#include "foundation/fileUtils.h"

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
    // made and says why.
    for (std::string::size_type at = path.find_first_of(separators, 1); at != std::string::npos;
         at = path.find_first_of(separators, at + 1)) {
        const std::string above = path.substr(0, at);
        if (above.find_last_not_of(separators) == above.size() - 1)
            (void)makeFolder(above);
    }
    return makeFolder(path);
}
