// The gain stage and the DSP manager: gain arithmetic and clamping, replay
// gain rules, chains without active stages, the scratch pool and the errors
// before init.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>
#include <stdexcept>

#include "audio/dsp/dspMgr.h"
#include "audio/dsp/dsp_gain.h"
#include "pcmTestSupport.h"
#include "support/logCapture.h"

using pcmtest::bytesOf;
using pcmtest::samples;

namespace {

// A sink that records the last block it was handed.
struct recorder {
    int rate = 0, channels = 0;
    const std::int16_t *data = nullptr;
    samples received;
    dspMgr::sink sink() {
        return [this](int r, int c, const std::int16_t *s, std::uint32_t bytes) {
            rate = r;
            channels = c;
            data = s;
            received.assign(s, s + bytes / 2);
        };
    }
};

} // namespace

TEST(DspGain, ScalesTruncatesAndClamps) {
    struct row {
        double db;
        std::int16_t in;
        std::int16_t out;
    };
    const row rows[] = {
        {20.0, 5000, 32767},    {20.0, -5000, -32768},  {20.0, 3000, 30000},
        {-6.0, 10000, 5011},    {-6.0, -10000, -5011},  {0.0, -32768, -32768},
        {200.0, 1, 32767},      {200.0, -1, -32768},    {200.0, 0, 0},
    };
    for (const row &r : rows) {
        dsp_gain g;
        g.setGain(true, r.db);
        std::int16_t s = r.in;
        EXPECT_EQ(g.convertInPlace(44100, 1, &s, 2), 2u);
        EXPECT_EQ(s, r.out) << r.db << " dB on " << r.in;
    }
}

TEST(DspGain, NonFiniteGainMeansNoAdjust) {
    for (double db : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                      1e6}) {
        dsp_gain g;
        g.setGain(true, db);
        EXPECT_FALSE(g.active()) << db;
        EXPECT_EQ(g.factor(), 1.0);
    }
}

TEST(DspGain, OddByteCountsAreRefused) {
    dsp_gain g;
    g.setGain(true, 3.0);
    samples s(2049, 100);
    try {
        g.convertInPlace(44100, 2, s.data(), 4097);
        FAIL() << "odd count accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "convertInPlace can only except 16 bit values");
    }
    int rate = 0, channels = 0;
    std::uint32_t outBytes = 0;
    try {
        g.convert(44100, 2, s.data(), 3, rate, channels, nullptr, outBytes);
        FAIL() << "odd count accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "convert can only except 16 bit values");
    }
    samples out(4);
    EXPECT_EQ(g.convert(22050, 1, s.data(), 8, rate, channels, nullptr, outBytes), 8u);
    EXPECT_EQ(g.convert(22050, 1, s.data(), 8, rate, channels, out.data(), outBytes), 8u);
    EXPECT_EQ(rate, 22050);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(out[0], static_cast<std::int16_t>(100 * std::pow(10.0, 3.0 / 20)));
}

TEST(DspMgr, ReplayGainRulesPickTagDefaultOrNothing) {
    struct row {
        const char *apply, *defaultDb;
        bool found;
        double tagDb;
        std::int16_t in, expected;
    };
    const row rows[] = {
        {"0", "0", true, -7.5, 10000, 10000},  // tags ignored: unchanged level
        {"1", "0", true, -7.5, 10000, static_cast<std::int16_t>(10000 * std::pow(10.0, -1.5 / 20))},
        {"1", "-3", false, 0, 10000, static_cast<std::int16_t>(10000 * std::pow(10.0, -3.0 / 20))},
        {"0", "-3", true, -7.5, 10000, static_cast<std::int16_t>(10000 * std::pow(10.0, -3.0 / 20))},
        {"1", "0", false, 0, 10000, 10000},
        // A tag that read as NaN or infinity counts as untagged: the default applies.
        {"1", "-3", true, std::nan(""), 10000, static_cast<std::int16_t>(10000 * std::pow(10.0, -3.0 / 20))},
        {"1", "-3", true, HUGE_VAL, 10000, static_cast<std::int16_t>(10000 * std::pow(10.0, -3.0 / 20))},
        // Gains no recording needs ("999", "-99999 dB") count as untagged too;
        // the bound's edges are applied.
        {"1", "-3", true, 999, 10000, static_cast<std::int16_t>(10000 * std::pow(10.0, -3.0 / 20))},
        {"1", "0", true, -99999, 10000, 10000},
        {"1", "0", true, 30.01, 1000, 1000},
        {"1", "0", true, -30.01, 10000, 10000},
        {"1", "0", true, -30, 10000, static_cast<std::int16_t>(10000 * std::pow(10.0, -24.0 / 20))},
        {"1", "0", true, 30, 100, static_cast<std::int16_t>(100 * std::pow(10.0, 36.0 / 20))},
    };
    for (const row &r : rows) {
        pcmtest::scopedOption apply("applyreplaygain", r.apply);
        pcmtest::scopedOption defaultGain("defaultreplaygain", r.defaultDb);
        ASSERT_TRUE(apply.found() && defaultGain.found());
        dspMgr mgr;
        mgr.init();
        mgr.fileReplayGain(r.found, r.tagDb);
        samples block(64, r.in);
        recorder sink;
        mgr.processFile(44100, 2, block.data(), bytesOf(block), sink.sink());
        ASSERT_EQ(sink.received.size(), block.size());
        EXPECT_EQ(sink.received[0], r.expected) << r.apply << " " << r.defaultDb << " " << r.tagDb;
    }
    // -7.5 dB with the default boost of 6 dB plays at -1.5 dB, a factor of about 0.841.
    EXPECT_NEAR(std::pow(10.0, -1.5 / 20), 0.841, 0.001);
}

// A refused tag gain is said once per file, whatever gaindebug says; with
// applyreplaygain off nothing is applied, so nothing is refused.
TEST(DspMgr, RefusedTagGainIsSaidOncePerFile) {
    testsupport::LogCapture log;
    dspMgr mgr;
    mgr.init();
    {
        pcmtest::scopedOption apply("applyreplaygain", "1");
        mgr.fileReplayGain(true, 999);
        mgr.specialFileReplayGain(true, -99999);
        mgr.fileReplayGain(true, -12);
        mgr.fileReplayGain(true, std::nan(""));  // a tag that holds no decimal number
    }
    {
        pcmtest::scopedOption apply("applyreplaygain", "0");
        mgr.fileReplayGain(true, 999);
    }
    log.flush();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"W\tmsg:[REPLAYGAIN] Track gain 999 dB in the tags refused: outside +-30 dB",
                                        "W\tmsg:[REPLAYGAIN] Track gain -99999 dB in the tags refused: outside +-30 dB",
                                        "W\tmsg:[REPLAYGAIN] Track gain in the tags refused: not a decimal number of dB"}));
}

TEST(DspMgr, InactiveChainHandsTheBlockOnUncopied) {
    dspMgr mgr;
    mgr.init();
    mgr.djReplayGain(6.0);
    mgr.djReplayGain(0.0);  // switches the DJ stage off again
    samples block(100, 1234);
    recorder sink;
    mgr.processDJ(48000, 1, block.data(), bytesOf(block), sink.sink());
    EXPECT_EQ(sink.data, block.data());
    EXPECT_EQ(sink.rate, 48000);
    EXPECT_EQ(sink.channels, 1);
    mgr.processRelay(48000, 1, block.data(), bytesOf(block), sink.sink());
    EXPECT_EQ(sink.data, block.data());  // the relay stage is never on

    mgr.captureReplayGain(20.0);
    samples loud(10, 5000);
    mgr.processCapture(44100, 2, loud.data(), bytesOf(loud), sink.sink());
    EXPECT_NE(sink.data, loud.data());
    EXPECT_EQ(sink.received[0], 32767);
    EXPECT_EQ(loud[0], 5000);  // the caller's block is not touched
}

TEST(DspMgr, ScratchPoolGrowsForLargeBlocksAndIsTrimmedToTen) {
    dspMgr mgr;
    mgr.init();
    mgr.captureReplayGain(-1.0);
    EXPECT_EQ(mgr.scratchBufferSizes(), (std::vector<std::size_t>{100000, 100000}));
    samples big(100000, 7);  // 200,000 bytes
    recorder sink;
    mgr.processCapture(44100, 2, big.data(), bytesOf(big), sink.sink());
    EXPECT_EQ(mgr.scratchBufferSizes(), (std::vector<std::size_t>{100000, 100000, 200000, 200000}));

    std::vector<dspMgr::scratchBuffer> lent;
    for (std::size_t size = 1; size <= 12; ++size) lent.push_back(mgr.getScratchBuffer(300000 + size));
    for (auto &b : lent) mgr.returnScratchBuffer(std::move(b));
    EXPECT_EQ(mgr.scratchBufferSizes().size(), 16u);
    mgr.trimScratchBuffers();
    const std::vector<std::size_t> left = mgr.scratchBufferSizes();
    ASSERT_EQ(left.size(), 10u);
    EXPECT_EQ(left.front(), 300003u);  // the smallest went first

    // The smallest pooled buffer that fits is lent.
    dspMgr::scratchBuffer b = mgr.getScratchBuffer(300005);
    EXPECT_EQ(b.first, 300005u);
}

TEST(DspMgr, GainOperationsBeforeInitFailWithTheirTexts) {
    dspMgr mgr;
    struct expectation {
        std::function<void()> call;
        const char *text;
    };
    const expectation cases[] = {
        {[&] { mgr.fileReplayGain(true, -3); }, "replayGain gain dsp does not exist"},
        {[&] { mgr.specialFileReplayGain(false, 0); }, "replayGain gain dsp does not exist"},
        {[&] { mgr.djReplayGain(3); }, "djReplayGain DJ gain dsp does not exist"},
        {[&] { mgr.captureReplayGain(3); }, "captureReplayGain capture gain dsp does not exist"},
    };
    for (const expectation &e : cases) {
        try {
            e.call();
            ADD_FAILURE() << "no error for " << e.text;
        } catch (const std::logic_error &error) {
            EXPECT_STREQ(error.what(), e.text);
        }
    }
    // Without stages every block passes unchanged.
    samples block(8, 99);
    recorder sink;
    mgr.processFile(44100, 2, block.data(), bytesOf(block), sink.sink());
    EXPECT_EQ(sink.data, block.data());
}

TEST(DspMgr, SinkErrorsPassOutAndBuffersComeBack) {
    dspMgr mgr;
    mgr.init();
    mgr.djReplayGain(2.0);
    samples block(100, 1);
    EXPECT_THROW(mgr.processDJ(44100, 2, block.data(), bytesOf(block),
                               [](int, int, const std::int16_t *, std::uint32_t) {
                                   throw std::runtime_error("sink failed");
                               }),
                 std::runtime_error);
    EXPECT_EQ(mgr.scratchBufferSizes().size(), 2u);
    samples odd(3, 1);
    EXPECT_THROW(mgr.processDJ(44100, 2, odd.data(), 5, recorder().sink()), std::runtime_error);
    EXPECT_EQ(mgr.scratchBufferSizes().size(), 2u);
}

TEST(DspMgr, GainDebugLinesNameTheRuleThatApplied) {
    pcmtest::scopedOption debug("gaindebug", "1");
    pcmtest::scopedOption apply("applyreplaygain", "1");
    testsupport::LogCapture log;
    dspMgr mgr;
    mgr.init();
    mgr.fileReplayGain(true, -7.5);
    mgr.fileReplayGain(false, 0);
    {
        pcmtest::scopedOption defaultGain("defaultreplaygain", "-3");
        mgr.specialFileReplayGain(false, 0);
    }
    log.flush();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"D\tmsg:[REPLAYGAIN] found in file. Set to -1.5",
                                                     "D\tmsg:[REPLAYGAIN] no gain adjust",
                                                     "D\tmsg:[REPLAYGAIN] using default value of -3"}));
}

namespace {

// A 441 Hz sine of that amplitude, 100 periods of 44100 Hz mono.
samples sine(double amplitude) {
    samples s(10000);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * 3.14159265358979323846 * 441 * i / 44100.0));
    return s;
}

int largest(const samples &s) {
    int most = 0;
    for (std::int16_t v : s) most = std::max(most, std::abs(int{v}));
    return most;
}

// The gain in dB that took in to out, from their largest samples.
double gainOf(const samples &in, const samples &out) { return 20 * std::log10(double(largest(out)) / largest(in)); }

// True when out is in times one factor throughout (truncated), so no sample
// was clipped: a scaled sine stays a sine.
bool scaledAlike(const samples &in, const samples &out) {
    const double factor = double(largest(out)) / largest(in);
    for (std::size_t i = 0; i < in.size(); ++i)
        if (std::abs(out[i] - in[i] * factor) > 2.0) return false;
    return true;
}

} // namespace

// A gain that raises the level never drives a song past full scale: a known
// peak limits it as the song starts (one line), an unknown or refused one
// leaves it to the ceiling, which lowers the gain where a block would clip
// (one line per song, also when the peak was known but lied).
TEST(DspMgr, SongGainNeverPassesFullScale) {
    const double nan = std::nan("");
    struct row {
        const char *what;
        bool gainFound;
        double tagDb;       // the default boost of 6 dB is added
        bool peakFound;
        double peak;
        double amplitude;   // of the song's loud block
        double expectedDb;  // the gain on the loud block
        const char *line;   // the one line said about the song; empty: none
    };
    const row rows[] = {
        {"+25 dB, no peak", true, 25, false, 0, 8192, 12.04, "lowered from +31 dB to +12.04 dB for the rest of the song"},
        {"+25 dB, peak of the tone", true, 25, true, 0.25, 8192, 12.04, "limited from +31 dB to +12.04 dB by its peak of 0.25"},
        {"+25 dB, peak lower than the audio", true, 25, true, 0.1, 8192, 12.04, "limited from +31 dB to +20 dB by its peak of 0.1"},
        {"-20 dB, peak above full scale", true, -20, true, 1.5, 8192, -14, ""},
        {"+3 dB, peak above full scale", true, 3, true, 1.2, 8192, 0, "limited from +9 dB to 0 dB by its peak of 1.2"},
        {"+3 dB, huge peak", true, 3, true, 1e300, 8192, 0, "limited from +9 dB to 0 dB by its peak of 1e+300"},
        {"+3 dB, quiet song, zero peak", true, 3, true, 0, 8192, 9, "Track peak of song.flac refused: 0 is not a positive number"},
        {"+3 dB, negative peak", true, 3, true, -0.5, 8192, 9, "Track peak of song.flac refused: -0.5 is not a positive number"},
        {"+3 dB, peak no number", true, 3, true, nan, 8192, 9, "Track peak of song.flac refused: not a decimal number"},
        {"+3 dB, loud song, zero peak", true, 3, true, 0, 30000, 0.76, "Track peak of song.flac refused: 0 is not a positive number"},
        {"+3 dB, peak allows it", true, 3, true, 0.25, 8192, 9, ""},
        {"0 dB added, loud", true, -6, false, 0, 32767, 0, ""},
        {"no gain, full scale", false, 0, false, 0, 32767, 0, ""},
    };
    pcmtest::scopedOption apply("applyreplaygain", "1");
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        testsupport::LogCapture log;
        dspMgr mgr;
        mgr.init();
        songLevel level;
        level.gainFound = r.gainFound;
        level.gainDb = r.tagDb;
        level.peakFound = r.peakFound;
        level.peak = r.peak;
        level.song = "song.flac";
        mgr.fileReplayGain(level);
        // A quiet start, then the loud part twice: the gain found on the
        // first loud block holds for the rest of the song.
        const samples quiet = sine(r.amplitude / 64), loud = sine(r.amplitude);
        recorder start, first, second;
        mgr.processFile(44100, 1, quiet.data(), bytesOf(quiet), start.sink());
        mgr.processFile(44100, 1, loud.data(), bytesOf(loud), first.sink());
        mgr.processFile(44100, 1, loud.data(), bytesOf(loud), second.sink());
        EXPECT_LE(largest(first.received), 32767);
        EXPECT_TRUE(scaledAlike(loud, first.received));
        EXPECT_TRUE(scaledAlike(quiet, start.received));
        EXPECT_NEAR(gainOf(loud, first.received), r.expectedDb, 0.01);
        EXPECT_EQ(second.received, first.received);
        log.flush();
        std::vector<std::string> said;
        for (const std::string &line : log.lines())
            if (line.find("[REPLAYGAIN]") != std::string::npos) said.push_back(line);
        if (*r.line == '\0') {
            EXPECT_TRUE(said.empty()) << said.front();
        } else {
            ASSERT_EQ(said.size(), 1u);
            EXPECT_NE(said[0].find(r.line), std::string::npos) << said[0];
        }

        // The next song starts at its own gain again.
        mgr.fileReplayGain(true, 0);
        recorder next;
        mgr.processFile(44100, 1, quiet.data(), bytesOf(quiet), next.sink());
        EXPECT_NEAR(gainOf(quiet, next.received), 6.0, 0.05);
    }
}

// The DJ and capture gains are the operator's fixed settings: they clamp as
// before and are never lowered by a loud block.
TEST(DspMgr, LiveGainsHaveNoCeiling) {
    dspMgr mgr;
    mgr.init();
    mgr.djReplayGain(6.0);
    const samples loud = sine(30000), quiet = sine(1000);
    recorder a, b;
    mgr.processDJ(44100, 1, loud.data(), bytesOf(loud), a.sink());
    mgr.processDJ(44100, 1, quiet.data(), bytesOf(quiet), b.sink());
    EXPECT_GE(largest(a.received), 32767);  // clamped
    EXPECT_NEAR(gainOf(quiet, b.received), 6.0, 0.01);
}
