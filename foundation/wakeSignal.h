#pragma once
// A wake-up that threads wait on and other threads give: the side that
// changes some state calls notify() after the change, the waiting side
// re-tests its condition after every notify() and sleeps in between, so a
// wait ends as soon as its condition holds instead of at the next poll.
//
// Setting the stop flag (foundation/stopFlag.h) notifies every live
// wakeSignal, so a wait whose test includes stopFlag() ends at once when a
// run stops.
//
// Thread-safe. The test passed to waitFor() runs without the signal's own
// lock held, so it may take any lock of its own; notify() may be called
// with any lock held that the test does not take.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class wakeSignal {
public:
    wakeSignal();
    ~wakeSignal();
    wakeSignal(const wakeSignal &) = delete;
    wakeSignal &operator=(const wakeSignal &) = delete;

    // Wakes every thread in waitFor() to test its condition again.
    void notify();

    // Returns true as soon as test() yields true, testing it at the start and
    // after every notify(); false when ms milliseconds passed first (the
    // test is run once more at the end). A negative ms waits without limit;
    // 0 tests once. Exceptions of test() pass through.
    bool waitFor(const std::function<bool()> &test, int64_t ms);

private:
    std::mutex m_lock;              // guards m_generation
    std::condition_variable m_cond; // waiters for a change of m_generation
    uint64_t m_generation = 0;      // count of notify() calls
};

// Notifies every live wakeSignal; the stop flag calls it when it is set.
void notifyEveryWakeSignal();
