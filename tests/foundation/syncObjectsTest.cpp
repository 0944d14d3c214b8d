// Events, waits, the timed lock and the blocking queue, exercised with real
// threads. Real-time waits only ever check lower bounds or use generous upper
// bounds.

#include "foundation/syncObjects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/testSupport.h"

namespace {

using steady = std::chrono::steady_clock;

// Whole milliseconds since start; duration_cast truncates, so 299.9 ms reads 299 and a lower bound
// of 300 needs a full 300 ms.
long long msSince(steady::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
}

// A waitable object whose test always fails, as an event whose mutex cannot
// be locked would.
class brokenObject : public Win32SyncObject {
public:
    // Both waits throw, so the tests below can check that WaitForSingleObject and
    // WaitForMultipleObjects turn a thrown std::runtime_error into -1.
    void wait() override { throw std::runtime_error("Could not lock mutex"); }
    bool timedWait(int) override { throw std::runtime_error("Could not lock mutex"); }
};

// One SetEvent followed by three 0 ms tests: an automatic event answers 1 once and then 0, while a
// manual one answers 1 every time until ResetEvent.
TEST(EventTest, ResetModesDecideHowManyTestsOneSignalSatisfies) {
    struct Case {
        bool manualReset;
        std::vector<int> resultsAfterOneSet;
    };
    const Case cases[] = {
        {false, {1, 0, 0}},
        {true, {1, 1, 1}},
    };
    for (const Case &c : cases) {
        event e(c.manualReset);
        // WaitForSingleObject returns 1 when signalled and 0 when not; SetEvent and ResetEvent
        // return 1 on success.
        EXPECT_EQ(WaitForSingleObject(&e, 0), 0) << "a new event is not signalled";
        EXPECT_EQ(SetEvent(&e), 1);
        for (int expected : c.resultsAfterOneSet) {
            EXPECT_EQ(WaitForSingleObject(&e, 0), expected) << "manual=" << c.manualReset;
        }
        EXPECT_EQ(ResetEvent(&e), 1);
        EXPECT_EQ(WaitForSingleObject(&e, 0), 0);
    }
}

TEST(EventTest, OneSetReleasesExactlyOneOfTwoBlockedWaitersOfAnAutomaticEvent) {
    event e(false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            e.wait();
            ++released;
        });
    }
    // Waiting until both threads sleep makes the single set reach two blocked waiters, not one
    // waiter and a thread that has not started waiting yet.
    ASSERT_TRUE(testsupport::waitUntil([&] { return e.sleepingWaiters() == 2; }));
    e.setEvent();
    // The released waiter took the signal, so the other one, woken by the
    // same set, is asleep again.
    ASSERT_TRUE(testsupport::waitUntil([&] { return released >= 1 && e.sleepingWaiters() == 1; }));
    EXPECT_EQ(released, 1) << "the second waiter must go on waiting";
    e.setEvent();
    ASSERT_TRUE(testsupport::waitUntil([&] { return released == 2; }));
    for (std::thread &t : waiters) {
        t.join();
    }
    EXPECT_EQ(WaitForSingleObject(&e, 0), 0) << "each signal was consumed once";
}

TEST(EventTest, TimedWaitEndsOnSetOrAfterItsTimeOut) {
    event e(false);
    auto start = steady::now();
    // An event that is never set makes the wait return false, and not before its 300 ms.
    EXPECT_FALSE(e.timedWait(300));
    EXPECT_GE(msSince(start), 300);

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        e.setEvent();
    });
    start = steady::now();
    // The 20 s limit and the 10 s bound only guard against a hang; the set comes after about 50
    // ms.
    EXPECT_TRUE(e.timedWait(20000));
    EXPECT_LT(msSince(start), 10000);
    setter.join();
    EXPECT_FALSE(e.timedWait(0)) << "the timed wait consumed the signal";
}

TEST(EventTest, TimeOutHoldsWhileOtherWaitersKeepTakingTheSignal) {
    // A competing thread consumes every signal; the timed waiter may be woken
    // many times but must still give up close to its own deadline.
    event e(false);
    std::atomic<bool> done{false};
    std::thread thief([&] {
        while (!done) {
            // The thief keeps taking signals with short waits, so the main waiter is often woken
            // by sets it then loses.
            e.timedWait(5);
        }
    });
    std::thread setter([&] {
        while (!done) {
            e.setEvent();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto start = steady::now();
    int got = 0;
    while (msSince(start) < 500) {
        // If each wake-up restarted the 200 ms wait, a set every millisecond could keep this call
        // from ever returning, and the final bound would fail.
        if (e.timedWait(200)) {
            ++got;
        }
    }
    done = true;
    thief.join();
    setter.join();
    EXPECT_LT(msSince(start), 5000);
}

TEST(WaitForMultipleObjectsTest, WaitAnyReturnsTheLowestSignalledAndLeavesLaterSignals) {
    event a(false), b(false), c(false);
    Win32SyncObject *objects[] = {&a, &b, &c};
    a.setEvent();
    c.setEvent();
    // The result is the 1-based position of the winner: a, at index 0, gives 1.
    EXPECT_EQ(WaitForMultipleObjects(3, objects, false, 1000), 1);
    EXPECT_EQ(WaitForSingleObject(&c, 0), 1) << "the object after the winner keeps its signal";
    EXPECT_EQ(WaitForSingleObject(&a, 0), 0) << "the winner's automatic signal was consumed";

    // The 0 ms test above consumed c's automatic signal, so c is set again; with a and b clear the
    // wait returns 3.
    c.setEvent();
    EXPECT_EQ(WaitForMultipleObjects(3, objects, false, 1000), 3);
}

TEST(WaitForMultipleObjectsTest, WaitAllCollectsSignalsSetOneAfterAnotherDuringTheCall) {
    event a(false), b(false), c(false);
    Win32SyncObject *objects[] = {&a, &b, &c};
    std::thread setter([&] {
        for (event *e : {&c, &a, &b}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            e->setEvent();
        }
    });
    // In wait-all mode success returns 1, reached here only once the last of c, a and b has been
    // set, about 90 ms in; -1 means no time limit.
    EXPECT_EQ(WaitForMultipleObjects(3, objects, true, -1), 1);
    setter.join();
    for (event *e : {&a, &b, &c}) {
        EXPECT_EQ(WaitForSingleObject(e, 0), 0) << "each signal was consumed by the wait";
    }
}

TEST(WaitForMultipleObjectsTest, TimesOutAfterAtLeastItsTimeOrWaitsWithoutLimit) {
    event a(true), b(true);
    Win32SyncObject *objects[] = {&a, &b};
    auto start = steady::now();
    // Manual events that are never set: the wait times out with 0 after at least its 1000 ms, and
    // a 0 ms call makes one pass and returns 0 at once.
    EXPECT_EQ(WaitForMultipleObjects(2, objects, false, 1000), 0);
    EXPECT_GE(msSince(start), 1000);
    EXPECT_EQ(WaitForMultipleObjects(2, objects, false, 0), 0);

    // The clock starts before the setter does: its sleep may begin before
    // this thread runs again.
    start = steady::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        b.setEvent();
    });
    // -1 waits without limit until b, the second object, is set.
    EXPECT_EQ(WaitForMultipleObjects(2, objects, false, -1), 2);
    EXPECT_GE(msSince(start), 100);
    setter.join();
}

TEST(WaitForMultipleObjectsTest, RefusesToSleepOnAnObjectThatCannotSayItWasSet) {
    event a(false);
    ZEV_namespace::mutex m;
    Win32SyncObject *objects[] = {&a, &m};
    // With a mutex in the set, a call that would have to sleep gives -1 instead.
    EXPECT_EQ(WaitForMultipleObjects(2, objects, false, 1000), -1);
    // One pass needs no sleep: the free mutex is taken.
    EXPECT_EQ(WaitForMultipleObjects(2, objects, false, 0), 2);
    // The single pass left the mutex locked by this thread.
    m.unlock();
}

TEST(WaitForMultipleObjectsTest, ResultsAndSignalsLeftAsATable) {
    // Three events: a automatic, b manual, c automatic.
    struct Case {
        const char *what;
        std::vector<int> setBefore;  // 0-based positions set before the call
        bool waitAll;
        int ms;
        int expected;
        std::vector<int> signalledAfter;  // results of a 0 ms test of a, b, c
    };
    // Worked rows: set c then a, and a wins with 1, consuming a and leaving c; set b and c, and
    // manual b wins with 2, keeping its own signal and c's; in the last row the timed-out wait-all
    // still leaves a unsignalled while manual b stays set.
    const Case cases[] = {
        {"none set, one pass", {}, false, 0, 0, {0, 0, 0}},
        {"none set, time-out", {}, false, 50, 0, {0, 0, 0}},
        {"first in array order wins", {2, 0}, false, 0, 1, {0, 0, 1}},
        {"manual winner keeps its signal", {1, 2}, false, 50, 2, {0, 1, 1}},
        {"last one alone", {2}, false, 50, 3, {0, 0, 0}},
        {"all set", {0, 1, 2}, true, 0, 1, {0, 1, 0}},
        {"all but one: time-out", {0, 1}, true, 50, 0, {0, 1, 0}},
    };
    for (const Case &c : cases) {
        // Fresh events for each row, so no signal carries over; the third is c3 because c names
        // the row.
        event a(false), b(true), c3(false);
        event *events[] = {&a, &b, &c3};
        Win32SyncObject *objects[] = {&a, &b, &c3};
        for (int i : c.setBefore) events[i]->setEvent();
        const auto start = steady::now();
        EXPECT_EQ(WaitForMultipleObjects(3, objects, c.waitAll, c.ms), c.expected) << c.what;
        if (c.expected == 0) {
            // Time-outs are checked only against a lower bound.
            EXPECT_GE(msSince(start), c.ms) << c.what;
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(WaitForSingleObject(events[i], 0), c.signalledAfter[static_cast<size_t>(i)])
                << c.what << ", object " << i;
        }
    }
}

TEST(WaitForMultipleObjectsTest, AWaiterWakesWithTheEventAnotherThreadSets) {
    // The 5 s limit only guards against a hang.
    for (int which = 0; which < 3; ++which) {
        event a(false), b(true), c(false);
        event *events[] = {&a, &b, &c};
        Win32SyncObject *objects[] = {&a, &b, &c};
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            events[which]->setEvent();
        });
        // Setting the object at index which wakes the waiter with which + 1; b is manual, the
        // others automatic.
        EXPECT_EQ(WaitForMultipleObjects(3, objects, false, 5000), which + 1);
        setter.join();
    }
}

TEST(WaitForMultipleObjectsTest, FailuresBecomeMinusOne) {
    brokenObject broken;
    event fine(true);
    Win32SyncObject *objects[] = {&fine, &broken};
    EXPECT_EQ(WaitForSingleObject(&broken, 0), -1);
    EXPECT_EQ(WaitForMultipleObjects(2, objects, false, 100), -1);
    EXPECT_EQ(WaitForMultipleObjects(2, objects, true, 100), -1);
    // A count of zero and a null entry also give -1, while SetEvent and ResetEvent on null give 0.
    EXPECT_EQ(WaitForMultipleObjects(0, objects, false, 100), -1);
    Win32SyncObject *withNull[] = {&fine, nullptr};
    EXPECT_EQ(WaitForMultipleObjects(2, withNull, false, 100), -1);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), -1);
    EXPECT_EQ(SetEvent(nullptr), 0);
    EXPECT_EQ(ResetEvent(nullptr), 0);
}

// Holds a mutex on another thread until released.
class heldMutex {
public:
    // The lambda runs on m_holder's thread: it locks, reports, polls m_release every millisecond
    // and then unlocks.
    explicit heldMutex(ZEV_namespace::mutex &m) : m_holder([this, &m] {
        m.lock();
        m_locked = true;
        while (!m_release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m.unlock();
    }) {
        // The constructor returns only once the other thread holds the lock, so each test starts
        // with the mutex busy.
        testsupport::waitUntil([this] { return m_locked.load(); });
    }
    void release() { m_release = true; }
    // Releasing before the join lets the holder thread end; release may already have been called
    // from another thread.
    ~heldMutex() {
        release();
        m_holder.join();
    }

private:
    std::atomic<bool> m_locked{false};
    std::atomic<bool> m_release{false};
    // Declared after the two flags, so both are built before the thread that reads them starts.
    std::thread m_holder;
};

TEST(MutexTest, TimedLockOnABusyMutex) {
    ZEV_namespace::mutex m;
    heldMutex holder(m);

    auto start = steady::now();
    // A busy mutex refuses at once for 0 and within the time for 50.
    EXPECT_FALSE(m.timedLock(0));
    EXPECT_FALSE(m.timedLock(50));
    EXPECT_LT(msSince(start), 5000);

    start = steady::now();
    EXPECT_FALSE(m.timedLock(250));
    EXPECT_GE(msSince(start), 200) << "250 ms waits two whole steps of 100 ms";

    // A 0 ms test of a busy mutex reports 0.
    EXPECT_EQ(WaitForSingleObject(&m, 0), 0);

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        holder.release();
    });
    // -1 waits without limit and succeeds once the releaser frees the mutex, about 100 ms in.
    EXPECT_TRUE(m.timedLock(-1));
    m.unlock();
    releaser.join();
}

TEST(MutexTest, TimedLockTakesAFreeMutex) {
    // A free mutex is taken whatever the time-out, with a fresh mutex for each value.
    for (int ms : {0, 50, 250, -1}) {
        ZEV_namespace::mutex m;
        EXPECT_TRUE(m.timedLock(ms)) << ms;
        m.unlock();
    }
}

TEST(ScopedLockTest, ReleasesOnEveryExit) {
    ZEV_namespace::mutex m;
    try {
        scopedLock<ZEV_namespace::mutex> sl(m);
        throw std::runtime_error("leave the scope");
    } catch (const std::runtime_error &) {
    }
    // timedLock(0) succeeds only on a free mutex, which shows the exception leaving the scope
    // unlocked it.
    EXPECT_TRUE(m.timedLock(0));
    m.unlock();
    nullLock n;
    scopedLock<nullLock> nothing(n);
}

TEST(BlockingQueueTest, PopWaitsAndEveryProducersOrderIsKept) {
    blockingQueue<int> q;
    constexpr int producers = 4;
    constexpr int perProducer = 5000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&q, p] {
            for (int i = 0; i < perProducer; ++i) {
                // Each value encodes producer and step as p * 5000 + i; 12345 decodes to producer
                // 2, step 2345.
                q.push(p * perProducer + i);
            }
        });
    }
    std::vector<int> next(producers, 0);
    // Exactly as many pops as pushes, so the loop never waits on an empty queue for good;
    // producers may interleave, but each one's steps must come in order.
    for (int n = 0; n < producers * perProducer; ++n) {
        const int v = q.pop();
        const int p = v / perProducer;
        ASSERT_EQ(v % perProducer, next[static_cast<size_t>(p)]) << "producer " << p;
        ++next[static_cast<size_t>(p)];
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(q.size(), 0u);

    std::thread late([&q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        q.push(42);
    });
    EXPECT_EQ(q.pop(), 42) << "pop blocks until something arrives";
    late.join();
}

} // namespace
