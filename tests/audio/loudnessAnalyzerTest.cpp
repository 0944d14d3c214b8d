// The replay-gain analysis: block sizes and filter rows per rate, the
// histogram and the 95 % rule.

#include <gtest/gtest.h>

#include "audio/loudnessAnalyzer.h"
#include "audio/loudnessCoefficients.h"

#include <cmath>
#include <random>
#include <vector>

namespace {

std::vector<float> noise(std::size_t frames, int channels, float amplitude, unsigned seed = 7)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> s(frames * static_cast<std::size_t>(channels));
    for (float &v : s)
        v = std::round(d(rng));
    return s;
}

TEST(loudnessAnalyzer, RatesBlockSizesAndRows)
{
    const struct {
        int rate;
        int blockSize;
    } cases[] = {{96000, 4800}, {88200, 4410}, {64000, 3200}, {48000, 2400}, {44100, 2205}, {32000, 1600},
                 {24000, 1200}, {22050, 1103}, {16000, 800},  {12000, 600},  {11025, 551},  {8000, 400}};
    for (const auto &c : cases) {
        auto state = loudnessAnalyzer::create(c.rate);
        ASSERT_TRUE(state) << c.rate;
        EXPECT_EQ(state->blockSize(), c.blockSize) << c.rate;
    }
    for (int rate : {0, 37800, 44099, 192000})
        EXPECT_FALSE(loudnessAnalyzer::create(rate)) << rate;

    // The 44100 Hz high-pass row as 32-bit floats.
    const loudness::filterRow &row = loudness::filterRows[1];
    EXPECT_EQ(row.sampleRate, 44100);
    EXPECT_EQ(row.butterB[0], 0.985001743f);
    EXPECT_EQ(row.butterB[2], 0.985001743f);
    EXPECT_EQ(row.butterB[1], -1.97000349f);
    EXPECT_EQ(row.butterA[0], -1.96977854f);
    EXPECT_EQ(row.butterA[1], 0.970228493f);
    // The first and the last row.
    EXPECT_EQ(loudness::filterRows[0].sampleRate, 48000);
    EXPECT_EQ(loudness::filterRows[0].yuleB[0], 0.03857599435200f);
    EXPECT_EQ(loudness::filterRows[8].sampleRate, 8000);
    EXPECT_EQ(loudness::filterRows[8].yuleB[10], -0.02217936801134f);
}

// Above 48 kHz the first frame of each pair is filtered at half the rate:
// the histogram equals the half rate's of those frames alone.
TEST(loudnessAnalyzer, HighRatesFilterEverySecondFrame)
{
    for (int rate : {64000, 88200, 96000}) {
        const std::size_t frames = static_cast<std::size_t>(rate) * 2;
        const std::vector<float> pcm = noise(frames, 2, 9000.0f, static_cast<unsigned>(rate));
        std::vector<float> even;
        for (std::size_t i = 0; i < frames; i += 2)
            even.insert(even.end(), {pcm[2 * i], pcm[2 * i + 1]});
        auto high = loudnessAnalyzer::create(rate);
        auto half = loudnessAnalyzer::create(rate / 2);
        ASSERT_TRUE(high && half) << rate;
        high->addFrames(pcm.data(), 2, frames);
        half->addFrames(even.data(), 2, even.size() / 2);
        EXPECT_EQ(high->histogram(), half->histogram()) << rate;
        EXPECT_EQ(high->gain(), half->gain()) << rate;
    }
}

TEST(loudnessAnalyzer, EdgeCases)
{
    // Digital silence: every block in bin 0.
    auto silent = loudnessAnalyzer::create(44100);
    const std::vector<float> zeros(44100 * 2, 0.0f);
    silent->addFrames(zeros.data(), 2, 44100);
    EXPECT_EQ(silent->histogram()[0], 20u);
    EXPECT_FLOAT_EQ(silent->gain(), 64.82f);

    // Less than one block: 0 dB.
    auto shortFile = loudnessAnalyzer::create(48000);
    const std::vector<float> loud = noise(2399, 2, 20000.0f);
    shortFile->addFrames(loud.data(), 2, 2399);
    EXPECT_EQ(shortFile->gain(), 0.0f);

    // Mono counts as both sides carrying the same samples; a third channel
    // is ignored.
    const std::vector<float> mono = noise(11025 * 3, 1, 8000.0f);
    std::vector<float> stereo, three;
    for (float v : mono) {
        stereo.insert(stereo.end(), {v, v});
        three.insert(three.end(), {v, v, 30000.0f});
    }
    auto m = loudnessAnalyzer::create(11025);
    auto s = loudnessAnalyzer::create(11025);
    auto t = loudnessAnalyzer::create(11025);
    m->addFrames(mono.data(), 1, mono.size());
    s->addFrames(stereo.data(), 2, mono.size());
    t->addFrames(three.data(), 3, mono.size());
    EXPECT_EQ(m->histogram(), s->histogram());
    EXPECT_EQ(m->histogram(), t->histogram());
    EXPECT_EQ(m->gain(), s->gain());
    // 33075 samples in 551-sample blocks: 60 complete blocks.
    uint32_t blocks = 0;
    for (uint32_t c : m->histogram())
        blocks += c;
    EXPECT_EQ(blocks, 60u);
}

// Feeding in pieces of any size gives the same result as one call, since the
// filter histories carry across blocks.
TEST(loudnessAnalyzer, PiecesEqualOneCall)
{
    for (int rate : {44100, 96000}) {
        const std::size_t frames = static_cast<std::size_t>(rate) * 2;
        const std::vector<float> pcm = noise(frames, 2, 12000.0f);
        auto whole = loudnessAnalyzer::create(rate);
        whole->addFrames(pcm.data(), 2, frames);
        auto pieces = loudnessAnalyzer::create(rate);
        std::size_t done = 0;
        for (std::size_t step = 1; done < frames; step = step * 3 % 4999 + 1) {
            const std::size_t n = std::min(step, frames - done);
            pieces->addFrames(pcm.data() + done * 2, 2, n);
            done += n;
        }
        EXPECT_EQ(whole->histogram(), pieces->histogram()) << rate;
    }
}

// The 95 % rule: 20 blocks take the loudest block's step, 21 the second
// loudest; equal blocks give 64.82 minus their step.
TEST(loudnessAnalyzer, PercentileWalk)
{
    auto highestBins = [](const loudnessAnalyzer &a) {
        std::vector<int> bins;
        for (int i = loudnessAnalyzer::histogramSize - 1; i >= 0; --i)
            for (uint32_t c = 0; c < a.histogram()[static_cast<std::size_t>(i)]; ++c)
                bins.push_back(i);
        return bins;
    };
    // Rising level so that blocks fall in different steps.
    std::vector<float> pcm;
    for (int b = 0; b < 21; ++b) {
        const std::vector<float> block = noise(2400, 2, 1000.0f + 1000.0f * b, b + 1);
        pcm.insert(pcm.end(), block.begin(), block.end());
    }
    auto twenty = loudnessAnalyzer::create(48000);
    twenty->addFrames(pcm.data(), 2, 2400 * 20);
    auto bins = highestBins(*twenty);
    ASSERT_EQ(bins.size(), 20u);
    EXPECT_EQ(twenty->gain(), 64.82f - bins[0] / 100.0f);

    auto twentyOne = loudnessAnalyzer::create(48000);
    twentyOne->addFrames(pcm.data(), 2, 2400 * 21);
    bins = highestBins(*twentyOne);
    ASSERT_EQ(bins.size(), 21u);
    EXPECT_NE(bins[0], bins[1]);
    EXPECT_EQ(twentyOne->gain(), 64.82f - bins[1] / 100.0f);

    auto silentBlocks = loudnessAnalyzer::create(8000);
    const std::vector<float> zeros(400 * 30, 0.0f);
    silentBlocks->addFrames(zeros.data(), 1, zeros.size());
    EXPECT_EQ(silentBlocks->gain(), 64.82f);
}

} // namespace
