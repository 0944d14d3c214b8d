// The real orvid binary playing an Ogg Vorbis song with damaged bytes at a
// quarter of its length, then another song: the recording the test server
// keeps carries the damaged song's tone for nearly its whole length, and the
// log names the damage once.

#include "support/encodingCost.h"
#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/toneTrack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

TEST(damagedSongRun, aDamagedOggSongPlaysNearlyItsWholeLength)
{
    for (const char *tool : {"sox", "oggenc", "ffmpeg"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    if (!testsupport::encodersKeepPace({{"mp3", 128000}}))
        GTEST_SKIP() << "encoders run below real time here: less of each song would go on the air";
    testsupport::TempDir dir;
    const std::string damaged = dir.file("damaged.ogg");
    const std::string next = dir.file("next.ogg");
    const testsupport::CommandResult made = testsupport::runCommand(
        "sox -q -n -r 44100 -b 16 -c 2 -t wav - synth 8 sine 440 gain -9 | oggenc --quiet -q 10 -o '" + damaged +
            "' - && sox -q -n -r 44100 -b 16 -c 2 -t wav - synth 20 sine 1000 gain -9 | oggenc --quiet -o '" +
            next + "' -",
        true);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // At the highest quality a page holds about a quarter of a second: the
    // damage lies well after the first audio page.
    std::string bytes = testsupport::readFile(damaged);
    for (size_t i = bytes.size() / 4; i < bytes.size() / 4 + 800; ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    dir.write("damaged.ogg", bytes);
    const std::string playlist = dir.write("list.lst", damaged + "\n" + next + "\n");
    ASSERT_TRUE(testsupport::makeFolder(dir.file("recorded")));

    testsupport::ranzelPeerOptions o;
    o.password = "s3rver";
    o.recordDir = dir.file("recorded");
    testsupport::ranzelPeer server(o);
    const std::string config = dir.write(
        "orvid.conf", testsupport::stationConfigLines(dir, playlist) +
                          "shuffle=0\nxfade=0\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" +
                          std::to_string(server.port()) +
                          "\npassword_1=s3rver\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");
    {
        testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
        ASSERT_TRUE(server.waitForConnections(1));
        // The damaged song and three seconds of the next.
        EXPECT_TRUE(server.waitForAudio(1, 11 * 16000, 90s));
        EXPECT_EQ(run.stop(30s), 0);
    }
    const std::vector<testsupport::toneRun> runs =
        testsupport::toneRuns(server.connections().front().audioFile, {440, 1000});
    ASSERT_GE(runs.size(), 2u) << testsupport::describe(runs);
    EXPECT_EQ(runs[0].hz, 440) << testsupport::describe(runs);
    EXPECT_EQ(runs[1].hz, 1000) << testsupport::describe(runs);
    // The damage costs the pages it lies in: at least 6.5 s of the 8 s tone
    // are on the air (2 s when the song ended at the damage).
    EXPECT_GE(runs[0].halves, 13) << testsupport::describe(runs);
    const std::string log = testsupport::readFile(dir.file("orvid.log"));
    EXPECT_EQ(testsupport::occurrences(log, "[OGG DECODE] Damaged data in " + damaged + " ("), 1u) << log;
}
