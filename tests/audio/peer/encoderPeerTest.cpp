// The MP3 and AAC encoders checked by real decoders: a sox tone goes through
// demand_process as the special-file converter drives it, and ffprobe,
// mpg123 and ffmpeg must read back the format, the bit rate, the length and
// the frequency.

#include "audio/encoders/encoderFactory.h"
#include "platform/aacEncoderKit.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

using testsupport::TempDir;
using testsupport::haveTool;
using testsupport::readFile;
using testsupport::runCommand;

namespace {

constexpr double toneSeconds = 10.0;
constexpr double toneHz = 1000.0;

std::vector<int16_t> toSamples(const std::string &bytes)
{
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// A 1 kHz tone made by sox as raw signed 16-bit little-endian PCM.
std::vector<int16_t> soxTone(const TempDir &dir, int rate, int channels)
{
    const std::string path = dir.file("tone.raw");
    const auto r = runCommand("sox -n -r " + std::to_string(rate) + " -c " +
                              std::to_string(channels) +
                              " -b 16 -e signed-integer -t raw '" + path + "' synth " +
                              std::to_string(toneSeconds) + " sine " + std::to_string(toneHz) +
                              " vol 0.5", true);
    EXPECT_EQ(0, r.exitCode) << r.output;
    return toSamples(readFile(path));
}

// Encodes pcm in one-second blocks into a 176,400-byte area, then drains.
std::string encodeAll(encoderBase &encoder, const std::vector<int16_t> &pcm, int rate, int channels)
{
    std::string stream;
    std::vector<uint8_t> area(176400);
    const size_t block = static_cast<size_t>(rate) * channels;
    for (size_t pos = 0; pos < pcm.size(); pos += block) {
        const size_t samples = std::min(block, pcm.size() - pos);
        const int n = encoder.demand_process(pcm.data() + pos, static_cast<uint32_t>(samples * 2),
                                             area.data(), static_cast<uint32_t>(area.size()));
        stream.append(reinterpret_cast<const char *>(area.data()), static_cast<size_t>(n));
    }
    const int n = encoder.demand_process(nullptr, 0, area.data(), static_cast<uint32_t>(area.size()));
    stream.append(reinterpret_cast<const char *>(area.data()), static_cast<size_t>(n));
    return stream;
}

// ffprobe's key=value lines for the first audio stream.
std::map<std::string, std::string> probe(const std::string &path)
{
    const auto r = runCommand("ffprobe -v error -select_streams a:0 -show_entries "
                              "stream=codec_name,profile,sample_rate,channels,bit_rate "
                              "-of default=nw=1 '" + path + "'");
    EXPECT_EQ(0, r.exitCode);
    std::map<std::string, std::string> fields;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// Frequency of the first channel from its rising zero crossings, measured
// away from both ends.
double measuredFrequency(const std::vector<int16_t> &pcm, int rate, int channels)
{
    const size_t frames = pcm.size() / channels;
    const size_t from = static_cast<size_t>(rate), to = frames - static_cast<size_t>(rate);
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = from + 1; i < to; ++i) {
        if (pcm[(i - 1) * channels] < 0 && pcm[i * channels] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    return (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
}

struct endpointCase {
    const char *type;
    int rate, channels, bitRate, quality;
    const char *codec;    // ffprobe's codec_name
    const char *profile;  // ffprobe's profile, empty when not checked
    int frameSamples;     // samples per channel of one codec frame
    int delaySamples;     // encoder and decoder delay in samples per channel
    double hzTolerance;   // of the decoded tone's frequency
};

// A build without fdk-aac encodes AAC-LC for the HE-AAC profiles too.
endpointCase withoutHighEfficiency(endpointCase c)
{
    if (aacEncoderKit::library().rfind("fdk-aac ", 0) == 0 || std::string(c.codec) != "aac") return c;
    c.profile = "LC";
    c.frameSamples = 1024;
    c.delaySamples = 1024;
    c.hzTolerance = 2.0;
    return c;
}

class encoderPeer : public ::testing::TestWithParam<endpointCase> {};

} // namespace

TEST_P(encoderPeer, RealDecodersReadBackFormatLengthAndTone)
{
    for (const char *tool : {"sox", "ffprobe", "ffmpeg", "mpg123"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    const endpointCase c = withoutHighEfficiency(GetParam());
    TempDir dir;
    const auto pcm = soxTone(dir, c.rate, c.channels);
    ASSERT_EQ(static_cast<size_t>(toneSeconds * c.rate * c.channels), pcm.size());

    encoderInfo info;
    info.type = c.type;
    info.samplerate = c.rate;
    info.channels = c.channels;
    info.bitrate = c.bitRate;
    info.quality = c.quality;
    auto encoder = encoderFactory::make(info);
    ASSERT_NE(nullptr, encoder);
    encoder->setup();
    const std::string stream = encodeAll(*encoder, pcm, c.rate, c.channels);
    const bool mp3 = std::string(c.codec) == "mp3";
    const std::string path = dir.write(mp3 ? "out.mp3" : "out.aac", stream);

    auto fields = probe(path);
    EXPECT_EQ(c.codec, fields["codec_name"]);
    if (*c.profile) {
        EXPECT_EQ(c.profile, fields["profile"]);
    }
    EXPECT_EQ(std::to_string(c.rate), fields["sample_rate"]);
    EXPECT_EQ(std::to_string(c.channels), fields["channels"]);
    if (mp3) {
        EXPECT_EQ(std::to_string(c.bitRate), fields["bit_rate"]);
    }

    // MP3 through mpg123, AAC through ffmpeg, both as raw 16-bit PCM.
    const std::string raw = dir.file("decoded.raw");
    const auto decoded = runCommand(
        mp3 ? "mpg123 -q -s '" + path + "' > '" + raw + "'"
            : "ffmpeg -v error -i '" + path + "' -f s16le -acodec pcm_s16le '" + raw + "'",
        true);
    ASSERT_EQ(0, decoded.exitCode) << decoded.output;
    const auto back = toSamples(readFile(raw));
    ASSERT_FALSE(back.empty());

    // A stream without gapless tags decodes to the tone plus the codec's
    // start-up delay plus the padding of the last frame (less than a frame);
    // beyond those the length is right within 50 ms.
    const double seconds = static_cast<double>(back.size()) / c.channels / c.rate;
    const double frame = static_cast<double>(c.frameSamples) / c.rate;
    const double delay = static_cast<double>(c.delaySamples) / c.rate;
    EXPECT_NEAR(toneSeconds + delay + frame / 2, seconds, frame / 2 + 0.050);

    // Bit rate from the stream's size: exact for constant bit rate MP3; the
    // AAC encoder's rate control may stay below the target but not far above.
    const double bitsPerSecond = stream.size() * 8.0 / seconds;
    if (mp3) {
        EXPECT_NEAR(c.bitRate, bitsPerSecond, c.bitRate * 0.01);
    } else {
        EXPECT_LE(bitsPerSecond, c.bitRate * 1.1);
        EXPECT_GE(bitsPerSecond, c.bitRate * 0.5);
    }

    EXPECT_NEAR(toneHz, measuredFrequency(back, c.rate, c.channels), c.hzTolerance);
}

INSTANTIATE_TEST_SUITE_P(
    endpoints, encoderPeer,
    ::testing::Values(
        endpointCase{"mp3", 44100, 2, 128000, 0, "mp3", "", 1152, 1105, 2.0},
        endpointCase{"mpeg", 48000, 2, 320000, 1, "mp3", "", 1152, 1105, 2.0},
        endpointCase{"mp3", 22050, 1, 64000, 0, "mp3", "", 576, 1105, 2.0},
        endpointCase{"mp3", 8000, 1, 16000, 1, "mp3", "", 576, 1105, 2.0},
        endpointCase{"aac", 44100, 2, 128000, 0, "aac", "LC", 1024, 1024, 2.0},
        endpointCase{"aac", 22050, 1, 96000, 0, "aac", "LC", 1024, 1024, 2.0},
        // Spectral band replication: 2048 samples a frame and a longer
        // delay; the tone is coded at the core's lower bit rate.
        endpointCase{"aacp", 48000, 2, 64000, 0, "aac", "HE-AAC", 2048, 5000, 5.0},
        endpointCase{"aacp", 44100, 2, 32000, 0, "aac", "HE-AACv2", 2048, 5000, 5.0},
        endpointCase{"aac", 32000, 2, 96000, 0, "aac", "LC", 1024, 1024, 2.0}),
    [](const ::testing::TestParamInfo<endpointCase> &p) {
        return std::string(p.param.type) + "_" + std::to_string(p.param.rate) + "_" +
               std::to_string(p.param.channels) + "ch_" + std::to_string(p.param.bitRate / 1000) +
               "k";
    });
