// Outputs that cannot keep up never hold the others back: the real program
// with a healthy 128 kbit/s MP3 output beside a 320 kbit/s output whose
// server takes the connection and never answers the login, and beside an
// AAC output at 96 kHz and 8 kbit/s, which the library encodes at several
// times that rate.

#include <gtest/gtest.h>

#include "support/encodingCost.h"
#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "platform/aacEncoderKit.h"

#include <string>

using testsupport::ranzelPeer;
using testsupport::ranzelPeerOptions;
using testsupport::runCommand;

namespace {

// Seconds of audio in a recording, as ffmpeg decodes it (to 8 kHz mono
// 16-bit, two bytes a sample; a frame cut off at the end is left out); -1
// when it cannot.
double decodedSeconds(const std::string &file) {
    const testsupport::CommandResult r =
        runCommand("ffmpeg -v error -i '" + file + "' -f s16le -ac 1 -ar 8000 - 2>/dev/null | wc -c");
    if (r.exitCode != 0 || r.output.empty())
        return -1;
    return std::stod(r.output) / 16000.0;
}

std::string outputLines(int index, int port, const std::string &encoder, int rate, int bitRate) {
    const std::string i = std::to_string(index);
    return "outprotocol_" + i + "=1\nserverip_" + i + "=127.0.0.1\nserverport_" + i + "=" + std::to_string(port) +
           "\npassword_" + i + "=s3cret\nencoder_" + i + "=" + encoder + "\nbitrate_" + i + "=" +
           std::to_string(bitRate) + "\nsamplerate_" + i + "=" + std::to_string(rate) + "\nchannels_" + i + "=2\n";
}

} // namespace

// The hung server costs its output 15 s per login try (the sender's time-out)
// while its 256 KiB ring holds 6.5 s: before, the healthy output went silent
// for most of that. The AAC output was paced at 8 kbit/s while the library
// made about 32: it carried a quarter of real time, and once its ring was
// full so did every output.
TEST(slowOutputs, aHealthyOutputPlaysOnBesideAHungServerAndAnOutputThatMakesMoreThanItsRate) {
    for (const char *tool : {"sox", "ffmpeg"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    const bool keepUp = testsupport::encodersKeepPace({{"mp3", 128000}, {"mp3", 320000}, {"aac", 8000}});
    testsupport::TempDir dir, recordHealthy, recordAac;
    const std::string song = dir.file("Tone Artist - Tone Song.wav");
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + song + "' synth 60 sine 440 gain -6").exitCode, 0);
    const std::string playlist = dir.write("list.lst", song + "\n");

    ranzelPeerOptions o;
    o.password = "s3cret";
    o.recordDir = recordHealthy.path();
    ranzelPeer healthy(o);
    o.recordDir = recordAac.path();
    ranzelPeer aac(o);
    o.recordDir.clear();
    o.misbehaviour = testsupport::ranzelMisbehaviour::neverAnswer;
    ranzelPeer hung(o);

    const std::string config = dir.write(
        "orvid.conf", testsupport::stationConfigLines(dir, playlist) + "shuffle=0\n" +
                          outputLines(1, healthy.port(), "mp3", 44100, 128000) +
                          outputLines(2, hung.port(), "mp3", 44100, 320000) +
                          outputLines(3, aac.port(), "aac", 96000, 8000));
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };

    ASSERT_TRUE(healthy.waitForAudio(1, 1, testsupport::patience) && aac.waitForAudio(1, 1, testsupport::patience))
        << programLog();
    const testsupport::starvationWatch watch(run.pid());
    // 20 s from the first audio: past the hung server's first login time-out.
    constexpr double span = 20.0;
    const int64_t start = healthy.connections().at(0).arrivals.at(0).first;
    ASSERT_TRUE(healthy.waitFor(
        [&] { return healthy.connections().at(0).arrivals.back().first >= start + int64_t(span * 1000); },
        testsupport::patience))
        << programLog();
    const testsupport::ranzelSourceConnection h = healthy.connections().at(0);
    const testsupport::ranzelSourceConnection a = aac.connections().at(0);
    const bool onTime = keepUp && !watch.starved();
    EXPECT_EQ(run.stop(testsupport::patience), 0);
    const std::string log = programLog();
    ASSERT_FALSE(hung.connections().empty());
    EXPECT_TRUE(hung.connections()[0].headerBlock.empty()) << "the login was never answered";

    // The hung output lost its own oldest audio, and said so once (at most
    // once where the machine is too slow to fill its ring before the
    // login's time-out).
    size_t lines = 0;
    for (size_t at = log.find("/320000 output falls behind"); at != std::string::npos;
         at = log.find("/320000 output falls behind", at + 1))
        ++lines;
    EXPECT_LE(lines, 1u) << log;
    if (onTime) {
        EXPECT_EQ(lines, 1u) << log;
    }
    // The AAC output's set-up names the rate the library really uses.
    if (aacEncoderKit::library().rfind("fdk-aac ", 0) == 0) {
        EXPECT_NE(log.find(" bit/s, not the 8000 bit/s set: the stream is sent at that rate"), std::string::npos)
            << log;
    }

    if (!onTime) {
        std::cout << "encoders or processors cannot keep real time here: the gaps are not measured\n";
        return;
    }
    // No gap at the healthy server: every 2 s window carried well over half
    // the bit rate (before, it fell to nothing for up to 8 s).
    for (double from = 1.0; from + 2.0 <= span; from += 1.0) {
        EXPECT_GE(testsupport::bitsPerSecond(h, from, from + 2.0), 128000 * 0.5) << "from " << from << " s";
    }
    // The AAC output itself carried about real time (before, a quarter).
    const double wall = static_cast<double>(a.arrivals.back().first - a.arrivals.front().first) / 1000.0;
    const double seconds = decodedSeconds(a.audioFile);
    EXPECT_GE(seconds, wall * 0.7) << "in " << wall << " s";
    EXPECT_LE(seconds, wall + 10.0) << "in " << wall << " s";
}
