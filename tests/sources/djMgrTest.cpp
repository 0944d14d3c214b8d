// The DJ manager: who may take the air, the hand-over between DJs, bans and
// the account operations.

#include "audio/decoders/inputRings.h"
#include "foundation/clock.h"
#include "foundation/functionName.h"
#include "sources/djMgr.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

class djMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        djMgr::accountMap accounts;
        accounts["low"] = djInfo(1, "low", "lpw");
        accounts["high"] = djInfo(5, "high", "hpw");
        accounts["peer"] = djInfo(1, "peer", "ppw");
        dj.setDJs(accounts);
    }

    djMgr::answer ask(const char *name, const char *password)
    {
        bool archive = false;
        return dj.requestRunPermission(name, password, "127.0.0.1", 4000, archive);
    }

    manualClock clock;
    scopedClock useClock{clock};
    djMgr dj;
};

// Two accounts, "low" (priority 1) and "high" (priority 5), neither held
// back by a calendar slot.
void lowAndHigh(djMgr &m)
{
    djMgr::accountMap accounts;
    accounts["low"] = djInfo(1, "low", "lpw");
    accounts["high"] = djInfo(5, "high", "hpw");
    m.setDJs(accounts);
    m.enableDJ("low", false);
    m.enableDJ("high", false);
}

// The moment of a hand-over: "low" is on the air, and "high", of higher
// priority, has the slot and its audio has earned the air while the decode
// thread read low's stream; the decode thread has left that stream since
// (transitions allowed), and high's audio is not in the ring yet.
void airPassingFromLowToHigh(djMgr &m)
{
    lowAndHigh(m);
    bool archive = false;
    ASSERT_EQ(m.requestRunPermission("low", "lpw", "127.0.0.1", 1, archive), djMgr::answer::granted);
    EXPECT_EQ(m.continuePermission("low", "", "mpeg"), 0);
    ASSERT_TRUE(m.takeAir("low", nullptr));
    m.disallowTransitions();  // the decode thread reads the DJ on the air
    ASSERT_EQ(m.requestRunPermission("high", "hpw", "127.0.0.1", 2, archive), djMgr::answer::granted);
    EXPECT_FALSE(m.takeAir("high", nullptr));  // earned, the ring not yet its own
    m.allowTransitions();                      // the decode thread left the old stream
}

} // namespace

TEST_F(djMgrTest, onlyAnEnabledUnbannedAccountWithItsPasswordGetsAFreeAir)
{
    EXPECT_EQ(ask("low", "lpw"), djMgr::answer::denied);  // not enabled by the calendar
    EXPECT_EQ(ask("nobody", "x"), djMgr::answer::denied);
    ASSERT_TRUE(dj.enableDJ("low", true));
    EXPECT_FALSE(dj.enableDJ("nobody", true));
    EXPECT_EQ(ask("low", "LPW"), djMgr::answer::denied);

    dj.disallowTransitions();
    EXPECT_EQ(ask("low", "lpw"), djMgr::answer::notNow);
    dj.allowTransitions();
    bool archive = false;
    EXPECT_EQ(dj.requestRunPermission("low", "lpw", "10.0.0.1", 4321, archive), djMgr::answer::granted);
    EXPECT_TRUE(archive);

    djInfo active;
    std::string type, address;
    int32_t port = 0;
    ASSERT_TRUE(dj.getActiveDJ(active, type, address, port));
    EXPECT_EQ(active.name, "low");
    EXPECT_EQ(address, "10.0.0.1");
    EXPECT_EQ(port, 4321);
    EXPECT_EQ(dj.continuePermission("low", "", "mpeg"), 0);
    ASSERT_TRUE(dj.getActiveDJ(active, type, address, port));
    EXPECT_EQ(type, "mpeg");
}

TEST_F(djMgrTest, aStrongerDJTakesOverOnceTheDJOnAirIsDone)
{
    for (const char *name : {"low", "high", "peer"})
        dj.enableDJ(name, false);
    ASSERT_EQ(ask("low", "lpw"), djMgr::answer::granted);
    EXPECT_EQ(ask("peer", "ppw"), djMgr::answer::denied);  // equal priority is not enough
    EXPECT_FALSE(dj.stopRequested());

    EXPECT_EQ(ask("high", "hpw"), djMgr::answer::notNow);
    EXPECT_TRUE(dj.stopRequested());
    EXPECT_EQ(dj.continuePermission("low", "", "mpeg"), 1);
    EXPECT_EQ(dj.continuePermission("high", "", "mpeg"), 1);  // not the one on air
    dj.done("high");                                           // ignored: not on air
    EXPECT_TRUE(dj.isDJActive());
    dj.done("low");
    EXPECT_FALSE(dj.isDJActive());
    EXPECT_EQ(ask("high", "hpw"), djMgr::answer::granted);

    // The same name again: the old connection is told to stop.
    EXPECT_EQ(ask("high", "hpw"), djMgr::answer::notNow);
    EXPECT_EQ(dj.continuePermission("high", "", "aacp"), 1);
}

TEST_F(djMgrTest, aBanLastsThroughItsLastSecond)
{
    dj.enableDJ("low", false);
    ASSERT_EQ(ask("low", "lpw"), djMgr::answer::granted);
    ASSERT_TRUE(dj.takeAir("low", nullptr));
    dj.banActiveDJ(60);
    EXPECT_TRUE(dj.stopRequested());
    dj.done("low");
    EXPECT_EQ(ask("low", "lpw"), djMgr::answer::denied);
    clock.advance(60000);
    EXPECT_EQ(ask("low", "lpw"), djMgr::answer::denied);  // the ban's own second
    EXPECT_NE(dj.listDJs()[1].bannedUntil, 0);
    clock.advance(1000);
    EXPECT_EQ(dj.listDJs()[1].bannedUntil, 0);    // listed as over
    EXPECT_EQ(ask("low", "lpw"), djMgr::answer::granted);
    dj.done("low");

    // Past 2038-01-19 03:14:07 UTC, where a 32-bit time would wrap.
    clock.setWallMicroseconds(int64_t{2147483600} * 1000000);
    dj.banDJ("low", 100);
    EXPECT_EQ(dj.listDJs()[1].bannedUntil, int64_t{2147483700});
    clock.advance(100000);
    EXPECT_EQ(ask("low", "lpw"), djMgr::answer::denied);
    clock.advance(1000);
    EXPECT_EQ(ask("low", "lpw"), djMgr::answer::granted);
    dj.done("low");

    testsupport::LogCapture log;
    dj.banActiveDJ(10);
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[DJMGR] No active DJ available to ban."));
    dj.banDJ("peer", 100);
    dj.unbanDJ("peer");
    EXPECT_EQ(dj.getDJs()["peer"].bannedUntil, 0);
}

TEST_F(djMgrTest, aKickLastsItsTimeWhateverStepsTheSystemClockMakes)
{
    const int64_t hour = 3600;
    struct stepCase {
        int64_t stepSeconds;  // of the system clock, 6 s after an hour's kick
    } cases[] = {{2 * hour}, {-2 * hour}, {25 * hour}};
    for (const stepCase &c : cases) {
        clock.setWallMicroseconds(int64_t{1800000000} * 1000000);
        dj.enableDJ("low", false);
        ASSERT_EQ(ask("low", "lpw"), djMgr::answer::granted) << c.stepSeconds;
        ASSERT_TRUE(dj.takeAir("low", nullptr)) << c.stepSeconds;
        dj.banActiveDJ(static_cast<int>(hour));
        dj.done("low");
        EXPECT_EQ(dj.listDJs()[1].bannedUntil, 1800000000 + hour) << c.stepSeconds;
        clock.advance(6000);
        clock.setWallMicroseconds(clock.wallMicroseconds() + c.stepSeconds * 1000000);
        EXPECT_EQ(ask("low", "lpw"), djMgr::answer::denied) << c.stepSeconds;
        // The date shown moves with the clock: the ban still ends an hour
        // after the kick.
        EXPECT_EQ(dj.getDJs()["low"].bannedUntil, 1800000000 + hour + c.stepSeconds) << c.stepSeconds;
        clock.advance((hour - 6) * 1000);
        EXPECT_EQ(ask("low", "lpw"), djMgr::answer::denied) << c.stepSeconds << ": the ban's own second";
        clock.advance(1000);
        EXPECT_EQ(dj.listDJs()[1].bannedUntil, 0) << c.stepSeconds;
        EXPECT_EQ(ask("low", "lpw"), djMgr::answer::granted) << c.stepSeconds;
        dj.done("low");
        dj.disableDJ("low");
    }
}

TEST_F(djMgrTest, accountOperationsRefuseWhatDoesNotFit)
{
    testsupport::LogCapture log;
    const struct {
        std::function<void()> op;
        std::string text;
    } refusals[] = {
        {[&] { dj.addDJ("low", "x", 1); }, "DJ `low' already exists"},
        {[&] { dj.modifyDJ("ghost", "x", 1); }, "DJ `ghost' could not be found"},
        {[&] { dj.deleteDJ("ghost"); },
         std::string(failureFunctionName("deleteDJ", "djMgr::deleteDJ")) + " `ghost' does not exist."},
        {[&] { dj.unbanDJ("ghost"); }, "DJ ghost was not found"},
        {[&] { dj.banDJ("ghost", 10); }, "DJ ghost was not found"},
    };
    for (const auto &r : refusals) {
        try {
            r.op();
            ADD_FAILURE() << r.text;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(e.what(), r.text);
        }
    }
    EXPECT_EQ(dj.getDJs().size(), 3u);

    dj.addDJ("new", "secret", 7);
    dj.modifyDJ("low", "other", 9);
    dj.enableDJ("low", false);
    ASSERT_EQ(ask("low", "other"), djMgr::answer::granted);
    dj.deleteDJ("low");
    EXPECT_TRUE(dj.stopRequested());
    EXPECT_EQ(dj.getDJs().count("low"), 0u);
    EXPECT_EQ(dj.getDJs().at("new").priority, 7);
    log.flush();
    for (const auto &line : log.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("other"), std::string::npos) << line;
    }
}

// A DJ let in holds its slot; the air only from takeAir, which fills the
// ring (beforeAir) only while the decode thread does not read it, and never
// for a DJ that is not the active one or is asked to stop.
TEST_F(djMgrTest, theAirIsTakenByTheActiveDJOnlyWhileTheDecodeThreadAllowsIt)
{
    for (const char *name : {"low", "high"})
        dj.enableDJ(name, false);
    int filled = 0;
    const auto fill = [&filled] { ++filled; };
    ASSERT_EQ(ask("low", "lpw"), djMgr::answer::granted);
    EXPECT_TRUE(dj.isDJActive());
    EXPECT_FALSE(dj.isDJOnAir());
    EXPECT_FALSE(dj.takeAir("high", fill));

    dj.disallowTransitions();
    EXPECT_FALSE(dj.takeAir("low", fill));
    dj.allowTransitions();
    EXPECT_EQ(filled, 0);
    ASSERT_TRUE(dj.takeAir("low", fill));
    EXPECT_EQ(filled, 1);
    uniString::utf8 name;
    std::string type;
    ASSERT_TRUE(dj.djOnAir(name, type));
    EXPECT_EQ(name, "low");

    dj.giveBackAir("low");
    EXPECT_FALSE(dj.djOnAir(name, type));
    EXPECT_TRUE(dj.isDJActive());  // the slot stays
    EXPECT_EQ(ask("high", "hpw"), djMgr::answer::notNow);  // asks the slot's DJ to stop
    EXPECT_FALSE(dj.takeAir("low", fill));
    EXPECT_EQ(filled, 1);
    dj.done("low");
    EXPECT_FALSE(dj.isDJOnAir());
}

// A DJ of higher priority gets the slot at once, but the DJ on the air keeps
// the air and its connection until the newcomer's own audio earns the air;
// a newcomer that never earns it leaves the show as it was.
TEST_F(djMgrTest, aStrongerDJTakesNothingOffTheAirBeforeItsAudioEarnsIt)
{
    dj.addDJ("top", "tpw", 9);
    for (const char *name : {"low", "high", "top"})
        dj.enableDJ(name, false);
    int filled = 0;
    const auto fill = [&filled] { ++filled; };
    const auto onAir = [this] {
        uniString::utf8 name;
        std::string type;
        return dj.djOnAir(name, type) ? name.toStdString() : std::string("-");
    };
    const auto decoded = [this] {
        uniString::utf8 name;
        std::string type;
        return dj.djToDecode(name, type) ? name.toStdString() + "/" + type : std::string("-");
    };
    const auto slot = [this] {
        djInfo active;
        std::string type, address;
        int32_t port = 0;
        return dj.getActiveDJ(active, type, address, port) ? active.name.toStdString() : std::string("-");
    };

    ASSERT_EQ(ask("low", "lpw"), djMgr::answer::granted);
    EXPECT_EQ(dj.continuePermission("low", "", "mpeg"), 0);
    ASSERT_TRUE(dj.takeAir("low", fill));
    dj.disallowTransitions();  // the decode thread plays the DJ on the air

    // A newcomer that never earns the air: the show goes on, and when it
    // leaves, the DJ on the air has its slot back.
    for (const char *newcomer : {"high", "top"}) {
        SCOPED_TRACE(newcomer);
        ASSERT_EQ(ask(newcomer, newcomer == std::string("high") ? "hpw" : "tpw"), djMgr::answer::granted);
        EXPECT_EQ(slot(), newcomer);
        EXPECT_EQ(onAir(), "low");
        EXPECT_EQ(decoded(), "low/mpeg");
        EXPECT_EQ(dj.continuePermission("low", "", "mpeg"), 0);
        EXPECT_EQ(dj.continuePermission(newcomer, "", "aacp"), 0);
        EXPECT_TRUE(dj.whileOnAir("low", nullptr));
        EXPECT_FALSE(dj.whileOnAir(newcomer, nullptr));
        EXPECT_FALSE(dj.stopRequested());
        dj.done(newcomer);
        EXPECT_EQ(slot(), "low");
        EXPECT_EQ(onAir(), "low");
        EXPECT_EQ(dj.continuePermission("low", "", "mpeg"), 0);
    }

    // One of still higher priority while a newcomer has not earned the air:
    // the newcomer is asked to stop, the DJ on the air keeps it.
    ASSERT_EQ(ask("high", "hpw"), djMgr::answer::granted);
    EXPECT_EQ(ask("top", "tpw"), djMgr::answer::notNow);
    EXPECT_EQ(dj.continuePermission("high", "", "aacp"), 1);
    EXPECT_EQ(dj.continuePermission("low", "", "mpeg"), 0);
    dj.done("high");
    EXPECT_EQ(onAir(), "low");
    ASSERT_EQ(ask("top", "tpw"), djMgr::answer::granted);
    EXPECT_EQ(dj.continuePermission("top", "", "aacp"), 0);

    // Its audio earns the air while the decode thread reads the old DJ: the
    // old DJ writes no more, the programme passes to the newcomer at once,
    // and the decode thread gets it once the ring is filled for it; only
    // then is the old DJ let go.
    EXPECT_FALSE(dj.takeAir("top", fill));
    EXPECT_EQ(filled, 1);
    EXPECT_EQ(onAir(), "top");
    EXPECT_EQ(decoded(), "-");
    EXPECT_FALSE(dj.whileOnAir("low", nullptr));
    EXPECT_FALSE(dj.takeAir("low", fill));
    EXPECT_EQ(ask("high", "hpw"), djMgr::answer::denied);
    EXPECT_EQ(dj.continuePermission("low", "", "mpeg"), 0);
    dj.allowTransitions();
    ASSERT_TRUE(dj.takeAir("top", fill));
    EXPECT_EQ(filled, 2);
    EXPECT_EQ(decoded(), "top/aacp");
    EXPECT_EQ(dj.continuePermission("low", "", "mpeg"), 1);
    EXPECT_TRUE(dj.whileOnAir("top", nullptr));
    dj.done("low");
    EXPECT_EQ(slot(), "top");
    EXPECT_EQ(onAir(), "top");
    dj.done("top");
    EXPECT_EQ(onAir(), "-");
    EXPECT_FALSE(dj.isDJActive());
}

// What stops a DJ (a ban, the end of its calendar slot, its account
// deleted) stops the one that keeps the air for a newcomer too.
TEST_F(djMgrTest, theDJKeepingTheAirIsStoppedAsTheSlotsDJWouldBe)
{
    const struct {
        const char *what;
        std::function<void(djMgr &)> stop;
    } cases[] = {
        {"banned", [](djMgr &m) { m.banDJ("low", 60); }},
        {"slot closed", [](djMgr &m) { m.disableDJ("low"); }},
        {"deleted", [](djMgr &m) { m.deleteDJ("low"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        djMgr m;
        lowAndHigh(m);
        bool archive = false;
        ASSERT_EQ(m.requestRunPermission("low", "lpw", "127.0.0.1", 1, archive), djMgr::answer::granted);
        ASSERT_TRUE(m.takeAir("low", nullptr));
        ASSERT_EQ(m.requestRunPermission("high", "hpw", "127.0.0.1", 2, archive), djMgr::answer::granted);
        EXPECT_EQ(m.continuePermission("low", "", "mpeg"), 0);
        c.stop(m);
        EXPECT_EQ(m.continuePermission("low", "", "mpeg"), 1);
        EXPECT_EQ(m.continuePermission("high", "", "mpeg"), 0);
    }
}

// A DJ that the station takes off (banned, its slot closed, its account
// deleted) leaves the air at once: when its audio is the one in the DJ
// input ring, the ring is emptied, so the decode thread drops what it sent
// ahead, and it may write nothing more. A DJ whose audio is not in the ring
// (a newcomer while another keeps the air) leaves the ring alone, and a DJ
// that leaves by itself leaves its audio to be played out.
TEST_F(djMgrTest, aDJTakenOffByTheStationHasWhatItSentAheadDropped)
{
    inputRingType ring(1 << 16);
    djInputRing = &ring;
    const struct {
        const char *what;
        std::function<void(djMgr &, const char *)> stop;
        bool dropped;
    } cases[] = {
        {"banned", [](djMgr &m, const char *name) { m.banDJ(name, 60); }, true},
        {"slot closed", [](djMgr &m, const char *name) { m.disableDJ(name); }, true},
        {"deleted", [](djMgr &m, const char *name) { m.deleteDJ(name); }, true},
        {"done", [](djMgr &m, const char *name) { m.done(name); }, false},
    };
    for (const auto &c : cases) {
        // low alone on the air; low keeping the air for high (low's audio in
        // the ring), with low or high taken off.
        for (int shape = 0; shape < 3; ++shape) {
            const char *const stopped = shape == 2 ? "high" : "low";
            SCOPED_TRACE(std::string(c.what) + ", " +
                         (shape == 0 ? "low alone" : shape == 1 ? "low keeping the air" : "high waiting") +
                         ", stopped: " + stopped);
            djMgr m;
            lowAndHigh(m);
            bool archive = false;
            ring.clear();
            ASSERT_EQ(m.requestRunPermission("low", "lpw", "127.0.0.1", 1, archive), djMgr::answer::granted);
            EXPECT_EQ(m.continuePermission("low", "", "mpeg"), 0);
            ASSERT_TRUE(m.takeAir("low", nullptr));
            m.disallowTransitions();  // the decode thread reads low's stream
            if (shape != 0) {
                ASSERT_EQ(m.requestRunPermission("high", "hpw", "127.0.0.1", 2, archive), djMgr::answer::granted);
            }
            ASSERT_TRUE(m.whileOnAir("low", [&ring] { ring.write("ahead", 5); }));
            c.stop(m, stopped);
            const bool dropped = c.dropped && std::string(stopped) == "low";
            EXPECT_EQ(ring.stored(), dropped ? 0u : 5u);
            if (dropped) {
                EXPECT_FALSE(m.whileOnAir("low", [&ring] { ring.write("more", 4); }));
            }
            EXPECT_EQ(m.stopRequested(stopped), c.dropped);
        }
    }
    djInputRing = nullptr;
}

// A newcomer whose audio earned the air, but whose stream fails (or who
// leaves) before the decode thread lets its audio into the ring, hands the
// air back to the DJ that kept it: the air never waits on a stream that
// brings nothing.
TEST_F(djMgrTest, aNewcomerThatFailsBeforeItsAudioReachesTheRingLeavesTheAirToTheDJThatKeptIt) {
    const struct {
        const char *what;
        std::function<void(djMgr &)> fail;
    } cases[] = {
        {"its stream turns to junk", [](djMgr &m) { m.giveBackAir("high"); }},
        {"it leaves", [](djMgr &m) { m.done("high"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        djMgr m;
        airPassingFromLowToHigh(m);
        if (HasFatalFailure())
            return;
        c.fail(m);

        uniString::utf8 name;
        std::string type;
        ASSERT_TRUE(m.djToDecode(name, type));
        EXPECT_EQ(name, "low");
        ASSERT_TRUE(m.djOnAir(name, type));
        EXPECT_EQ(name, "low");
        EXPECT_TRUE(m.whileOnAir("low", nullptr));
        EXPECT_EQ(m.continuePermission("low", "", "mpeg"), 0);
    }
}

// The DJ on the air, the one whose audio the listeners hear, is the one a
// kick without a name bans and the one the manager names as on the air; a
// DJ that only holds the slot, or waits to earn the air, is named as such.
TEST_F(djMgrTest, theDJOnTheAirIsTheOneKickedAndNamedNotTheOneThatOnlyHoldsTheSlot) {
    const struct {
        const char *what;
        bool lowOnAir;      // low took the air
        bool highGranted;   // high, of higher priority, got the slot after
        const char *onAir;  // the DJ on the air, "-" for none
        djMgr::slotState slot;
        const char *slotDJ;
        const char *refusal;  // why "peer" (low's priority) is refused
    } cases[] = {
        {"holds the slot only", false, false, "-", djMgr::slotState::holds, "low",
         "DJ `low' of the same or higher priority holds the slot (not on the air)"},
        {"on the air", true, false, "low", djMgr::slotState::none, "",
         "DJ `low' of the same or higher priority is on the air"},
        {"another waits", true, true, "low", djMgr::slotState::waits, "high",
         "DJ `high' of the same or higher priority holds the slot (not on the air)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        djMgr m;
        djMgr::accountMap accounts;
        accounts["low"] = djInfo(1, "low", "lpw");
        accounts["high"] = djInfo(5, "high", "hpw");
        accounts["peer"] = djInfo(1, "peer", "ppw");
        m.setDJs(accounts);
        for (const char *name : {"low", "high", "peer"})
            m.enableDJ(name, false);
        bool archive = false;
        ASSERT_EQ(m.requestRunPermission("low", "lpw", "127.0.0.1", 1, archive), djMgr::answer::granted);
        if (c.lowOnAir) {
            ASSERT_TRUE(m.takeAir("low", nullptr));
        }
        if (c.highGranted) {
            ASSERT_EQ(m.requestRunPermission("high", "hpw", "127.0.0.1", 2, archive), djMgr::answer::granted);
        }

        const djMgr::airStatus air = m.air();
        EXPECT_EQ(air.onAir ? air.onAirDJ.name.toStdString() : std::string("-"), c.onAir);
        EXPECT_EQ(air.slot, c.slot);
        EXPECT_EQ(air.slotDJ.toStdString(), c.slotDJ);
        std::string why;
        EXPECT_EQ(m.requestRunPermission("peer", "ppw", "127.0.0.1", 3, archive, &why), djMgr::answer::denied);
        EXPECT_EQ(why, c.refusal);

        testsupport::LogCapture log;
        EXPECT_EQ(m.banActiveDJ(60), c.lowOnAir);
        log.flush();
        EXPECT_EQ(m.continuePermission("low", "", "mpeg"), c.lowOnAir ? 1 : 0);
        if (c.highGranted) {
            EXPECT_EQ(m.continuePermission("high", "", "mpeg"), 0);
        }
        EXPECT_EQ(m.getDJs()["low"].bannedUntil != 0, c.lowOnAir);
        EXPECT_EQ(m.getDJs()["high"].bannedUntil, 0);
        if (!c.lowOnAir) {
            EXPECT_TRUE(log.contains("W\tmsg:[DJMGR] No active DJ available to ban. DJ `low' holds the slot but is "
                                     "not on the air."));
        }
    }
}

// The DJ that kept the air gives it back in the moment the air passes to the
// newcomer (its own audio fell under half of real time), and the newcomer
// then fails or leaves before its audio reaches the ring: the air does not
// go back to a DJ that brings nothing, whose protocol writes nothing while it
// is off the air. The playlist plays, and the DJ's audio coming again earns
// the air as any DJ's does.
TEST_F(djMgrTest, aDJThatGaveTheAirBackInTheHandOverIsNotPutBackOnItWhenTheNewcomerFails) {
    const struct {
        const char *what;
        std::function<void(djMgr &)> fail;
        const char *slotAfter;          // the DJ of the slot once the newcomer failed
        djMgr::slotState slotOnReturn;  // what the slot's DJ does once low is back on the air
        const char *line;
    } cases[] = {
        {"its stream turns to junk", [](djMgr &m) { m.giveBackAir("high"); }, "high", djMgr::slotState::waits,
         "I\tmsg:[DJMGR] DJ `high' does not take the air after all; the playlist plays on"},
        {"it leaves", [](djMgr &m) { m.done("high"); }, "low", djMgr::slotState::none,
         "I\tmsg:[DJMGR] DJ `low' has the slot again; the playlist plays until its audio takes the air again"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        djMgr m;
        airPassingFromLowToHigh(m);
        if (HasFatalFailure())
            return;
        testsupport::LogCapture log;
        m.giveBackAir("low");  // low's meter: its audio stopped coming
        c.fail(m);
        log.flush();
        EXPECT_TRUE(log.contains(c.line));

        // Nothing of a DJ on the air: the decode thread plays the playlist.
        uniString::utf8 name;
        std::string type;
        EXPECT_FALSE(m.djToDecode(name, type)) << name.toStdString();
        EXPECT_FALSE(m.djOnAir(name, type)) << name.toStdString();
        EXPECT_FALSE(m.isDJOnAir());
        djMgr::airStatus air = m.air();
        EXPECT_FALSE(air.onAir) << air.onAirDJ.name.toStdString();
        EXPECT_EQ(air.slot, djMgr::slotState::holds);
        EXPECT_EQ(air.slotDJ.toStdString(), c.slotAfter);
        EXPECT_FALSE(m.whileOnAir("low", nullptr));
        EXPECT_EQ(m.continuePermission("low", "", "mpeg"), 0);  // it keeps its connection

        // Its audio comes again: it takes the air, the ring filled afresh.
        int filled = 0;
        const bool taken = m.takeAir("low", [&filled] { ++filled; });
        EXPECT_TRUE(taken);
        if (!taken)
            continue;
        EXPECT_EQ(filled, 1);
        EXPECT_TRUE(m.djToDecode(name, type));
        EXPECT_EQ(name, "low");
        EXPECT_TRUE(m.whileOnAir("low", nullptr));
        air = m.air();
        EXPECT_TRUE(air.onAir);
        EXPECT_EQ(air.onAirDJ.name, "low");
        EXPECT_EQ(air.slot, c.slotOnReturn);
    }
}
