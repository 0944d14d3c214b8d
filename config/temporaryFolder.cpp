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
    if (!folder.empty())
        (void)makeFolderPath(folder);
    return folder;
}
