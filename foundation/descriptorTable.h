#pragma once
// The process's table of descriptors: how large it may grow (the soft limit
// on open files) and how many of its slots are taken. A server that takes
// descriptors for outside clients asks both, so that what the clients hold
// never leaves the rest of the program without a descriptor.
//
// Where the system tells neither (Windows, a system without /proc), the
// answers say "unknown" and callers keep their own fixed bounds.
//
// Thread-safe: each call asks the system afresh.

#include <cstdint>

namespace descriptorTable {

// Raises the soft limit on open descriptors to the hard one (a station
// started with the usual 1,024 may hold many more clients and outputs).
// Returns the soft limit in force afterwards; 0 when unknown or unlimited.
std::uint64_t raiseLimit();

// The soft limit on open descriptors; 0 when unknown or unlimited.
std::uint64_t limit();

// How many descriptors the process has open now; -1 when unknown. When the
// table is full (the listing itself cannot be opened for want of a
// descriptor) it counts as full: the limit.
std::int64_t openCount();

// The servers of outside clients beside the admin server (the DJ ports, the
// DJ title server) count here the client sockets they may hold and those
// they hold, so that the admin server keeps back what they may still take.
// Each running server holds a clientServerRoom, each of its clients a
// heldClientSocket. Any thread.
class clientServerRoom {
public:
    explicit clientServerRoom(std::uint64_t atMost);
    ~clientServerRoom();
    clientServerRoom(const clientServerRoom &) = delete;
    clientServerRoom &operator=(const clientServerRoom &) = delete;

private:
    std::uint64_t m_atMost;
};

class heldClientSocket {
public:
    heldClientSocket();
    ~heldClientSocket();
    heldClientSocket(heldClientSocket &&other) noexcept;
    heldClientSocket &operator=(heldClientSocket &&other) noexcept;
    heldClientSocket(const heldClientSocket &) = delete;
    heldClientSocket &operator=(const heldClientSocket &) = delete;

private:
    bool m_held = true;
};

// The client sockets those servers may still take: the sum of their rooms
// less what they hold (never below 0).
std::uint64_t clientSocketsToCome();

// Closes every descriptor from first up, whatever its flags, up to the
// whole table however far the limit was raised: for a child between fork()
// and exec(), so that the program it runs inherits none of the process's
// sockets or files. Only async-signal-safe calls. Nothing on Windows.
void closeFrom(int first);
// Its two ways when the system has no call that closes a range: by the
// listing of /proc/self/fd (false when that cannot be read), and one by one
// up to the limit.
bool closeListedFrom(int first);
void closeUpToLimitFrom(int first);

} // namespace descriptorTable
