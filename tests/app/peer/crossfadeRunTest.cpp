// The real orvid binary cross-fading an up-sampled song: a 10 s 8 kHz mono
// MP3 (whose first decoded block alone becomes 1.5 MiB at 48 kHz stereo)
// followed by another song, on an output of 48 kHz stereo. The recording
// the test server keeps carries the first song's tone for its whole length
// less the one-second fade.

#include "support/encodingCost.h"
#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/toneTrack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Why these runs cannot be made here (a tool missing, encoders too slow to
// put each song's whole length on the air); empty when they can.
std::string whyTheRunCannotBeMade()
{
    for (const char *tool : {"sox", "lame", "ffmpeg"})
        if (!testsupport::haveTool(tool))
            return std::string(tool) + " is not installed";
    if (!testsupport::encodersKeepPace({{"mp3", 128000}}))
        return "encoders run below real time here: less of each song would go on the air";
    return std::string();
}

// A test server that records what it receives into dir/recorded.
testsupport::ranzelPeerOptions recordingServer(const testsupport::TempDir &dir)
{
    testsupport::ranzelPeerOptions o;
    o.password = "s3rver";
    o.recordDir = dir.file("recorded");
    return o;
}

// A station that plays playlist in order, with the cross-fade lines given,
// to one 128 kbit/s stereo MP3 output of that rate on the test server at port.
std::string stationConfig(const testsupport::TempDir &dir, const std::string &playlist, const std::string &fadeLines,
                          int port, int rate)
{
    return dir.write("orvid.conf", testsupport::stationConfigLines(dir, playlist) + "shuffle=0\n" + fadeLines +
                                       "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(port) +
                                       "\npassword_1=s3rver\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=" +
                                       std::to_string(rate) + "\nchannels_1=2\n");
}

} // namespace

TEST(crossfadeRun, anUpsampledSongKeepsItsLengthThroughTheFade)
{
    const std::string missing = whyTheRunCannotBeMade();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    testsupport::TempDir dir;
    const std::string low = dir.file("low.mp3");
    const std::string next = dir.file("next.mp3");
    const testsupport::CommandResult made = testsupport::runCommand(
        "sox -q -n -r 8000 -b 16 -c 1 -t wav - synth 10 sine 440 gain -9 | lame --quiet -b 32 - '" + low +
            "' && sox -q -n -r 44100 -b 16 -c 2 -t wav - synth 20 sine 1000 gain -9 | lame --quiet -b 128 - '" +
            next + "'",
        true);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string playlist = dir.write("list.lst", low + "\n" + next + "\n");
    ASSERT_TRUE(testsupport::makeFolder(dir.file("recorded")));
    testsupport::ranzelPeer server(recordingServer(dir));
    const std::string config = stationConfig(dir, playlist, "xfade=1\nxfadethreshold=5\n", server.port(), 48000);
    {
        testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
        ASSERT_TRUE(server.waitForConnections(1));
        // The first song and three seconds of the next.
        EXPECT_TRUE(server.waitForAudio(1, 13 * 16000, 90s));
        EXPECT_EQ(run.stop(30s), 0);
    }
    const std::vector<testsupport::toneRun> runs =
        testsupport::toneRuns(server.connections().front().audioFile, {440, 1000});
    ASSERT_GE(runs.size(), 2u) << testsupport::describe(runs);
    EXPECT_EQ(runs[0].hz, 440) << testsupport::describe(runs);
    EXPECT_EQ(runs[1].hz, 1000) << testsupport::describe(runs);
    // 9 s of the first song's tone alone: 18 half seconds, one of them
    // possibly lost to the edges.
    EXPECT_GE(runs[0].halves, 17) << testsupport::describe(runs);
    EXPECT_LE(runs[0].halves, 19) << testsupport::describe(runs);
}

// Songs shorter than the fade, as long as it and a little longer (4, 6 and
// 7 s of distinct tones, a 6 s fade, every song allowed to fade): the fades
// are shortened to what the songs can give, so each song's tone is on the
// air, in order, and each song's title reaches the server once, in order,
// when the playlist comes round again too.
TEST(crossfadeRun, everySongIsHeardAndTitledWhateverTheFade)
{
    const std::string missing = whyTheRunCannotBeMade();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    testsupport::TempDir dir;
    struct song {
        const char *name;
        int hz;
        int seconds;
    };
    const song songs[] = {{"Shorter", 400, 4}, {"AsLong", 700, 6}, {"Longer", 1000, 7}};
    std::string list;
    for (const song &s : songs) {
        ASSERT_TRUE(testsupport::makeToneMp3(dir, s.name, s.hz, s.seconds,
                                             std::string("--ta Tones --tt ") + s.name));
        list += dir.file(std::string(s.name) + ".mp3") + "\n";
    }
    const std::string playlist = dir.write("list.lst", list);
    ASSERT_TRUE(testsupport::makeFolder(dir.file("recorded")));
    testsupport::ranzelPeer server(recordingServer(dir));
    const std::string config = stationConfig(dir, playlist, "xfade=6\nxfadethreshold=0\n", server.port(), 44100);
    // The songs' titles as they reached the server, each change once.
    const auto titled = [&server] {
        std::vector<std::string> out;
        for (const testsupport::ranzelTitleUpdate &t : testsupport::withoutRepeats(server.titles()))
            if (t.song.find("Tones - ") == 0)
                out.push_back(t.song.substr(8));
        return out;
    };
    {
        testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
        ASSERT_TRUE(server.waitForConnections(1));
        // The three songs and the first again: about 14 s on the air.
        EXPECT_TRUE(server.waitFor([&] { return titled().size() >= 4; }, 90s))
            << testing::PrintToString(titled());
        EXPECT_TRUE(server.waitForAudio(1, 15 * 16000, 90s));
        EXPECT_EQ(run.stop(30s), 0);
    }
    const std::vector<std::string> titles = titled();
    ASSERT_GE(titles.size(), 4u) << testing::PrintToString(titles);
    EXPECT_EQ(titles[0], "Shorter");
    EXPECT_EQ(titles[1], "AsLong");
    EXPECT_EQ(titles[2], "Longer");
    EXPECT_EQ(titles[3], "Shorter");

    const std::vector<testsupport::toneRun> runs =
        testsupport::toneRuns(server.connections().front().audioFile, {400, 700, 1000});
    const std::vector<int> order = testsupport::toneOrder(runs);
    ASSERT_GE(order.size(), 3u) << testsupport::describe(runs);
    EXPECT_EQ((std::vector<int>(order.begin(), order.begin() + 3)), (std::vector<int>{400, 700, 1000}))
        << testsupport::describe(runs);
}
