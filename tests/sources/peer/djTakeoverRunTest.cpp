// A DJ of higher priority who logs in while another DJ is on the air, in
// the running program: the DJ on the air ("ann", a 1000 Hz tone) keeps the
// air and its connection until the newcomer's ("bob") own audio earns it. A
// newcomer that sends nothing, or random bytes, leaves the show whole on
// the air; one that sends its 2000 Hz tone takes the show over, and only
// then is ann let go.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/djClientPeer.h"
#include "support/encodingCost.h"
#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/toneTrack.h"

namespace {

using testsupport::patience;

const char *const djGreeting = "OK2\r\nicy-caps:11\r\n\r\n";
constexpr int annShowSeconds = 24;
constexpr int bobShowSeconds = 12;

enum class newcomer { silent, randomBytes, tone };

struct takeoverCase {
    const char *name;
    newcomer sends;
};

class djTakeoverRun : public ::testing::TestWithParam<takeoverCase> {};

// Seconds of audio the server's newest source connection got (128 kbit/s).
double secondsReceived(const testsupport::ranzelPeer &server) {
    const std::vector<testsupport::ranzelSourceConnection> c = server.connections();
    return c.empty() ? 0.0 : static_cast<double>(c.back().audioBytes) / 16000.0;
}

// Index of the first title on the server that begins with prefix, at or
// after index from; -1 when none. Titles reach the server when listeners
// hear their audio, so they tell where the programme has got to.
int titleIndex(const testsupport::ranzelPeer &server, const std::string &prefix, int from = 0) {
    const std::vector<testsupport::ranzelTitleUpdate> titles = server.titles();
    for (int i = std::max(from, 0); i < static_cast<int>(titles.size()); ++i)
        if (titles[i].song.rfind(prefix, 0) == 0)
            return i;
    return -1;
}

// A DJ logged in on the ICY-style port and past its headers; null when the
// login was not answered with the greeting.
std::unique_ptr<testsupport::DjClient> loggedIn(int djPort, const std::string &name, const std::string &password) {
    auto dj = std::make_unique<testsupport::DjClient>(djPort + 1);
    if (!dj->connected() || !dj->login(name, password, true) ||
        dj->readAtLeast(std::char_traits<char>::length(djGreeting), patience) != djGreeting ||
        !dj->headers({"content-type:audio/mpeg", "icy-br:128"}))
        return nullptr;
    return dj;
}

}  // namespace

TEST_P(djTakeoverRun, theShowOnTheAirStaysUntilTheNewcomersAudioEarnsIt) {
    const takeoverCase &c = GetParam();
    for (const char *tool : {"sox", "lame", "ffmpeg"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "list", 440, 90, "--ta Station --tt List"));
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "ann", 1000, annShowSeconds, ""));
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "bob", 2000, bobShowSeconds, ""));
    const std::string annShow = testsupport::readFile(dir.file("ann.mp3"));
    std::string bobShow = testsupport::readFile(dir.file("bob.mp3"));
    if (c.sends == newcomer::randomBytes) {
        std::mt19937 random(7);
        for (char &b : bobShow)
            b = static_cast<char>(random() & 0xFF);
    }

    testsupport::ranzelPeerOptions o;
    o.password = "pw";
    o.recordDir = dir.file("received");
    testsupport::runCommand("mkdir -p '" + o.recordDir + "'");
    testsupport::ranzelPeer server(o);
    const int djPort = testsupport::freeTcpPortPair();
    int djPort2 = testsupport::freeTcpPort();
    while (djPort2 == djPort || djPort2 == djPort + 1)
        djPort2 = testsupport::freeTcpPort();
    const std::string playlist = dir.write("list.lst", dir.file("list.mp3") + "\n");
    const std::string config = testsupport::stationConfigLines(dir, playlist) +
                               testsupport::mp3OutputLines(server.port()) +
                               "shuffle=0\ndjdebug=1\ndjport=" + std::to_string(djPort) +
                               "\ndjport2=" + std::to_string(djPort2) + "\ndjbroadcasts=" + dir.file("recorded/") +
                               "\ndjlogin_1=ann\ndjpassword_1=ann-pw\ndjpriority_1=1"
                               "\ndjlogin_2=bob\ndjpassword_2=bob-pw\ndjpriority_2=5\n";
    // Both DJs' calendar slots open a moment after the start, for ten minutes.
    const std::time_t start = std::time(nullptr) + 2;
    std::string events;
    for (const char *name : {"ann", "bob"})
        events += std::string("<event type=\"dj\"><dj archive=\"0\">") + name + "</dj><calendar startdate=\"" +
                  testsupport::localTimeText(start, "%Y/%m/%d") + "\" starttime=\"" +
                  testsupport::localTimeText(start, "%H:%M:%S") + "\" duration=\"00:10:00\"/></event>\n";
    dir.write("calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n" + events + "</eventlist>\n");
    const std::string configPath = dir.write("orvid.conf", config);
    const auto log = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const auto logged = [&](const std::string &text) { return log().find(text) != std::string::npos; };

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), configPath);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return logged("[DJMGR] DJ `ann' enabled") && logged("[DJMGR] DJ `bob' enabled") &&
                   secondsReceived(server) >= 3;
        },
        patience))
        << log();

    auto ann = loggedIn(djPort, "ann", "ann-pw");
    ASSERT_TRUE(ann) << log();
    EXPECT_NE(testsupport::DjClient::sendTitle(djPort, "ann", "ann-pw", "Ann Show").find(" 200 "), std::string::npos);
    // The first six seconds of the show at real time, then the newcomer
    // logs in while ann sends the rest.
    const std::size_t firstPart = 6 * 16000;
    ASSERT_TRUE(ann->sendAtBitRate(annShow.substr(0, firstPart), 128000)) << log();
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged("DJ `ann' takes the air"); }, patience)) << log();
    bool annSentAll = false;
    std::thread annSends([&] { annSentAll = ann->sendAtBitRate(annShow.substr(firstPart), 128000); });
    auto bob = loggedIn(djPort, "bob", "bob-pw");
    const bool bobIn = bob != nullptr;
    bool bobSentAll = false;
    std::thread bobSends;
    if (bobIn && c.sends != newcomer::silent)
        bobSends = std::thread([&] { bobSentAll = bob->sendAtBitRate(bobShow, 128000); });
    annSends.join();
    if (bobSends.joinable())
        bobSends.join();
    ASSERT_TRUE(bobIn) << log();
    ann.reset();
    bob.reset();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return logged("[DJMGR] DJ `ann' is done.") && logged("[DJMGR] DJ `bob' is done."); }, patience))
        << log();
    // The playlist is heard again, and five seconds more of it.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const int annTitle = titleIndex(server, "Ann Show");
            return annTitle >= 0 && titleIndex(server, "Station - List", annTitle + 1) >= 0;
        },
        patience))
        << log();
    const double afterShows = secondsReceived(server);
    ASSERT_TRUE(testsupport::waitUntil([&] { return secondsReceived(server) >= afterShows + 5; }, patience)) << log();
    EXPECT_EQ(run.stop(patience), 0);

    const std::string programLog = log();
    EXPECT_NE(programLog.find("[DJMGR] Run permission granted for `bob' over DJ `ann', who keeps the air"),
              std::string::npos)
        << programLog;
    if (c.sends == newcomer::tone) {
        EXPECT_TRUE(bobSentAll);
        EXPECT_FALSE(annSentAll) << "ann is let go once bob's audio earned the air";
        EXPECT_NE(programLog.find("[DJMGR] DJ `bob' takes the air over from DJ `ann', who is let go"),
                  std::string::npos)
            << programLog;
    } else {
        EXPECT_TRUE(annSentAll) << "ann keeps its connection to the end of its show";
        EXPECT_EQ(programLog.find("DJ `bob' takes the air"), std::string::npos) << programLog;
    }

    if (!testsupport::encodersKeepPace({{"mp3", 128000}})) {
        std::cout << "the encoder runs below real time here: the recording's tones are not checked\n";
        return;
    }
    const std::vector<testsupport::ranzelSourceConnection> connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    const std::vector<testsupport::toneRun> runs = testsupport::toneRuns(connections[0].audioFile, {440, 1000, 2000});
    // No hole on the air where the sources change.
    const std::vector<testsupport::toneRun> everything =
        testsupport::allToneRuns(connections[0].audioFile, {440, 1000, 2000});
    EXPECT_LE(testsupport::longestGap(everything), 2) << testsupport::describe(everything);
    if (c.sends == newcomer::tone) {
        ASSERT_EQ(testsupport::toneOrder(runs), (std::vector<int>{440, 1000, 2000, 440}))
            << testsupport::describe(runs);
        EXPECT_GE(runs[2].halves, 2 * (bobShowSeconds - 3)) << testsupport::describe(runs);
    } else {
        // Ann's tone throughout its show: the newcomer took none of it.
        ASSERT_EQ(testsupport::toneOrder(runs), (std::vector<int>{440, 1000, 440})) << testsupport::describe(runs);
        EXPECT_GE(runs[1].halves, 2 * (annShowSeconds - 2)) << testsupport::describe(runs);
    }
}

INSTANTIATE_TEST_SUITE_P(newcomers, djTakeoverRun,
                         ::testing::Values(takeoverCase{"sendsNothing", newcomer::silent},
                                           takeoverCase{"sendsRandomBytes", newcomer::randomBytes},
                                           takeoverCase{"sendsItsShow", newcomer::tone}),
                         [](const ::testing::TestParamInfo<takeoverCase> &row) { return row.param.name; });
