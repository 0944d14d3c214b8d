// One run of the application service in this process: the main loop's
// events, their priority and the run's end.

#include "app/orvidService.h"
#include "foundation/stopFlag.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace {

class orvidServiceTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        ResetEvent(&serviceStopEvent);
        for (event *e : {&nextSongEvent, &rotateLogEvent, &reloadPlaylistEvent, &toggleShuffleEvent})
            WaitForSingleObject(e, 0);
        setStopFlag(false);
    }

    stdServiceUnix<orvid_service, config> service;
};

} // namespace

TEST_F(orvidServiceTest, theStopEventComesFirstOfAllSetEvents)
{
    testsupport::LogCapture log;
    SetEvent(&nextSongEvent);
    SetEvent(&toggleShuffleEvent);
    SetEvent(&serviceStopEvent);
    EXPECT_EQ(orvid_service().run(service), 0);
    log.flush();
    EXPECT_TRUE(log.contains("I\tmsg:[MAIN] Exiting threads..."));
    EXPECT_FALSE(log.contains("Next Song"));
    EXPECT_FALSE(log.contains("Toggle Shuffle"));
    // Not consumed: a later run would still see them.
    EXPECT_EQ(WaitForSingleObject(&nextSongEvent, 0), 1);
    EXPECT_TRUE(stopFlag());
    EXPECT_TRUE(mainEventArray.empty());
}

TEST_F(orvidServiceTest, eventsAreServedInPositionOrderUntilTheStop)
{
    testsupport::LogCapture log;
    auto result = std::async(std::launch::async, [this] { return orvid_service().run(service); });
    ASSERT_TRUE(log.waitFor("[MAIN] PID: "));
    SetEvent(&reloadPlaylistEvent);
    SetEvent(&toggleShuffleEvent);
    ASSERT_TRUE(log.waitFor("[MAIN] SIGUSR2; Toggle Shuffle"));
    SetEvent(&rotateLogEvent);
    ASSERT_TRUE(log.waitFor("[MAIN] SIGHUP; Rotating Log File"));
    SetEvent(&serviceStopEvent);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    log.flush();

    std::vector<std::string> served;
    for (const auto &line : log.lines())
        if (line.find("SIG") != std::string::npos || line.find("Exiting") != std::string::npos)
            served.push_back(line);
    const std::vector<std::string> expected = {
        "I\tmsg:[MAIN] SIGUSR1; Reload Playlist", "I\tmsg:[MAIN] SIGUSR2; Toggle Shuffle",
        "I\tmsg:[MAIN] SIGHUP; Rotating Log File", "I\tmsg:[MAIN] Exiting threads..."};
    EXPECT_EQ(served, expected);
}
