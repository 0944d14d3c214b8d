// The real orvid binary playing files whose replay-gain tags no recording
// needs ("999", "-99999 dB") or that hold no decimal number ("0x1p3", which
// the C library reads as 8) with applyreplaygain=1: they play at their own
// level, as untagged files do, and each refusal is said, while a usable tag
// is applied.

#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::runCommand;

// The largest amplitude of a tone of hz in any 100 ms of mono 44100 Hz
// samples: the tone's level while it plays, however long that is, and
// whatever other tones (all whole multiples of 10 Hz) play beside it.
double toneAmplitude(const std::vector<int16_t> &pcm, double hz)
{
    const std::size_t window = 4410;
    const double step = 2 * 3.14159265358979323846 * hz / 44100;
    double best = 0;
    for (std::size_t start = 0; start + window <= pcm.size(); start += window / 2) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < window; ++i) {
            re += pcm[start + i] * std::cos(step * static_cast<double>(i));
            im += pcm[start + i] * std::sin(step * static_cast<double>(i));
        }
        best = std::max(best, 2 * std::hypot(re, im) / window);
    }
    return best;
}

TEST(tagGainBound, OutOfRangeTagGainsAreNotApplied)
{
    for (const char *tool : {"sox", "flac", "metaflac", "ffmpeg"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    // One tone per file, so that each file's level can be read from the
    // recording whatever the cross-fade mixes. The tag of the last one takes
    // 6 dB off (-12 dB plus the default boost of 6 dB).
    const struct {
        const char *name, *hz, *tag;
    } files[] = {{"loud", "500", "999"}, {"silent", "1000", "-99999 dB"},
                 {"untagged", "1500", ""}, {"quieter", "2200", "-12.00 dB"}, {"hex", "3000", "0x1p3"}};
    std::string list;
    for (const auto &f : files) {
        const std::string path = dir.file(std::string(f.name) + ".flac");
        ASSERT_EQ(runCommand(std::string("sox -q -n -r 44100 -b 16 -c 2 -t wav - synth 3 sine ") + f.hz +
                             " vol 0.25 | flac -s -f -o " + path + " -")
                      .exitCode,
                  0);
        if (*f.tag != '\0') {
            ASSERT_EQ(runCommand("metaflac '--set-tag=REPLAYGAIN_TRACK_GAIN=" + std::string(f.tag) + "' " + path)
                          .exitCode,
                      0);
        }
        list += path + "\n";
    }
    const std::string playlist = dir.write("list.lst", list);

    testsupport::TempDir record;
    testsupport::ranzelPeerOptions o;
    o.password = "pw";
    o.recordDir = record.path();
    testsupport::ranzelPeer server(o);
    const std::string config = dir.write(
        "orvid.conf", testsupport::stationConfigLines(dir, playlist) +
                          "shuffle=0\napplyreplaygain=1\n" + testsupport::mp3OutputLines(server.port()));
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    ASSERT_TRUE(server.waitForTitles(1, testsupport::patience)) << programLog();
    // All five files, 15 s at 16000 bytes a second.
    ASSERT_TRUE(server.waitForAudio(1, 16 * 16000, testsupport::patience)) << programLog();
    const std::string file = server.connections().at(0).audioFile;
    EXPECT_EQ(run.stop(testsupport::patience), 0);
    const std::string log = programLog();
    // Said each time such a file starts, and only then.
    const std::size_t loudPlays = testsupport::occurrences(log, "Next file is " + dir.file("loud.flac"));
    const std::size_t silentPlays = testsupport::occurrences(log, "Next file is " + dir.file("silent.flac"));
    const std::size_t hexPlays = testsupport::occurrences(log, "Next file is " + dir.file("hex.flac"));
    EXPECT_GE(hexPlays, 1u) << log;
    EXPECT_GE(loudPlays, 1u) << log;
    EXPECT_EQ(testsupport::occurrences(log, "[REPLAYGAIN] Track gain 999 dB in the tags refused: outside +-30 dB"),
              loudPlays)
        << log;
    EXPECT_EQ(testsupport::occurrences(log, "[REPLAYGAIN] Track gain -99999 dB in the tags refused: outside +-30 dB"),
              silentPlays)
        << log;
    EXPECT_EQ(testsupport::occurrences(log, "[REPLAYGAIN] Track gain in the tags refused: not a decimal number of dB"),
              hexPlays)
        << log;

    const std::string raw = dir.file("received.raw");
    ASSERT_EQ(runCommand("ffmpeg -v error -y -i '" + file + "' -ac 1 -ar 44100 -f s16le '" + raw + "'").exitCode, 0);
    const std::string bytes = testsupport::readFile(raw);
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    // Each file's tone at 0.25 of full scale: the refused ones as the
    // untagged one plays, the applied tag 6 dB below it.
    const double full = 0.25 * 32767;
    EXPECT_NEAR(20 * std::log10(toneAmplitude(pcm, 500) / full), 0.0, 0.5);
    EXPECT_NEAR(20 * std::log10(toneAmplitude(pcm, 1000) / full), 0.0, 0.5);
    EXPECT_NEAR(20 * std::log10(toneAmplitude(pcm, 1500) / full), 0.0, 0.5);
    EXPECT_NEAR(20 * std::log10(toneAmplitude(pcm, 2200) / full), -6.0, 0.5);
    EXPECT_NEAR(20 * std::log10(toneAmplitude(pcm, 3000) / full), 0.0, 0.5);
}

} // namespace
