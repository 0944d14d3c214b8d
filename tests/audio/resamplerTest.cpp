// The resampler: what a change of rate lets through (tones measured by
// frequency), songs kept whole and in place, the exact step over a long run,
// output counts across block splits, channel conversion, the copy path,
// format refusals and output limits; filters shared through a cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include "audio/resample/filterCache.h"
#include "audio/resample/polyphaseFilter.h"
#include "audio/resample/resampler.h"
#include "pcmTestSupport.h"
#include "support/logCapture.h"

using pcmtest::bytesOf;
using pcmtest::samples;

namespace {

constexpr double pi = 3.14159265358979323846;

// Feeds the input in blocks of the given frame counts (cycled) and returns all
// output; with `flush`, the stream's held-back end too.
samples runInBlocks(resampler &r, const samples &in, int inChannels,
                    const std::vector<std::size_t> &blockFrames, bool flush = false) {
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
    if (flush) {
        const std::uint32_t n = r.flush(scratch.data(), static_cast<std::uint32_t>(scratch.size() * 2));
        out.insert(out.end(), scratch.begin(), scratch.begin() + n / 2);
    }
    return out;
}

// frames x channels samples of f(t), t in seconds, rounded to 16 bits.
samples signal(int rate, int channels, std::size_t frames, const std::function<double(double)> &f) {
    samples s;
    s.reserve(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(f(static_cast<double>(i) / rate)));
        for (int c = 0; c < channels; ++c) s.push_back(v);
    }
    return s;
}

// The amplitude of the tone at hz in the first channel of s, measured over
// the middle 80% (no start or end transients) through a Hann window.
double toneAmplitude(const samples &s, int channels, int rate, double hz) {
    const std::size_t frames = s.size() / static_cast<std::size_t>(channels);
    const std::size_t from = frames / 10, n = frames * 8 / 10;
    double re = 0, im = 0, weight = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * pi * static_cast<double>(i) / static_cast<double>(n));
        const double x = s[(from + i) * static_cast<std::size_t>(channels)] * w;
        const double phase = 2 * pi * hz * static_cast<double>(i) / rate;
        re += x * std::cos(phase);
        im -= x * std::sin(phase);
        weight += w;
    }
    return 2 * std::hypot(re, im) / weight;
}

// Where a tone of hz lands once sampled at rate: folded into 0 ... rate / 2.
double folded(double hz, int rate) { return std::fabs(hz - rate * std::round(hz / rate)); }

std::string pairText(int inRate, int inChannels, int outRate, int outChannels) {
    return resampler::formatText(inRate, inChannels) + "->" + resampler::formatText(outRate, outChannels);
}

} // namespace

// Where the rates differ, nothing from the lower rate's half on reaches the
// output, neither folded down from a higher input rate nor as an image above
// a lower one: every place a tone could land but its own is at least 60 dB
// below it. Tones below 0.9 of that half keep their level within 0.5 dB.
TEST(Resampler, ARateChangeCarriesOnlyWhatBothRatesHold) {
    struct row {
        int inRate, inChannels, outRate, outChannels;
        std::vector<double> tones;  // Hz
    };
    const row rows[] = {
        // Down: the tones (a 44.1 kHz song's 15 kHz, a 48 kHz song's
        // 20 kHz), tones just above the lower half, and the pass band up to
        // 0.9 of the lower half.
        {44100, 2, 22050, 2, {100, 1000, 5000, 9922, 11140, 12000, 15000, 21000}},
        {44100, 2, 22050, 1, {1000, 9900, 15000}},
        {48000, 2, 22050, 2, {440, 9922, 11100, 16000, 20000, 23500}},
        {48000, 2, 32000, 2, {1000, 14400, 16150, 20000, 23000}},
        {44100, 1, 32000, 1, {1000, 14400, 16200, 18000, 21500}},
        // Up: no image of the song's band in the output's upper band (the
        // issue's 10 kHz tone of a 22.05 kHz song too).
        {22050, 2, 44100, 2, {100, 1000, 5000, 9922, 10000, 10800}},
        {22050, 1, 48000, 2, {1000, 9922}},
        {32000, 2, 48000, 2, {1000, 14400, 15800}},
        {8000, 1, 44100, 1, {300, 3600}},
    };
    const double amplitude = 16384;  // -6 dBFS
    for (const row &r : rows) {
        const double lowerHalf = std::min(r.inRate, r.outRate) / 2.0;
        for (double hz : r.tones) {
            SCOPED_TRACE(pairText(r.inRate, r.inChannels, r.outRate, r.outChannels) + " at " +
                         std::to_string(hz) + " Hz");
            const samples in = signal(r.inRate, r.inChannels, static_cast<std::size_t>(r.inRate),
                                      [&](double t) { return amplitude * std::sin(2 * pi * hz * t); });
            resampler conv(r.inRate, r.inChannels, r.outRate, r.outChannels);
            const samples out = runInBlocks(conv, in, r.inChannels, {1152});
            if (hz <= 0.9 * lowerHalf) {
                const double db = 20 * std::log10(toneAmplitude(out, r.outChannels, r.outRate, hz) / amplitude);
                EXPECT_NEAR(db, 0.0, 0.5);
            }
            // Every other place the tone could land: its images around the
            // input's multiples, folded by the output's rate.
            std::vector<double> looked;
            for (int k = -3; k <= 3; ++k) {
                const double at = folded(hz + k * r.inRate, r.outRate);
                const bool itself = hz < lowerHalf && std::fabs(at - hz) < 100;
                const bool again = std::any_of(looked.begin(), looked.end(),
                                               [at](double seen) { return std::fabs(seen - at) < 1; });
                if (itself || again || at < 50 || at > r.outRate / 2.0 - 50) continue;
                looked.push_back(at);
                const double db = 20 * std::log10(toneAmplitude(out, r.outChannels, r.outRate, at) / amplitude);
                EXPECT_LT(db, -60.0) << "at " << at << " Hz";
            }
        }
    }
}

TEST(Resampler, ConstantInputKeepsItsValue) {
    // 44100 -> 48000 visits many phases; every output once the filter has
    // left the silence before the stream is the input's value, full scale
    // included.
    for (std::int16_t value : {10000, -12345, 32767, -32768}) {
        for (int channels : {1, 2}) {
            resampler r(44100, channels, 48000, channels);
            const samples in = pcmtest::constant(44100, channels, value);
            const samples out = runInBlocks(r, in, channels, {4410});
            ASSERT_GT(out.size(), 40000u);
            for (std::size_t i = 500; i < out.size(); ++i) ASSERT_EQ(out[i], value) << "sample " << i;
        }
    }
}

// A full-scale square wave: the filter overshoots at each edge, and the
// overshoot is clamped at the 16-bit limits, never wrapped to the other
// sign.
TEST(Resampler, FullScaleOvershootIsClampedNotWrapped) {
    const samples in = signal(22050, 2, 22050, [](double t) {
        return static_cast<int>(std::floor(t * 22050)) / 11 % 2 == 0 ? 32767.0 : -32768.0;
    });
    resampler r(22050, 2, 48000, 2);
    const samples out = runInBlocks(r, in, 2, {512}, true);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32768);
    // Away from the edges every output has the sign of the wave there.
    for (std::size_t j = 0; j < out.size() / 2; ++j) {
        const double at = static_cast<double>(j) * 22050 / 48000;
        const double intoHalf = std::fmod(at, 11.0);
        if (at < 11 || intoHalf < 3 || intoHalf > 8 || at > 22040) continue;
        const bool high = static_cast<int>(at) / 11 % 2 == 0;
        ASSERT_EQ(out[2 * j] > 0, high) << "frame " << j;
    }
}

// A stream of n input frames gives exactly ceil(n x out / in) output frames
// once flushed, and the same samples however the input is split.
TEST(Resampler, OutputDoesNotDependOnBlockSplit) {
    struct pair {
        int inRate, inChannels, outRate, outChannels;
        std::size_t inFrames;
    };
    const pair cases[] = {
        {48000, 2, 44100, 2, 48000}, {48000, 1, 44100, 1, 48001}, {44100, 2, 22050, 1, 44101},
        {44100, 2, 48000, 2, 44100}, {22050, 1, 44100, 2, 22049}, {32000, 2, 44100, 1, 32003},
        {44100, 2, 44100, 1, 44100}, {44100, 1, 44100, 2, 4410},  {11025, 2, 32000, 2, 11111},
    };
    std::mt19937 random(7);
    for (const pair &c : cases) {
        SCOPED_TRACE(pairText(c.inRate, c.inChannels, c.outRate, c.outChannels));
        const samples in = pcmtest::ramp(c.inFrames * c.inChannels, 37);
        resampler whole(c.inRate, c.inChannels, c.outRate, c.outChannels);
        const samples reference = runInBlocks(whole, in, c.inChannels, {c.inFrames}, true);
        const std::size_t expected =
            (c.inFrames * static_cast<std::size_t>(c.outRate) + static_cast<std::size_t>(c.inRate) - 1) /
            static_cast<std::size_t>(c.inRate);
        EXPECT_EQ(reference.size(), expected * c.outChannels);
        for (int trial = 0; trial < 4; ++trial) {
            std::vector<std::size_t> blocks;
            for (int i = 0; i < 50; ++i) blocks.push_back(1 + random() % 3000);
            resampler split(c.inRate, c.inChannels, c.outRate, c.outChannels);
            const samples out = runInBlocks(split, in, c.inChannels, blocks, true);
            ASSERT_EQ(out, reference) << "trial " << trial;
        }
    }
}

// A whole song comes out complete and unshifted: output k is the song at
// time k / outRate, its last samples included, and the flush leaves a fresh
// stream whose first output is the next song's first instant.
TEST(Resampler, ASongKeepsAllItsSamplesInPlace) {
    struct pair {
        int inRate, inChannels, outRate, outChannels;
    };
    const pair cases[] = {{44100, 2, 22050, 2}, {48000, 2, 44100, 1}, {22050, 1, 48000, 2}, {44100, 1, 32000, 1}};
    // Two tones under a smooth rise and fall of 20 ms each at the ends.
    const double seconds = 0.5;
    auto song = [seconds](double t) {
        const double edge = std::min(std::min(t, seconds - t) / 0.02, 1.0);
        const double envelope = edge <= 0 ? 0 : 0.5 - 0.5 * std::cos(pi * edge);
        return envelope * (12000 * std::sin(2 * pi * 441 * t) + 6000 * std::sin(2 * pi * 2900 * t + 1));
    };
    for (const pair &c : cases) {
        SCOPED_TRACE(pairText(c.inRate, c.inChannels, c.outRate, c.outChannels));
        const std::size_t frames = static_cast<std::size_t>(seconds * c.inRate) + 7;
        const samples in = signal(c.inRate, c.inChannels, frames, song);
        resampler r(c.inRate, c.inChannels, c.outRate, c.outChannels);
        for (int pass = 0; pass < 2; ++pass) {  // the second after the first's flush
            const samples out = runInBlocks(r, in, c.inChannels, {1152}, true);
            const std::size_t expected = (frames * static_cast<std::size_t>(c.outRate) + c.inRate - 1) / c.inRate;
            ASSERT_EQ(out.size(), expected * c.outChannels);
            EXPECT_EQ(r.heldOutputFrames(), 0u);
            for (std::size_t k = 0; k < expected; ++k) {
                const double want = song(static_cast<double>(k) / c.outRate);
                for (int ch = 0; ch < c.outChannels; ++ch) {
                    ASSERT_NEAR(out[k * c.outChannels + ch], want, 8) << "frame " << k << " of " << expected;
                }
            }
        }
    }
}

// An input rate so far above the output's that one output's step passes
// over more input frames than the filter reads (a file whose header claims
// hundreds of MHz): the frames between are passed over, whatever the split
// of the blocks, and the outputs due still come out, none beyond them.
TEST(Resampler, AStepLongerThanTheFilterPassesOverTheFramesBetween) {
    const int rates[] = {400000000, 2000000000};
    for (const int inRate : rates) {
        SCOPED_TRACE(inRate);
        const std::size_t frames = 300000;
        const samples in(frames * 2, 1000);
        for (const std::size_t block : {std::size_t(1152), std::size_t(65536), frames}) {
            resampler r(inRate, 2, 44100, 2);
            const samples out = runInBlocks(r, in, 2, {block}, true);
            const std::size_t expected = static_cast<std::size_t>(
                (static_cast<std::uint64_t>(frames) * 44100 + static_cast<std::uint64_t>(inRate) - 1) /
                static_cast<std::uint64_t>(inRate));
            ASSERT_EQ(out.size(), expected * 2) << "blocks of " << block;
        }
    }
}

// The step is exact: after 100 s of 44.1 to 48 kHz in blocks of an odd size,
// what came out and what is held back are exactly the outputs due for the
// input taken, and the last outputs stand where the tone is then.
TEST(Resampler, LongRunKeepsTheExactStep) {
    resampler r(44100, 1, 48000, 1);
    const std::size_t block = 1151;
    samples in(block), out(4096);
    std::uint64_t taken = 0, produced = 0;
    samples last;
    auto tone = [](double t) { return 16000 * std::sin(2 * pi * 1000 * t); };
    while (taken < 44100ull * 100) {
        for (std::size_t i = 0; i < block; ++i) {
            in[i] = static_cast<std::int16_t>(std::lround(tone(static_cast<double>(taken + i) / 44100)));
        }
        const std::uint32_t n = r.process(in.data(), bytesOf(in), out.data(), bytesOf(out));
        taken += block;
        produced += n / 2;
        ASSERT_EQ(produced + r.heldOutputFrames(), (taken * 48000 + 44099) / 44100) << "after " << taken;
        last.assign(out.begin(), out.begin() + n / 2);
    }
    ASSERT_FALSE(last.empty());
    for (std::size_t i = 0; i < last.size(); ++i) {
        const std::uint64_t k = produced - last.size() + i;
        ASSERT_NEAR(last[i], tone(static_cast<double>(k) / 48000), 8) << "output " << k;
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
    // The first call holds back the outputs whose taps reach past its end;
    // from then on each call gives as many as it takes.
    const std::uint32_t first = r.process(in.data(), bytesOf(in), out.data(), bytesOf(out));
    EXPECT_EQ(first / 2 + r.heldOutputFrames(), 2205u);
    EXPECT_GT(r.heldOutputFrames(), 0u);
    for (int call = 1; call < 3; ++call) {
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
    std::uint32_t first = 0;
    {
        resampler copy(44100, 2, 44100, 2);
        pcmtest::scopedOption debug("resamplerdebug", "1");
        resampler halve(44100, 2, 22050, 1);
        const samples second = pcmtest::constant(44100, 2, 100);
        samples out(1 << 16);
        first = halve.process(second.data(), bytesOf(second), out.data(), bytesOf(out));
        // The rest of the second comes with the flush.
        EXPECT_EQ(first + halve.flush(out.data(), bytesOf(out)), 44100u);
    }
    log.flush();
    const std::string debugLine = "D\tmsg:[RESAMPLER] 44100/2->22050/1 176400->" + std::to_string(first);
    for (const std::string &line : {std::string("I\tmsg:[RESAMPLER] Deactivated 44100/2 == 44100/2"),
                                    std::string("I\tmsg:[RESAMPLER] Resampling 44100/2 == 22050/1"), debugLine,
                                    std::string("I\tmsg:[RESAMPLER] tIn=1 tOut=1 bIn=176400 bOut=44100"),
                                    std::string("I\tmsg:[RESAMPLER] tIn=0 tOut=0 bIn=0 bOut=0")}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
}

// Resamplers of one pair of rates that take their filters from one cache
// share one table, from the start and after a change of input rate, and
// give exactly what a resampler with a filter of its own gives; other pairs
// get tables of their own.
TEST(Resampler, ResamplersOfOnePairShareOneFilterAndGiveTheSameOutput) {
    struct pair {
        int inRate, inChannels, outRate, outChannels;
    };
    const pair cases[] = {{44100, 2, 22050, 2}, {48000, 2, 44100, 1}, {44100, 1, 48000, 2}, {32000, 2, 44100, 2}};
    filterCache cache;
    std::vector<std::shared_ptr<const polyphaseFilter>> tables;  // held, so no address is used again
    for (const pair &c : cases) {
        SCOPED_TRACE(pairText(c.inRate, c.inChannels, c.outRate, c.outChannels));
        resampler first(c.inRate, c.inChannels, c.outRate, c.outChannels, &cache);
        resampler second(c.inRate, c.inChannels, c.outRate, c.outChannels, &cache);
        resampler own(c.inRate, c.inChannels, c.outRate, c.outChannels);
        ASSERT_NE(first.filter(), nullptr);
        EXPECT_EQ(first.filter(), second.filter());
        EXPECT_NE(first.filter(), own.filter());
        for (const std::shared_ptr<const polyphaseFilter> &other : tables) EXPECT_NE(other.get(), first.filter());
        tables.push_back(cache.get(c.inRate, c.outRate));
        EXPECT_EQ(tables.back().get(), first.filter());

        std::mt19937 random(3);
        samples in;
        for (int i = 0; i < 20000 * c.inChannels; ++i) in.push_back(static_cast<std::int16_t>(random() % 40000 - 20000));
        const samples reference = runInBlocks(own, in, c.inChannels, {1152}, true);
        EXPECT_EQ(runInBlocks(first, in, c.inChannels, {1152}, true), reference);
        EXPECT_EQ(runInBlocks(second, in, c.inChannels, {1000, 37}, true), reference);
    }

    // A change of input rate takes the table the other pair's resamplers use.
    resampler to22050(48000, 2, 22050, 2, &cache);
    resampler from44100(44100, 2, 22050, 2, &cache);
    ASSERT_NE(to22050.filter(), from44100.filter());
    from44100.setInputFormat(48000, 2);
    EXPECT_EQ(from44100.filter(), to22050.filter());
}

// Eight outputs starting at once on one pair of rates: one table for all.
TEST(Resampler, ResamplersMadeAtOnceOnOnePairShareOneFilter) {
    filterCache cache;
    std::vector<std::unique_ptr<resampler>> made(8);
    std::vector<std::thread> threads;
    for (std::unique_ptr<resampler> &r : made) {
        threads.emplace_back([&r, &cache] { r = std::make_unique<resampler>(44100, 2, 22050, 2, &cache); });
    }
    for (std::thread &t : threads) t.join();
    for (const std::unique_ptr<resampler> &r : made) EXPECT_EQ(r->filter(), made[0]->filter());
    EXPECT_EQ(cache.size(), 1u);
}

// The cache keeps a table only while a resampler uses it: a released one is
// freed, and a stream of odd rates (headers that lie) leaves no more behind
// than the tables in use, while the one in use stays shared.
TEST(Resampler, TheFilterCacheKeepsOnlyFiltersInUse) {
    filterCache cache;
    std::weak_ptr<const polyphaseFilter> released;
    {
        resampler gone(48000, 2, 22050, 2, &cache);
        released = cache.get(48000, 22050);
        EXPECT_EQ(released.lock().get(), gone.filter());
    }
    EXPECT_TRUE(released.expired());

    resampler kept(44100, 2, 22050, 2, &cache);
    for (int rate = 8001; rate < 8001 + 64 * 997; rate += 997) {
        resampler odd(rate, 2, 22050, 2, &cache);
        ASSERT_NE(odd.filter(), nullptr);
    }
    // The pair in use and the last odd one, released since.
    EXPECT_LE(cache.size(), 2u);
    EXPECT_EQ(cache.get(44100, 22050).get(), kept.filter());
}
