#pragma once
// The pacing window of an endpoint's audio sender: how many encoded bytes
// may leave now so that the server receives the stream at its bit rate.
//
// The window starts at a moment (nowMilliseconds(), the scaled monotonic
// stream clock, so a step of the system time neither bursts nor stalls the
// stream) and counts the bytes loaded since. The credit is what the elapsed time
// allows at the encoder's measured bit rate (the configured one while none is
// measured) minus what was loaded, released only once it reaches a third of
// a second of audio (bit rate / 24 bytes), so that audio leaves in a few
// larger pieces rather than a stream of tiny ones.
//
// Pacing counts from now: the credit never exceeds creditCapMilliseconds of
// audio. Time in which the sender had nothing to send (no audio from the
// encoder, a held programme, a slow command, a connection coming back) is
// forgotten beyond that, so it never leaves afterwards as a burst that a
// server would hand on to its listeners; a shorter hiccup is still caught
// up.
//
// Belongs to one sender's thread.

#include <cstdint>
#include <string>

class sendPacer {
public:
    sendPacer();

    // Starts the window now with nothing loaded.
    void restart();

    // Counts bytes loaded for sending.
    void loaded(uint64_t bytes) { m_bytesLoaded += bytes; }

    // The bytes that may be loaded now, or 0 below the threshold. A stream
    // clock that went backwards (its 64-bit count wrapped) restarts the window, logs the warning
    // logPrefix + "error: Timer skew negative!" and allows the threshold.
    // With debug on, each non-zero credit is logged as logPrefix + "delta=..
    // raw_credit=.. credit=.. BPS=..".
    // A credit above creditCapMilliseconds of audio is cut to that, and the
    // window counts the time beyond as if its bytes had been loaded.
    uint64_t credit(int32_t bitRate, double measuredBitRate, bool debug, const std::string &logPrefix);

    // Milliseconds of the stream clock until credit() reaches its threshold
    // at these rates (0 when it has; 0 too when the rate is 0, as nothing
    // can be told then). Lets a sender with no credit sleep until it has
    // some instead of asking every pass.
    uint64_t millisecondsUntilCredit(int32_t bitRate, double measuredBitRate) const;

    // The most audio, in milliseconds at the rate, that may be owed to the
    // server at any moment.
    static constexpr uint64_t creditCapMilliseconds = 2000;

private:
    uint64_t m_start = 0;        // nowMilliseconds() at the window's start
    uint64_t m_bytesLoaded = 0;  // since the window's start
};
