#pragma once
// A move-only owner of one descriptor (socket, pipe or file): it closes the
// descriptor in its destructor, and whoever holds the owner holds the only
// right to close it. CLOSE is the way it is closed (ownedFd closes plainly,
// ownedSocket (foundation/socketOps.h) shuts the connection down first) and
// says what a descriptor is: its type (CLOSE::handle, int by default) and
// which values name none (CLOSE::isValid, any negative value by default).
//
// Not thread-safe: one owner belongs to one thread at a time, as the
// descriptor's use does.

#include <fcntl.h>
#include <unistd.h>

// The descriptors of the C library: int, negative for none.
struct intDescriptor {
    using handle = int;
    static constexpr handle none = -1;
    static bool isValid(handle fd) noexcept { return fd >= 0; }
};

template <class CLOSE>
class descriptorOwner {
public:
    using handle = typename CLOSE::handle;

    descriptorOwner() = default;
    // Takes fd over; a value that names no descriptor owns nothing.
    explicit descriptorOwner(handle fd) noexcept : m_fd(fd) {}
    ~descriptorOwner() { reset(); }

    descriptorOwner(descriptorOwner &&other) noexcept : m_fd(other.release()) {}
    descriptorOwner &operator=(descriptorOwner &&other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    descriptorOwner(const descriptorOwner &) = delete;
    descriptorOwner &operator=(const descriptorOwner &) = delete;

    handle get() const noexcept { return m_fd; }
    bool valid() const noexcept { return CLOSE::isValid(m_fd); }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it; the owner is then empty.
    handle release() noexcept
    {
        const handle fd = m_fd;
        m_fd = CLOSE::none;
        return fd;
    }

    // Closes the descriptor held (if any) and takes fd over.
    void reset(handle fd = CLOSE::none) noexcept
    {
        if (CLOSE::isValid(m_fd) && m_fd != fd) CLOSE()(m_fd);
        m_fd = fd;
    }

private:
    handle m_fd = CLOSE::none;
};

struct plainClose : intDescriptor {
    void operator()(int fd) const noexcept { ::close(fd); }
};

// A file or pipe descriptor.
using ownedFd = descriptorOwner<plainClose>;

#ifndef _WIN32
// The two ends of a pipe (POSIX: the Windows build has no pipe2()).
struct ownedPipe {
    ownedFd readEnd;
    ownedFd writeEnd;

    // The flags of a pipe that wakes a polling thread: neither end blocks
    // nor passes to child processes.
    static constexpr int wakeFlags = O_CLOEXEC | O_NONBLOCK;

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

    // Writes one byte for the reader's poll to see; false when it could
    // not.
    bool wake() const
    {
        const char byte = 1;
        return writeEnd.valid() && ::write(writeEnd.get(), &byte, 1) == 1;
    }

    // Reads one waiting byte, if there is one, so the reader's next poll
    // waits again (a pipe made with O_NONBLOCK never waits here).
    void takeWake() const
    {
        char byte;
        if (readEnd.valid())
            (void)!::read(readEnd.get(), &byte, 1);
    }
};
#endif
