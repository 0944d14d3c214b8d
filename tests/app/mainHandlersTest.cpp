// The main-thread handlers outside a run: the DJ kick's duration, the ban it
// gives the DJ on air, and the admin server's slot in the wait list.

#include "app/mainHandlers.h"
#include "app/orvidService.h"
#include "appTestSupport.h"
#include "foundation/clock.h"
#include "sources/djMgr.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>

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

TEST(mainHandlers, kickBansTheDJOnAirForTheRequestedTime)
{
    djMgr dj;
    djMgr::accountMap accounts;
    accounts["alice"] = djInfo(1, "alice", "pw");
    dj.setDJs(accounts);
    dj.enableDJ("alice", false);
    processDJManager = &dj;
    testsupport::LogCapture log;

    kickDJ(apptest::makeRequest("/kickdj"));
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
        const int64_t before = wallSeconds();
        kickDJ(apptest::makeRequest(c.uri));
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

TEST(mainHandlers, anAdminServerThatCannotMoveStaysOnItsPortOrLeavesANeverSetEvent)
{
    testsupport::TempDir dir;
    apptest::loadConfig(dir, apptest::baseConfig(dir));
    testsupport::LogCapture log;
    event stop(true);
    mainEventArray = {&stop};
    startAdminServer();
    ASSERT_EQ(adminEventSlot, 1);
    ASSERT_EQ(mainEventArray.size(), 2u);
    const int32_t oldPort = adminServer.load()->port();

    // The new port is taken: the server comes back on its old port and the
    // option goes back.
    apiServer blocker(0);
    const std::string taken = std::to_string(blocker.port());
    gConfig.findOption("adminport")->assign(0, taken);
    handleMsg(controlMsg::adminRestartMsg());
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:[MAIN] Admin server could not move to port " + taken + ", staying on port " +
                             std::to_string(oldPort) + ": API server startup error. Could not bind to 127.0.0.1:" +
                             taken));
    ASSERT_NE(adminServer.load(), nullptr);
    EXPECT_EQ(adminServer.load()->port(), oldPort);
    EXPECT_EQ(gConfig.adminport(), 0);
    EXPECT_EQ(mainEventArray[1], &adminServer.load()->requestEvent());

    // With no server to fall back to, the wait list must not keep the event
    // of the server that is gone.
    stopAdminServer();
    gConfig.findOption("adminport")->assign(0, taken);
    handleMsg(controlMsg::adminRestartMsg());
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:API server startup error. Could not bind to 127.0.0.1:" + taken));
    EXPECT_EQ(adminServer.load(), nullptr);
    ASSERT_EQ(mainEventArray.size(), 2u);
    EXPECT_EQ(WaitForSingleObject(mainEventArray[1], 0), 0);

    // A later restart that succeeds takes the same slot.
    gConfig.findOption("adminport")->assign(0, "0");
    handleMsg(controlMsg::adminRestartMsg());
    ASSERT_NE(adminServer.load(), nullptr);
    EXPECT_EQ(mainEventArray[1], &adminServer.load()->requestEvent());
    shutdownAdminServer();
    EXPECT_EQ(adminEventSlot, noAdminEventSlot);
    mainEventArray.clear();
    gConfig.resetAll();
}
