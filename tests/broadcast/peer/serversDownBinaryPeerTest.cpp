// What the listeners hear when the servers go down: the real program with
// two MP3 outputs, whose servers go down one after the other and come back
// later. While one is down the other plays on; while both are down the
// playlist is held, so the first server back carries the programme on from
// where it stopped, without a song missing.

#include <gtest/gtest.h>

#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/toneTrack.h"

#include <algorithm>
#include <string>
#include <vector>

using testsupport::patience;
using testsupport::ranzelPeer;
using testsupport::ranzelPeerOptions;
using testsupport::runCommand;

namespace {

std::string mp3Output(int index, int port) {
    const std::string i = std::to_string(index);
    return "outprotocol_" + i + "=1\nserverip_" + i + "=127.0.0.1\nserverport_" + i + "=" + std::to_string(port) +
           "\npassword_" + i + "=s3cret\nencoder_" + i + "=mp3\nbitrate_" + i + "=128000\nsamplerate_" + i +
           "=44100\nchannels_" + i + "=2\n";
}

// Waits until the server's newest connection has carried audio for the given
// seconds since its first audio.
bool heardFor(const ranzelPeer &peer, double seconds) {
    return peer.waitFor(
        [&] {
            const auto c = peer.connections();
            if (c.empty() || c.back().arrivals.empty())
                return false;
            const auto &a = c.back().arrivals;
            return a.back().first - a.front().first >= int64_t(seconds * 1000);
        },
        patience);
}

} // namespace

TEST(serversDown, theProgrammeIsHeldWhileEveryServerIsDownAndGoesOnWhereItStopped) {
    for (const char *tool : {"sox", "ffmpeg"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    // Eight songs of 8 s, each a tone of its own, played in order.
    const std::vector<int> tones{300, 400, 500, 600, 700, 800, 900, 1000};
    testsupport::TempDir dir, recordFirst, recordLast;
    std::string list;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        const std::string song = dir.file("Song " + std::to_string(i + 1) + ".wav");
        ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + song + "' synth 8 sine " +
                             std::to_string(tones[i]) + " gain -6")
                      .exitCode,
                  0);
        list += song + "\n";
    }
    const std::string playlist = dir.write("list.lst", list);

    ranzelPeerOptions o;
    o.password = "s3cret";
    o.recordDir = recordFirst.path();
    ranzelPeer first(o);  // goes down first
    o.recordDir = recordLast.path();
    ranzelPeer last(o);   // goes down last, comes back first

    const std::string config =
        dir.write("orvid.conf", testsupport::stationConfigLines(dir, playlist) + "shuffle=0\n" +
                                    mp3Output(1, first.port()) + mp3Output(2, last.port()));
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const auto refusedAt = [&](const ranzelPeer &p) {
        return " Error connecting to stream host [waiting 26-30s] (endpoint" + std::string(&p == &first ? "1" : "2") +
               " at 127.0.0.1:" + std::to_string(p.sourcePort()) + ", Connection refused)";
    };

    ASSERT_TRUE(first.waitForAudio(1, 1, patience) && last.waitForAudio(1, 1, patience)) << programLog();
    ASSERT_TRUE(heardFor(last, 6.0)) << programLog();
    // One server down: the other plays on.
    first.stop();
    ASSERT_TRUE(testsupport::waitUntil([&] { return programLog().find(refusedAt(first)) != std::string::npos; },
                                       patience))
        << programLog();
    ASSERT_TRUE(heardFor(last, 14.0)) << programLog();
    // Both down, until the last one's sender has been refused once: the
    // next try comes 26-30 s later, three songs' worth.
    last.stop();
    ASSERT_TRUE(testsupport::waitUntil([&] { return programLog().find(refusedAt(last)) != std::string::npos; },
                                       patience))
        << programLog();
    last.restart();
    ASSERT_TRUE(last.waitFor([&] { return last.connections().size() >= 2; }, patience * 2))
        << programLog();
    // Past what the output's ring held when its server went, and a song more.
    ASSERT_TRUE(heardFor(last, 28.0)) << programLog();
    EXPECT_EQ(run.stop(patience), 0);

    // The songs the last server received over both connections, in order:
    // each is the one after the song before, none left out.
    std::vector<testsupport::toneRun> runs;
    for (const testsupport::ranzelSourceConnection &c : last.connections()) {
        const std::vector<testsupport::toneRun> part = testsupport::toneRuns(c.audioFile, tones);
        ASSERT_FALSE(part.empty()) << c.audioFile;
        if (!runs.empty() && runs.back().hz == part.front().hz)
            runs.back().halves += part.front().halves;
        else
            runs.push_back(part.front());
        runs.insert(runs.end(), part.begin() + 1, part.end());
    }
    const std::vector<int> order = testsupport::toneOrder(runs);
    ASSERT_GE(order.size(), 6u) << testsupport::describe(runs);
    for (std::size_t i = 1; i < order.size(); ++i) {
        const std::size_t before = std::find(tones.begin(), tones.end(), order[i - 1]) - tones.begin();
        EXPECT_EQ(order[i], tones[(before + 1) % tones.size()])
            << "a song went by while no server listened: " << testsupport::describe(runs);
    }
}
