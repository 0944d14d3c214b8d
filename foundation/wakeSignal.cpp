#include "foundation/wakeSignal.h"

#include <chrono>
#include <set>

namespace {

// Every live wakeSignal, so that setting the stop flag reaches them all.
std::mutex &registryLock()
{
    static std::mutex lock;
    return lock;
}

std::set<wakeSignal *> &registry()
{
    static std::set<wakeSignal *> signals; // guarded by registryLock()
    return signals;
}

} // namespace

wakeSignal::wakeSignal()
{
    std::lock_guard<std::mutex> lk(registryLock());
    registry().insert(this);
}

wakeSignal::~wakeSignal()
{
    std::lock_guard<std::mutex> lk(registryLock());
    registry().erase(this);
}

void wakeSignal::notify()
{
    {
        std::lock_guard<std::mutex> lk(m_lock);
        ++m_generation;
    }
    m_cond.notify_all();
}

bool wakeSignal::waitFor(const std::function<bool()> &test, int64_t ms)
{
    using steady = std::chrono::steady_clock;
    const steady::time_point deadline = steady::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lk(m_lock);
            seen = m_generation;
        }
        // A notify() after this test bumps the generation, so the wait below
        // cannot miss it.
        if (test()) return true;
        std::unique_lock<std::mutex> lk(m_lock);
        const auto changed = [this, seen] { return m_generation != seen; };
        if (ms < 0) {
            m_cond.wait(lk, changed);
        } else if (!m_cond.wait_until(lk, deadline, changed)) {
            lk.unlock();
            return test();
        }
    }
}

void notifyEveryWakeSignal()
{
    std::lock_guard<std::mutex> lk(registryLock());
    for (wakeSignal *s : registry()) s->notify();
}
