// The real orvid binary playing a 44.1 kHz song to a 22.05 kHz MP3 output:
// a 15 kHz tone in the song, above what the output's rate holds, does not
// fold down to 7,050 Hz, and the 1 kHz tone beside it plays at its level.

#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::runCommand;

// The level in dBFS of the tone at hz in mono 22050 Hz samples, over all but
// the first and last half second, through a Hann window.
double toneLevelDb(const std::vector<int16_t> &pcm, double hz)
{
    const std::size_t from = 11025, n = pcm.size() > 2 * from ? pcm.size() - 2 * from : 0;
    const double pi = 3.14159265358979323846;
    double re = 0, im = 0, weight = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * pi * static_cast<double>(i) / static_cast<double>(n));
        const double phase = 2 * pi * hz * static_cast<double>(i) / 22050;
        re += pcm[from + i] * w * std::cos(phase);
        im -= pcm[from + i] * w * std::sin(phase);
        weight += w;
    }
    return weight > 0 ? 20 * std::log10(2 * std::hypot(re, im) / weight / 32768) : -200;
}

TEST(rateChange, AToneAboveTheOutputsHalfRateDoesNotFoldIntoItsBand)
{
    for (const char *tool : {"sox", "ffmpeg"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    // 15 kHz at -6 dBFS and 1 kHz at -12 dBFS, 44.1 kHz stereo.
    const std::string song = dir.file("song.wav");
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 " + song +
                         " synth 4 sine 15000 sine 1000 remix 1v0.5,2v0.25 1v0.5,2v0.25")
                  .exitCode,
              0);
    const std::string playlist = dir.write("list.lst", song + "\n");

    testsupport::TempDir record;
    testsupport::ranzelPeerOptions o;
    o.password = "pw";
    o.recordDir = record.path();
    testsupport::ranzelPeer server(o);
    const std::string config = dir.write(
        "orvid.conf", testsupport::stationConfigLines(dir, playlist) +
                          "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server.port()) +
                          "\npassword_1=pw\nencoder_1=mp3\nbitrate_1=64000\nsamplerate_1=22050\nchannels_1=2\n");
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    // 5 s at 8000 bytes a second.
    ASSERT_TRUE(server.waitForAudio(1, 5 * 8000, testsupport::patience)) << programLog();
    const std::string file = server.connections().at(0).audioFile;
    EXPECT_EQ(run.stop(testsupport::patience), 0);

    const std::string raw = dir.file("received.raw");
    ASSERT_EQ(runCommand("ffmpeg -v error -y -i '" + file + "' -ac 1 -ar 22050 -f s16le '" + raw + "'").exitCode, 0);
    const std::string bytes = testsupport::readFile(raw);
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    ASSERT_GT(pcm.size(), 3u * 22050);

    EXPECT_NEAR(toneLevelDb(pcm, 1000), -12.0, 1.0);
    // 22,050 - 15,000: where the tone would land folded.
    EXPECT_LT(toneLevelDb(pcm, 7050), -66.0);
}

} // namespace
