#pragma once
// The process clock: the one seam through which the program reads the time
// and makes its long waits (stall limits, reconnect pauses, stale limits, log
// rotation, the sleeps of worker loops). Production runs on the system clock;
// a test installs a manualClock and runs waits of minutes or days in
// milliseconds.
//
// How to use it (every component):
//   - time of day / time stamps:      wallMicroseconds(), wallSeconds()
//   - deadlines and elapsed time:     steadyMilliseconds(), steadySeconds()
//                                     (never jump)
//   - stream pacing (scaled):         nowMilliseconds()
//   - waiting:                        sleepMilliseconds(ms, wakeTest), or
//                                     stoppableSleep() of foundation/stopFlag.h;
//                                     sleepWatching(ms, wakeTest, signal)
//                                     when a wakeSignal reports the change
// Every interval (pacing, time-outs, bans, rate limits of log lines,
// retries, send times of titles, log rotation) is measured on the monotonic
// time, so that a step of the system clock changes no rate and no time-out;
// the wall time only dates things (the calendar with its windows and the
// retries within them, file names, log stamps, dates shown to the
// operator).
// Keep the production constants as they are (25000 ms, 30 s, 86400000 ms...);
// never call sleep(), std::this_thread::sleep_for or time() for such waits.
// Short real-time waits of the synchronisation objects (event and lock
// time-outs, 1 ms polling) do not go through the seam.
//
// In a test:
//   manualClock clock;                  // starts at the real time of day
//   scopedClock useIt(clock);           // the process clock until scope end
//   ... start the worker ...
//   clock.waitForSleepers(1);           // the worker is now asleep on it
//   clock.advance(30000);               // 30 s pass; due sleepers wake
// or clock.setAutoAdvance(true): every sleep then moves the time forward by
// its own length and returns at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

class wakeSignal;

// A source of time and of sleeps. Implementations are safe to call from any
// thread.
class clockSource {
public:
    virtual ~clockSource() = default;

    // Wall-clock time in microseconds since 1970-01-01 00:00 UTC; follows
    // changes of the system time.
    virtual int64_t wallMicroseconds() const = 0;

    // Monotonic milliseconds from an arbitrary origin, for deadlines.
    virtual int64_t steadyMilliseconds() const = 0;

    // Sleeps ms milliseconds of this clock's time. When wake is given it is
    // tested before sleeping and at least every 100 ms of real time (and on
    // every advance of a manual clock); the sleep returns true as soon as it
    // yields true, false when the whole time has passed. A wait for a change
    // that a wakeSignal reports uses sleepWatching instead, so it does not
    // wake every 100 ms.
    virtual bool sleepFor(int64_t ms, const std::function<bool()> &wake) = 0;

    // Sleeps ms milliseconds of this clock's time or until the stop flag is
    // set; true when the flag ended it. The same as sleepFor(ms, stopFlag);
    // the system clock sleeps without looking at the flag in between, since
    // setting it wakes the sleeper.
    virtual bool sleepUntilStopped(int64_t ms);

    // As sleepFor with a wake test (which must be given), and the test also
    // runs whenever signal is notified, so a change that the signal reports
    // ends the sleep at once. The system clock sleeps on the signal alone
    // (setting the stop flag notifies it too); other clocks test as sleepFor
    // does.
    virtual bool sleepWatching(int64_t ms, const std::function<bool()> &wake, wakeSignal &signal);

    // The longest real time a wait outside the clock (a poll() for a socket
    // with a deadline on this clock) may block in one piece before it looks
    // at the clock again, for ms milliseconds of this clock's time left: ms
    // itself for the system clock, a few milliseconds for a clock whose time
    // moves by other means.
    virtual int64_t realWaitSlice(int64_t ms) const { return ms; }
};

// The real clocks of the system.
class systemClock : public clockSource {
public:
    int64_t wallMicroseconds() const override;
    int64_t steadyMilliseconds() const override;
    bool sleepFor(int64_t ms, const std::function<bool()> &wake) override;
    bool sleepUntilStopped(int64_t ms) override;
    bool sleepWatching(int64_t ms, const std::function<bool()> &wake, wakeSignal &signal) override;
};

// A clock for tests whose time moves only when told to. Sleepers block until
// the clock's time reaches their end (or their wake test holds).
class manualClock : public clockSource {
public:
    // Starts at the given wall time (default: the real time now), and at the
    // real monotonic time now.
    explicit manualClock(int64_t startWallMicroseconds = systemClock().wallMicroseconds());
    // Starts at the given wall and monotonic times.
    manualClock(int64_t startWallMicroseconds, int64_t startSteadyMilliseconds);
    // Releases every sleeper (as setAutoAdvance(true)) and waits until none is
    // left.
    ~manualClock() override;
    manualClock(const manualClock &) = delete;
    manualClock &operator=(const manualClock &) = delete;

    int64_t wallMicroseconds() const override;
    int64_t steadyMilliseconds() const override;
    bool sleepFor(int64_t ms, const std::function<bool()> &wake) override;
    // At most 5 ms: the time may move at any moment.
    int64_t realWaitSlice(int64_t ms) const override;

    // Moves both the wall and the monotonic time forward by ms and wakes the
    // sleepers that are due.
    void advance(int64_t ms);

    // Sets the wall time only, as a change of the system time would (the
    // monotonic time does not move).
    void setWallMicroseconds(int64_t us);

    // On: every sleep (also one already waiting) moves the time to its own
    // end and returns.
    void setAutoAdvance(bool on);

    // Threads now asleep on this clock.
    int sleepers() const;

    // Waits (in real time, at most realTimeout) until at least n threads are
    // asleep on this clock; true when they are.
    bool waitForSleepers(int n, std::chrono::milliseconds realTimeout = std::chrono::seconds(10)) const;

private:
    void _advance(int64_t ms);

    mutable std::mutex m_lock;               // guards every field below
    mutable std::condition_variable m_changed;  // time or sleeper count changed
    int64_t m_wallMicroseconds;
    int64_t m_steadyMilliseconds;
    bool m_autoAdvance = false;
    int m_sleepers = 0;
};

// The process clock: the system clock unless a scopedClock installed another.
clockSource &processClock();

// Makes c the process clock for the lifetime of the object, then restores the
// previous one. Install before starting the threads that use it, and end
// them before the object goes.
class scopedClock {
public:
    explicit scopedClock(clockSource &c);
    ~scopedClock();
    scopedClock(const scopedClock &) = delete;
    scopedClock &operator=(const scopedClock &) = delete;

private:
    clockSource *m_previous;
};

// Shorthands for the process clock.
int64_t wallMicroseconds();
int64_t wallSeconds();
int64_t steadyMilliseconds();
// steadyMilliseconds() in whole seconds (rounded down).
int64_t steadySeconds();
bool sleepMilliseconds(int64_t ms, const std::function<bool()> &wake = nullptr);
bool sleepUntilStopped(int64_t ms);
bool sleepWatching(int64_t ms, const std::function<bool()> &wake, wakeSignal &signal);

// The local calendar time of t, safe from any thread: false (out untouched)
// when the system cannot convert it.
bool localCalendarTime(std::time_t t, std::tm &out);

// The factor of the stream senders' clock; 1 when the process starts. The
// application sets it at the start of every run, before the senders start.
extern std::atomic<int64_t> timeMultiplier;

// Monotonic milliseconds (steadyMilliseconds(), from an arbitrary origin)
// multiplied by timeMultiplier, modulo 2^64. Paces the stream senders: a
// multiplier of 2 makes them send twice as fast, and a step of the system
// time changes nothing.
uint64_t nowMilliseconds();
