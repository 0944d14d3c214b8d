#include "foundation/clock.h"

#include <sys/types.h>

#include <algorithm>
#include <ctime>

#include "foundation/stopFlag.h"
#include "foundation/wakeSignal.h"

// Dates past January 2038 and files over 2 GiB need 64-bit time_t and off_t;
// a 32-bit build gets them from -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64.
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits (build with -D_TIME_BITS=64)");
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits (build with -D_FILE_OFFSET_BITS=64)");

std::atomic<int64_t> timeMultiplier{1};

namespace {

std::atomic<clockSource *> installedClock{nullptr};

// How often a sleeper looks at a wake test that no signal reports. Only
// sleepFor with such a test polls it; the program's waits for a queue, a
// socket or the stop sleep on their signal instead (sleepWatching,
// sleepUntilStopped, socketOps::waitForSocketOrStop), and its remaining
// sleepFor callers test the stop flag only, which the signal below reports.
constexpr int64_t wakeTestPeriodMs = 100;

int64_t steadyNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

int64_t systemClock::wallMicroseconds() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t systemClock::steadyMilliseconds() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sleepers with a wake test wait on this signal, which the stop flag
// notifies, so a stop ends their sleep at once; other wake tests are looked
// at every wakeTestPeriodMs.
static wakeSignal &sleepersSignal() {
    static wakeSignal woken;
    return woken;
}

bool clockSource::sleepUntilStopped(int64_t ms) { return sleepFor(ms, stopFlag); }

bool systemClock::sleepUntilStopped(int64_t ms) {
    // The signal's deadline is taken after now, so the sleep is never shorter
    // than ms.
    return sleepersSignal().waitFor(stopFlag, ms < 0 ? 0 : ms);
}

bool clockSource::sleepWatching(int64_t ms, const std::function<bool()> &wake, wakeSignal &) {
    return sleepFor(ms, wake);
}

bool systemClock::sleepWatching(int64_t ms, const std::function<bool()> &wake, wakeSignal &signal) {
    return signal.waitFor(wake, ms < 0 ? 0 : ms);
}

bool systemClock::sleepFor(int64_t ms, const std::function<bool()> &wake) {
    // Counted in nanoseconds so that the sleep is never shorter than ms.
    const int64_t end = steadyNanoseconds() + ms * 1000000;
    wakeSignal &woken = sleepersSignal();
    for (;;) {
        if (wake && wake()) {
            return true;
        }
        const int64_t left = end - steadyNanoseconds();
        if (left <= 0) {
            return false;
        }
        if (wake) {
            const int64_t sliceMs = std::min<int64_t>((left + 999999) / 1000000, wakeTestPeriodMs);
            if (woken.waitFor(wake, sliceMs)) {
                return true;
            }
            continue;
        }
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(left / 1000000000);
        ts.tv_nsec = static_cast<long>(left % 1000000000);
        nanosleep(&ts, nullptr);
    }
}

manualClock::manualClock(int64_t startWallMicroseconds)
    : manualClock(startWallMicroseconds, systemClock().steadyMilliseconds()) {}

manualClock::manualClock(int64_t startWallMicroseconds, int64_t startSteadyMilliseconds)
    : m_wallMicroseconds(startWallMicroseconds), m_steadyMilliseconds(startSteadyMilliseconds) {}

manualClock::~manualClock() {
    std::unique_lock<std::mutex> lk(m_lock);
    m_autoAdvance = true;
    m_changed.notify_all();
    m_changed.wait(lk, [this] { return m_sleepers == 0; });
}

int64_t manualClock::wallMicroseconds() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_wallMicroseconds;
}

int64_t manualClock::steadyMilliseconds() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_steadyMilliseconds;
}

void manualClock::_advance(int64_t ms) {
    m_steadyMilliseconds += ms;
    m_wallMicroseconds += ms * 1000;
    m_changed.notify_all();
}

bool manualClock::sleepFor(int64_t ms, const std::function<bool()> &wake) {
    std::unique_lock<std::mutex> lk(m_lock);
    const int64_t end = m_steadyMilliseconds + std::max<int64_t>(ms, 0);
    ++m_sleepers;
    m_changed.notify_all();
    bool woken = false;
    for (;;) {
        if (wake) {
            // The test may take locks of its own; never run it under ours.
            lk.unlock();
            woken = wake();
            lk.lock();
            if (woken) {
                break;
            }
        }
        if (m_steadyMilliseconds >= end) {
            break;
        }
        if (m_autoAdvance) {
            _advance(end - m_steadyMilliseconds);
            break;
        }
        m_changed.wait_for(lk, std::chrono::milliseconds(wake ? 5 : wakeTestPeriodMs));
    }
    --m_sleepers;
    m_changed.notify_all();
    return woken;
}

int64_t manualClock::realWaitSlice(int64_t ms) const { return std::min<int64_t>(ms, 5); }

void manualClock::advance(int64_t ms) {
    std::lock_guard<std::mutex> lk(m_lock);
    _advance(ms);
}

void manualClock::setWallMicroseconds(int64_t us) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_wallMicroseconds = us;
    m_changed.notify_all();
}

void manualClock::setAutoAdvance(bool on) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_autoAdvance = on;
    m_changed.notify_all();
}

int manualClock::sleepers() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_sleepers;
}

bool manualClock::waitForSleepers(int n, std::chrono::milliseconds realTimeout) const {
    std::unique_lock<std::mutex> lk(m_lock);
    return m_changed.wait_for(lk, realTimeout, [this, n] { return m_sleepers >= n; });
}

clockSource &processClock() {
    // Never destroyed: threads still running while the process exits (a
    // logger that was never shut down) keep reading the time.
    static systemClock *const real = new systemClock();
    clockSource *c = installedClock.load();
    return c != nullptr ? *c : *real;
}

scopedClock::scopedClock(clockSource &c) : m_previous(installedClock.exchange(&c)) {}

scopedClock::~scopedClock() { installedClock.store(m_previous); }

int64_t wallMicroseconds() { return processClock().wallMicroseconds(); }

int64_t wallSeconds() {
    const int64_t us = wallMicroseconds();
    return us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
}

int64_t steadyMilliseconds() { return processClock().steadyMilliseconds(); }

int64_t steadySeconds() {
    const int64_t ms = steadyMilliseconds();
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

bool sleepMilliseconds(int64_t ms, const std::function<bool()> &wake) { return processClock().sleepFor(ms, wake); }

bool sleepUntilStopped(int64_t ms) { return processClock().sleepUntilStopped(ms); }

bool sleepWatching(int64_t ms, const std::function<bool()> &wake, wakeSignal &signal) {
    return processClock().sleepWatching(ms, wake, signal);
}

uint64_t nowMilliseconds() {
    const uint64_t ms = static_cast<uint64_t>(steadyMilliseconds());
    return ms * static_cast<uint64_t>(timeMultiplier.load());
}

bool localCalendarTime(std::time_t t, std::tm &out)
{
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &t) != 0)
        return false;
#else
    if (!localtime_r(&t, &local))
        return false;
#endif
    out = local;
    return true;
}
