// The stall manager's registry, the stalled and half-full waits on the
// injectable clock, and the broadcaster base.

#include "broadcast/broadcastStallManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "broadcastFakes.h"
#include "foundation/clock.h"
#include "foundation/encoderOutputBuffer.h"
#include "foundation/stopFlag.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

using broadcasttest::fakeBroadcaster;

// Runs f and expects std::logic_error with exactly text.
void expectMisuse(const std::function<void()> &f, const std::string &text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const std::logic_error &e) {
        EXPECT_EQ(text, e.what());
    }
}

// A clock on which every sleep passes at once, followed by a callback that
// plays what happens in that time (the encoder writing, say).
class steppingClock : public clockSource {
public:
    steppingClock() { m_base.setAutoAdvance(true); }
    int64_t wallMicroseconds() const override { return m_base.wallMicroseconds(); }
    int64_t steadyMilliseconds() const override { return m_base.steadyMilliseconds(); }
    bool sleepFor(int64_t ms, const std::function<bool()> &wake) override {
        const bool woken = m_base.sleepFor(ms, wake);
        if (afterSleep)
            afterSleep(elapsedMs());
        return woken;
    }
    int64_t elapsedMs() const { return m_base.steadyMilliseconds() - m_start; }

    // Called after every sleep with the time elapsed since construction.
    std::function<void(int64_t)> afterSleep;

private:
    manualClock m_base;
    const int64_t m_start = m_base.steadyMilliseconds();
};

class StallManager : public ::testing::Test {
protected:
    void TearDown() override { setStopFlag(false); }

    void fillHalf(encoderOutputBuffer &ring) { fill(ring, ring.capacity() / 2); }
    void fill(encoderOutputBuffer &ring, uint32_t n) {
        const std::string bytes(n, 'a');
        ring.write(bytes.data(), n);
    }

    broadcastStallManager stalls;
};

TEST_F(StallManager, MisuseTexts) {
    fakeBroadcaster b(stalls);
    const baseBroadcaster *stranger = reinterpret_cast<const baseBroadcaster *>(&stalls);
    expectMisuse([&] { stalls.registerBroadcaster(&b); }, "registerBroadcaster broadcaster already registered");
    expectMisuse([&] { stalls.unregisterBroadcaster(stranger); }, "unregisterBroadcaster broadcaster not registered");
    expectMisuse([&] { stalls.setStall(stranger, true); }, "setStall broadcaster not registered");
    expectMisuse([&] { stalls.clearWhileWaiting(stranger); }, "clearWhileWaiting broadcaster not registered");
    stalls.setStall(&b, false);  // its stream is up
    expectMisuse([&] { stalls.clearWhileWaiting(&b); }, "clearWhileWaiting broadcaster is not marked as stalled");
    EXPECT_EQ(1, stalls.registeredCount());
}

TEST_F(StallManager, SendersRegisterForTheirLifetime) {
    {
        fakeBroadcaster a(stalls);
        fakeBroadcaster b(stalls);
        EXPECT_EQ(2, stalls.registeredCount());
    }
    EXPECT_EQ(0, stalls.registeredCount());

    // Without a process stall manager a sender cannot be made.
    ASSERT_EQ(nullptr, processStallManager.load());
    expectMisuse([] { fakeBroadcaster orphan; }, "baseBroadcaster no stall manager");
    processStallManager = &stalls;
    {
        fakeBroadcaster c;
        EXPECT_EQ(&stalls, &c.stallManager());
        EXPECT_EQ(1, stalls.registeredCount());
    }
    processStallManager = nullptr;
    EXPECT_EQ(0, stalls.registeredCount());
}

TEST_F(StallManager, SendersAreDownUntilTheirStreamIsUp) {
    fakeBroadcaster a(stalls), b(stalls);
    EXPECT_EQ(2, stalls.stalledCount());
    stalls.setStall(&a, false);
    stalls.setStall(&a, false);
    EXPECT_EQ(1, stalls.stalledCount());
    stalls.setStall(&b, true);
    EXPECT_EQ(1, stalls.stalledCount());
    stalls.setStall(&b, false);
    EXPECT_EQ(0, stalls.stalledCount());
    stalls.setStall(&a, true);
    {
        fakeBroadcaster c(stalls);
        EXPECT_EQ(2, stalls.stalledCount());
    }
    // A sender that goes while down takes its mark with it.
    EXPECT_EQ(1, stalls.stalledCount());
    stalls.setStall(&a, false);
    EXPECT_EQ(0, stalls.stalledCount());
}

TEST_F(StallManager, ClearWhileWaitingNeedsAnotherLiveSenderOrTimedContent) {
    struct clearCase {
        int registered;
        int stalled;  // the first `stalled` senders; the asker is the first
        bool timed;
        bool expected;
    };
    const clearCase cases[] = {
        {1, 1, false, false}, {1, 1, true, true},  {2, 1, false, true},
        {2, 2, false, false}, {2, 2, true, true},  {3, 2, false, true},
    };
    for (const clearCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.registered << " registered, " << c.stalled << " stalled, timed "
                                        << c.timed);
        broadcastStallManager m;
        std::vector<std::unique_ptr<fakeBroadcaster>> senders;
        for (int i = 0; i < c.registered; ++i)
            senders.emplace_back(new fakeBroadcaster(m));
        for (int i = c.stalled; i < c.registered; ++i)
            m.setStall(senders[i].get(), false);
        m.setTimedContent(c.timed);
        EXPECT_EQ(c.expected, m.clearWhileWaiting(senders[0].get()));
    }
}

TEST_F(StallManager, TimedContentLogsChangesOnly) {
    testsupport::LogCapture log;
    stalls.setTimedContent(false);
    stalls.setTimedContent(true);
    stalls.setTimedContent(true);
    stalls.setTimedContent(false);
    log.flush();
    const std::vector<std::string> expected = {
        "I\tmsg:[BROADCASTSTALLMANAGER] Timed content set to TRUE",
        "I\tmsg:[BROADCASTSTALLMANAGER] Timed content set to FALSE",
    };
    EXPECT_EQ(expected, log.lines());
}

// A full stalled wait on a clock that runs each second at once, beside
// other senders in one state.
enum class otherSender {
    streams,        // its stream is up
    neverUp,        // registered, its first connection not made yet
    betweenWaits,   // its own stalled wait ended; it tries to connect again
    inItsOwnWait,   // in a stalled wait of its own
};

struct waitCase {
    const char *what;
    int others;
    otherSender state;
    bool timed;
    bool cleared;
};

TEST_F(StallManager, StalledWaitEmptiesTheRingOnlyWhenAnotherOutputStreams) {
    const waitCase cases[] = {
        {"alone, playlist", 0, otherSender::streams, false, false},
        {"alone, timed content", 0, otherSender::streams, true, true},
        {"another sender streams", 1, otherSender::streams, false, true},
        {"another sender never connected yet", 1, otherSender::neverUp, false, false},
        {"another sender tries to connect again", 1, otherSender::betweenWaits, false, false},
        {"every sender stalled, playlist", 1, otherSender::inItsOwnWait, false, false},
        {"every sender stalled, timed content", 1, otherSender::inItsOwnWait, true, true},
        {"one of two others streams", 2, otherSender::streams, false, true},
    };
    for (const waitCase &c : cases) {
        SCOPED_TRACE(c.what);
        manualClock clock;
        clock.setAutoAdvance(true);
        scopedClock use(clock);

        broadcastStallManager m;
        fakeBroadcaster self(m);
        std::vector<std::unique_ptr<fakeBroadcaster>> others;
        encoderOutputBuffer otherRing;
        for (int i = 0; i < c.others; ++i) {
            others.emplace_back(new fakeBroadcaster(m));
            // Of several others, only the first is in the state asked for.
            const otherSender state = i == 0 ? c.state : otherSender::inItsOwnWait;
            if (state == otherSender::streams)
                m.setStall(others.back().get(), false);
            else if (state == otherSender::betweenWaits)
                m.stalledWait(others.back().get(), 1, otherRing);
            else if (state == otherSender::inItsOwnWait)
                m.setStall(others.back().get(), true);
        }
        m.setTimedContent(c.timed);
        encoderOutputBuffer ring;
        fill(ring, 1000);

        const int64_t start = clock.steadyMilliseconds();
        m.stalledWait(&self, 25, ring);
        EXPECT_EQ(25000, clock.steadyMilliseconds() - start);
        EXPECT_EQ(c.cleared ? 0u : 1000u, ring.stored());
        // The sender stays down after its wait, until its stream is up.
        const int othersDown = c.others == 0 ? 0 : c.others - (c.state == otherSender::streams ? 1 : 0);
        EXPECT_EQ(1 + othersDown, m.stalledCount());
    }
}

TEST_F(StallManager, StalledWaitEmptiesTheRingAfterEverySecond) {
    steppingClock clock;
    scopedClock use(clock);
    fakeBroadcaster self(stalls), other(stalls);
    stalls.setStall(&other, false);
    encoderOutputBuffer ring;
    fill(ring, 700);

    // At the end of each second: what the ring held when the second began
    // (what the previous second's clear left), before this second's writing.
    std::vector<uint32_t> leftFromBefore;
    clock.afterSleep = [&](int64_t) {
        EXPECT_EQ(1, stalls.stalledCount());
        leftFromBefore.push_back(ring.stored());
        fill(ring, 500);  // the encoder goes on writing during the second
    };
    stalls.stalledWait(&self, 3, ring);
    EXPECT_EQ((std::vector<uint32_t>{700, 0, 0}), leftFromBefore);
    EXPECT_EQ(0u, ring.stored());
    EXPECT_EQ(1, stalls.stalledCount());
}

TEST_F(StallManager, StopEndsTheStalledWaitWithinASecond) {
    manualClock clock;
    scopedClock use(clock);
    fakeBroadcaster self(stalls);
    encoderOutputBuffer ring;
    fill(ring, 10);

    const int64_t start = clock.steadyMilliseconds();
    std::thread sender([&] { stalls.stalledWait(&self, 25, ring); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(1000);  // one whole second passes
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(300);
    setStopFlag(true);
    sender.join();
    EXPECT_LT(clock.steadyMilliseconds() - start, 2000);
    EXPECT_EQ(1, stalls.stalledCount());
    EXPECT_EQ(10u, ring.stored());

    // A stop already set leaves at once.
    const int64_t again = clock.steadyMilliseconds();
    stalls.stalledWait(&self, 25, ring);
    stalls.waitUntilBufferHalfFull(&self, 5, ring);
    EXPECT_EQ(again, clock.steadyMilliseconds());
}

TEST_F(StallManager, HalfFullWaitEndsAtTheFirstSecondTheRingIsHalfFull) {
    struct halfCase {
        const char *what;
        int64_t fillAtMs;  // when the last byte of the half arrives; -1 before the wait
        int64_t expectedMs;
    };
    const halfCase cases[] = {
        {"half full from the start", -1, 1000},
        {"half full during the third second", 2500, 3000},
        {"half full at the end of the third second", 3000, 3000},
        {"never half full", 99000, 5000},
    };
    for (const halfCase &c : cases) {
        SCOPED_TRACE(c.what);
        steppingClock clock;
        scopedClock use(clock);
        fakeBroadcaster self(stalls);
        encoderOutputBuffer ring;
        fill(ring, ring.capacity() / 2 - 1);  // one byte short
        if (c.fillAtMs < 0)
            fill(ring, 1);
        clock.afterSleep = [&](int64_t elapsedMs) {
            if (elapsedMs >= c.fillAtMs && c.fillAtMs >= 0 && ring.stored() < ring.capacity() / 2)
                fill(ring, 1);
        };
        stalls.waitUntilBufferHalfFull(&self, 5, ring);
        EXPECT_EQ(c.expectedMs, clock.elapsedMs());
    }
}

// The pause before a reconnect lasts what its log text says: the shortest
// when the ring is already half full, the longest when it never fills.
TEST_F(StallManager, ReconnectPauseLastsWhatItsTextSays) {
    struct pauseCase {
        reconnectPause pause;
        const char *text;
    };
    const pauseCase cases[] = {
        {pauseAfterDroppedConnection, "6-10"},
        {pauseAfterFailedConnect, "26-30"},
        {reconnectPause{5, 0}, "5"},
    };
    for (const pauseCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, c.pause.text());
        for (const bool halfFull : {true, false}) {
            steppingClock clock;
            scopedClock use(clock);
            fakeBroadcaster self(stalls);
            encoderOutputBuffer ring;
            if (halfFull)
                fillHalf(ring);
            stalls.pauseBeforeReconnect(&self, c.pause, ring);
            EXPECT_EQ(1000 * (halfFull ? c.pause.shortestSeconds() : c.pause.longestSeconds()), clock.elapsedMs());
        }
    }
}

TEST(BaseBroadcaster, SpecialFilesAreRefusedByTheBase) {
    broadcastStallManager stalls;
    fakeBroadcaster ranzel(stalls);
    const std::string text = "Internal error. Ranzel 1.0 does not support special file relays";
    try {
        ranzel.relaySpecialFile(nullptr, "/tmp/sfc-x", baseBroadcaster::introFile);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(text, e.what());
    }
    try {
        ranzel.clearSpecialFile(baseBroadcaster::backupFile);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(text, e.what());
    }
}

TEST(BaseBroadcaster, BytesSentCountPastFourGiB) {
    broadcastStallManager stalls;
    fakeBroadcaster b(stalls);
    EXPECT_EQ(0u, b.getBytesSent());
    EXPECT_EQ("", b.getStatus());
    b.addBytesSent(0xFFFFFFFFu);
    b.addBytesSent(2);
    EXPECT_EQ(0x100000001ull, b.getBytesSent());
}

} // namespace
