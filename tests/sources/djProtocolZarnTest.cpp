// The Zarnoph DJ protocol against a real server thread on 127.0.0.1: the
// reply to every message, the refusals and the enciphered login, framing
// errors that leave the connection working, waiting for the air, metadata
// fragments joined into the DJ's title record, the stream into the DJ input
// ring and the recording, the deadlines, and leaving the air once.

#include "sources/djProtocolZarn.h"

#include "audio/decoders/inputRings.h"
#include "audio/liveAudioMeter.h"
#include "broadcast/broadcastFakes.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "broadcast/upperServices.h"
#include "foundation/threads.h"
#include "sources/djConnection.h"
#include "sources/djMgr.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/loginLimiter.h"
#include "support/peerSockets.h"
#include "support/logCapture.h"
#include "support/testSupport.h"
#include "support/zarnophDjClient.h"
#include "playlistTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>

using broadcasttest::fakeEncoder;
using broadcasttest::fakeSink;
using testsupport::zarnophDjClient;

namespace {

const std::string cipherKey = "t3st-k3y";

class djProtocolZarnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        opts.set("djbroadcasts", dir.path() + "/").set("djcipher", cipherKey);
        djMgr::accountMap accounts;
        accounts["dj"] = djInfo(1, "dj", "secret");
        accounts["high"] = djInfo(5, "high", "hpw");
        accounts["equal"] = djInfo(1, "equal", "epw");
        accounts["off"] = djInfo(9, "off", "opw");
        mgr.setDJs(accounts);
        for (const char *name : {"dj", "high", "equal"})
            mgr.enableDJ(name, true);
        processDJManager = &mgr;
        djInputRing = &ring;
        // The DJ's titles reach the process's manager's sinks while it is on air.
        savedServices = installedBroadcastUpperServices();
        broadcastUpperServices services = savedServices;
        services.activeDJ = [this](uniString::utf8 &name) {
            djInfo dj;
            std::string type, address;
            int32_t peerPort = 0;
            if (!mgr.getActiveDJ(dj, type, address, peerPort))
                return false;
            name = dj.name;
            return true;
        };
        installBroadcastUpperServices(services);
        gSourceAndEndpointManager.addEndpoint(sink, encoder);
        port = testsupport::freeTcpPort();
        startServer();
    }

    void TearDown() override
    {
        stopServer();
        gSourceAndEndpointManager.clearEndpoints();
        gSourceAndEndpointManager.clearSources();
        installBroadcastUpperServices(savedServices);
        processDJManager = nullptr;
        djInputRing = nullptr;
    }

    void startServer()
    {
        server.reset(new Tthread<djConnection<djProtocolZarn>>(port));
        server->start();
    }

    void stopServer()
    {
        server->stop();
        server->join();
        server.reset();
    }

    // A DJ logged in (enciphered) with its MIME type accepted: on air.
    std::unique_ptr<zarnophDjClient> onAir(const std::string &user = "dj", const std::string &password = "secret",
                                           const std::string &mime = "audio/mpeg")
    {
        std::unique_ptr<zarnophDjClient> c(new zarnophDjClient(port));
        EXPECT_EQ(c->login(user, password, true), "ACK:2.1:Allow");
        EXPECT_EQ(c->request(0x1040, mime), "ACK:Ok");
        return c;
    }

    std::string streamType() const
    {
        djInfo dj;
        std::string type, address;
        int32_t peerPort = 0;
        mgr.getActiveDJ(dj, type, address, peerPort);
        return type;
    }

    bool airFree() { return testsupport::waitUntil([&] { return !mgr.isDJActive(); }, std::chrono::seconds(20)); }

    // The raw metadata the sink got from the DJ's source.
    std::vector<std::string> relayed() const
    {
        std::vector<std::string> out;
        for (const metadataRecord &r : sink.received())
            if (!r.rawXml.empty())
                out.push_back(std::string(r.is3901 ? "3901:" : "") + (r.is3902 ? "3902:" : "") +
                              r.rawXml.toStdString());
        return out;
    }

    testsupport::TempDir dir;
    playlisttest::options opts;
    testsupport::LogCapture log;
    djMgr mgr;
    inputRingType ring{inputRingBytes};
    broadcastUpperServices savedServices;
    fakeSink sink;
    fakeEncoder encoder{128};
    int port = 0;
    std::unique_ptr<Tthread<djConnection<djProtocolZarn>>> server;
};

// The same, on a clock that moves only when told: installed before the
// server starts, removed after it ends.
class djProtocolZarnClockTest : public djProtocolZarnTest {
protected:
    manualClock clock;
    scopedClock useClock{clock};
};

} // namespace

TEST(djProtocolZarnMessages, everyMessageTypeHasItsState)
{
    const struct {
        uint16_t type;
        int state;
    } rows[] = {{0x1009, djProtocolZarn::CIPHER},       {0x1001, djProtocolZarn::AUTHENTICATIONREQUEST},
                {0x1040, djProtocolZarn::MSGMIMETYPE},  {0x1002, djProtocolZarn::BROADCASTSETUP},
                {0x1003, djProtocolZarn::NEGOTIATEBUFFERSIZE}, {0x1008, djProtocolZarn::MAX_PAYLOAD_SIZE},
                {0x1100, djProtocolZarn::ICYNAME},      {0x1101, djProtocolZarn::ICYGENRE},
                {0x1102, djProtocolZarn::ICYURL},       {0x1103, djProtocolZarn::ICYPUB},
                {0x1006, djProtocolZarn::FLUSHCACHEDMETADATA}, {0x1007, djProtocolZarn::LISTENERAUTHENTICATION},
                {0x1050, djProtocolZarn::FILETRANSFERBEGIN}, {0x1004, djProtocolZarn::STANDBY},
                {0x1005, djProtocolZarn::TERMINATE},    {0x3901, djProtocolZarn::METADATAXML},
                {0x3902, djProtocolZarn::METADATAXMLNEW}, {0x7000, djProtocolZarn::DATA},
                {0x8003, djProtocolZarn::DATA},         {0x8000, djProtocolZarn::DATA},
                {0x8004, djProtocolZarn::DATA},         {0x1051, -1},
                {0x0000, -1},                           {0x7001, -1}};
    for (const auto &r : rows)
        EXPECT_EQ(djProtocolZarn::stateOfMessage(r.type), r.state) << std::hex << r.type;
}

TEST_F(djProtocolZarnTest, aGrantedDJGetsTheAnswerOfEveryMessage)
{
    zarnophDjClient c(port);
    EXPECT_EQ(c.request(0x1009, "2.1"), "ACK:" + cipherKey);
    EXPECT_EQ(c.request(0x1001, "2.1:1:" + zarnophDjClient::encipher("dj", cipherKey) + ":" +
                                    zarnophDjClient::encipher("secret", cipherKey)),
              "ACK:2.1:Allow");
    const struct {
        uint16_t type;
        std::string text, answer;
    } exchange[] = {
        {0x1040, "audio/aac", "ACK:Ok"},
        {0x1040, "audio/mpeg", "ACK:Ok"},  // a second one closes the first recording
        {0x1002, "128000:0", "ACK"},
        {0x1003, "32:0", "ACK:32"},
        {0x1008, "20000:0", "ACK:16377"},
        {0x1008, "100:5", "ACK:100"},
        {0x1008, "200:1", "ACK:100"},
        {0x1100, "Ann live", "ACK"},
        {0x1101, "Talk", "ACK"},
        {0x1102, "http://example.invalid/", "ACK"},
        {0x1103, "1", "ACK"},
        {0x1006, "", "ACK:Ok"},
        {0x1007, "", "ACK:Ok"},
        {0x1050, "intro", "NAK:DJs may not update intro/backup files"},  // the connection is kept
        {0x1004, "", "ACK:Data transfer mode"},
    };
    for (const auto &e : exchange) {
        ASSERT_TRUE(c.sendText(e.type, e.text));
        const zarnophDjClient::reply r = c.readReply();
        EXPECT_EQ(r.type, e.type) << std::hex << e.type;
        EXPECT_EQ(r.text, e.answer) << std::hex << e.type;
    }
    EXPECT_EQ(streamType(), "mp3");
    // Frames keep the full size limit whatever was negotiated; two bring
    // more than the second of audio that takes the air.
    const std::string audio = testsupport::silentMp3(2 * 16377);
    ASSERT_TRUE(c.sendRaw(zarnophDjClient::frame(0x7000, audio.substr(0, 16377)) +
                          zarnophDjClient::frame(0x7000, audio.substr(16377))));
    ASSERT_TRUE(testsupport::waitUntil([&] { return ring.stored() == audio.size(); })) << ring.stored();
    EXPECT_EQ(c.request(0x1005, ""), "ACK:Ok");
    EXPECT_TRUE(c.closedByServer());
    EXPECT_TRUE(airFree());
    // Of the two shows only the MP3 one brought audio: it alone is recorded.
    const std::vector<std::string> names = testsupport::namesIn(dir.path());
    EXPECT_FALSE(std::any_of(names.begin(), names.end(),
                             [](const std::string &n) { return n.find(".aac") != std::string::npos; }));
    EXPECT_TRUE(testsupport::readFilesNamed(dir.path(), "dj_", ".mp3") == audio);
}

TEST_F(djProtocolZarnTest, loginsAreRefusedForEveryReasonWithoutLoggingSecrets)
{
    auto onAirDJ = onAir("dj", "secret");
    const struct {
        std::vector<std::pair<uint16_t, std::string>> messages;  // the last one's reply counts
        std::string answer;
    } cases[] = {
        // First, so that their lines come before the log's limit for
        // outside input may hold back lines of the kind.
        {{{0x1001, "2.1:1::epw"}}, "NAK:2.1:ParseError"},       // empty user: three fields
        {{{0x1001, "2.1:1:nobody:x"}}, "NAK:2.1:Deny"},
        {{{0x1009, "2.0"}}, "NAK:2.0:Version Error"},
        {{{0x1009, ""}}, "NAK:2:Parse Error"},
        {{{0x1009, "2.1:x"}}, "NAK:2.1:Parse Error"},
        {{{0x1001, "2.1:1:off:opw"}}, "NAK:2.1:Deny"},          // not enabled
        {{{0x1001, "2.1:1:dj:wrongpw"}}, "NAK:2.1:Deny"},
        {{{0x1001, "2.1:1:equal:epw"}}, "NAK:2.1:Deny"},        // priority not higher
        {{{0x1040, "audio/mpeg"}}, ""},                         // before a grant: closed silently
        {{{0x1009, "2.1"}, {0x1001, "2.1:1:dj:wrongpw"}}, "NAK:2.1:Deny"},  // plain text is deciphered
    };
    for (const auto &c : cases) {
        zarnophDjClient client(port);
        std::string got;
        for (const auto &m : c.messages)
            got = client.request(m.first, m.second);
        EXPECT_EQ(got, c.answer) << c.messages.back().second;
        EXPECT_TRUE(client.closedByServer()) << c.messages.back().second;
    }
    EXPECT_TRUE(mgr.isDJActive());
    log.flush();
    EXPECT_TRUE(log.contains("[DJPROTOCOLZARN] Authentication string parse error from 127.0.0.1:"));
    EXPECT_TRUE(log.contains("(3 fields)"));
    for (const std::string &line : log.lines())
        for (const std::string &secret : {std::string("wrongpw"), std::string("secret"), std::string("opw"),
                                         std::string("epw"), cipherKey})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(djProtocolZarnTest, everyRefusedLoginSaysWhyInTheLogOnly)
{
    // Each refusal in a window of the log's limit of its own.
    manualClock clock;
    scopedClock useIt(clock);
    auto onAirDJ = onAir("dj", "secret");
    mgr.banDJ("equal", 0);
    mgr.enableDJ("equal", true);
    const struct {
        std::string user, password, why;
    } refused[] = {{"nobody", "x", "no DJ account has that name"},
                   {"off", "opw", "no enabled calendar slot for the DJ now"},
                   {"dj", "wrongpw", "wrong password"},
                   {"equal", "epw", "DJ `dj' of the same or higher priority holds the slot (not on the air)"}};
    for (const auto &r : refused) {
        clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
        zarnophDjClient c(port);
        EXPECT_EQ(c.login(r.user, r.password, false), "NAK:2.1:Deny") << r.user;
        EXPECT_TRUE(log.waitFor("W\tmsg:[DJPROTOCOLZARN] Login denied from `" + r.user + "' at 127.0.0.1:"))
            << r.user;
        EXPECT_TRUE(log.waitFor("`" + r.user + "' at 127.0.0.1:")) << r.user;
        log.flush();
        bool reasonShown = false;
        for (const std::string &line : log.lines())
            reasonShown = reasonShown || (line.find("Login denied from `" + r.user + "'") != std::string::npos &&
                                          line.size() >= r.why.size() &&
                                          line.compare(line.size() - r.why.size(), r.why.size(), r.why) == 0);
        EXPECT_TRUE(reasonShown) << r.user << "\n" << r.why;
    }
    // Banned, and gone from the air: refused.
    clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
    mgr.banDJ("dj", 600);
    onAirDJ.reset();
    EXPECT_TRUE(airFree());
    zarnophDjClient banned(port);
    EXPECT_EQ(banned.login("dj", "secret", false), "NAK:2.1:Deny");
    EXPECT_TRUE(log.waitFor(": the DJ is banned"));
}

TEST_F(djProtocolZarnTest, aClosedConnectionIsLoggedWithWhatItWasDoing)
{
    const struct {
        int stage;  // 0: before a login, 1: logged in, 2: after audio
        std::string line;
    } cases[] = {
        {0, "D\tmsg:[DJPROTOCOLZARN] Remote socket was closed while waiting for the login"},
        {1, "I\tmsg:[DJPROTOCOLZARN] DJ `dj' closed the connection before streaming (while setting up the stream)"},
        {2, "I\tmsg:[DJPROTOCOLZARN] DJ `dj' closed the connection while streaming"},
    };
    for (const auto &c : cases) {
        log.clear();
        {
            std::unique_ptr<zarnophDjClient> dj;
            if (c.stage == 0) {
                dj.reset(new zarnophDjClient(port));
                ASSERT_TRUE(dj->connected());
            } else {
                dj = onAir();
            }
            if (c.stage == 2) {
                ASSERT_TRUE(dj->sendRaw(zarnophDjClient::frame(0x7000, std::string(100, 'a'))));
            }
        }
        EXPECT_TRUE(log.waitFor(c.line)) << c.line;
        EXPECT_TRUE(airFree());
        log.flush();
        EXPECT_FALSE(log.contains("waiting for password")) << c.line;
        EXPECT_FALSE(log.contains("E\tmsg:")) << c.line;
    }
}

TEST_F(djProtocolZarnTest, outsideNamesAndFieldsReachTheLogCleaned)
{
    // Broken UTF-8, control bytes and a forged log line in a name and in
    // the station fields a DJ sends; a field longer than a log line shows.
    const std::string hostile[] = {
        "LAME3.100UUUU\xaa\xc3],!\x01",
        "\x1b[31m\x7f\xc2\x85 caf\xe9 \xed\xa0\x80",
        "a\x0b" "2026-01-01 00.00.00\tE\tmsg-forged",
    };
    for (const std::string &name : hostile) {
        zarnophDjClient refused(port);
        EXPECT_EQ(refused.request(0x1001, "2.1:1:" + name + ":x"), "NAK:2.1:Deny");
    }
    auto dj = onAir();
    for (const std::string &text : {hostile[0], hostile[1], hostile[2], std::string(3000, 'n')}) {
        EXPECT_EQ(dj->request(0x1100, text), "ACK");
        EXPECT_EQ(dj->request(0x1101, text), "ACK");
    }
    log.flush();
    EXPECT_TRUE(log.contains("[DJPROTOCOLZARN] Login denied from `LAME3.100UUUU\\xaa\\xc3],!\\x01'"));
    EXPECT_TRUE(log.contains("\\x1b[31m\\x7f\\xc2\\x85 caf\\xe9 \\xed\\xa0\\x80"));
    EXPECT_EQ(log.unsafeMessages({hostile[0], hostile[1], hostile[2]}), std::vector<std::string>());
    for (const std::string &line : log.lines())
        EXPECT_LT(line.size(), 4 * ZEV_logger::maxLogTextBytes + 100) << line;
}

TEST_F(djProtocolZarnTest, tenFailedLoginsHoldTheAddressWhileOthersLogIn)
{
    manualClock clock;  // time moves only when told to: the held refusal cannot come early
    scopedClock useIt(clock);
    const std::string guesser = testsupport::loopbackAddress(3);
    for (int i = 0; i < loginLimiter::maxFailures; ++i) {
        zarnophDjClient c(port, guesser);
        ASSERT_EQ(c.login(i % 2 ? "dj" : "nobody", "guess", false), "NAK:2.1:Deny") << i;
    }
    EXPECT_TRUE(log.waitFor("[DJMGR] Too many failed logins from " + guesser));
    zarnophDjClient held(port, guesser);
    ASSERT_TRUE(held.sendText(0x1001, "2.1:1:dj:secret"));
    zarnophDjClient dj(port);
    EXPECT_EQ(dj.login("dj", "secret", false), "ACK:2.1:Allow");
    EXPECT_EQ(held.readReply(std::chrono::milliseconds(200)).type, 0);
    zarnophDjClient::reply refusal;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        clock.advance(500);
        refusal = held.readReply(std::chrono::milliseconds(100));
        return refusal.type != 0;
    }));
    EXPECT_EQ(refusal.text, "NAK:2.1:Deny");
    EXPECT_TRUE(held.closedByServer());
    EXPECT_TRUE(log.waitFor("W\tmsg:[DJPROTOCOLZARN] Login denied from `dj' at " + guesser + ":"));
    EXPECT_TRUE(log.waitFor("too many failed logins: the login limit refuses its address unchecked"));
}

TEST_F(djProtocolZarnTest, refusedRequestsAreAnsweredAndEndTheConnection)
{
    const struct {
        uint16_t type;
        std::string text, answer;
    } refusals[] = {
        {0x1040, "audio/ogg", "NAK:Unsupported mime type"},
        {0x1040, "audio/MPEG", "NAK:Unsupported mime type"},
        {0x1040, "audiompeg", "NAK:Parse error"},
        {0x1002, "128000", "NAK:Parse error"},
        {0x1003, "32", "NAK:Parse error"},
        {0x1008, "1:2:3", "NAK:Parse error"},
        {0x1001, "2.1:1:high:hpw", "NAK:2.1:Deny"},  // a second login on a granted connection
    };
    for (const auto &r : refusals) {
        zarnophDjClient c(port);
        ASSERT_EQ(c.login("dj", "secret", false), "ACK:2.1:Allow");
        EXPECT_EQ(c.request(r.type, r.text), r.answer) << r.text;
        EXPECT_TRUE(c.closedByServer()) << r.text;
        EXPECT_TRUE(airFree()) << r.text;  // done reported under the granted name
    }
    // Standby needs a MIME type.
    zarnophDjClient standby(port);
    ASSERT_EQ(standby.login("dj", "secret", false), "ACK:2.1:Allow");
    EXPECT_EQ(standby.request(0x1004, ""), "NAK:Configuration Error");
    EXPECT_TRUE(standby.closedByServer());
    EXPECT_TRUE(airFree());
    // AAC in both spellings.
    for (const char *mime : {"audio/aac", "audio/aacp"}) {
        auto c = onAir("dj", "secret", mime);
        ASSERT_TRUE(c->sendRaw(zarnophDjClient::frame(0x8003, "aac")));  // the manager learns the type
        EXPECT_TRUE(testsupport::waitUntil([&] { return streamType() == "aacp"; })) << mime;
        c->close();
        EXPECT_TRUE(airFree());
    }
    // Neither AAC show brought audio, and no refused type is recorded: no file.
    EXPECT_EQ(testsupport::entriesIn(dir.path()), 0);
}

TEST_F(djProtocolZarnTest, framingErrorsLeaveTheConnectionWorking)
{
    opts.set("djdebug", "1");
    zarnophDjClient c(port);
    std::string bad = zarnophDjClient::frame(0x1009, std::string("2.1\0", 4));
    bad.back() = 'x';
    ASSERT_TRUE(c.sendRaw("junk" + bad + zarnophDjClient::frame(0x1051, "file data")));
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLZARN] Searching for sync"));
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLZARN] Message had invalid terminator, tossing and retrying"));
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLZARN] No support for msg code 4177"));
    // One byte per send, then whole frames again.
    ASSERT_TRUE(c.dripRaw(zarnophDjClient::frame(0x1009, std::string("2.1\0", 4))));
    EXPECT_EQ(c.readReply().text, "ACK:" + cipherKey);
    EXPECT_EQ(c.request(0x1001, "2.1:1:" + zarnophDjClient::encipher("dj", cipherKey) + ":" +
                                    zarnophDjClient::encipher("secret", cipherKey)),
              "ACK:2.1:Allow");
    // A length above the limit ends the connection.
    ASSERT_TRUE(c.sendRaw(zarnophDjClient::frame(0x7000, "", 16378)));
    EXPECT_TRUE(c.closedByServer());
    EXPECT_TRUE(airFree());
}

TEST_F(djProtocolZarnTest, aStrongerDJWaitsForTheDJOnAirToLeave)
{
    auto low = onAir("dj", "secret");
    mgr.disallowTransitions();  // the decode thread still plays the DJ on air
    zarnophDjClient high(port);
    ASSERT_TRUE(high.sendText(0x1001, "2.1:1:high:hpw"));
    // The DJ on air learns of the stop at its next frame after the login.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        low->sendRaw(zarnophDjClient::frame(0x7000, "audio"));
        return low->closedByServer(std::chrono::milliseconds(100));
    }, std::chrono::seconds(20)));
    EXPECT_EQ(high.readReply(std::chrono::seconds(2)).type, 0);
    ring.write("stale", 5);
    mgr.allowTransitions();
    EXPECT_EQ(high.readReply().text, "ACK:2.1:Allow");
    EXPECT_EQ(ring.stored(), 0u);
    // A server stop mid-show leaves the air.
    stopServer();
    EXPECT_FALSE(mgr.isDJActive());
    EXPECT_TRUE(high.closedByServer());
    startServer();
}

TEST_F(djProtocolZarnTest, metadataFragmentsAreJoinedInIndexOrder)
{
    auto c = onAir();
    const auto send = [&](uint16_t type, const std::string &payload) {
        ASSERT_TRUE(c->sendRaw(zarnophDjClient::frame(type, payload)));
    };
    // Index 2 then 1: relayed once, in order.
    send(0x3902, zarnophDjClient::fragment(7, 2, 2, "B</t>"));
    send(0x3902, zarnophDjClient::fragment(7, 2, 1, std::string("<t>A\0\0", 5)));
    // Out of range or inconsistent fragments are ignored.
    send(0x3901, zarnophDjClient::fragment(8, 0, 1, "x"));
    send(0x3901, zarnophDjClient::fragment(8, 33, 1, "x"));
    send(0x3901, zarnophDjClient::fragment(8, 2, 0, "x"));
    send(0x3901, zarnophDjClient::fragment(8, 2, 33, "x"));
    send(0x3901, zarnophDjClient::fragment(8, 2, 3, "x"));
    // A filled index starts again: C, C again, then D completes "C" + "D" only once.
    send(0x3901, zarnophDjClient::fragment(9, 2, 1, "old"));
    send(0x3901, zarnophDjClient::fragment(9, 2, 1, "<u>C"));
    send(0x3901, zarnophDjClient::fragment(9, 2, 2, "D</u>"));
    // Another span with the same id starts again too.
    send(0x3901, zarnophDjClient::fragment(9, 3, 1, "E"));
    send(0x3901, zarnophDjClient::fragment(9, 1, 1, "<v>F</v>"));
    // A whole message that is no XML is not passed on.
    send(0x3901, zarnophDjClient::fragment(10, 1, 1, "<w>G"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return relayed().size() >= 3; })) << relayed().size();
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLZARN] DJ `dj' sent metadata that is not XML: XML parser error: "));
    EXPECT_EQ(relayed(), (std::vector<std::string>{"3902:<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<t>AB</t>\n",
                                                   "3901:<u>CD</u>\n", "3901:<v>F</v>\n"}));
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLZARN] DJ `dj' sent metadata with out of range span 0"));
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLZARN] DJ `dj' sent metadata with out of range span 33"));
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLZARN] DJ `dj' sent metadata with out of range index 0"));
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLZARN] DJ `dj' sent metadata with out of range index 33"));
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLZARN] DJ `dj' sent metadata index value greater than span 2/3"));
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLZARN] Relaying metadata for DJ `dj'"));
}

TEST_F(djProtocolZarnTest, aFloodOfTitlesIsRelayedWithinTheLogsRateLimit)
{
    // The clock stands: every title of the flood falls into one second of
    // the limit, however long the flood takes.
    manualClock clock;
    scopedClock useIt(clock);
    clock.advance(2000);  // past the second of earlier tests' lines
    auto c = onAir();
    const std::size_t titles = 300;
    std::string frames;
    for (std::size_t i = 0; i < titles; ++i) {
        frames += zarnophDjClient::frame(
            0x3902, zarnophDjClient::fragment(static_cast<uint16_t>(i), 1, 1, "<t>" + std::to_string(i) + "</t>"));
    }
    ASSERT_TRUE(c->sendRaw(frames));
    ASSERT_TRUE(testsupport::waitUntil([&] { return relayed().size() >= titles; })) << relayed().size();
    log.flush();
    std::size_t lines = 0;
    for (const std::string &line : log.lines())
        lines += line.find("[DJPROTOCOLZARN] Relaying metadata for DJ `dj'") != std::string::npos;
    EXPECT_EQ(lines, static_cast<std::size_t>(ZEV_logger::rateLimiter::defaultLinesPerWindow));
    clock.advance(1000);
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLZARN] metadata relayed \xE2\x80\xA6 " +
                            std::to_string(titles - ZEV_logger::rateLimiter::defaultLinesPerWindow) +
                            " similar lines suppressed"));
}

TEST_F(djProtocolZarnTest, theRecordingGetsEveryByteEvenWhenTheRingIsFull)
{
    const std::string audio = testsupport::silentMp3(3 * inputRingBytes / 2);
    auto c = onAir();
    std::string frames;
    for (std::size_t at = 0; at < audio.size(); at += 16000)
        frames += zarnophDjClient::frame(at % 32000 ? 0x8003 : 0x7000, audio.substr(at, 16000));
    ASSERT_TRUE(c->sendRaw(frames));
    c->close();
    ASSERT_TRUE(airFree());
    // The spell of losses is said, with how much (its end at the latest
    // when the DJ leaves).
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLZARN] Data arriving too fast for processing - DJ `dj' lost "));
    std::string recorded;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        recorded = testsupport::readFilesNamed(dir.path(), "dj_", ".mp3");
        return recorded.size() == audio.size();
    }));
    EXPECT_TRUE(recorded == audio);
    EXPECT_EQ(ring.stored(), inputRingBytes);
}

TEST_F(djProtocolZarnTest, silentAndStallingPeersAreDroppedAfterAutodumpsourcetime)
{
    opts.set("autodumpsourcetime", "1");
    zarnophDjClient silent(port);
    zarnophDjClient cipherOnly(port);  // keeps asking for the key, never logs in
    auto quiet = onAir();              // on air, then sends nothing
    std::string asks;
    for (int i = 0; i < 6; ++i)
        asks += zarnophDjClient::frame(0x1009, std::string("2.1\0", 4));
    cipherOnly.dripRaw(asks, std::chrono::milliseconds(50));  // about 3 s of asking
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_TRUE(cipherOnly.closedByServer());
    EXPECT_TRUE(quiet->closedByServer());
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLZARN] Timeout while waiting to receive packet"));
    EXPECT_TRUE(airFree());

    // Set-up messages that keep coming hold the slot no longer than none:
    // until its first audio the DJ's time counts from the login.
    auto dripping = onAir();
    std::string names;
    for (int i = 0; i < 40; ++i)
        names += zarnophDjClient::frame(0x1100, "Show " + std::to_string(i) + std::string(1, '\0'));
    EXPECT_FALSE(dripping->dripRaw(names, std::chrono::milliseconds(40)));  // about 25 s of messages unless cut
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLZARN] Timeout while waiting for the stream to begin"));
    EXPECT_TRUE(airFree());
}

TEST_F(djProtocolZarnClockTest, aStepOfTheSystemClockNeitherEndsNorStretchesTheTimeOut)
{
    opts.set("autodumpsourcetime", "30");
    const int64_t hour = int64_t{3600} * 1000000;
    // Two seconds of audio each time (two frames): enough to take the air.
    const std::string audio = testsupport::silentMp3(2 * 16000);
    const std::string frames =
        zarnophDjClient::frame(0x7000, audio.substr(0, 16000)) + zarnophDjClient::frame(0x7000, audio.substr(16000));
    // The clock moves on only once the server has read every frame sent
    // (the recording holds all of their audio): a frame read after a step
    // counts as come at the moved time.
    const auto recorded = [&] { return testsupport::readFilesNamed(dir.path(), "dj_", ".mp3").size(); };
    auto dj = onAir();
    ASSERT_TRUE(dj->sendRaw(frames));
    ASSERT_TRUE(testsupport::waitUntil([&] { return ring.stored() > 0 && recorded() == audio.size(); })) << recorded();
    // Two hours forward and 29 s of real time: the show goes on.
    clock.setWallMicroseconds(clock.wallMicroseconds() + 2 * hour);
    clock.advance(29000);
    ASSERT_TRUE(dj->sendRaw(frames));
    // The quiet 29 s gave the air back: once the time off after a give-back
    // is over, the audio that comes takes it again.
    // (Asked of the manager: the lines go through the log's limit, which
    // tests sharing a process share.) The server may give the air back
    // before it reads the frames just sent; read after the time off, they
    // would take the air in place of the next.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !mgr.isDJOnAir() && recorded() == 2 * audio.size(); }))
        << recorded();
    clock.advance(liveAudioMeter::offAfterGiveBackMs);
    ASSERT_TRUE(dj->sendRaw(frames));
    // Taken again, and every frame read (the ring starts anew with the
    // take; the recording holds the whole show), so the last frame came
    // before the clock moves on: one read after it would start the 30 s
    // anew at the moved time, which never moves again.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return mgr.isDJOnAir() && ring.stored() >= audio.size() && recorded() == 3 * audio.size();
    })) << "dropped by a step forward";
    // Three hours back: a silent DJ is still dropped 30 s after its last frame.
    clock.setWallMicroseconds(clock.wallMicroseconds() - 3 * hour);
    clock.advance(31000);
    EXPECT_TRUE(dj->closedByServer());
    EXPECT_TRUE(airFree());
}
