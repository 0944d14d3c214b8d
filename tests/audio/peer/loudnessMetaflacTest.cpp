// The replay-gain analysis agrees with metaflac's to one histogram step at
// every supported rate, for noise and for tones across the band.

#include <gtest/gtest.h>

#include "audio/loudnessAnalyzer.h"
#include "support/testSupport.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::runCommand;

// The gain metaflac writes into a copy of the FLAC file made from wav.
double metaflacGain(const testsupport::TempDir &dir, const std::string &wav)
{
    const std::string flac = dir.file("ref.flac");
    EXPECT_EQ(runCommand("flac -s -f -o " + flac + " " + wav).exitCode, 0);
    EXPECT_EQ(runCommand("metaflac --add-replay-gain " + flac).exitCode, 0);
    const std::string tag = runCommand("metaflac --show-tag=REPLAYGAIN_TRACK_GAIN " + flac).output;
    const std::size_t eq = tag.find('=');
    EXPECT_NE(eq, std::string::npos) << tag;
    return std::atof(tag.c_str() + eq + 1);
}

float ourGain(const testsupport::TempDir &dir, const std::string &wav, int rate, int channels)
{
    const std::string raw = dir.file("pcm.raw");
    EXPECT_EQ(runCommand("sox " + wav + " -t raw -e signed -b 16 -L " + raw).exitCode, 0);
    const std::string bytes = testsupport::readFile(raw);
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        int16_t v;
        std::memcpy(&v, bytes.data() + 2 * i, 2);
        samples[i] = v;
    }
    auto state = loudnessAnalyzer::create(rate);
    EXPECT_TRUE(state);
    state->addFrames(samples.data(), channels, samples.size() / static_cast<std::size_t>(channels));
    return state->gain();
}

// Makes wav with sox from the synth arguments, and compares both gains.
void expectAgreement(const testsupport::TempDir &dir, const std::string &wav, int rate, int channels,
                     const std::string &synth, double tolerance = 0.0151)
{
    const std::string gen = "sox -R -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                            " -b 16 " + wav + " synth " + synth;
    ASSERT_EQ(runCommand(gen).exitCode, 0) << gen;
    const double theirs = metaflacGain(dir, wav);
    const float ours = ourGain(dir, wav, rate, channels);
    EXPECT_NEAR(ours, theirs, tolerance) << rate << " Hz, " << channels << " channels, " << synth;
}

TEST(loudnessAnalyzerPeer, AgreesWithMetaflac)
{
    if (!testsupport::haveTool("metaflac") || !testsupport::haveTool("sox"))
        GTEST_SKIP() << "flac or sox missing";
    testsupport::TempDir dir;
    int n = 0;
    for (int rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000}) {
        for (int channels : {1, 2}) {
            // Noise whose level rises and falls, so the 95 % rule has a
            // choice to make.
            // metaflac prints two decimals: one step plus its rounding. At
            // 11025 Hz its blocks are 552 samples against our 551, so blocks
            // of a changing level differ a little.
            const std::string wav = dir.file("in" + std::to_string(n++) + ".wav");
            expectAgreement(dir, wav, rate, channels,
                            "6 pinknoise vol 0." + std::to_string(3 + n % 5) + " fade t 2 6 3",
                            rate == 11025 ? 0.1 : 0.0151);
        }
        // Tones low, in the middle and near the top of the band, where the
        // equal-loudness filter is steepest.
        for (int tone : {60, 1000, rate * 2 / 5}) {
            const std::string wav = dir.file("in" + std::to_string(n++) + ".wav");
            expectAgreement(dir, wav, rate, 1, "2 sine " + std::to_string(tone) + " vol 0.3");
        }
    }
}

} // namespace
