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

TEST(crossfadeRun, anUpsampledSongKeepsItsLengthThroughTheFade)
{
    for (const char *tool : {"sox", "lame", "ffmpeg"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    if (!testsupport::encodersKeepPace({{"mp3", 128000}}))
        GTEST_SKIP() << "encoders run below real time here: less of each song would go on the air";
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

    testsupport::ranzelPeerOptions o;
    o.password = "s3rver";
    o.recordDir = dir.file("recorded");
    testsupport::ranzelPeer server(o);
    const std::string config = dir.write(
        "orvid.conf", testsupport::stationConfigLines(dir, playlist) +
                          "shuffle=0\nxfade=1\nxfadethreshold=5\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" +
                          std::to_string(server.port()) +
                          "\npassword_1=s3rver\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=48000\nchannels_1=2\n");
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
