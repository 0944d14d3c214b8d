#pragma once
// How long a stream's server has read none of the audio, judged by what it
// takes against the stream's rate rather than by the sender's own socket.
//
// A server that stops reading still lets the system take the stream while
// its receive buffer has room. That buffer has a size in bytes, not in time:
// it holds a few seconds of a fast stream and most of a minute of a slow one,
// so a sender that waits for its own socket to fill would see the stall late,
// and the later the lower the bit rate. The receive window the server
// advertises tells sooner: while the server's program reads, the window stays
// open or opens again; while it reads nothing, every byte sent closes it a
// little more. Once the window is closed by a second of the stream or more,
// or shut (a small buffer's window may be under a second of the stream), and
// has not opened since, the server counts as reading nothing from the
// last moment its window stood open. After a pause in which the sender had
// nothing to send, the count starts again: the server had nothing new to
// read, and the window it showed last may not yet tell what it read since.
//
// Where the system does not tell the window (another system than Linux, an
// old kernel) nothing is judged here, and the sender goes by its socket
// alone.
//
// Belongs to one sender's thread.

#include <cstdint>

#include "foundation/socketOps.h"

class serverReadWatch {
public:
    // Forgets what was seen: a new connection starts as reading.
    void restart();

    // One look at the window (bytes) the server advertises, at steady time
    // nowMs, on a stream of bytesPerSecond.
    void observe(int64_t nowMs, uint32_t window, uint64_t bytesPerSecond);

    // observe() with the window of the socket s, when the system tells it.
    void look(socketOps::tSOCKET s, int64_t nowMs, uint64_t bytesPerSecond);

    // The sender handed audio to the socket at nowMs. After pauseMs or more
    // without, the server counts as reading from now.
    void sent(int64_t nowMs);
    static constexpr int64_t pauseMs = 2000;

    // Milliseconds at nowMs before the server has read nothing for limitMs
    // (0 once it has), or -1 while it reads or nothing is known.
    int64_t millisecondsLeft(int64_t nowMs, int64_t limitMs) const;

    // The window the server advertises on s; false when the system does not
    // tell it.
    static bool serverWindow(socketOps::tSOCKET s, uint32_t &window);

private:
    bool m_known = false;
    uint32_t m_widest = 0;    // the widest window seen
    uint32_t m_last = 0;      // the window at the last look
    int64_t m_openAt = 0;     // the last look at which the window stood open or opened
    int64_t m_idleSince = -1; // m_openAt while the window is closed by a second or more, else -1
    int64_t m_lastSent = -1;  // when audio last went to the socket, -1 before any
};
