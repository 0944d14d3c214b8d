// The first command-line word and the signal thread, in this process. The
// signals are sent to the signal thread alone (thread-directed), so the test
// binary's other threads never see them.

#include "foundation/serviceMain.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

// Tests each event once without blocking; an automatic-reset event found set
// is cleared by the test.
std::string setEvents()
{
    const struct {
        const char *name;
        event *e;
    } events[] = {
        {"stop ", &serviceStopEvent},          {"nextSong ", &nextSongEvent},
        {"rotateLog ", &rotateLogEvent},       {"reloadPlaylist ", &reloadPlaylistEvent},
        {"toggleShuffle ", &toggleShuffleEvent},
    };
    std::string names;
    for (const auto &ev : events)
        if (WaitForSingleObject(ev.e, 0) == 1)
            names += ev.name;
    return names;
}

bool eventComesUp(event *e)
{
    return testsupport::waitUntil([e] { return WaitForSingleObject(e, 0) == 1; });
}

class signalThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetEvent(&serviceStopEvent);
        setEvents(); // drains the automatic-reset ones
        startSignalThread();
    }
    void TearDown() override
    {
        endSignalThread();
        ResetEvent(&serviceStopEvent);
        setEvents();
    }
};

} // namespace

TEST_F(signalThreadTest, eachActionSignalSetsItsOwnEvent)
{
    const struct {
        int sig;
        event *e;
        std::string name;
    } cases[] = {
        {SIGWINCH, &nextSongEvent, "nextSong "},
        {SIGHUP, &rotateLogEvent, "rotateLog "},
        {SIGUSR1, &reloadPlaylistEvent, "reloadPlaylist "},
        {SIGUSR2, &toggleShuffleEvent, "toggleShuffle "},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(signalThread.signal(c.sig), 0);
        // Wait without consuming anything but the expected event's signal...
        ASSERT_TRUE(testsupport::waitUntil([&] { return setEvents() == c.name; })) << c.name;
        // ...which was an automatic-reset one: nothing is left set.
        EXPECT_EQ(setEvents(), "") << c.name;
    }
}

TEST_F(signalThreadTest, twoTogglesBeforeAnyoneLooksGiveOneToggle)
{
    ASSERT_EQ(signalThread.signal(SIGUSR2), 0);
    ASSERT_EQ(signalThread.signal(SIGUSR2), 0);
    // SIGWINCH is taken after both (sent last, and a higher number).
    ASSERT_EQ(signalThread.signal(SIGWINCH), 0);
    ASSERT_TRUE(eventComesUp(&nextSongEvent));
    EXPECT_EQ(WaitForSingleObject(&toggleShuffleEvent, 0), 1);
    EXPECT_EQ(WaitForSingleObject(&toggleShuffleEvent, 0), 0);
}

TEST_F(signalThreadTest, pipeAndChildSignalsChangeNothing)
{
    ASSERT_EQ(signalThread.signal(SIGPIPE), 0);
    ASSERT_EQ(signalThread.signal(SIGCHLD), 0);
    ASSERT_EQ(signalThread.signal(SIGHUP), 0);
    ASSERT_TRUE(testsupport::waitUntil([] { return setEvents() == "rotateLog "; }));
    EXPECT_EQ(setEvents(), "");
    EXPECT_TRUE(signalThread.started());
}

TEST_F(signalThreadTest, eachStopSignalSetsTheStopEventAndTheThreadServesOn)
{
    for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
        ASSERT_EQ(signalThread.signal(sig), 0);
        ASSERT_TRUE(eventComesUp(&serviceStopEvent)) << sig;
        // Manual reset: it stays set for every look.
        EXPECT_EQ(setEvents(), "stop ") << sig;
        // A run that starts now resets it; the signals after that still
        // reach it.
        ResetEvent(&serviceStopEvent);
        ASSERT_EQ(signalThread.signal(SIGWINCH), 0);
        EXPECT_TRUE(eventComesUp(&nextSongEvent)) << sig;
        EXPECT_TRUE(signalThread.started());
    }
}

TEST_F(signalThreadTest, theThreadEndsWhenTheRunIsOver)
{
    // The run's end sets the stop event (stdServiceBase::stop) before the
    // thread is asked to end; either order ends it.
    SetEvent(&serviceStopEvent);
    endSignalThread();
    EXPECT_FALSE(signalThread.started());

    ResetEvent(&serviceStopEvent);
    startSignalThread();
    endSignalThread();
    EXPECT_FALSE(signalThread.started());
    EXPECT_EQ(setEvents(), "stop ");
}

TEST(dispatchCommand, installAndUninstallAreRefusedInAnyCase)
{
    const struct {
        const char *word;
        std::string text;
    } cases[] = {
        {"install", "install not supported on this platform\n"},
        {"Install", "install not supported on this platform\n"},
        {"UNINSTALL", "uninstall not supported on this platform\n"},
        {"unInstall", "uninstall not supported on this platform\n"},
    };
    for (const auto &c : cases) {
        const char *argv[] = {"orvid", c.word, "some.conf"};
        testing::internal::CaptureStderr();
        const int r = dispatchCommand(makeArgumentList(3, argv));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text) << c.word;
        EXPECT_EQ(r, -1) << c.word;
    }
}

TEST(makeArgumentList, takesTheWordsAfterTheProgramNameByteForByte)
{
    const char *argv[] = {"orvid", "run", "caf\xc3\xa9 \xff.conf", ""};
    const argumentList args = makeArgumentList(4, argv);
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "run");
    EXPECT_EQ(args[1], "caf\xc3\xa9 \xff.conf");
    EXPECT_EQ(args[2], "");
}
