// The resampler: coefficient table, exact output counts across block splits,
// channel conversion, the copy path, format refusals and output limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "audio/resample/resampler.h"
#include "audio/resample/resamplerTable.h"
#include "pcmTestSupport.h"
#include "support/logCapture.h"

using pcmtest::bytesOf;
using pcmtest::samples;

namespace {

double kernel(double x) {
    const double pi = 3.14159265358979323846;
    const double a = 0.748 * x;
    const double sinc = a == 0 ? 1.0 : std::sin(pi * a) / (pi * a);
    return 0.771 * sinc * std::exp(-0.664 * x * x);
}

// Feeds the input in blocks of the given frame counts (cycled) and returns all
// output.
samples runInBlocks(resampler &r, const samples &in, int inChannels,
                    const std::vector<std::size_t> &blockFrames) {
    samples out;
    std::vector<std::int16_t> scratch(1 << 20);
    std::size_t pos = 0;
    for (std::size_t b = 0; pos < in.size(); ++b) {
        const std::size_t frames = blockFrames[b % blockFrames.size()];
        const std::size_t count =
            std::min(frames * static_cast<std::size_t>(inChannels), in.size() - pos);
        const std::uint32_t n = r.process(in.data() + pos, static_cast<std::uint32_t>(count * 2),
                                          scratch.data(), static_cast<std::uint32_t>(scratch.size() * 2));
        out.insert(out.end(), scratch.begin(), scratch.begin() + n / 2);
        pos += count;
    }
    return out;
}

} // namespace

TEST(ResamplerTable, FixedRowsMirrorAndSumsHold) {
    const std::int32_t fixed[][5] = {
        {0, 3855, 25256, 3999, -343},  {1, 3714, 25250, 4145, -352},
        {32, 561, 22783, 9805, -640},  {64, -613, 16706, 16926, -599},
        {96, -633, 9594, 22926, 627},  {126, -352, 4145, 25250, 3714},
        {127, -343, 3999, 25256, 3855},
    };
    for (const auto &row : fixed) {
        for (int t = 0; t < 4; ++t) {
            EXPECT_EQ(resamplerTable::coefficients[row[0]][t], row[t + 1]) << "row " << row[0];
        }
    }
    for (int k = 0; k < resamplerTable::phases; ++k) {
        const std::int32_t *r = resamplerTable::coefficients[k];
        const std::int32_t *m = resamplerTable::coefficients[127 - k];
        int sum = 0;
        const double p = (k + 0.5) / 128;
        const double shape[4] = {kernel(1 + p), kernel(p), kernel(1 - p), kernel(2 - p)};
        for (int t = 0; t < 4; ++t) {
            EXPECT_EQ(r[t], m[3 - t]) << "row " << k << " is not the mirror of row " << 127 - k;
            EXPECT_NEAR(r[t], shape[t] * 32768, 40) << "row " << k << " tap " << t;
            sum += r[t];
        }
        EXPECT_GE(sum, 32420) << "row " << k;
        EXPECT_LE(sum, 32767) << "row " << k;
    }
}

TEST(Resampler, ConstantInputKeepsItsValue) {
    // 44100 -> 48000 visits many phases; every settled output is the input's
    // value, full scale included.
    for (std::int16_t value : {10000, -12345, 32767, -32768}) {
        for (int channels : {1, 2}) {
            resampler r(44100, channels, 48000, channels);
            const samples in = pcmtest::constant(44100, channels, value);
            const samples out = runInBlocks(r, in, channels, {4410});
            ASSERT_GT(out.size(), 40000u);
            for (std::size_t i = 8; i < out.size(); ++i) ASSERT_EQ(out[i], value) << "sample " << i;
        }
    }
}

// A full-scale square wave: the kernel overshoots at each edge, and the
// overshoot is clamped at the 16-bit limits, never wrapped to the other sign.
TEST(Resampler, FullScaleOvershootIsClampedNotWrapped) {
    samples in;
    for (int i = 0; i < 22050; ++i) {
        const std::int16_t v = (i / 11) % 2 == 0 ? 32767 : -32768;
        in.insert(in.end(), {v, v});
    }
    resampler r(22050, 2, 48000, 2);
    const samples out = runInBlocks(r, in, 2, {512});
    std::size_t inFlips = 0, outFlips = 0;
    for (std::size_t i = 2; i < in.size(); i += 2) inFlips += (in[i] < 0) != (in[i - 2] < 0);
    // The first frames rise from the silent history, ringing below zero.
    for (std::size_t i = 16; i < out.size(); i += 2) outFlips += (out[i] < 0) != (out[i - 2] < 0);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32768);
    EXPECT_NEAR(static_cast<double>(outFlips), static_cast<double>(inFlips), 1.0);
}

// A 1 kHz tone keeps its level through every rate change: the RMS of the
// output is within 0.1 dB of the input's, from mono and stereo sources up
// and down to the usual output rates. Sources below 22050 Hz lose a little
// more, the four-tap kernel's own roll-off at 1 kHz (no gain: a constant
// keeps its value), and get that as their bound.
TEST(Resampler, ToneKeepsItsLevelAcrossRates) {
    struct pair {
        int inRate, inChannels, outRate, outChannels;
        double maxLossDb;
    };
    const pair cases[] = {
        {8000, 1, 44100, 2, 0.55},  {8000, 1, 48000, 2, 0.55},  {11025, 1, 48000, 2, 0.3},
        {16000, 2, 44100, 2, 0.15}, {22050, 2, 44100, 2, 0.1},  {22050, 2, 48000, 2, 0.1},
        {32000, 2, 48000, 1, 0.1},  {44100, 2, 48000, 2, 0.1},  {48000, 2, 44100, 2, 0.1},
        {88200, 2, 44100, 2, 0.1},  {96000, 1, 48000, 2, 0.1},  {44100, 2, 22050, 1, 0.1},
    };
    auto rms = [](const samples &s, std::size_t skip) {
        double sum = 0;
        for (std::size_t i = skip; i < s.size(); ++i) sum += static_cast<double>(s[i]) * s[i];
        return std::sqrt(sum / static_cast<double>(s.size() - skip));
    };
    for (const pair &c : cases) {
        // One second of a 1 kHz tone at 11000 peak, the same in each channel.
        samples in;
        for (int i = 0; i < c.inRate; ++i) {
            const auto v = static_cast<std::int16_t>(
                std::lround(11000 * std::sin(2 * 3.14159265358979323846 * 1000 * i / c.inRate)));
            for (int ch = 0; ch < c.inChannels; ++ch) in.push_back(v);
        }
        resampler r(c.inRate, c.inChannels, c.outRate, c.outChannels);
        const samples out = runInBlocks(r, in, c.inChannels, {1024});
        const double ratio = rms(out, 64) / rms(in, 0);
        EXPECT_LE(20 * std::log10(ratio), 0.05) << c.inRate << "/" << c.inChannels;
        EXPECT_GE(20 * std::log10(ratio), -c.maxLossDb)
            << c.inRate << "/" << c.inChannels << "->" << c.outRate << "/" << c.outChannels;
    }
}

TEST(Resampler, OutputCountDoesNotDependOnBlockSplit) {
    struct pair {
        int inRate, inChannels, outRate, outChannels;
        std::size_t inFrames, expectedOut;  // frames; expectedOut 0: not fixed
    };
    const pair cases[] = {
        {48000, 2, 44100, 2, 48000, 44100},
        {48000, 1, 44100, 1, 48000, 44100},
        {44100, 2, 22050, 1, 44100, 22050},
        {44100, 2, 48000, 2, 44100, 0},
        {22050, 1, 44100, 2, 22050, 0},
        {32000, 2, 44100, 1, 32000, 0},
        {44100, 2, 44100, 1, 44100, 44100},
    };
    std::mt19937 random(7);
    for (const pair &c : cases) {
        const samples in = pcmtest::ramp(c.inFrames * c.inChannels, 37);
        resampler whole(c.inRate, c.inChannels, c.outRate, c.outChannels);
        const samples reference = runInBlocks(whole, in, c.inChannels, {c.inFrames});
        if (c.expectedOut != 0) {
            EXPECT_EQ(reference.size(), c.expectedOut * c.outChannels)
                << c.inRate << "/" << c.inChannels << "->" << c.outRate << "/" << c.outChannels;
        }
        for (int trial = 0; trial < 4; ++trial) {
            std::vector<std::size_t> blocks;
            for (int i = 0; i < 50; ++i) blocks.push_back(1 + random() % 3000);
            resampler split(c.inRate, c.inChannels, c.outRate, c.outChannels);
            const samples out = runInBlocks(split, in, c.inChannels, blocks);
            ASSERT_EQ(out, reference) << c.inRate << "/" << c.inChannels << "->" << c.outRate << "/"
                                      << c.outChannels << " trial " << trial;
        }
    }
}

TEST(Resampler, HalvingTheRateToMonoGivesOneOutputPerTwoFrames) {
    resampler r(44100, 2, 22050, 1);
    samples in = pcmtest::constant(4410, 2, 0);
    for (std::size_t i = 0; i < in.size(); i += 2) {
        in[i] = 8000;
        in[i + 1] = 4000;
    }
    samples out(1 << 16);
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(r.process(in.data(), bytesOf(in), out.data(), bytesOf(out)), 2205u * 2);
    }
    // Both channels keep their values, then the halved sum.
    EXPECT_EQ(out[100], (8000 + 4000) / 2);
}

TEST(Resampler, MonoIsCopiedToBothChannels) {
    resampler r(22050, 1, 44100, 2);
    const samples in = pcmtest::constant(2000, 1, -12000);
    samples out(1 << 16);
    const std::uint32_t n = r.process(in.data(), bytesOf(in), out.data(), bytesOf(out));
    ASSERT_GT(n, 3000u * 4);
    for (std::uint32_t i = 40; i < n / 2; i += 2) ASSERT_EQ(out[i], out[i + 1]) << i;
    for (std::uint32_t i = 1000; i < 1004; ++i) EXPECT_EQ(out[i], -12000);
}

TEST(Resampler, MatchingFormatsCopyBlocksUnchanged) {
    resampler r(44100, 2, 44100, 2);
    const samples in = pcmtest::ramp(1001, 13);  // an odd sample count is copied too
    samples out(2000);
    EXPECT_EQ(r.process(in.data(), bytesOf(in), out.data(), bytesOf(out)), bytesOf(in));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    try {
        r.process(in.data(), bytesOf(in), out.data(), bytesOf(in) - 2);
        FAIL() << "no limit error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "_nullFunc output limit exceeded");
    }
}

TEST(Resampler, StrayTrailingSampleIsDroppedNotRead) {
    // Two whole stereo frames plus one stray sample give the same output and
    // the same later state as the two frames alone.
    samples in = {1000, 2000, 3000, 4000, 32767};
    resampler withStray(44100, 2, 48000, 2);
    resampler plain(44100, 2, 48000, 2);
    samples a(1024), b(1024);
    const std::uint32_t na = withStray.process(in.data(), 10, a.data(), bytesOf(a));
    const std::uint32_t nb = plain.process(in.data(), 8, b.data(), bytesOf(b));
    ASSERT_EQ(na, nb);
    const samples more = pcmtest::constant(100, 2, 5000);
    const std::uint32_t ma = withStray.process(more.data(), bytesOf(more), a.data(), bytesOf(a));
    const std::uint32_t mb = plain.process(more.data(), bytesOf(more), b.data(), bytesOf(b));
    ASSERT_EQ(ma, mb);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + ma / 2, b.begin()));
}

TEST(Resampler, OutputLimitIsReported) {
    resampler r(22050, 2, 44100, 2);
    const samples in = pcmtest::constant(1000, 2, 100);
    samples out(100);
    try {
        r.process(in.data(), bytesOf(in), out.data(), bytesOf(out));
        FAIL() << "no limit error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "_resampler output limit exceeded");
    }
}

TEST(Resampler, UnsupportedFormatsAreRefusedAndChangeNothing) {
    const int bad[][4] = {{0, 2, 44100, 2}, {44100, 3, 44100, 2}, {44100, 2, 0, 1},
                          {44100, 2, 44100, 0}, {-8000, 1, 8000, 1}};
    for (const auto &f : bad) {
        EXPECT_THROW(resampler(f[0], f[1], f[2], f[3]), std::runtime_error);
    }
    resampler r(44100, 2, 48000, 1);
    try {
        r.setInputFormat(0, 2);
        FAIL() << "rate 0 accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("configure unsupported PCM format 0/2", 0), 0u) << e.what();
    }
    EXPECT_EQ(r.inputRate(), 44100);
    EXPECT_EQ(r.inputChannels(), 2);
}

TEST(Resampler, SameInputFormatKeepsStateAndNewOneResetsIt) {
    const samples in = pcmtest::ramp(2 * 3000, 11);
    samples out1(1 << 16), out2(1 << 16);

    resampler continuous(44100, 2, 48000, 2);
    resampler touched(44100, 2, 48000, 2);
    continuous.process(in.data(), bytesOf(in), out1.data(), bytesOf(out1));
    touched.process(in.data(), bytesOf(in), out2.data(), bytesOf(out2));
    touched.setInputFormat(44100, 2);  // unchanged: nothing happens
    const std::uint32_t a = continuous.process(in.data(), bytesOf(in), out1.data(), bytesOf(out1));
    const std::uint32_t b = touched.process(in.data(), bytesOf(in), out2.data(), bytesOf(out2));
    ASSERT_EQ(a, b);
    EXPECT_TRUE(std::equal(out1.begin(), out1.begin() + a / 2, out2.begin()));

    // A new input format starts from silent histories, like a fresh object.
    resampler fresh(22050, 2, 48000, 2);
    touched.setInputFormat(22050, 2);
    const std::uint32_t c = touched.process(in.data(), bytesOf(in), out1.data(), bytesOf(out1));
    const std::uint32_t d = fresh.process(in.data(), bytesOf(in), out2.data(), bytesOf(out2));
    ASSERT_EQ(c, d);
    EXPECT_TRUE(std::equal(out1.begin(), out1.begin() + c / 2, out2.begin()));
}

TEST(Resampler, LogsItsConfigurationDebugLinesAndSummary) {
    testsupport::LogCapture log;
    {
        resampler copy(44100, 2, 44100, 2);
        pcmtest::scopedOption debug("resamplerdebug", "1");
        resampler halve(44100, 2, 22050, 1);
        const samples second = pcmtest::constant(44100, 2, 100);
        samples out(1 << 16);
        EXPECT_EQ(halve.process(second.data(), bytesOf(second), out.data(), bytesOf(out)), 44100u);
    }
    log.flush();
    for (const char *line : {"I\tmsg:[RESAMPLER] Deactivated 44100/2 == 44100/2",
                             "I\tmsg:[RESAMPLER] Resampling 44100/2 == 22050/1",
                             "D\tmsg:[RESAMPLER] 44100/2->22050/1 176400->44100",
                             "I\tmsg:[RESAMPLER] tIn=1 tOut=1 bIn=176400 bOut=44100",
                             "I\tmsg:[RESAMPLER] tIn=0 tOut=0 bIn=0 bOut=0"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
}
