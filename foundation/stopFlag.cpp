#include "foundation/stopFlag.h"

#include <atomic>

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
std::atomic<bool> globalFaultStop{false};
}

bool stopFlag() { return globalStopFlag.load(); }

void setStopFlag(bool value) {
    if (!value) globalFaultStop.store(false);
    globalStopFlag.store(value);
    if (value) notifyEveryWakeSignal();
}

void stopForFault() {
    if (globalStopFlag.load()) return;
    // The fault mark goes first: whoever sees the flag set also sees why.
    globalFaultStop.store(true);
    globalStopFlag.store(true);
    notifyEveryWakeSignal();
}

bool stoppedByFault() { return globalFaultStop.load(); }

void stoppableSleep(int seconds) {
    // Setting the flag wakes the sleeper, so one sleep serves the whole time.
    if (seconds > 0 && !stopFlag()) {
        sleepUntilStopped(static_cast<int64_t>(seconds) * 1000);
    }
}

void stoppableSleep(int seconds, const std::function<bool()> &test) {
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
