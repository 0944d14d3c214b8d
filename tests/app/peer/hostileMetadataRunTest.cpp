// A metadata document that declares nested entities (a few hundred bytes that
// expand to two million elements) sent to the running program by a logged-in
// Zarnoph DJ and then by a relayed Zarnoph server. The station refuses it
// with a log line, goes on with the next good title, and its peak memory
// (VmHWM) stays near what it was before.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/zarnophDjClient.h"
#include "support/zarnophPeer.h"

using testsupport::runCommand;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitizedBuild = true;
#else
constexpr bool sanitizedBuild = false;
#endif
#else
constexpr bool sanitizedBuild = false;
#endif

const std::chrono::seconds metadataPatience(120);

// What the peak may grow by while the station refuses the documents (it
// grows by less than 1 MB); expanded, they took it from 12 MB to 360 MB
// (from the DJ) and 700 MB (relayed, read again by each output).
constexpr long peakGrowthKb = 32 * 1024;

// Five levels of ten references each, twenty times: two million elements.
std::string entityBomb()
{
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE metadata [\n<!ENTITY a \"";
    for (int i = 0; i < 10; ++i)
        doc += "<x/>";
    doc += "\">\n";
    const char *const levels[] = {"a", "b", "c", "d", "e"};
    for (int level = 1; level < 5; ++level) {
        doc += std::string("<!ENTITY ") + levels[level] + " \"";
        for (int i = 0; i < 10; ++i)
            doc += std::string("&") + levels[level - 1] + ";";
        doc += "\">\n";
    }
    doc += "]>\n<metadata><TIT2>";
    for (int i = 0; i < 20; ++i)
        doc += "&e;";
    return doc + "</TIT2></metadata>\n";
}

// The peak resident size of the process, in kB (0 when unknown).
long peakKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

// The event fields of a slot that started a minute ago and lasts an hour.
std::string slotFromNow()
{
    const std::time_t now = std::time(nullptr);
    return "&startdate=" + testsupport::localTimeText(now - 60, "%Y/%m/%d") +
           "&starttime=" + testsupport::localTimeText(now - 60, "%H:%M:%S") + "&duration=01:00:00";
}

// A station on the air with a Ranzel and a Zarnoph output, its admin API
// and Zarnoph DJ server; its peak memory once both outputs have a title.
class hostileMetadata : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"sox", "lame", "curl"})
            if (!testsupport::haveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        const std::string wav = dir.file("tone.wav");
        ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + wav + "' synth 5 sine 440 gain -9").exitCode, 0);
        ASSERT_EQ(runCommand("lame --quiet -b 128 --ta 'Station' --tt 'Tone' '" + wav + "' '" +
                             dir.file("tone.mp3") + "'")
                      .exitCode,
                  0);
        while (djPort2 == adminPort)
            djPort2 = testsupport::freeTcpPort();
        const std::string config = dir.write(
            "orvid.conf",
            "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" +
                dir.write("master.lst", dir.file("tone.mp3") + "\n") + "\nshuffle=0\nplaylists=" +
                dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") + "\ncalendarfile=" +
                dir.file("calendar.xml") + "\ncalendarrewrite=0\nconfigrewrite=0\nadminport=" +
                std::to_string(adminPort) + "\nadminuser=admin\nadminpassword=pw\ndjport=0\ndjport2=" +
                std::to_string(djPort2) + "\nflashpolicyserverport=0\ndjlogin_1=ann\ndjpassword_1=annPw9x\n"
                "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(ranzelOutput.port()) +
                "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n"
                "outprotocol_2=2\nserverip_2=127.0.0.1\nserverport_2=" + std::to_string(zarnophOutput.port()) +
                "\nzarnuserid_2=source\npassword_2=changeme\nstreamid_2=1\nencoder_2=mp3\nbitrate_2=128000\n"
                "samplerate_2=44100\nchannels_2=2\n");
        run = std::make_unique<testsupport::orvidRun>(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return received() >= 5 * 16000 && !ranzelOutput.titles().empty(); }, metadataPatience))
            << log();
        ASSERT_TRUE(zarnophOutput.waitFor(
            [](const std::vector<testsupport::zarnophConnection> &c) {
                return !c.empty() && !c.back().titles.empty();
            },
            metadataPatience))
            << log();
        baseline = peakKb(run->pid());
        ASSERT_GT(baseline, 0);
    }

    std::string log() const { return testsupport::readFileOrEmpty(dir.file("orvid.log")); }

    // The audio bytes the Ranzel output has received from its last connection.
    uint64_t received() const
    {
        const std::vector<testsupport::ranzelSourceConnection> c = ranzelOutput.connections();
        return c.empty() ? uint64_t{0} : c.back().audioBytes;
    }

    std::string api(const std::string &body) const
    {
        const std::string form = dir.write("form", body);
        return runCommand("curl -s -m 30 -u admin:pw --data-binary @" + form + " http://127.0.0.1:" +
                          std::to_string(adminPort) + "/api")
            .output;
    }

    // Stops the station; the refusal is in its log, and the peak grew by
    // less than the bound.
    void expectRefusedWithinThePeak(const std::string &refusal)
    {
        const long peak = peakKb(run->pid());
        EXPECT_EQ(run->stop(metadataPatience), 0);
        const std::string text = log();
        EXPECT_NE(text.find(refusal + ": XML parser error: a document type with an internal subset (entity "
                                      "declarations) is refused at line 2"),
                  std::string::npos)
            << text;
        std::cout << "peak memory: " << baseline << " kB on the air, " << peak << " kB at the end\n";
        if (sanitizedBuild) {
            std::cout << "a sanitizer keeps freed memory in quarantine: the peak is not checked\n";
            return;
        }
        EXPECT_LE(peak, baseline + peakGrowthKb);
    }

    testsupport::TempDir dir;
    testsupport::ranzelPeer ranzelOutput{[] {
        testsupport::ranzelPeerOptions o;
        o.password = "s3cret";
        return o;
    }()};
    testsupport::zarnophPeer zarnophOutput{testsupport::zarnophPeerOptions()};
    int adminPort = testsupport::freeTcpPort();
    int djPort2 = testsupport::freeTcpPort();
    std::unique_ptr<testsupport::orvidRun> run;
    long baseline = 0;
};

} // namespace

TEST_F(hostileMetadata, fromALoggedInZarnophDJ)
{
    std::string reply = api("op=addevent&seq=1&type=dj&name=ann" + slotFromNow());
    EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return api("op=listdjs&seq=2&name=ann").find("<enabled>1</enabled>") != std::string::npos; },
        metadataPatience))
        << log();
    testsupport::zarnophDjClient dj(djPort2);
    ASSERT_TRUE(dj.connected());
    ASSERT_EQ(dj.login("ann", "annPw9x", false), "ACK:2.1:Allow") << log();
    ASSERT_EQ(dj.request(0x1040, "audio/mpeg"), "ACK:Ok");
    ASSERT_EQ(dj.request(0x1002, "128000:128000"), "ACK");
    ASSERT_EQ(dj.request(0x1004, ""), "ACK:Data transfer mode");
    using client = testsupport::zarnophDjClient;
    const std::string good = "<metadata><TIT2>After</TIT2><TPE1>Zed</TPE1></metadata>";
    ASSERT_TRUE(dj.sendRaw(client::frame(0x3902, client::fragments(1, entityBomb(), 1)[0]) +
                           client::frame(0x3902, client::fragments(2, good, 1)[0])));
    // The good document is read after the other one.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return log().find("[DJPROTOCOLZARN] Relaying metadata for DJ `ann'") != std::string::npos; },
        metadataPatience))
        << log();
    EXPECT_EQ(dj.request(0x1005, ""), "ACK:Ok");
    expectRefusedWithinThePeak("[DJPROTOCOLZARN] DJ `ann' sent metadata that is not XML");
}

// The relayed server sends the document before its stream and after every
// 16 frames of it.
TEST_F(hostileMetadata, fromARelayedZarnophServer)
{
    testsupport::zarnophPeerOptions relayedOptions;
    relayedOptions.servedFile = dir.file("tone.mp3");
    relayedOptions.servedTitleXml = entityBomb();
    testsupport::zarnophPeer relayed(relayedOptions);
    const std::string reply = api("op=addevent&seq=1&type=relay&priority=2&url=http://127.0.0.1:" +
                                  std::to_string(relayed.port()) + "/listen" + slotFromNow());
    EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;
    ASSERT_TRUE(relayed.waitFor([](const std::vector<testsupport::zarnophConnection> &c) { return !c.empty(); },
                                metadataPatience))
        << log();
    // The relay takes the air (its outputs leave the playlist's title), and
    // the document comes again every few seconds while five more go by.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            for (const testsupport::ranzelTitleUpdate &t : ranzelOutput.titles()) {
                if (t.song != "Station - Tone")
                    return true;
            }
            return false;
        },
        metadataPatience))
        << log();
    const uint64_t onTheAir = received();
    ASSERT_TRUE(testsupport::waitUntil([&] { return received() >= onTheAir + 5 * 16000; }, metadataPatience)) << log();
    expectRefusedWithinThePeak("[SOURCERELAY] Relayed metadata that is not XML");
}
