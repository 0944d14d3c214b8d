#include "foundation/descriptorTable.h"

#ifndef _WIN32
#include <dirent.h>
#include <sys/resource.h>
#endif

namespace descriptorTable {

#ifdef _WIN32

std::uint64_t raiseLimit()
{
    return 0;
}

std::uint64_t limit()
{
    return 0;
}

std::int64_t openCount()
{
    return -1;
}

#else

namespace {

std::uint64_t softLimitOf(const rlimit &lim)
{
    return lim.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(lim.rlim_cur);
}

} // namespace

std::uint64_t raiseLimit()
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 0;
    if (lim.rlim_cur != lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            lim = raised;
    }
    return softLimitOf(lim);
}

std::uint64_t limit()
{
    rlimit lim{};
    return ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? softLimitOf(lim) : 0;
}

std::int64_t openCount()
{
    // Linux lists the open descriptors in /proc; the listing's own
    // descriptor, "." and ".." are not counted.
    DIR *folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    std::int64_t count = 0;
    while (const dirent *entry = ::readdir(folder))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(folder);
    return count - 1;
}

#endif

} // namespace descriptorTable
