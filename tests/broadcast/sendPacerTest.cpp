// The pacing window tells a sender how long to sleep: after exactly that
// long the credit is there, a millisecond earlier it is not.

#include "broadcast/sendPacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

// A sender's loop on the pacer: every 10 ms of the clock it asks for credit
// and loads what it may, at most a second of the stream at a time, while the
// encoder has audio (audio false: the ring is empty, nothing is loaded).
// Returns the bytes loaded in each whole second of the run.
std::vector<uint64_t> sendFor(manualClock &clock, sendPacer &pacer, int32_t bitRate, double measured,
                              int seconds, bool audio = true) {
    std::vector<uint64_t> perSecond(static_cast<std::size_t>(seconds), 0);
    const uint64_t oneSecond = static_cast<uint64_t>(bitRate) / 8;
    for (int step = 0; step < seconds * 100; ++step) {
        clock.advance(10);
        const uint64_t credit = pacer.credit(bitRate, measured, false, "");
        if (!audio || credit == 0)
            continue;
        const uint64_t chunk = std::min(credit, oneSecond);
        pacer.loaded(chunk);
        perSecond[static_cast<std::size_t>(step / 100)] += chunk;
    }
    return perSecond;
}

// After a spell with nothing to send, whatever kept the audio away, the
// sender goes on at the rate from then on: it never sends the missed time as
// a burst, only what the credit cap allows on top of the rate.
TEST(SendPacerTest, AfterASpellWithNothingToSendTheRateCountsFromNow)
{
    struct Case {
        const char *why;
        int32_t bitRate;
        double measured;
        bool asksDuringStall;  // the sender kept asking (empty ring) or was busy elsewhere
        int stallSeconds;
    };
    const Case cases[] = {
        {"no audio from the encoder", 128000, -1, true, 50},
        {"a slow command held the sender", 128000, -1, false, 50},
        {"a low rate, measured", 32000, 32600, true, 35},
        {"a high rate", 320000, -1, false, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        manualClock clock;
        scopedClock use(clock);
        sendPacer pacer;
        const double perSecond = (c.measured < 0 ? c.bitRate : c.measured) / 8.0;
        // Streaming before the stall.
        sendFor(clock, pacer, c.bitRate, c.measured, 5);
        if (c.asksDuringStall)
            sendFor(clock, pacer, c.bitRate, c.measured, c.stallSeconds, false);
        else
            clock.advance(c.stallSeconds * 1000);
        const std::vector<uint64_t> after = sendFor(clock, pacer, c.bitRate, c.measured, 8);
        uint64_t sum = 0;
        for (std::size_t s = 0; s < after.size(); ++s) {
            sum += after[s];
            const double allowed = perSecond * (static_cast<double>(s + 1) + sendPacer::creditCapMilliseconds / 1000.0);
            EXPECT_LE(static_cast<double>(sum), allowed + 1) << "in the first " << s + 1 << " s";
            EXPECT_GE(static_cast<double>(sum), perSecond * static_cast<double>(s + 1) - perSecond / 3)
                << "in the first " << s + 1 << " s";
        }
        // Past the first second, each second carries the rate.
        for (std::size_t s = 1; s < after.size(); ++s)
            EXPECT_NEAR(static_cast<double>(after[s]), perSecond, perSecond / 3 + 1) << "second " << s + 1;
    }
}

// A short hiccup (the sender's thread delayed, the encoder late by a moment)
// is still made up, so the server's buffer does not run short.
TEST(SendPacerTest, AHiccupShorterThanTheCapIsCaughtUp)
{
    manualClock clock;
    scopedClock use(clock);
    sendPacer pacer;
    sendFor(clock, pacer, 128000, -1, 3);
    clock.advance(1500);
    const std::vector<uint64_t> after = sendFor(clock, pacer, 128000, -1, 2);
    EXPECT_GE(after[0] + after[1], 16000u * 3 + 16000u / 2 - 16000u / 24) << "1.5 s owed, then 2 s at the rate";
}

} // namespace
