/*
 * Implements the Windows-style objects on pthreads: a mutex, a condition variable whose timed
 * waits use waitClock, and events built from a flag, a mutex and a condition variable. Timed waits
 * take an absolute deadline from deadlineAfter, while event::timedWait keeps its own monotonic
 * deadline across wake-ups. Events notify every watching wakeSignal from setEvent. This lets
 * WaitForMultipleObjects and waitForObjectOrStop sleep on one wakeSignal and retest each object
 * with a zero time-out after a notification. The free functions turn thrown failures into result
 * codes.
 */
#include "foundation/syncObjects.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "foundation/stopFlag.h"
#include "foundation/wakeSignal.h"

namespace {

// The clock of timed waits: monotonic where the condition variable can be
// told so; the Windows thread library measures its timed waits on the
// real-time clock only.
#ifdef _WIN32
const clockid_t waitClock = CLOCK_REALTIME;
#else
const clockid_t waitClock = CLOCK_MONOTONIC;
#endif

// The clock of timed mutex locks: the wait clock, except where only
// pthread_mutex_timedlock (real-time clock) may be used: the Windows thread
// library has no other, and ThreadSanitizer's runtime does not follow
// pthread_mutex_clocklock (it would take the lock for never taken).
#if defined(_WIN32) || defined(__SANITIZE_THREAD__)
#define ORVID_MUTEX_LOCKS_ON_REAL_TIME 1
const clockid_t lockClock = CLOCK_REALTIME;
#else
const clockid_t lockClock = waitClock;
#endif

// The present moment of the clock plus ms milliseconds.
timespec deadlineAfter(int ms, clockid_t clock = waitClock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // ms % 1000 adds at most 999 ms, so one carry is enough: a clock at 0.9 s plus 250 ms gives 1
    // 150 000 000 ns, which becomes one more second and 150 000 000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Only differences of this value are used, as event::timedWait's deadline; its origin does not
    // matter.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

namespace ZEV_namespace {

mutex::mutex() {
    if (pthread_mutex_init(&m_mutex, nullptr) != 0) {
        throw std::runtime_error("Could not create mutex");
    }
}

mutex::~mutex() { pthread_mutex_destroy(&m_mutex); }

void mutex::lock() {
    if (pthread_mutex_lock(&m_mutex) != 0) {
        throw std::runtime_error("Could not lock mutex");
    }
}

void mutex::unlock() {
    if (pthread_mutex_unlock(&m_mutex) != 0) {
        throw std::runtime_error("Could not unlock mutex");
    }
}

bool mutex::timedLock(int ms) {
    if (ms < 0) {
        lock();
        return true;
    }
    // Below 100 ms the wait is one trylock, since wholeSteps below would round the wait down to
    // nothing.
    if (ms < 100) {
        const int r = pthread_mutex_trylock(&m_mutex);
        if (r == 0) {
            return true;
        }
        if (r == EBUSY) {
            return false;
        }
        throw std::runtime_error("Could not trylock mutex");
    }
    // Example: ms 250 gives wholeSteps 2 and a deadline 200 ms ahead on lockClock.
    const int wholeSteps = ms / 100;
    const timespec deadline = deadlineAfter(wholeSteps * 100, lockClock);
#ifdef ORVID_MUTEX_LOCKS_ON_REAL_TIME
    // Takes an absolute deadline on the real-time clock, which is why lockClock is CLOCK_REALTIME
    // under this macro.
    const int r = pthread_mutex_timedlock(&m_mutex, &deadline);
#else
    const int r = pthread_mutex_clocklock(&m_mutex, lockClock, &deadline);
#endif
    if (r == 0) {
        return true;
    }
    if (r == ETIMEDOUT) {
        return false;
    }
    throw std::runtime_error("Could not trylock mutex");
}

} // namespace ZEV_namespace

conditionVariable::conditionVariable() {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        throw std::runtime_error("Could not create conditionVariable");
    }
#ifdef _WIN32
    const bool ok = pthread_cond_init(&m_cond, &attr) == 0;
#else
    // The clock is set on the attribute before init, so timed waits measure against waitClock, the
    // same default clock that deadlineAfter reads.
    const bool ok = pthread_condattr_setclock(&attr, waitClock) == 0 && pthread_cond_init(&m_cond, &attr) == 0;
#endif
    // Destroyed on both paths before any throw; destroying it does not affect a condition variable
    // already initialised from it.
    pthread_condattr_destroy(&attr);
    if (!ok) {
        throw std::runtime_error("Could not create conditionVariable");
    }
}

conditionVariable::~conditionVariable() { pthread_cond_destroy(&m_cond); }

void conditionVariable::signal() {
    if (pthread_cond_signal(&m_cond) != 0) {
        throw std::runtime_error("Could not signal condition variable");
    }
}

void conditionVariable::broadcast() {
    if (pthread_cond_broadcast(&m_cond) != 0) {
        throw std::runtime_error("Could not broadcast on condition variable");
    }
}

void conditionVariable::wait(ZEV_namespace::mutex &m) {
    // Counted while the caller still holds m, before pthread_cond_wait releases it, so sleepers()
    // read under that mutex already includes this thread.
    ++m_sleepers;
    const int r = pthread_cond_wait(&m_cond, m.native());
    --m_sleepers;
    if (r != 0) {
        throw std::runtime_error("Could not wait on condition variable");
    }
}

bool conditionVariable::timedWait(ZEV_namespace::mutex &m, int ms) {
    // A negative ms becomes a deadline of now, so the wait ends at once with a time-out.
    const timespec deadline = deadlineAfter(ms < 0 ? 0 : ms);
    ++m_sleepers;
    const int r = pthread_cond_timedwait(&m_cond, m.native(), &deadline);
    --m_sleepers;
    // A result of 0 also covers spurious wake-ups, so callers recheck their own condition, as
    // event::wait and event::timedWait do.
    if (r == 0) {
        return true;
    }
    if (r == ETIMEDOUT) {
        return false;
    }
    throw std::runtime_error("timedWait error");
}

event::event(bool manualReset) : m_manualReset(manualReset) {}

void event::setEvent() {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_signalled = true;
    // Watchers are notified under m_lock, the lock unwatch takes, so a wakeSignal is never
    // notified once unwatch has returned.
    for (wakeSignal *w : m_watchers) {
        w->notify();
    }
    // Every waiter wakes; for an automatic-reset event only the first to reach _takeSignal keeps
    // the signal, and the rest find it cleared.
    m_cond.broadcast();
}

bool event::watch(wakeSignal *w) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_watchers.push_back(w);
    // Always accepted; this true result is what lets WaitForMultipleObjects use events.
    return true;
}

void event::unwatch(wakeSignal *w) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    // Removes every entry for w, so one unwatch also undoes a repeated watch.
    m_watchers.erase(std::remove(m_watchers.begin(), m_watchers.end(), w), m_watchers.end());
}

void event::resetEvent() {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_signalled = false;
}

// Example: an automatic-reset event set once and tested twice yields true, then false; a
// manual-reset event yields true both times.
bool event::_takeSignal() {
    if (!m_signalled) {
        return false;
    }
    if (!m_manualReset) {
        m_signalled = false;
    }
    return true;
}

void event::wait() {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    // A loop, because a spurious wake-up or another waiter taking an automatic-reset signal first
    // both leave m_signalled false.
    while (!m_signalled) {
        m_cond.wait(m_lock);
    }
    _takeSignal();
}

bool event::timedWait(int ms) {
    if (ms < 0) {
        wait();
        return true;
    }
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (ms == 0) {
        return _takeSignal();
    }
    // One deadline for the whole call: a wake-up that finds the signal
    // already taken by another waiter waits only for the time that is left,
    // so the time-out is honoured however often the event is set.
    const int64_t deadline = monotonicMs() + ms;
    for (;;) {
        if (_takeSignal()) {
            return true;
        }
        // Example: ms 500, woken after 300 ms by a signal that another waiter took, waits only the
        // 200 ms that are left.
        const int64_t left = deadline - monotonicMs();
        if (left <= 0 || !m_cond.timedWait(m_lock, static_cast<int>(left))) {
            // After a time-out the flag is tested once more, so a setEvent right at the deadline
            // still counts.
            return _takeSignal();
        }
    }
}

int WaitForSingleObject(Win32SyncObject *o, int ms) {
    if (o == nullptr) {
        return -1;
    }
    try {
        return o->timedWait(ms) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

namespace {

// Asks every object to notify one wakeSignal while a wait lasts.
class watchAll {
public:
    watchAll(int count, Win32SyncObject *const *objects, wakeSignal &w)
        : m_objects(objects, objects + count), m_signal(w) {
        // Every object is asked even after one refuses, since the destructor unwatches every
        // object in the list.
        for (Win32SyncObject *o : m_objects) {
            if (!o->watch(&w)) {
                m_everyOne = false;
            }
        }
    }
    ~watchAll() {
        for (Win32SyncObject *o : m_objects) {
            o->unwatch(&m_signal);
        }
    }
    watchAll(const watchAll &) = delete;
    watchAll &operator=(const watchAll &) = delete;

    // True when every object notifies when it is set.
    bool everyOne() const { return m_everyOne; }

private:
    std::vector<Win32SyncObject *> m_objects;
    wakeSignal &m_signal;
    bool m_everyOne = true;
};

} // namespace

int WaitForMultipleObjects(int count, Win32SyncObject *const *objects, bool waitAll, int ms) {
    if (count < 1 || objects == nullptr) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (objects[i] == nullptr) {
            return -1;
        }
    }
    try {
        std::vector<bool> seen(static_cast<size_t>(count), false);
        int seenCount = 0;
        int result = 0;
        // One pass over the objects; true when the wait is over.
        const auto pass = [&] {
            for (int i = 0; i < count; ++i) {
                // A zero time-out consumes an automatic-reset signal, and the seen mark keeps
                // wait-all from testing that object again.
                if (seen[static_cast<size_t>(i)] || !objects[i]->timedWait(0)) {
                    continue;
                }
                if (!waitAll) {
                    result = i + 1;
                    return true;
                }
                seen[static_cast<size_t>(i)] = true;
                // Example: three events, the second and third set before the call: the first pass
                // marks both, seenCount 2; once the first event is set the next pass marks it and
                // returns 1.
                if (++seenCount == count) {
                    result = 1;
                    return true;
                }
            }
            return false;
        };
        // One pass needs no watching, so a mutex is accepted only here.
        if (ms == 0) {
            return pass() ? result : 0;
        }
        wakeSignal woken;
        // The watching is registered before waitFor runs, so any setEvent from then on notifies
        // woken.
        const watchAll watching(count, objects, woken);
        if (!watching.everyOne()) {
            return -1;
        }
        return woken.waitFor(pass, ms) ? result : 0;
    } catch (...) {
        return -1;
    }
}

bool waitForObjectOrStop(Win32SyncObject &o, int ms) {
    Win32SyncObject *const objects[] = {&o};
    wakeSignal woken;  // notified by the object and by the stop flag
    const watchAll watching(1, objects, woken);
    if (!watching.everyOne()) {
        // A mutex cannot notify, so the stop flag cannot cut its wait short; the plain timed wait
        // is used.
        return o.timedWait(ms);
    }
    bool signalled = false;
    woken.waitFor(
        [&] {
            // Each test consumes an automatic-reset signal; signalled keeps it for the result,
            // because the lambda can also return true for the stop flag alone.
            signalled = o.timedWait(0);
            return signalled || stopFlag();
        },
        ms);
    return signalled;
}

int SetEvent(event *e) {
    if (e == nullptr) {
        return 0;
    }
    try {
        e->setEvent();
        return 1;
    } catch (...) {
        return 0;
    }
}

int ResetEvent(event *e) {
    if (e == nullptr) {
        return 0;
    }
    try {
        e->resetEvent();
        return 1;
    } catch (...) {
        return 0;
    }
}
