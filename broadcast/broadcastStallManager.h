#pragma once
// Coordinates the waits of senders whose server connection failed.
//
// A sender counts as stalled while its server takes none of its audio: from
// its registration, and again from each failure, until its connection is up
// and the stream goes out (the sender then calls setStall(b, false)). The
// tries to connect again between waits leave it stalled, so that senders
// whose retries do not line up still count as all down together.
//
// A sender that lost or cannot get its connection calls stalledWait(): after
// each second of it the sender's encoder output ring is emptied, but only
// while at least one other registered sender streams or the programme is
// timed content (a live DJ, capture or relay, as the decode thread reports
// it). An output that is down while another plays thus catches up by
// dropping its oldest audio. While no sender streams and the playlist plays,
// the encoders' output stays in their full rings and the playlist is held
// where it is, so nothing of it is skipped while no server listens.
// After the wait the sender gives its encoder up to a few seconds to refill
// half its ring (waitUntilBufferHalfFull) before it connects again.
//
// Thread-safe: one mutex guards the registry and the flags; the two waits
// hold it only inside the calls they make, never while they sleep. The
// waits sleep on the process clock (foundation/clock.h) and end within one
// second once the global stop flag is set.
//
// Misuse throws std::logic_error whose text is the operation's name followed
// by the reason (" broadcaster already registered", " broadcaster not
// registered", " broadcaster is not marked as stalled").

#include <atomic>
#include <map>
#include <string>

#include "audio/programmeSwitch.h"
#include "foundation/circularBuffer.h"
#include "foundation/syncObjects.h"

class baseBroadcaster;

// The pause of a sender before it connects again: stalled for
// stalledSeconds, then up to refillSeconds more for its ring to refill half
// way. As the half-full wait looks at the ring after each of its seconds,
// the pause lasts from stalledSeconds + 1 to stalledSeconds + refillSeconds
// seconds; text() says so, so that a log line names the pause that follows
// as it will be.
struct reconnectPause {
    int stalledSeconds;
    int refillSeconds;

    int shortestSeconds() const { return stalledSeconds + (refillSeconds > 0 ? 1 : 0); }
    int longestSeconds() const { return stalledSeconds + refillSeconds; }
    // The seconds it lasts, for a log line: "6-10", or "5" when both ends
    // are the same.
    std::string text() const;
    // "[waiting 6-10s]", as the stream senders' failure lines have it.
    std::string waitingTag() const { return "[waiting " + text() + "s]"; }
};

// After a failed resolve or connect, and after any failure of a Zarnoph
// connection.
constexpr reconnectPause pauseAfterFailedConnect{25, 5};
// After a Ranzel 1 connection was dropped.
constexpr reconnectPause pauseAfterDroppedConnection{5, 5};

class broadcastStallManager : public timedContentReport {
public:
    // The ring type of an encoder's output (encoderOutputBuffer derives
    // from it).
    typedef circularBuffer<char, ZEV_namespace::mutex> ring;

    broadcastStallManager() = default;
    broadcastStallManager(const broadcastStallManager &) = delete;
    broadcastStallManager &operator=(const broadcastStallManager &) = delete;

    // Adds b, stalled: it takes no audio until its first stream is up.
    void registerBroadcaster(const baseBroadcaster *b);
    // Removes b, and its mark from the stalled count.
    void unregisterBroadcaster(const baseBroadcaster *b);

    // Marks b stalled (its server takes no audio) or not (its stream is up);
    // setting the value it already has changes nothing.
    void setStall(const baseBroadcaster *b, bool stalled);

    // For a stalled b: whether its ring should be emptied now, that is the
    // programme is timed content or some registered sender streams.
    bool clearWhileWaiting(const baseBroadcaster *b) const;

    // Set by the decode thread: true while it plays a DJ, capture or relay,
    // false while it plays playlist files. A change is logged as
    // "[BROADCASTSTALLMANAGER] Timed content set to TRUE" (or FALSE).
    void setTimedContent(bool timed) override;

    // Marks b stalled, then waits `seconds` one-second steps, emptying r
    // after each step for which clearWhileWaiting(b) holds. b stays stalled
    // after the wait, until its stream is up again. Ends early only when the
    // global stop flag is set.
    void stalledWait(const baseBroadcaster *b, int seconds, ring &r);

    // Waits in one-second steps, at most `seconds` of them, until r holds at
    // least half its capacity (tested after each step). Ends early when the
    // global stop flag is set.
    void waitUntilBufferHalfFull(const baseBroadcaster *b, int seconds, ring &r);

    // The stalled wait, then the half-full wait, of the pause.
    void pauseBeforeReconnect(const baseBroadcaster *b, const reconnectPause &pause, ring &r);

    int registeredCount() const;
    int stalledCount() const;
    bool timedContent() const;

private:
    mutable ZEV_namespace::mutex m_lock;             // guards every field below
    std::map<const baseBroadcaster *, bool> m_stalled;  // sender to its stalled flag
    bool m_timedContent = false;
    int m_registered = 0;      // senders in m_stalled
    // senders in m_stalled whose flag is set
    int m_stalledCount = 0;
};

// The process's stall manager: created by the run method before any sender
// and deleted after every sender has been joined; null outside a run.
extern std::atomic<broadcastStallManager *> processStallManager;
