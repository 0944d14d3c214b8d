// DJ title updates on "/admin.cgi": the checks in their order, the decoded
// title, the reply, and the log line that cannot be split.

#include "app/titleUpdate.h"
#include "foundation/clock.h"
#include "sources/djMgr.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class titleUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        djMgr::accountMap accounts;
        accounts["dj1"] = djInfo(1, "dj1", "pw:x");
        dj.setDJs(accounts);
        dj.enableDJ("dj1", false);
        processDJManager = &dj;
    }
    void TearDown() override { processDJManager = nullptr; }

    void goOnAir()
    {
        bool archive = false;
        ASSERT_EQ(dj.requestRunPermission("dj1", "pw:x", "127.0.0.1", 5000, archive), djMgr::answer::granted);
    }

    // Runs the page; the reply text when accepted, "" when refused. Each
    // update comes a second after the last unless inFlood, so the rate limit
    // of its log lines starts afresh.
    std::string update(const char *query, bool inFlood = false)
    {
        if (!inFlood)
            clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
        std::size_t length = reply.size();
        if (!handleTitleUpdate(query, reply.data(), length, &loginRefused))
            return "";
        return std::string(reply.data(), length);
    }

    // One page buffer of the size the admin server gives, reused: a flood
    // test runs thousands of updates.
    std::vector<char> reply = std::vector<char>(128000, 0);
    manualClock clock;
    scopedClock useClock{clock};
    djMgr dj;
    bool loginRefused = false;  // of the last update
};

} // namespace

TEST_F(titleUpdateTest, checksRunInOrderAndRefusalsAreLogged)
{
    testsupport::LogCapture log;
    // Nobody on air: refused whatever the login.
    EXPECT_EQ(update("pass=dj1:pw:x&mode=updinfo&song=A"), "");
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[TITLEUPDATE] No DJ connected"));

    goOnAir();
    // The refusals of the login count towards the server's login limit.
    const struct {
        const char *query;
        const char *warning;
        bool loginRefused;
    } refusals[] = {
        {"pass=dj1pw&mode=updinfo&song=A", "[TITLEUPDATE] DJ password has bad format", true},
        {nullptr, "[TITLEUPDATE] DJ password has bad format", true},
        {"pass=dj1:wrong&mode=updinfo&song=A", "[TITLEUPDATE] Invalid DJ login or password", true},
        {"pass=DJ1:pw:x&mode=updinfo&song=A", "[TITLEUPDATE] Invalid DJ login or password", true},
        {"pass=dj1:pw:x&song=A", "[TITLEUPDATE] Invalid metadata command", false},
        {"pass=dj1:pw:x&MODE=updinfo&song=A", "[TITLEUPDATE] Invalid metadata command", false},
        // A wrong mode is only reported for a correct login.
        {"pass=dj1:bad&mode=nope&song=A", "[TITLEUPDATE] Invalid DJ login or password", true},
    };
    for (const auto &r : refusals) {
        log.clear();
        EXPECT_EQ(update(r.query), "") << (r.query ? r.query : "(none)");
        EXPECT_EQ(loginRefused, r.loginRefused) << (r.query ? r.query : "(none)");
        std::size_t length = 64;
        char page[64] = {};
        EXPECT_EQ(titleUpdatePage(r.query, page, &length, nullptr), r.loginRefused ? -1 : 0);
        log.flush();
        EXPECT_TRUE(log.contains(std::string("W\tmsg:") + r.warning)) << (r.query ? r.query : "(none)");
        EXPECT_FALSE(log.contains("Relaying")) << (r.query ? r.query : "(none)");
    }
}

TEST_F(titleUpdateTest, anAcceptedTitleIsDecodedRelayedAndAnswered)
{
    goOnAir();
    testsupport::LogCapture log;
    const struct {
        const char *query;
        const char *title;
    } cases[] = {
        {"pass=dj1%3Apw%3Ax&mode=updinfo&song=Artist%20-%20Title&url=x", "Artist - Title"},
        {"song=Caf%C3%A9&mode=updinfo&pass=dj1:pw:x", "Caf\xC3\xA9"},
        {"song=Caf%E9&mode=updinfo&pass=dj1:pw:x", "Caf\xC3\xA9"},
        {"mode=main&song=first&pass=dj1:pw:x&song=second&mode=updinfo", "second"},
        {"pass=dj1:pw:x&mode=updinfo&song=a+b%01c", "a+bc"},
        // CR, LF and TAB reach the title but never split the log line.
        {"pass=dj1:pw:x&mode=updinfo&song=one%0D%0Atwo%09three", "one\r\ntwo\tthree"},
    };
    for (const auto &c : cases) {
        log.clear();
        EXPECT_EQ(update(c.query), "<html><body>Title Updated</body></html>") << c.query;
        log.flush();
        const std::string shown = ZEV_logger::cleanLogText(c.title);
        EXPECT_TRUE(log.contains("I\tmsg:[TITLEUPDATE] Receiving DJ metadata \"" + shown + "\"")) << c.query;
        EXPECT_TRUE(log.contains("I\tmsg:[TITLEUPDATE] Relaying DJ metadata")) << c.query;
    }
    EXPECT_EQ(std::strlen(titleUpdatedReply), 39u);
}

TEST_F(titleUpdateTest, onlyTheFirst256BytesOfAValueCount)
{
    goOnAir();
    testsupport::LogCapture log;
    const std::string song(300, 'x');
    EXPECT_NE(update(("pass=dj1:pw:x&mode=updinfo&song=" + song).c_str()), "");
    log.flush();
    EXPECT_TRUE(log.contains("Receiving DJ metadata \"" + std::string(256, 'x') + "\""));
    EXPECT_FALSE(log.contains(std::string(257, 'x')));
}

TEST_F(titleUpdateTest, aFloodOfUpdatesAddsAFewLinesAndOneSummary)
{
    goOnAir();
    testsupport::LogCapture log;
    for (int i = 0; i < 10000; ++i)
        EXPECT_NE(update("pass=dj1:pw:x&mode=updinfo&song=flood", true), "");
    clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
    EXPECT_TRUE(log.waitFor("W\tmsg:[TITLEUPDATE] \xE2\x80\xA6 19995 similar lines suppressed"));
    log.flush();
    EXPECT_EQ(log.lines().size(), 6u);
}
