#pragma once
// How long a stream's server has read none of the audio, judged by what its
// side of the connection holds rather than by the sender's own socket.
//
// A server that stops reading still lets the system take the stream while
// its receive buffer has room. That buffer has a size in bytes, not in time:
// it holds a few seconds of a fast stream and most of a minute of a slow one,
// so a sender that waits for its own socket to fill would see the stall late,
// and the later the lower the bit rate. The server's system tells sooner: it
// acknowledges what arrives, and the receive window it advertises says how
// much more it takes. While the server's program reads nothing, every byte
// acknowledged stays in its buffer and closes the window a little more; once
// the window is shut, nothing more is acknowledged and the sender's queue
// grows. What the server's program took out of its buffer since it was last
// seen reading is what it acknowledged less what its window closed by. The
// server counts as reading at every look at which
//   - its window has opened since the look before, or
//   - a step of the stream (a second of it, at least stepFloor bytes) has
//     been acknowledged since it was last seen reading, and it took at least
//     shareTaken / shareOf of that out of its buffer.
// A server that reads more slowly than the stream, or falls behind on a busy
// machine, closes its window a little at every look but takes a good share
// of what arrives, and so reads. A stopped one takes nothing: its window
// closes by what it acknowledges, or (a system that grows the buffer as the
// stream arrives, seen at 32 kbit/s) by about three fifths of it; the share
// stands above that and above the rounding of a window to its scale, so
// neither is taken for reading. Below about 24 kbit/s such a system may grow
// the buffer as fast as the stream fills it, and a stopped server is seen
// only once its window shuts. The count runs from the last look at which it
// read. A server that makes its buffer much smaller keeps the edge it
// advertised, so its window closes with what arrives until it reaches the
// new width, as one that reads nothing would: where that takes longer than
// the limit (tens of KiB at a slow rate) nothing on this side tells the two
// apart.
//
// A server's system that runs out of the memory it keeps for the connection
// throws away what arrives without acknowledging it, even while its window
// is open, and takes it again only once the server's program has read some
// of what it holds; the sender meanwhile retransmits with a back-off that
// doubles each time (up to 12.8 s between tries by the seventh), so a server
// that reads half the stream may acknowledge nothing for 9 to 14 s, and
// then shows what it read. While the sender is in that back-off (nothing
// acknowledged, the window open, the system's retransmission timer run out
// at least once) nothing is known of what the server reads, and the server
// counts as stopped only once it has read nothing for retransmittingLimitMs.
// A shut window is no back-off of that kind: the server's system holds what
// it acknowledged and answers the sender's probes with its window, so the
// limit stays. Those probes back off too (0.2 s, doubling, to 12.8 s
// apart), so a server that reads more slowly than the stream and whose
// system opens its shut window only in large steps is seen reading only
// when a probe finds the window open, and may be taken for a stopped one.
//
// After a pause in which the sender had nothing to send, the count starts
// again: the server had nothing new to read.
//
// Where the system does not tell the window and what was acknowledged
// (another system than Linux, an old kernel, an emulator that passes only
// part of the answer on) nothing is judged here, and the sender goes by its
// socket alone.
//
// Belongs to one sender's thread.

#include <cstdint>

#include "foundation/socketOps.h"

class serverReadWatch {
public:
    // Forgets what was seen: a new connection starts as reading.
    void restart();

    // What the system tells of the server's side of a connection.
    struct side {
        uint32_t window = 0;         // the window (bytes) the server advertises
        uint64_t acknowledged = 0;   // the bytes it has acknowledged so far
        bool retransmitting = false; // the sender is in retransmission back-off
    };

    // One look, at steady time nowMs, at the server's side, on a stream of
    // bytesPerSecond.
    void observe(int64_t nowMs, const side &seen, uint64_t bytesPerSecond);

    // observe() with what the system tells of the socket s, when it does.
    void look(socketOps::tSOCKET s, int64_t nowMs, uint64_t bytesPerSecond);

    // The sender handed audio to the socket at nowMs. After pauseMs or more
    // without, the server counts as reading from now.
    void sent(int64_t nowMs);
    static constexpr int64_t pauseMs = 2000;

    // The least stream acknowledged before what the server took is judged.
    static constexpr uint64_t stepFloor = 8192;
    // The share of what was acknowledged that the server must have taken
    // out of its buffer to count as reading: shareTaken / shareOf.
    static constexpr uint64_t shareTaken = 7;
    static constexpr uint64_t shareOf = 16;

    // How long a server into which the sender retransmits may read nothing
    // before it counts as stopped.
    static constexpr int64_t retransmittingLimitMs = 45000;

    // The limit that holds at the last look: limitMs, or
    // retransmittingLimitMs while the sender retransmits.
    int64_t limitMs(int64_t limitMs) const;

    // Milliseconds at nowMs before the server has read nothing for the
    // limit (limitMs(limitMs)) since the last look at which it read (0 once
    // it has), or -1 while nothing is known.
    int64_t millisecondsLeft(int64_t nowMs, int64_t limitMs) const;

    // What the system tells of the server's side of s; false when it does
    // not tell the window and the bytes acknowledged.
    static bool serverSide(socketOps::tSOCKET s, side &seen);

private:
    bool m_known = false;
    uint32_t m_last = 0;         // the window at the last look
    uint32_t m_baseWindow = 0;   // the window at the last look at which the server read
    uint64_t m_baseAcked = 0;    // the bytes acknowledged then
    int64_t m_readAt = 0;        // the last look at which the server read
    int64_t m_lastSent = -1;     // when audio last went to the socket, -1 before any
    bool m_retransmitting = false; // at the last look
};
