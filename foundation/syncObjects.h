#pragma once
// Windows-style synchronisation objects on POSIX threads: a waitable base
// class, a mutex, a condition variable, events with manual or automatic reset,
// the scoped lock, the do-nothing lock policy and a blocking queue, plus the
// free wait functions under the names the Windows build uses at the same
// places.
//
// Every failure of the POSIX layer throws std::runtime_error with a fixed
// English text ("Could not create mutex", "Could not lock mutex", ...). The
// four free functions never throw: they turn failures into result codes.
//
// Every object may be used from any thread. No operation here holds two of
// these locks at once, so the objects impose no lock order of their own.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <vector>

class wakeSignal;

// Abstract base of every waitable object.
class Win32SyncObject {
public:
    virtual ~Win32SyncObject() = default;

    // Blocks until the object is signalled (for a mutex: until the caller
    // holds it).
    virtual void wait() = 0;

    // Waits at most ms milliseconds; -1 (or any negative value) waits without
    // limit and 0 tests once without blocking. True when the object was
    // signalled (or the mutex taken), false on time-out.
    virtual bool timedWait(int ms) = 0;

    // Asks the object to notify w whenever it becomes signalled, until
    // unwatch(w); false when the object cannot (a mutex), which
    // WaitForMultipleObjects then refuses.
    virtual bool watch(wakeSignal *) { return false; }
    virtual void unwatch(wakeSignal *) {}
};

namespace ZEV_namespace {

// A plain (non-recursive) POSIX mutex: a thread that locks it twice blocks
// itself. wait() is lock(), timedWait() is timedLock().
class mutex : public Win32SyncObject {
public:
    mutex();
    ~mutex() override;
    mutex(const mutex &) = delete;
    mutex &operator=(const mutex &) = delete;

    void lock();
    void unlock();

    // -1 (or any negative value): lock and return true. 0 to 99: one
    // non-blocking attempt. 100 or more: waits up to ms rounded down to whole
    // 100 ms for the mutex and takes it as soon as it is free, then false.
    // Throws "Could not trylock mutex" when an attempt fails for any reason
    // but the mutex being busy.
    bool timedLock(int ms);

    void wait() override { lock(); }
    bool timedWait(int ms) override { return timedLock(ms); }

    // The POSIX object, for the condition variable only.
    pthread_mutex_t *native() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

} // namespace ZEV_namespace

// A POSIX condition variable whose deadlines run on the monotonic clock, so
// a change of the system time neither shortens nor stretches a timed wait.
// Every operation that takes a mutex requires the caller to hold it.
class conditionVariable {
public:
    conditionVariable();
    ~conditionVariable();
    conditionVariable(const conditionVariable &) = delete;
    conditionVariable &operator=(const conditionVariable &) = delete;

    void signal();
    void broadcast();

    // Releases m while asleep and holds it again on return.
    void wait(ZEV_namespace::mutex &m);

    // As wait(), but gives up ms milliseconds from now: true when woken
    // before the deadline, false when it passed. Throws "timedWait error" on
    // any other result.
    bool timedWait(ZEV_namespace::mutex &m, int ms);

    // How many threads sleep in wait() or timedWait() now. A thread is
    // counted while it holds the mutex, before it sleeps, so once a caller
    // has read n, whatever it does next under that mutex finds those n
    // threads asleep (for tests that mean to wake a thread that blocked).
    int sleepers() const { return m_sleepers; }

private:
    pthread_cond_t m_cond;
    std::atomic<int> m_sleepers{0};  // changed with the waiter's mutex held
};

// A Windows-style event: a flag, the mutex that guards it and a condition
// variable on which waiters sleep. Created not signalled. A manual-reset
// event stays signalled until resetEvent(); an automatic-reset event is
// cleared by the wait (or test) that finds it signalled, so one setEvent()
// releases exactly one waiter.
class event : public Win32SyncObject {
public:
    explicit event(bool manualReset);
    ~event() override = default;
    event(const event &) = delete;
    event &operator=(const event &) = delete;

    // Sets the flag, then broadcasts (so when the broadcast fails the event
    // stays signalled).
    void setEvent();
    void resetEvent();

    void wait() override;

    // 0 tests once without blocking; -1 waits without limit; otherwise waits
    // until signalled or until ms milliseconds after the call have passed.
    bool timedWait(int ms) override;

    bool manualReset() const { return m_manualReset; }

    // How many threads sleep in wait() or timedWait() now (see
    // conditionVariable::sleepers()).
    int sleepingWaiters() const { return m_cond.sleepers(); }

    // setEvent() notifies every watching wakeSignal.
    bool watch(wakeSignal *w) override;
    void unwatch(wakeSignal *w) override;

private:
    // Consumes the signal of an automatic-reset event; m_lock must be held.
    bool _takeSignal();

    const bool m_manualReset;
    bool m_signalled = false;          // guarded by m_lock
    std::vector<wakeSignal *> m_watchers;  // guarded by m_lock
    ZEV_namespace::mutex m_lock;       // guards m_signalled and m_watchers
    conditionVariable m_cond;          // waiters for m_signalled
};

// Holds a lock for the lifetime of the object: LOCK::lock() in the
// constructor, LOCK::unlock() in the destructor. When lock() throws the
// exception leaves the constructor and nothing is held.
template <typename LOCK>
class scopedLock {
public:
    explicit scopedLock(LOCK &l) : m_lock(l) { m_lock.lock(); }
    // An unlock that fails ends the program: nothing can go on after it.
    // NOLINTNEXTLINE(bugprone-exception-escape)
    ~scopedLock() { m_lock.unlock(); }
    scopedLock(const scopedLock &) = delete;
    scopedLock &operator=(const scopedLock &) = delete;

private:
    LOCK &m_lock;
};

// The lock policy that does nothing: buffers instantiated with it are not
// synchronised and must be used by one thread at a time.
class nullLock {
public:
    void lock() {}
    void unlock() {}
};

// A first-in first-out queue shared between threads: push() never blocks,
// pop() waits while the queue is empty.
template <typename T>
class blockingQueue {
public:
    blockingQueue() = default;
    blockingQueue(const blockingQueue &) = delete;
    blockingQueue &operator=(const blockingQueue &) = delete;

    // Appends a copy and wakes one waiting pop().
    void push(const T &item) {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        m_queue.push_back(item);
        m_cond.signal();
    }

    // Waits while the queue is empty, then removes and returns the front.
    T pop() {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        while (m_queue.empty()) {
            m_cond.wait(m_lock);
        }
        T item = m_queue.front();
        m_queue.pop_front();
        return item;
    }

    // As pop(), but gives up after timeoutMs milliseconds: false (and item
    // untouched) when the queue stayed empty that long.
    bool pop(T &item, int timeoutMs) {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        if (m_queue.empty()) {
            m_cond.timedWait(m_lock, timeoutMs);
        }
        if (m_queue.empty()) {
            return false;
        }
        item = m_queue.front();
        m_queue.pop_front();
        return true;
    }

    size_t size() {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        return m_queue.size();
    }

private:
    std::deque<T> m_queue;        // guarded by m_lock
    ZEV_namespace::mutex m_lock;  // guards m_queue
    conditionVariable m_cond;     // pop() waits here while m_queue is empty
};

// Calls o->timedWait(ms): 1 when signalled, 0 on time-out, -1 when the test
// threw anything (or o is null).
int WaitForSingleObject(Win32SyncObject *o, int ms);

// As o.timedWait(ms) (an automatic-reset event's signal is consumed), but
// also ends, false, as soon as the global stop flag is set
// (foundation/stopFlag.h); a flag set already ends it at once unless the
// object is signalled. True when the object was signalled. For an object
// that cannot say it was set (a mutex) it is o.timedWait(ms) itself.
bool waitForObjectOrStop(Win32SyncObject &o, int ms);

// Tests the count objects in passes, each object tested with a time-out of 0
// (which consumes an automatic-reset event it finds signalled); objects found
// signalled earlier in the call are skipped. Between passes the thread sleeps
// until one of the objects is set; every object must be able to say so
// (events can; a mutex cannot and makes the call fail with -1 unless ms is
// 0). ms is the time-out in milliseconds: -1 (or any negative value) means no
// limit and 0 makes exactly one pass.
//
// Wait-any: returns the 1-based index of the first object found signalled;
// objects after it are not tested in that pass, so their signals stay.
// Wait-all: returns 1 once every object has been found signalled at least
// once during the call. Returns 0 on time-out and -1 when a test threw (or
// the arguments are unusable).
int WaitForMultipleObjects(int count, Win32SyncObject *const *objects, bool waitAll, int ms);

// setEvent() / resetEvent(): 1 on success, 0 when it threw (or e is null).
int SetEvent(event *e);
int ResetEvent(event *e);
