// The pacing window tells a sender how long to sleep: after exactly that
// long the credit is there, a millisecond earlier it is not.

#include "broadcast/sendPacer.h"

#include <gtest/gtest.h>

#include "foundation/clock.h"

namespace {

TEST(SendPacerTest, TheCreditIsDueExactlyWhenAnnounced)
{
    struct Case {
        int32_t bitRate;
        double measured;     // -1: none measured yet
        uint64_t loaded;     // bytes loaded right after the start
    };
    const Case cases[] = {
        {24000, -1, 0},       // threshold 1000 bytes at 3 bytes/ms
        {128000, -1, 16000},  // a second already loaded
        {128000, 96000, 0},   // the measured rate counts, not the configured one
        {8000, -1, 5},
    };
    for (const Case &c : cases) {
        manualClock clock;
        scopedClock use(clock);
        sendPacer pacer;
        pacer.loaded(c.loaded);
        const uint64_t wait = pacer.millisecondsUntilCredit(c.bitRate, c.measured);
        ASSERT_GT(wait, 0u) << c.bitRate;
        clock.advance(static_cast<int64_t>(wait) - 1);
        EXPECT_EQ(pacer.credit(c.bitRate, c.measured, false, ""), 0u) << c.bitRate << " one ms early";
        EXPECT_EQ(pacer.millisecondsUntilCredit(c.bitRate, c.measured), 1u) << c.bitRate;
        clock.advance(1);
        EXPECT_GT(pacer.credit(c.bitRate, c.measured, false, ""), 0u) << c.bitRate << " when due";
        EXPECT_EQ(pacer.millisecondsUntilCredit(c.bitRate, c.measured), 0u) << c.bitRate;
    }
    sendPacer none;
    EXPECT_EQ(none.millisecondsUntilCredit(0, -1), 0u) << "no rate: nothing to wait for";
}

TEST(SendPacerTest, AStepOfTheSystemTimeChangesNoCredit)
{
    const int64_t stepsSeconds[] = {300, -300, 86400, -3600};
    for (const int64_t step : stepsSeconds) {
        manualClock clock;
        scopedClock use(clock);
        sendPacer pacer;
        clock.advance(500);
        ASSERT_EQ(pacer.credit(128000, -1, false, ""), 8000u) << step;
        pacer.loaded(8000);
        ASSERT_EQ(pacer.millisecondsUntilCredit(128000, -1), 334u) << step;
        clock.setWallMicroseconds(clock.wallMicroseconds() + step * 1000000);
        EXPECT_EQ(pacer.credit(128000, -1, false, ""), 0u) << step;
        EXPECT_EQ(pacer.millisecondsUntilCredit(128000, -1), 334u) << step;
        clock.advance(1000);
        EXPECT_EQ(pacer.credit(128000, -1, false, ""), 16000u) << step << ": 1.5 s at 16000 bytes a second, less 8000";
    }
}

} // namespace
