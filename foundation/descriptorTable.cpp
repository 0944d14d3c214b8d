#include "foundation/descriptorTable.h"

#include <atomic>

#ifndef _WIN32
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace descriptorTable {

namespace {

// The rooms of the running client servers and the sockets they hold.
std::atomic<std::uint64_t> clientRoom{0};
std::atomic<std::uint64_t> clientHeld{0};

} // namespace

clientServerRoom::clientServerRoom(std::uint64_t atMost) : m_atMost(atMost) { clientRoom += atMost; }

clientServerRoom::~clientServerRoom() { clientRoom -= m_atMost; }

heldClientSocket::heldClientSocket() { ++clientHeld; }

heldClientSocket::~heldClientSocket()
{
    if (m_held)
        --clientHeld;
}

heldClientSocket::heldClientSocket(heldClientSocket &&other) noexcept : m_held(other.m_held) { other.m_held = false; }

heldClientSocket &heldClientSocket::operator=(heldClientSocket &&other) noexcept
{
    if (this != &other) {
        if (m_held)
            --clientHeld;
        m_held = other.m_held;
        other.m_held = false;
    }
    return *this;
}

std::uint64_t clientSocketsToCome()
{
    const std::uint64_t room = clientRoom.load(), held = clientHeld.load();
    return room > held ? room - held : 0;
}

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

void closeFrom(int) {}

bool closeListedFrom(int)
{
    return false;
}

void closeUpToLimitFrom(int) {}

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
    // descriptor, "." and ".." are not counted. A listing that cannot be
    // opened for want of a descriptor means a full table: counted as full,
    // so that a server that asks takes no more clients.
    DIR *folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        const std::uint64_t full = errno == EMFILE || errno == ENFILE ? limit() : 0;
        return full != 0 ? static_cast<std::int64_t>(full) : -1;
    }
    std::int64_t count = 0;
    while (const dirent *entry = ::readdir(folder))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(folder);
    return count - 1;
}

void closeFrom(int first)
{
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0)
        return;
#endif
    if (!closeListedFrom(first))
        closeUpToLimitFrom(first);
}

bool closeListedFrom(int first)
{
#ifdef SYS_getdents64
    // The listing is read with the system call itself, into a buffer on the
    // stack: no allocation between fork() and exec(). Each round closes what
    // it listed and reads the listing again from its start, until a round
    // finds nothing left to close.
    const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    for (;;) {
        if (::lseek(folder, 0, SEEK_SET) != 0)
            break;
        bool closedOne = false;
        alignas(8) char block[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, folder, block, sizeof block);
            if (n <= 0)
                break;
            for (long at = 0; at < n;) {
                // struct linux_dirent64: inode (8), offset (8), record length
                // (2), type (1), then the name.
                unsigned short length = 0;
                __builtin_memcpy(&length, block + at + 16, sizeof length);
                if (length == 0)
                    break;
                const char *name = block + at + 19;
                long fd = 0;
                bool number = *name != '\0';
                for (const char *c = name; *c != '\0' && number; ++c) {
                    number = *c >= '0' && *c <= '9' && fd < 100000000;
                    fd = fd * 10 + (*c - '0');
                }
                if (number && fd >= first && fd != folder) {
                    ::close(static_cast<int>(fd));
                    closedOne = true;
                }
                at += length;
            }
        }
        if (!closedOne)
            break;
    }
    ::close(folder);
    return true;
#else
    (void)first;
    return false;
#endif
}

void closeUpToLimitFrom(int first)
{
    // An unlimited table still ends where the kernel's own bound does.
    rlimit lim{};
    std::uint64_t top = 1U << 20;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        top = static_cast<std::uint64_t>(lim.rlim_cur);
    for (std::uint64_t fd = static_cast<std::uint64_t>(first); fd < top; ++fd)
        ::close(static_cast<int>(fd));
}

#endif

} // namespace descriptorTable
