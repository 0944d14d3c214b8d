// A flood of changing titles in the running program: a relayed server with
// a small metadata interval (50 title blocks a second) whose title changes
// all the time. Titles of the flood reach every output while it goes on, at
// their time, and once it ends the newest one goes out.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/toneTrack.h"
#include "support/zarnophPeer.h"

using testsupport::runCommand;

namespace {

// Whether the Ranzel server got a title starting with prefix.
bool ranzelGot(const testsupport::ranzelPeer &server, const std::string &prefix)
{
    for (const testsupport::ranzelTitleUpdate &t : server.titles()) {
        if (t.song.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

} // namespace

// The outputs run at 320 kbit/s, so that the audio buffered before each
// server (and with it the delay of its titles) is some 7 s: that holds a few
// hundred of the flood's titles, more than a title queue keeps.
TEST(titleFloodRun, aRelayedFloodOfChangingTitlesReachesEveryOutputAndTheNewestGoesOutLast)
{
    for (const char *tool : {"sox", "lame"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "m1", 440, 5, "--ta 'Master Artist' --tt 'Master One'"));
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "relayed", 2500, 6, ""));
    const std::string master = dir.write("master.lst", dir.file("m1.mp3") + "\n");

    testsupport::ranzelPeerOptions relayedOptions;
    relayedOptions.servedFile = dir.file("relayed.mp3");
    relayedOptions.servedTitle = "Flood 0";
    relayedOptions.metaInterval = 320;  // 50 title blocks a second at 128 kbit/s
    testsupport::ranzelPeer relayed(relayedOptions);
    testsupport::ranzelPeerOptions outputOptions;
    outputOptions.password = "s3cret";
    testsupport::ranzelPeer output(outputOptions);
    testsupport::zarnophPeer zarnophOutput{testsupport::zarnophPeerOptions()};

    const std::time_t start = std::time(nullptr) - 1;
    const std::string calendar = dir.write(
        "calendar.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n<event type=\"relay\"><relay priority=\"2\" "
        "url=\"http://127.0.0.1:" + std::to_string(relayed.port()) + "/listen\"/><calendar startdate=\"" +
            testsupport::localTimeText(start, "%Y/%m/%d") + "\" starttime=\"" +
            testsupport::localTimeText(start, "%H:%M:%S") + "\" duration=\"00:05:00\"/></event>\n</eventlist>\n");
    const std::string config = dir.write(
        "orvid.conf",
        "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
            "\nshuffle=0\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
            "\ncalendarfile=" + calendar + "\ncalendarrewrite=0\nconfigrewrite=0\n"
            "adminport=" + std::to_string(testsupport::freeTcpPort()) +
            "\nadminuser=admin\nadminpassword=pw\ndjport=0\ndjport2=0\nflashpolicyserverport=0\n"
                        "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(output.port()) +
            "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=320000\nsamplerate_1=44100\nchannels_1=2\n"
            "outprotocol_2=2\nserverip_2=127.0.0.1\nserverport_2=" + std::to_string(zarnophOutput.port()) +
            "\nzarnuserid_2=source\npassword_2=changeme\nstreamid_2=1\nencoder_2=mp3\nbitrate_2=320000\n"
            "samplerate_2=44100\nchannels_2=2\n");
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };

    // The relay is on the air once its first title is read.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find("[SOURCERELAY] Relaying metadata (Flood 0)") != std::string::npos; },
        std::chrono::seconds(60)))
        << programLog();

    // A new title every 10 ms, so that every title block carries another
    // one, until a title of the flood has reached both outputs.
    int sent = 0;
    const auto floodReached = [&] { return ranzelGot(output, "Flood ") && testsupport::zarnophGotFrameTitle(zarnophOutput, "Flood "); };
    const auto limit = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(60));
    auto next = std::chrono::steady_clock::now();
    while (!floodReached() && std::chrono::steady_clock::now() < limit) {
        ++sent;
        testsupport::tcpExchange(relayed.port(), "GET /admin.cgi?pass=changeme&mode=updinfo&song=Flood%20" +
                                                     std::to_string(sent) + " HTTP/1.0\r\n\r\n");
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    ASSERT_TRUE(floodReached()) << sent << " titles sent\n" << programLog();

    // The flood ends with one more title: that newest one reaches both.
    testsupport::tcpExchange(relayed.port(),
                             "GET /admin.cgi?pass=changeme&mode=updinfo&song=Final%20Title HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(output.waitFor([&] { return ranzelGot(output, "Final Title"); }, std::chrono::seconds(60)))
        << programLog();
    EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::zarnophGotFrameTitle(zarnophOutput, "<TIT2>Final Title</TIT2>"); },
                                       std::chrono::seconds(60)))
        << programLog();
    EXPECT_EQ(output.titles().back().song, "Final Title");
    EXPECT_EQ(run.stop(std::chrono::seconds(60)), 0);
}
