// DJ title updates on "/admin.cgi": the checks in their order, the decoded
// title, the reply, and the log line that cannot be split.

#include "app/titleUpdate.h"
#include "audio/decoderEncoderLink.h"
#include "broadcast/broadcastFakes.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "broadcast/upperServices.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "sources/djMgr.h"
#include "support/logCapture.h"
#include "web/tamrin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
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
    // The refusals of the login count towards the server's login limit, a
    // right login as a login, whatever else is refused.
    const struct {
        const char *query;
        const char *warning;
        bool loginRefused;
        int page;  // what the page tells the web server
    } refusals[] = {
        {"pass=dj1pw&mode=updinfo&song=A", "[TITLEUPDATE] DJ password has bad format", true, tamrinLoginRefused},
        {nullptr, "[TITLEUPDATE] DJ password has bad format", true, tamrinLoginRefused},
        {"pass=dj1:wrong&mode=updinfo&song=A", "[TITLEUPDATE] Invalid DJ login or password", true, tamrinLoginRefused},
        {"pass=DJ1:pw:x&mode=updinfo&song=A", "[TITLEUPDATE] Invalid DJ login or password", true, tamrinLoginRefused},
        {"pass=dj1:pw:x&song=A", "[TITLEUPDATE] Invalid metadata command", false, tamrinRefusedLoggedIn},
        {"pass=dj1:pw:x&MODE=updinfo&song=A", "[TITLEUPDATE] Invalid metadata command", false, tamrinRefusedLoggedIn},
        // A wrong mode is only reported for a correct login.
        {"pass=dj1:bad&mode=nope&song=A", "[TITLEUPDATE] Invalid DJ login or password", true, tamrinLoginRefused},
    };
    for (const auto &r : refusals) {
        log.clear();
        EXPECT_EQ(update(r.query), "") << (r.query ? r.query : "(none)");
        EXPECT_EQ(loginRefused, r.loginRefused) << (r.query ? r.query : "(none)");
        std::size_t length = 64;
        char page[64] = {};
        EXPECT_EQ(titleUpdatePage(r.query, "127.0.0.1", page, &length, nullptr), r.page)
            << (r.query ? r.query : "(none)");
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
        // Well-formed UTF-8 keeps every character, whatever its plane.
        {"pass=dj1:pw:x&mode=updinfo&song=%E6%97%A5%E6%9C%AC%E8%AA%9E%20%E2%82%AC%20%CE%A9mega",
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE2\x82\xAC \xCE\xA9mega"},
        {"pass=dj1:pw:x&mode=updinfo&song=Caf%C3%A9%20%E2%80%93%20%C3%91and%C3%BA",
         "Caf\xC3\xA9 \xE2\x80\x93 \xC3\x91" "and\xC3\xBA"},
        {"pass=dj1:pw:x&mode=updinfo&song=%F0%9F%8E%B5%09Tune", "\xF0\x9F\x8E\xB5\tTune"},
        // The same bytes unescaped, as a client that sends raw UTF-8 does.
        {"pass=dj1:pw:x&mode=updinfo&song=\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
        // Anything that is not well-formed UTF-8 is Latin-1 throughout: a
        // Latin-1 title, a mix, an overlong form, a surrogate, a stray
        // continuation byte.
        {"pass=dj1:pw:x&mode=updinfo&song=Caf%E9%20%D1and%FA", "Caf\xC3\xA9 \xC3\x91" "and\xC3\xBA"},
        {"pass=dj1:pw:x&mode=updinfo&song=%C3%A9%E9", "\xC3\x83\xC2\xA9\xC3\xA9"},
        {"pass=dj1:pw:x&mode=updinfo&song=%C1%A1", "\xC3\x81\xC2\xA1"},
        {"pass=dj1:pw:x&mode=updinfo&song=%ED%A0%80", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"pass=dj1:pw:x&mode=updinfo&song=a%A9", "a\xC2\xA9"},
        {"mode=main&song=first&pass=dj1:pw:x&song=second&mode=updinfo", "second"},
        {"pass=dj1:pw:x&mode=updinfo&song=a+b%01c", "a+bc"},
        // CR, LF and TAB reach the title but never split the log line.
        {"pass=dj1:pw:x&mode=updinfo&song=one%0D%0Atwo%09three", "one\r\ntwo\tthree"},
        // Artist and title sent apart, as a common DJ client does: joined
        // when no song is given, each decoded on its own.
        {"pass=dj1:pw:x&mode=updinfo&artist=The%20Band&title=Song%20One", "The Band - Song One"},
        {"title=Caf%E9&artist=Caf%C3%A9&mode=updinfo&pass=dj1:pw:x", "Caf\xC3\xA9 - Caf\xC3\xA9"},
        {"pass=dj1:pw:x&mode=updinfo&title=Only%20Title", "Only Title"},
        {"pass=dj1:pw:x&mode=updinfo&artist=Only%20Artist&title=", "Only Artist"},
        {"pass=dj1:pw:x&mode=updinfo&song=&artist=A&title=B", "A - B"},
        {"pass=dj1:pw:x&mode=updinfo&artist=A&song=Given&title=B", "Given"},
        {"pass=dj1:pw:x&mode=updinfo&artist=&title=", ""},
        {"pass=dj1:pw:x&mode=updinfo&artist=%01%1B%7F&title=ctl%0D%0Ainjected", "ctlinjected"},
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

    // Artist and title are each cut as a song field is.
    log.clear();
    const std::string query = "pass=dj1:pw:x&mode=updinfo&artist=" + std::string(300, 'a') + "&title=" + std::string(260, 't');
    EXPECT_NE(update(query.c_str()), "");
    log.flush();
    // (The log shows the first 512 bytes of a title.)
    EXPECT_TRUE(log.contains("I\tmsg:[TITLEUPDATE] Receiving DJ metadata \"" + std::string(256, 'a') + " - " +
                             std::string(253, 't') + "\xE2\x80\xA6[+3 bytes]\""));
    EXPECT_TRUE(log.contains("W\tmsg:[TITLEUPDATE] DJ artist cut to its first 256 of 300 bytes as sent"));
    EXPECT_TRUE(log.contains("W\tmsg:[TITLEUPDATE] DJ title cut to its first 256 of 260 bytes as sent"));
}

namespace {

std::string repeated(const std::string &text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

} // namespace

TEST_F(titleUpdateTest, aLongTitleIsCutBetweenWholeCharactersAndTheCutIsLogged)
{
    goOnAir();
    testsupport::LogCapture log;
    const std::string sun = "\xE6\x97\xA5", euro = "\xE2\x82\xAC", sunSent = "%E6%97%A5";
    const struct {
        std::string song;   // as sent
        std::string title;  // as relayed
        int usedBytes;      // of the song as sent; -1: not cut
    } cases[] = {
        {std::string(256, 'x'), std::string(256, 'x'), -1},
        {std::string(300, 'x'), std::string(256, 'x'), 256},
        // The limit falls after the first escape of a character: the
        // character goes whole.
        {repeated(sunSent, 30), repeated(sun, 28), 252},
        {"a" + repeated(sunSent, 30), "a" + repeated(sun, 28), 253},
        {std::string(7, 'x') + repeated(sunSent, 30), std::string(7, 'x') + repeated(sun, 27), 250},
        // ... and inside an escape.
        {"ab" + repeated(sunSent, 30), "ab" + repeated(sun, 28), 254},
        {"abc" + repeated(sunSent, 30), "abc" + repeated(sun, 28), 255},
        {std::string(255, 'x') + "%20y", std::string(255, 'x'), 255},
        // Raw UTF-8 is cut between its characters too.
        {repeated(euro, 100), repeated(euro, 85), 255},
        // A Latin-1 title keeps every byte up to the limit.
        {repeated("%E9", 100), repeated("\xC3\xA9", 85), 255},
        {"%E9" + std::string(250, 'x') + "%C3" + std::string(10, 'x'),
         "\xC3\xA9" + std::string(250, 'x') + "\xC3\x83", 256},
    };
    for (const auto &c : cases) {
        log.clear();
        EXPECT_NE(update(("pass=dj1:pw:x&mode=updinfo&song=" + c.song + "&url=u").c_str()), "") << c.song;
        log.flush();
        EXPECT_TRUE(log.contains("I\tmsg:[TITLEUPDATE] Receiving DJ metadata \"" + c.title + "\"")) << c.song;
        const std::string cut = "W\tmsg:[TITLEUPDATE] DJ title cut to its first " + std::to_string(c.usedBytes) +
                                " of " + std::to_string(c.song.size()) +
                                " bytes as sent (at most 256, ending on a whole character)";
        if (c.usedBytes < 0)
            EXPECT_FALSE(log.contains("DJ title cut")) << c.song;
        else
            EXPECT_TRUE(log.contains(cut)) << c.song;
    }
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

TEST_F(titleUpdateTest, theWholeRequestLineIsReadWhereverPassStands)
{
    goOnAir();
    // The page in the DJ web server, as the station registers it.
    tamrinOwner server(tamrinCreate(0, 16, "", "", 128000));
    ASSERT_TRUE(server);
    ASSERT_EQ(tamrinAddPeerCallbackPage(server.get(), "/admin.cgi", "text/html", nullptr, titleUpdatePage), 1);
    testsupport::LogCapture log;
    const std::string updated = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 39\r\n\r\n"
                                "<html><body>Title Updated</body></html>";
    const std::string tooLong = "HTTP/1.0 414 URI Too Long\r\nContent-type: text/html\r\n\r\n"
                                "<HTML><HEAD><title>URI Too Long</title></HEAD><BODY>URI Too Long</BODY></HTML>";
    const struct {
        std::string song;   // as sent: 300, 1,200 and 5,000 bytes
        std::string title;  // as relayed; empty: the request is refused whole
    } titles[] = {
        {std::string(300, 'x'), std::string(256, 'x')},
        {repeated("%C3%A9", 200), repeated("\xC3\xA9", 42)},
        {std::string(5000, 'x'), ""},
    };
    const std::string login = "pass=dj1%3Apw%3Ax";
    for (const auto &t : titles) {
        for (const bool songFirst : {true, false}) {
            const std::string query = songFirst ? "song=" + t.song + "&mode=updinfo&" + login
                                                : login + "&mode=updinfo&song=" + t.song;
            const std::string what = std::to_string(t.song.size()) + (songFirst ? " bytes, song first" : " bytes, pass first");
            log.clear();
            clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
            const std::string answer = tamrinAnswerTo(*server, "GET /admin.cgi?" + query + " HTTP/1.0\r\n\r\n");
            log.flush();
            if (t.title.empty()) {
                EXPECT_EQ(answer, tooLong) << what;
                EXPECT_FALSE(log.contains("Receiving DJ metadata")) << what;
                continue;
            }
            EXPECT_EQ(answer, updated) << what;
            EXPECT_TRUE(log.contains("I\tmsg:[TITLEUPDATE] Receiving DJ metadata \"" + t.title + "\"")) << what;
            EXPECT_TRUE(log.contains("I\tmsg:[TITLEUPDATE] Relaying DJ metadata")) << what;
        }
    }

    // A login longer than 256 bytes as sent is compared whole, an escape at
    // that point included.
    const std::string password = std::string(5, 'p') + repeated("\xC3\xA9", 50);
    dj.done("dj1");
    djMgr::accountMap accounts;
    accounts["dj2"] = djInfo(1, "dj2", password);
    dj.setDJs(accounts);
    dj.enableDJ("dj2", false);
    bool archive = false;
    ASSERT_EQ(dj.requestRunPermission("dj2", password, "127.0.0.1", 5001, archive), djMgr::answer::granted);
    const std::string pass = "pass=dj2:ppppp" + repeated("%C3%A9", 50);  // the 256th byte in an escape
    for (const std::string &query : {pass + "&mode=updinfo&song=Long%20Login", "song=Long%20Login&mode=updinfo&" + pass}) {
        log.clear();
        clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
        EXPECT_EQ(tamrinAnswerTo(*server, "GET /admin.cgi?" + query + " HTTP/1.0\r\n\r\n"), updated) << query;
        log.flush();
        EXPECT_TRUE(log.contains("I\tmsg:[TITLEUPDATE] Relaying DJ metadata")) << query;
    }
}

// The DJ on the air with the built-in password (let in from loopback): its
// title updates are taken from a loopback address only, and from elsewhere
// answered and counted as a wrong password, with a line that says why.
TEST_F(titleUpdateTest, theBuiltInPasswordSetsTitlesOnlyFromLoopback)
{
    const std::string builtIn = djInfo().password.toStdString();
    djMgr::accountMap accounts;
    accounts["open"] = djInfo(1, "open", builtIn);
    dj.setDJs(accounts);
    dj.enableDJ("open", false);
    bool archive = false;
    ASSERT_EQ(dj.requestRunPermission("open", builtIn, "127.0.0.1", 5000, archive), djMgr::answer::granted);
    tamrinOwner server(tamrinCreate(0, 16, "", "", 128000));
    ASSERT_TRUE(server);
    ASSERT_EQ(tamrinAddPeerCallbackPage(server.get(), "/admin.cgi", "text/html", nullptr, titleUpdatePage), 1);
    const auto answer = [&](const std::string &password, const std::string &from) {
        clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
        return tamrinAnswerTo(*server, "GET /admin.cgi?pass=open:" + password + "&mode=updinfo&song=S HTTP/1.0\r\n\r\n",
                              from);
    };
    const std::string updated = "HTTP/1.0 200 OK\r\n";
    const std::string reason = "the built-in DJ password is taken only from a loopback address";
    const struct {
        const char *from;
        int page;
        const char *warning;  // empty: none
    } cases[] = {
        {"127.0.0.1", tamrinAnsweredLoggedIn, ""},
        {"127.0.0.2", tamrinAnsweredLoggedIn, ""},
        {"::1", tamrinAnsweredLoggedIn, ""},
        {"192.0.2.7", tamrinLoginRefused, "[TITLEUPDATE] DJ login refused from 192.0.2.7: "},
        {"10.0.0.1", tamrinLoginRefused, "[TITLEUPDATE] DJ login refused from 10.0.0.1: "},
        {"", tamrinLoginRefused, "[TITLEUPDATE] DJ login refused from : "},
    };
    testsupport::LogCapture log;
    for (const auto &c : cases) {
        log.clear();
        clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
        std::size_t length = 64;
        char page[64] = {};
        EXPECT_EQ(titleUpdatePage(("pass=open:" + builtIn + "&mode=updinfo&song=S").c_str(), c.from, page, &length,
                                  nullptr),
                  c.page)
            << c.from;
        log.flush();
        if (*c.warning != '\0') {
            EXPECT_TRUE(log.contains(std::string("W\tmsg:") + c.warning + reason)) << c.from;
        }
        EXPECT_EQ(log.contains("Relaying"), *c.warning == '\0') << c.from;
        for (const std::string &line : log.lines())
            EXPECT_EQ(line.find(builtIn), std::string::npos) << line;
    }
    // The web server hands the page the client's address; from afar the
    // client gets what a wrong password gets.
    EXPECT_EQ(answer(builtIn, "127.0.0.1").rfind(updated, 0), 0u);
    EXPECT_EQ(answer(builtIn, "192.0.2.7"), answer("wrong", "192.0.2.7"));
    EXPECT_NE(answer(builtIn, "192.0.2.7").rfind(updated, 0), 0u);
}

// A DJ of higher priority gets the slot before its audio earns the air: till
// then the DJ on the air keeps setting its titles, and the newcomer may set
// the one it takes the air with; once the newcomer holds the air, only it.
TEST_F(titleUpdateTest, theDJOnTheAirKeepsItsTitlesUntilANewcomerTakesTheAir)
{
    dj.addDJ("dj2", "pw2", 5);
    dj.enableDJ("dj2", false);
    goOnAir();
    ASSERT_TRUE(dj.takeAir("dj1", nullptr));
    bool archive = false;
    ASSERT_EQ(dj.requestRunPermission("dj2", "pw2", "127.0.0.1", 5001, archive), djMgr::answer::granted);
    const char *const accepted = "<html><body>Title Updated</body></html>";
    EXPECT_EQ(update("pass=dj1:pw:x&mode=updinfo&song=On%20Air"), accepted);
    EXPECT_EQ(update("pass=dj2:pw2&mode=updinfo&song=Next"), accepted);
    EXPECT_EQ(update("pass=dj1:pw2&mode=updinfo&song=Mixed"), "");
    EXPECT_TRUE(loginRefused);

    ASSERT_TRUE(dj.takeAir("dj2", nullptr));
    dj.done("dj1");
    EXPECT_EQ(update("pass=dj1:pw:x&mode=updinfo&song=Gone"), "");
    EXPECT_EQ(update("pass=dj2:pw2&mode=updinfo&song=Now"), accepted);
}

// A DJ's audio passes through the cross-fade's delay line as a song's does:
// the title the DJ sends waits for what the cross-fader holds, as a song's
// title does, so it never reaches the server before the DJ's audio.
TEST_F(titleUpdateTest, aDJTitleWaitsForWhatTheCrossFaderHolds)
{
    goOnAir();
    const broadcastUpperServices before = installedBroadcastUpperServices();
    broadcastUpperServices onAir = before;
    onAir.activeDJ = [](uniString::utf8 &name) {
        name = "dj1";
        return true;
    };
    installBroadcastUpperServices(onAir);
    broadcasttest::fakeEncoder encoder(96000);
    encoder.fill(24000);  // 2 seconds
    broadcasttest::fakeSink sink;
    gSourceAndEndpointManager.addEndpoint(sink, encoder);

    // A 3 s cross-fade whose delay line holds 2 s of audio.
    gConfig.findOption("xfade")->assign(0, "3");
    {
        decoderEncoderLink link;
        const int tag = 0;
        link.registerEncoder(reinterpret_cast<const encoderBase *>(&tag), 8000, 1);
        link.setCrossfade(true);
        const std::vector<std::int16_t> audio(16000, 100);
        link.setDecodedData(8000, 1, audio.data(), static_cast<std::uint32_t>(audio.size() * 2));

        EXPECT_EQ(update("pass=dj1:pw:x&mode=updinfo&song=Held%20Back"), "<html><body>Title Updated</body></html>");
        const std::vector<metadataRecord> sent = sink.received();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().name.toStdString(), "Held Back");
        EXPECT_EQ(sent.back().sendTime - steadyMilliseconds(), 2000 + 2000);
        link.unregisterEncoder(reinterpret_cast<const encoderBase *>(&tag));
    }
    gConfig.findOption("xfade")->clear();
    gSourceAndEndpointManager.clearEndpoints();
    gSourceAndEndpointManager.clearSources();
    installBroadcastUpperServices(before);
}
