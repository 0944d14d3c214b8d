// The process clock seam, the stop flag with stoppableSleep, and the scaled
// millisecond clock.

#include "foundation/clock.h"
#include "foundation/stopFlag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/testSupport.h"

namespace {

using steady = std::chrono::steady_clock;

// Leaves the process-wide flag and multiplier as every other test expects them.
class ClockTest : public ::testing::Test {
protected:
    // The stop flag and timeMultiplier are process-wide, so each test restores them for the tests
    // after it.
    void TearDown() override {
        setStopFlag(false);
        timeMultiplier = 1;
    }
};

TEST_F(ClockTest, NowMillisecondsScalesTheMonotonicTimeAndIgnoresWallSteps) {
    // The argument is wall time in microseconds: 10^9 seconds plus 999999 µs, which wallSeconds
    // truncates to 1000000000.
    manualClock clock(1000000000LL * 1000000 + 999999);
    scopedClock use(clock);
    // With the multiplier at 1, the scaled clock equals the steady milliseconds.
    EXPECT_EQ(nowMilliseconds(), static_cast<uint64_t>(steadyMilliseconds()));
    EXPECT_EQ(wallSeconds(), 1000000000);

    timeMultiplier = 3;
    const uint64_t before = nowMilliseconds();
    clock.advance(1000);
    // 1000 ms of clock time times the multiplier 3 gives 3000.
    EXPECT_EQ(nowMilliseconds() - before, 3000u);

    // Steps of the system time either way, as an NTP step or a resumed
    // machine makes them: the stream clock does not move.
    const uint64_t beforeSteps = nowMilliseconds();
    const int64_t steadyBefore = steadySeconds();
    for (const int64_t stepSeconds : {300, -3600, 86400, -86400 * 2}) {
        // Only the wall time moves: plus 300 s, minus an hour, plus a day, minus two days.
        clock.setWallMicroseconds(clock.wallMicroseconds() + stepSeconds * 1000000);
        EXPECT_EQ(nowMilliseconds(), beforeSteps) << stepSeconds;
        EXPECT_EQ(steadySeconds(), steadyBefore) << stepSeconds;
    }
    clock.advance(2500);
    // 2500 ms times 3 is 7500; the wall steps before added nothing.
    EXPECT_EQ(nowMilliseconds() - beforeSteps, 7500u);
}

TEST_F(ClockTest, NowMillisecondsFollowsTheRealClockWithoutOverride) {
    timeMultiplier = 3;
    const uint64_t a = nowMilliseconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t b = nowMilliseconds();
    // 200 ms of real sleep times 3 should give 600; the 190 bound allows for timer slack, and the
    // upper bound catches a runaway clock.
    EXPECT_GE(b - a, 3u * 190);
    EXPECT_LT(b - a, 3u * 10000);
}

TEST_F(ClockTest, ManualClockReleasesSleepersOnlyWhenTheirTimeHasPassed) {
    manualClock clock;
    scopedClock use(clock);
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        sleepMilliseconds(30000);
        done = true;
    });
    // waitForSleepers blocks until one thread is sleeping on the clock, so the advances below
    // cannot happen before the sleep starts.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(29999);
    // Real time for a wrongly released sleeper to set done, since 29999 ms is 1 short of its
    // 30000.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    clock.advance(1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return done.load(); }));
    sleeper.join();
    EXPECT_EQ(clock.sleepers(), 0);
}

TEST_F(ClockTest, AutoAdvanceRunsLongWaitsAtOnce) {
    manualClock clock;
    scopedClock use(clock);
    clock.setAutoAdvance(true);
    const int64_t start = steadyMilliseconds();
    const int64_t wallStart = wallMicroseconds();
    const auto realStart = steady::now();
    for (int i = 0; i < 3; ++i) {
        // With auto-advance each sleep returns at once, reporting false for no early wake and
        // moving both clocks: 3 × 300000 = 900000 ms.
        EXPECT_FALSE(sleepMilliseconds(300000));
    }
    EXPECT_EQ(steadyMilliseconds() - start, 900000);
    EXPECT_EQ(wallMicroseconds() - wallStart, 900000LL * 1000);
    EXPECT_LT(steady::now() - realStart, std::chrono::seconds(5));
}

TEST_F(ClockTest, WakeTestEndsASleepEarly) {
    manualClock clock;
    scopedClock use(clock);
    std::atomic<bool> wake{false};
    std::atomic<int> result{-1};
    // result stays -1 while asleep; 1 means sleepMilliseconds returned true because the wake test
    // fired.
    std::thread sleeper([&] { result = sleepMilliseconds(86400000, [&] { return wake.load(); }) ? 1 : 0; });
    ASSERT_TRUE(clock.waitForSleepers(1));
    wake = true;
    ASSERT_TRUE(testsupport::waitUntil([&] { return result != -1; }));
    sleeper.join();
    EXPECT_EQ(result, 1);
}

TEST_F(ClockTest, DestroyingAManualClockReleasesItsSleepers) {
    std::thread sleeper;
    {
        manualClock clock;
        sleeper = std::thread([&clock] { clock.sleepFor(3600000, nullptr); });
        ASSERT_TRUE(clock.waitForSleepers(1));
    }
    // The join returns only because the clock's destruction ended the hour-long sleep.
    sleeper.join();
}

TEST_F(ClockTest, SystemClockSleepsTheRealTime) {
    systemClock real;
    const auto start = steady::now();
    EXPECT_FALSE(real.sleepFor(120, nullptr));
    EXPECT_FALSE(real.sleepFor(120, [] { return false; }));
    EXPECT_GE(steady::now() - start, std::chrono::milliseconds(240));
    // A wake test that is already true makes sleepFor return true.
    EXPECT_TRUE(real.sleepFor(60000, [] { return true; }));
}

TEST_F(ClockTest, StoppableSleepCountsSecondsOnTheProcessClock) {
    manualClock clock;
    scopedClock use(clock);
    clock.setAutoAdvance(true);
    int64_t start = steadyMilliseconds();
    stoppableSleep(5);
    EXPECT_EQ(steadyMilliseconds() - start, 5000);

    start = steadyMilliseconds();
    // Zero and negative second counts sleep nothing.
    stoppableSleep(0);
    stoppableSleep(-3);
    EXPECT_EQ(steadyMilliseconds() - start, 0);

    int calls = 0;
    start = steadyMilliseconds();
    // The test runs after each second and is true on its third call, so 3 of the 10 seconds pass.
    stoppableSleep(10, [&] { return ++calls == 3; });
    EXPECT_EQ(steadyMilliseconds() - start, 3000) << "the test runs after each second";

    setStopFlag(true);
    start = steadyMilliseconds();
    stoppableSleep(5);
    EXPECT_EQ(steadyMilliseconds() - start, 0) << "a set flag returns without sleeping";
}

TEST_F(ClockTest, StoppableSleepEndsSoonAfterTheFlagIsSet) {
    // Manual clock: the sleeper is mid-second when the flag is set.
    {
        manualClock clock;
        scopedClock use(clock);
        std::atomic<bool> done{false};
        std::thread sleeper([&] {
            stoppableSleep(5);
            done = true;
        });
        ASSERT_TRUE(clock.waitForSleepers(1));
        // 1500 ms puts the sleeper part way into its second second when the flag is set.
        clock.advance(1500);
        setStopFlag(true);
        ASSERT_TRUE(testsupport::waitUntil([&] { return done.load(); }));
        sleeper.join();
        EXPECT_EQ(clock.sleepers(), 0);
        setStopFlag(false);
    }
    // Real clock: within about a second.
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        stoppableSleep(30);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto setAt = steady::now();
    setStopFlag(true);
    // The 20-second wait only bounds a hang; the next check wants the stop within 5 seconds.
    ASSERT_TRUE(testsupport::waitUntil([&] { return done.load(); }, std::chrono::seconds(20)));
    EXPECT_LT(steady::now() - setAt, std::chrono::seconds(5));
    sleeper.join();
}

TEST_F(ClockTest, SelectSleepWaitsTheGivenTime) {
    const auto start = steady::now();
    // The call returns 0 after at least about 150 ms; the check uses 140 ms to allow timer slack.
    EXPECT_EQ(selectSleep(0, 150000), 0);
    EXPECT_GE(steady::now() - start, std::chrono::milliseconds(140));
}

} // namespace
