#include "config/temporaryFolder.h"

#include "config/config.h"
#include "foundation/fileUtils.h"

std::string asFolder(const std::string &path)
{
#ifdef _WIN32
    const char separator = '\\';
#else
    const char separator = '/';
#endif
    if (path.empty() || path.back() == separator)
        return path;
    return path + separator;
}

std::string temporaryFilesFolder()
{
    std::string folder = asFolder(gConfig.replaygaintmpdir().toStdString());
    if (folder.empty())
        return folder;  // the current folder, which stays where it is
    (void)makeFolderPath(folder);
#ifdef _WIN32
    // The system's final path ("\\?\C:\...") would change every path shown;
    // the folder is used as given.
    return folder;
#else
    // A copy is made, used and removed through the folder's own path: a
    // link to it that is repointed meanwhile would lead elsewhere.
    const std::string resolved = realPath(folder);
    return resolved.empty() ? folder : asFolder(resolved);
#endif
}
