// The main-thread handlers outside a run: the DJ kick's duration, the ban it
// gives the DJ on air, the admin server as the source of its main-loop
// request, and the order of the main loop's requests.

#include "app/mainHandlers.h"
#include "app/mainRequests.h"
#include "app/runServers.h"
#include "app/orvidService.h"
#include "audio/capture/capture.h"
#include "appTestSupport.h"
#include "foundation/clock.h"
#include "config/runState.h"
#include "sources/djMgr.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

TEST(mainHandlers, durationTextsCountMissingPartsAsZero)
{
    const struct {
        const char *text;
        int seconds;
    } cases[] = {
        {"00:15:00", 900}, {"01:00:00", 3600}, {"1:2:3", 3723}, {"1:30", 5400}, {"3600", 12960000},
        {"", 0},           {"abc", 0},         {"-2:00:00", 0}, {"0:-1:30", 0}, {"0:0:-5", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(durationSeconds(c.text), c.seconds) << c.text;
}

// The signal's skip, like the API's: a song of the playlist is skipped, but
// while a live source holds the air nothing is, not even the first song
// after it.
TEST(mainHandlers, theNextSongSignalSkipsNothingWhileALiveSourceIsOnTheAir)
{
    for (const bool live : {false, true}) {
        captureActiveFlag = live;
        skipTrackFlag = false;
        nextSong();
        EXPECT_EQ(skipTrackFlag.load(), !live) << live;
    }
    captureActiveFlag = false;
    skipTrackFlag = false;
}

TEST(mainHandlers, kickBansTheDJOnAirForTheRequestedTime)
{
    djMgr dj;
    djMgr::accountMap accounts;
    accounts["alice"] = djInfo(1, "alice", "pw");
    dj.setDJs(accounts);
    dj.enableDJ("alice", false);
    processDJManager = &dj;
    testsupport::LogCapture log;

    EXPECT_FALSE(kickDJ(apptest::makeRequest("/kickdj")));
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[DJMGR] No active DJ available to ban."));
    EXPECT_TRUE(log.contains("I\tmsg:[MAIN] DJ Kick"));

    const struct {
        const char *uri;
        int64_t seconds;
    } cases[] = {{"/kickdj?duration=01:00:00", 3600}, {"/kickdj", 900}, {"/kickdj?duration=0:0:-9", 0}};
    for (const auto &c : cases) {
        bool archive = false;
        ASSERT_EQ(dj.requestRunPermission("alice", "pw", "127.0.0.1", 1234, archive), djMgr::answer::granted);
        ASSERT_TRUE(dj.takeAir("alice", nullptr));
        const int64_t before = wallSeconds();
        EXPECT_TRUE(kickDJ(apptest::makeRequest(c.uri)));
        const int64_t bannedUntil = dj.getDJs()["alice"].bannedUntil;
        EXPECT_GE(bannedUntil, before + c.seconds) << c.uri;
        EXPECT_LE(bannedUntil, wallSeconds() + c.seconds) << c.uri;
        EXPECT_TRUE(dj.stopRequested()) << c.uri;
        dj.done("alice");
        djMgr::accountMap reset = dj.getDJs();
        reset["alice"].bannedUntil = 0;
        dj.setDJs(reset);
    }
    processDJManager = nullptr;
}

TEST(mainHandlers, anAdminServerThatCannotMoveStaysOnItsPortOrLeavesTheLoopWithoutASource)
{
    testsupport::TempDir dir;
    apptest::loadConfig(dir, apptest::baseConfig(dir));
    testsupport::LogCapture log;
    mainRequests requests;
    runServers servers(requests);
    // True when the running admin server's event wakes the loop with its
    // request.
    const auto serverWakesTheLoop = [&] {
        SetEvent(&adminServer.load()->requestEvent());
        return requests.next(0) == mainRequest::adminRoutes;
    };
    servers.startAdminServer();
    ASSERT_NE(adminServer.load(), nullptr);
    EXPECT_TRUE(serverWakesTheLoop());
    const int32_t oldPort = adminServer.load()->port();

    // The new port is taken: the server stays on its old port and the
    // option goes back.
    apiServer blocker(0);
    const std::string taken = std::to_string(blocker.port());
    gConfig.findOption("adminport")->assign(0, taken);
    handleMsg(servers, controlMsg::adminRestartMsg());
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:[MAIN] Admin server could not move to port " + taken + ", staying on port " +
                             std::to_string(oldPort) + ": Could not bind to 127.0.0.1:" + taken));
    ASSERT_NE(adminServer.load(), nullptr);
    EXPECT_EQ(adminServer.load()->port(), oldPort);
    EXPECT_EQ(gConfig.adminport(), 0);
    EXPECT_TRUE(serverWakesTheLoop());

    // With no server to fall back to, the loop must not look at the event
    // of the server that is gone.
    servers.stopAdminServer();
    gConfig.findOption("adminport")->assign(0, taken);
    handleMsg(servers, controlMsg::adminRestartMsg());
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:API server startup error. Could not bind to 127.0.0.1:" + taken));
    EXPECT_EQ(adminServer.load(), nullptr);
    EXPECT_EQ(requests.next(0), std::nullopt);

    // A later restart that succeeds is the request's source again.
    gConfig.findOption("adminport")->assign(0, "0");
    handleMsg(servers, controlMsg::adminRestartMsg());
    ASSERT_NE(adminServer.load(), nullptr);
    EXPECT_TRUE(serverWakesTheLoop());
    servers.stopAdminServer();
    EXPECT_EQ(adminServer.load(), nullptr);
    gConfig.resetAll();
}

TEST(mainRequests, theFirstWaitingRequestInOrderIsServedAndTheSourcesBehindItKeepTheirSignal)
{
    event stop(true);
    event next(false);
    event shuffle(false);
    // After the sources, which it stops watching when it goes.
    mainRequests requests;
    requests.watch(mainRequest::stop, stop);
    requests.watch(mainRequest::nextSong, next);
    requests.watch(mainRequest::toggleShuffle, shuffle);
    EXPECT_EQ(requests.next(0), std::nullopt);

    // Posted requests count once and come in their order, after the sources
    // set before them in that order.
    requests.post(mainRequest::controlMessage);
    requests.post(mainRequest::rotateLog);
    requests.post(mainRequest::rotateLog);
    SetEvent(&shuffle);
    SetEvent(&next);
    EXPECT_EQ(requests.next(0), mainRequest::nextSong);
    EXPECT_EQ(requests.next(0), mainRequest::rotateLog);
    // The automatic-reset source behind a waiting request was not used up.
    EXPECT_EQ(WaitForSingleObject(&shuffle, 0), 1);
    SetEvent(&shuffle);
    EXPECT_EQ(requests.next(0), mainRequest::toggleShuffle);
    EXPECT_EQ(requests.next(0), mainRequest::controlMessage);
    EXPECT_EQ(requests.next(0), std::nullopt);

    // A source set from another thread wakes a waiting loop; a forgotten
    // source does not.
    std::thread setter([&] { SetEvent(&stop); });
    EXPECT_EQ(requests.next(60000), mainRequest::stop);
    setter.join();
    requests.forget(mainRequest::stop);
    EXPECT_EQ(requests.next(0), std::nullopt);
}
