// Real signals through the PCM road: sox makes tones and sweeps, the resampler
// and the decoder-encoder link convert them, and sox measures the result
// (length, level and frequency).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "audio/decoderEncoderLink.h"
#include "audio/resample/resampler.h"
#include "support/testSupport.h"

namespace {

// Interleaved signed 16-bit samples, in the same order as the raw files that sox reads and writes.
typedef std::vector<std::int16_t> samples;

// Each field stays 0 when the sox output has no matching line, so a failed run shows up as a
// failed comparison.
struct measurement {
    double seconds = 0, rms = 0, frequency = 0;
};

// For example, rawFormat(44100, 2) gives "-t raw -r 44100 -c 2 -b 16 -e signed-integer -L". Making
// and measuring both use it, so the two sides agree on the format of a headerless file.
std::string rawFormat(int rate, int channels) {
    return "-t raw -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
           " -b 16 -e signed-integer -L";
}

// Two bytes per sample. An odd trailing byte is dropped by the integer division.
samples readRaw(const std::string &path) {
    const std::string bytes = testsupport::readFile(path);
    samples s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

void writeRaw(const std::string &path, const samples &s) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(s.data()), static_cast<std::streamsize>(s.size() * 2));
}

// sox's statistics of the first channel of a raw file.
measurement measure(const std::string &path, int rate, int channels) {
    // "remix 1" keeps only the first channel, so stereo and mono results can be compared directly.
    const testsupport::CommandResult r =
        testsupport::runCommand("sox " + rawFormat(rate, channels) + " '" + path + "' -n remix 1 stat", true);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    measurement m;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        // Skips lines without a colon, since they carry no statistic.
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        const double value = std::atof(line.c_str() + colon + 1);
        // rfind(..., 0) == 0 tests for a prefix. The keys keep sox's own spacing, and atof skips
        // the blanks after the colon.
        if (key.rfind("Length", 0) == 0) m.seconds = value;
        if (key.rfind("RMS     amplitude", 0) == 0) m.rms = value;
        if (key.rfind("Rough   frequency", 0) == 0) m.frequency = value;
    }
    return m;
}

// Makes a raw signal with sox: `synth` is what follows "synth <seconds>".
samples makeSignal(const testsupport::TempDir &dir, int rate, int channels, double seconds,
                   const std::string &synth) {
    // Each call overwrites the same "signal.raw". Callers measure that file straight away to get
    // their "before" figures.
    const std::string path = dir.file("signal.raw");
    const testsupport::CommandResult r = testsupport::runCommand(
        "sox -n " + rawFormat(rate, channels) + " '" + path + "' synth " + std::to_string(seconds) + " " +
            synth, true);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return readRaw(path);
}

// Feeds the resampler one decoder frame at a time. Sizes go in and come out in bytes, hence the *2
// and /2. For example, 2 s of 44100 Hz stereo is 176400 samples, which makes 76 blocks of 2304
// plus one of 1296.
samples convert(const samples &in, int inRate, int inChannels, int outRate, int outChannels) {
    resampler r(inRate, inChannels, outRate, outChannels);
    samples out;
    // Holds 2^18 samples (512 KiB), room for one block's output at any rate tried here.
    samples scratch(1 << 18);
    const std::size_t block = 1152 * static_cast<std::size_t>(inChannels);  // one decoder frame
    for (std::size_t pos = 0; pos < in.size(); pos += block) {
        const std::size_t n = std::min(block, in.size() - pos);
        const std::uint32_t got = r.process(in.data() + pos, static_cast<std::uint32_t>(n * 2),
                                            scratch.data(), static_cast<std::uint32_t>(scratch.size() * 2));
        out.insert(out.end(), scratch.begin(), scratch.begin() + got / 2);
    }
    // The flush returns the tail the filter still holds. Without it, the output would fall short
    // of the 2-second length the tests check.
    const std::uint32_t tail = r.flush(scratch.data(), static_cast<std::uint32_t>(scratch.size() * 2));
    out.insert(out.end(), scratch.begin(), scratch.begin() + tail / 2);
    return out;
}

class SoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("sox")) GTEST_SKIP() << "sox is not installed";
    }
    testsupport::TempDir dir;
};

} // namespace

TEST_F(SoxTest, TonesKeepFrequencyLengthAndLevelAcrossFormats) {
    struct row {
        int inRate, inChannels, outRate, outChannels;
        double hz;
    };
    const row rows[] = {
        {44100, 2, 48000, 2, 1000}, {48000, 2, 44100, 2, 440},  {44100, 2, 22050, 1, 1000},
        {22050, 1, 44100, 2, 500},  {48000, 1, 32000, 1, 3000}, {8000, 1, 44100, 1, 440},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.inRate) + "/" + std::to_string(r.inChannels) + "->" +
                     std::to_string(r.outRate) + "/" + std::to_string(r.outChannels) + " at " +
                     std::to_string(r.hz) + " Hz");
        const samples in = makeSignal(dir, r.inRate, r.inChannels, 2.0,
                                      "sine " + std::to_string(r.hz) + " vol 0.5");
        const measurement before = measure(dir.file("signal.raw"), r.inRate, r.inChannels);
        const samples out = convert(in, r.inRate, r.inChannels, r.outRate, r.outChannels);
        writeRaw(dir.file("out.raw"), out);
        const measurement after = measure(dir.file("out.raw"), r.outRate, r.outChannels);

        // The length must match within 1 ms. This catches both a lost tail and extra samples.
        EXPECT_NEAR(after.seconds, 2.0, 0.001);
        // The tolerance is 2 %, e.g. 1000 Hz must measure between 980 and 1020.
        EXPECT_NEAR(after.frequency, r.hz, r.hz * 0.02);
        // The filter's gain is one over its pass band.
        EXPECT_GT(after.rms / before.rms, 0.98);
        EXPECT_LT(after.rms / before.rms, 1.005);
    }
}

TEST_F(SoxTest, SweepKeepsItsLengthAndStaysInTheExpectedLevelBand) {
    // A sweep from 100 to 8000 Hz crosses much of the pass band. Its level bound below is looser
    // than the tones' bound.
    const samples in = makeSignal(dir, 44100, 2, 3.0, "sine 100-8000 vol 0.7");
    const measurement before = measure(dir.file("signal.raw"), 44100, 2);
    for (int outRate : {48000, 32000, 22050}) {
        // Every output here is mono, so the measurement below uses one channel.
        const samples out = convert(in, 44100, 2, outRate, 1);
        writeRaw(dir.file("sweep.raw"), out);
        const measurement after = measure(dir.file("sweep.raw"), outRate, 1);
        EXPECT_NEAR(after.seconds, 3.0, 0.001) << outRate;
        EXPECT_GT(after.rms / before.rms, 0.88) << outRate;
        EXPECT_LT(after.rms / before.rms, 1.005) << outRate;
    }
}

TEST_F(SoxTest, LinkFansOneToneOutToTwoEncoderFormatsAtOnce) {
    std::atomic<double> shift{0.0};
    decoderEncoderLink link(shift);
    // Two distinct addresses serve as encoder keys. This test uses them only as keys, never as
    // encoders.
    const int stereoTag = 0, monoTag = 0;
    const auto *stereo = reinterpret_cast<const encoderBase *>(&stereoTag);
    const auto *mono = reinterpret_cast<const encoderBase *>(&monoTag);
    // Each key gets its own rate and channel count, and every decoded block is converted for both.
    link.registerEncoder(stereo, 44100, 2);
    link.registerEncoder(mono, 22050, 1);

    const samples in = makeSignal(dir, 48000, 2, 2.0, "sine 2000 vol 0.4");
    std::map<const encoderBase *, samples> received;
    // 4608 samples are 1152 stereo frames, like the block in convert.
    const std::size_t block = 4608;  // samples
    for (std::size_t pos = 0; pos < in.size(); pos += block) {
        const std::size_t n = std::min(block, in.size() - pos);
        link.setDecodedData(48000, 2, in.data() + pos, static_cast<std::uint32_t>(n * 2));
        for (const encoderBase *e : {stereo, mono}) {
            // Reads everything available, then reports it consumed. allConsumed below holds only
            // once both keys have done so.
            const std::uint32_t bytes = link.encoderDataAvailable(e);
            const std::int16_t *p = link.encoderDataPtr(e);
            received[e].insert(received[e].end(), p, p + bytes / 2);
            link.encoderDataConsumed(e, bytes);
        }
        ASSERT_TRUE(link.allConsumed());
    }
    // An empty block in another format ends the song: its held-back end
    // comes out.
    link.setDecodedData(44100, 2, in.data(), 0);
    // Collects the tail released by the empty block.
    for (const encoderBase *e : {stereo, mono}) {
        const std::uint32_t bytes = link.encoderDataAvailable(e);
        const std::int16_t *p = link.encoderDataPtr(e);
        received[e].insert(received[e].end(), p, p + bytes / 2);
        link.encoderDataConsumed(e, bytes);
    }
    // Exact counts: 44100 frames × 2 channels × 2 s = 176400 samples, and 22050 × 2 s = 44100 mono
    // samples. The link must neither lose samples nor add any.
    EXPECT_EQ(received[stereo].size(), 44100u * 2 * 2);
    EXPECT_EQ(received[mono].size(), 22050u * 2);
    writeRaw(dir.file("stereo.raw"), received[stereo]);
    writeRaw(dir.file("mono.raw"), received[mono]);
    const measurement s = measure(dir.file("stereo.raw"), 44100, 2);
    const measurement m = measure(dir.file("mono.raw"), 22050, 1);
    // 40 Hz is 2 % of 2000 Hz, the same tolerance as the tone test.
    EXPECT_NEAR(s.frequency, 2000, 40);
    EXPECT_NEAR(m.frequency, 2000, 40);
    EXPECT_NEAR(s.seconds, 2.0, 0.001);
    EXPECT_NEAR(m.seconds, 2.0, 0.001);
}
