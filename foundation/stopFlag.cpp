/*
 * Keeps the process-wide stop flag and the fault mark as atomics, with a set of live stopFlagWatch
 * objects guarded by one mutex. Setting the flag true notifies every wakeSignal and then runs each
 * watch's function, so both sleepers and poll-style waits end. The two stoppableSleep forms rely
 * on that wake-up rather than rechecking the flag on a timer.
 */
#include "foundation/stopFlag.h"

#include <atomic>
#include <mutex>
#include <set>

#ifdef _WIN32
#include <chrono>
#include <thread>
#else
#include <sys/select.h>
#endif

#include "foundation/clock.h"
#include "foundation/wakeSignal.h"

namespace {
std::atomic<bool> globalStopFlag{false};
// Set only by stopForFault, just before the flag, and cleared only by setStopFlag(false).
std::atomic<bool> globalFaultStop{false};

// Every live stopFlagWatch.
std::mutex &watchLock()
{
    // A function-local static, so it is built on first use whichever file's code makes the first
    // watch.
    static std::mutex lock;
    return lock;
}

std::set<stopFlagWatch *> &watches()
{
    static std::set<stopFlagWatch *> all; // guarded by watchLock()
    return all;
}
}

stopFlagWatch::stopFlagWatch(std::function<void()> onStop) : m_onStop(std::move(onStop))
{
    std::lock_guard<std::mutex> lk(watchLock());
    watches().insert(this);
}

stopFlagWatch::~stopFlagWatch()
{
    std::lock_guard<std::mutex> lk(watchLock());
    watches().erase(this);
}

void runStopFlagWatches()
{
    std::lock_guard<std::mutex> lk(watchLock());
    // Runs under the lock that the destructor takes, which is why a watch's function never runs
    // after its destructor returns; a function that made or destroyed a watch would try to take
    // this non-recursive lock again.
    for (stopFlagWatch *w : watches()) w->m_onStop();
}

bool stopFlag() { return globalStopFlag.load(); }

void setStopFlag(bool value) {
    // Cleared before the flag goes false, so a new run never starts with the previous run's fault
    // still marked.
    if (!value) globalFaultStop.store(false);
    globalStopFlag.store(value);
    if (value) {
        notifyEveryWakeSignal();
        runStopFlagWatches();
    }
}

void stopForFault() {
    // A stop already set, of any kind, is left as it was: no fault mark and no second round of
    // notifications.
    if (globalStopFlag.load()) return;
    // The fault mark goes first: whoever sees the flag set also sees why.
    globalFaultStop.store(true);
    globalStopFlag.store(true);
    notifyEveryWakeSignal();
    runStopFlagWatches();
}

bool stoppedByFault() { return globalFaultStop.load(); }

void stoppableSleep(int seconds) {
    // Setting the flag wakes the sleeper, so one sleep serves the whole time.
    if (seconds > 0 && !stopFlag()) {
        sleepUntilStopped(static_cast<int64_t>(seconds) * 1000);
    }
}

void stoppableSleep(int seconds, const std::function<bool()> &test) {
    // Example: seconds 3 makes at most three one-second sleeps, with test run after each; 0 or
    // less returns at once.
    for (int i = 0; i < seconds; ++i) {
        if (stopFlag()) {
            return;
        }
        if (sleepUntilStopped(1000)) {
            return;
        }
        if (test && test()) {
            return;
        }
    }
}

int selectSleep(int seconds, int microseconds) {
#ifdef _WIN32
    // The socket library's select refuses a call without sockets.
    std::this_thread::sleep_for(std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds));
    return 0;
#else
    timeval tv{};
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    return select(0, nullptr, nullptr, nullptr, &tv);
#endif
}
