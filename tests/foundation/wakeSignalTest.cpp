// The wake-up that waits block on: no notify is lost between a waiter's test
// and its sleep, a time-out still ends the wait, and setting the stop flag
// wakes every waiter. The 5 s bounds only guard against a hang.

#include "foundation/wakeSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/stopFlag.h"
#include "support/testSupport.h"

namespace {

using steady = std::chrono::steady_clock;

TEST(WakeSignalTest, PingPongLosesNoNotify)
{
    // Two threads hand a turn back and forth through one signal; a notify
    // lost between a waiter's test and its sleep would leave both waiting.
    wakeSignal turnChanged;
    std::atomic<int> turn{0};
    constexpr int rounds = 2000;
    std::atomic<bool> hung{false};
    std::thread other([&] {
        for (int i = 1; i < rounds; i += 2) {
            if (!turnChanged.waitFor([&] { return turn.load() == i; }, 5000)) {
                hung = true;
                return;
            }
            turn = i + 1;
            turnChanged.notify();
        }
    });
    for (int i = 0; i < rounds && !hung; i += 2) {
        if (!turnChanged.waitFor([&] { return turn.load() == i; }, 5000)) {
            hung = true;
            break;
        }
        turn = i + 1;
        turnChanged.notify();
    }
    other.join();
    EXPECT_FALSE(hung);
}

TEST(WakeSignalTest, TimeOutEndsTheWaitAndTestsOnceMore)
{
    wakeSignal s;
    int calls = 0;
    const auto start = steady::now();
    EXPECT_FALSE(s.waitFor([&] { return ++calls > 100; }, 50));
    EXPECT_GE(steady::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 2) << "tested at the start and at the deadline only";

    calls = 0;
    EXPECT_FALSE(s.waitFor([&] { return ++calls > 100; }, 0));
    EXPECT_TRUE(s.waitFor([] { return true; }, -1));
}

TEST(WakeSignalTest, SettingTheStopFlagWakesEveryWaiter)
{
    // The waiters would sleep a minute unless the stop flag wakes them; the
    // 20 s bound only tells a missed wake-up from a loaded machine.
    setStopFlag(false);
    wakeSignal first, second;
    std::atomic<int> tested{0};
    std::vector<std::thread> waiters;
    std::vector<std::chrono::milliseconds> waited(3);
    int i = 0;
    for (wakeSignal *s : {&first, &second, &first}) {
        waiters.emplace_back([s, &tested, &waited, i] {
            const auto start = steady::now();
            s->waitFor(
                [&tested] {
                    ++tested;
                    return stopFlag();
                },
                60000);
            waited[static_cast<size_t>(i)] =
                std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start);
        });
        ++i;
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return tested.load() >= 3; }));
    setStopFlag(true);
    for (std::thread &t : waiters) t.join();
    setStopFlag(false);
    for (const auto &w : waited) EXPECT_LT(w, std::chrono::seconds(20));
}

} // namespace
