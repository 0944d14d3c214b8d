#pragma once
// A move-only owner of one descriptor (socket, pipe or file): it closes the
// descriptor in its destructor, and whoever holds the owner holds the only
// right to close it. CLOSE is the way it is closed: ownedFd closes plainly,
// ownedSocket (foundation/socketOps.h) shuts the connection down first.
//
// Not thread-safe: one owner belongs to one thread at a time, as the
// descriptor's use does.

#include <fcntl.h>
#include <unistd.h>

template <class CLOSE>
class descriptorOwner {
public:
    descriptorOwner() = default;
    // Takes fd over; -1 (or any negative value) owns nothing.
    explicit descriptorOwner(int fd) noexcept : m_fd(fd) {}
    ~descriptorOwner() { reset(); }

    descriptorOwner(descriptorOwner &&other) noexcept : m_fd(other.release()) {}
    descriptorOwner &operator=(descriptorOwner &&other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    descriptorOwner(const descriptorOwner &) = delete;
    descriptorOwner &operator=(const descriptorOwner &) = delete;

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it; the owner is then empty.
    int release() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

    // Closes the descriptor held (if any) and takes fd over.
    void reset(int fd = -1) noexcept
    {
        if (m_fd >= 0 && m_fd != fd) CLOSE()(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

struct plainClose {
    void operator()(int fd) const noexcept { ::close(fd); }
};

// A file or pipe descriptor.
using ownedFd = descriptorOwner<plainClose>;

#ifndef _WIN32
// The two ends of a pipe (POSIX: the Windows build has no pipe2()).
struct ownedPipe {
    ownedFd readEnd;
    ownedFd writeEnd;

    // Makes a new pipe with the pipe2() flags (O_CLOEXEC, O_NONBLOCK),
    // closing the one held; false (and nothing held) when the system
    // refuses.
    bool open(int flags)
    {
        int ends[2];
        if (::pipe2(ends, flags) != 0) {
            readEnd.reset();
            writeEnd.reset();
            return false;
        }
        readEnd.reset(ends[0]);
        writeEnd.reset(ends[1]);
        return true;
    }
};
#endif
