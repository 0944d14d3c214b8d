// AAC decoder against ADTS streams made by ffmpeg (AAC-LC) and by the
// program's own encoder kit (HE-AAC, HE-AAC v2): the sample count, rate and
// channel count must equal what a reference decoder writes for the same
// stream (ffmpeg for fdk-aac; faad for a build without it, as the two read
// the same stream alike), whatever junk or chunking the ring sees.

#include "audio/decoders/decaac.h"
#include "platform/aacEncoderKit.h"
#include "audio/decoderTestSupport.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

using namespace decodertest;
using testsupport::runCommand;

namespace {

// True when fdk-aac decodes (and encodes); false in a build without it.
bool fdkAac() { return aacEncoderKit::library().rfind("fdk-aac ", 0) == 0; }

struct referenceOutput {
    int rate = 0;
    int channels = 0;
    size_t bytes = 0;  // PCM bytes
};

uint32_t readLe32(const std::string &s, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}

// The same ADTS stream with protection_absent cleared and two CRC bytes
// after every header.
std::string withCrc(const std::string &adts)
{
    std::string out;
    size_t pos = 0;
    while (pos + 7 <= adts.size()) {
        const auto b = [&](size_t i) { return static_cast<uint8_t>(adts[pos + i]); };
        const size_t length = (static_cast<size_t>(b(3) & 3) << 11) | (static_cast<size_t>(b(4)) << 3) | (b(5) >> 5);
        if (length < 7 || pos + length > adts.size())
            break;
        std::string header = adts.substr(pos, 7);
        const size_t newLength = length + 2;
        header[1] = static_cast<char>(b(1) & 0xFE);
        header[3] = static_cast<char>((b(3) & 0xFC) | ((newLength >> 11) & 3));
        header[4] = static_cast<char>((newLength >> 3) & 0xFF);
        header[5] = static_cast<char>((b(5) & 0x1F) | ((newLength & 7) << 5));
        out += header + std::string("\x5A\xA5", 2) + adts.substr(pos + 7, length - 7);
        pos += length;
    }
    return out;
}

class DecoderAacPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"ffmpeg", fdkAac() ? "ffmpeg" : "faad"})
            if (!testsupport::haveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
    }

    std::string makeAdts(const std::string &name, int rate, int channels, const std::string &bitrate)
    {
        const std::string path = dir.file(name);
        const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i \"sine=frequency=440:duration=2:sample_rate=" +
                                std::to_string(rate) + "\" -ac " + std::to_string(channels) +
                                " -c:a aac -b:a " + bitrate + " -f adts " + path;
        EXPECT_EQ(0, runCommand(cmd, true).exitCode) << cmd;
        return path;
    }

    // Two seconds of a 440 Hz tone, encoded by the encoder kit.
    std::string makeWithKit(const std::string &name, int rate, int objectType, int bitRate)
    {
        aacEncoderKit::configuration c;
        c.objectType = objectType;
        c.bitRate = bitRate;
        c.sampleRate = rate;
        c.channelMode = objectType == 29 ? 64 : 2;
        std::unique_ptr<aacEncoderKit> kit;
        encoderKitNotes notes;
        EXPECT_EQ(0, aacEncoderKit::open(c, kit, notes));
        std::vector<float> pcm(static_cast<size_t>(rate) * 2 * 2);
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i / 2) / rate));
        std::string stream;
        std::vector<uint8_t> area(1 << 16);
        for (size_t pos = 0;;) {
            uint32_t consumed = 0, block = 0, written = 0, unused = 0;
            const uint32_t count = static_cast<uint32_t>(pcm.size() - pos);
            EXPECT_EQ(0, kit->encode(pcm.data() + pos, count, consumed, block, area.data(),
                                     static_cast<uint32_t>(area.size()), written, unused));
            stream.append(reinterpret_cast<const char *>(area.data()), written);
            pos += consumed;
            if (count == 0 && written == 0) break;
        }
        return dir.write(name, stream);
    }

    // The reference decoder's WAV. faad writes it to standard output, so
    // the header's sizes are not filled in: the data is everything behind
    // the "data" chunk header.
    referenceOutput reference(const std::string &aac)
    {
        const std::string wav = aac + ".wav";
        const std::string cmd = fdkAac() ? "ffmpeg -v error -y -i " + aac + " -f wav -acodec pcm_s16le " + wav
                                         : "faad -q -w " + aac + " > " + wav;
        EXPECT_EQ(0, runCommand(cmd, false).exitCode) << cmd;
        const std::string bytes = testsupport::readFile(wav);
        referenceOutput out;
        const size_t data = bytes.find("data");
        if (bytes.size() < 44 || data == std::string::npos)
            return out;
        out.channels = static_cast<uint8_t>(bytes[22]);
        out.rate = static_cast<int>(readLe32(bytes, 24));
        out.bytes = bytes.size() - (data + 8);
        return out;
    }

    // Runs the stream through a decoder's DJ route in chunks of the given
    // sizes (0: all at once) until the ring is empty.
    pcmLog decode(const std::string &bytes, unsigned seed, size_t maxChunk)
    {
        byteRing ring;
        pcmLog out;
        decaac dec(ring.route(out.sink()), liveInput());
        std::mt19937 gen(seed);
        std::uniform_int_distribution<size_t> chunkSize(1, maxChunk == 0 ? 1 : maxChunk);
        size_t pos = 0;
        int guard = 0;
        while (pos < bytes.size() || !ring.data.empty()) {
            if (pos < bytes.size()) {
                const size_t n = maxChunk == 0 ? bytes.size() : std::min(chunkSize(gen), bytes.size() - pos);
                ring.write(bytes.substr(pos, n));
                pos += n;
            }
            const size_t before = ring.data.size();
            dec.djDecode();
            if (pos >= bytes.size() && ring.data.size() == before)
                break;  // only a partial frame is left
            EXPECT_LT(++guard, 100000);
        }
        EXPECT_FALSE(dec.djFinalize());
        return out;
    }

    testsupport::TempDir dir;
};

} // namespace

TEST_F(DecoderAacPeer, SampleCountsRatesAndChannelsMatchTheReference)
{
    struct row {
        int rate, channels;
        const char *bitrate;
        int kitObjectType;  // 0: made by ffmpeg; 5 or 29: HE-AAC (v2) by the kit
    };
    std::vector<row> rows = {
        {44100, 2, "128k", 0}, {48000, 2, "96k", 0}, {32000, 1, "48k", 0},
        {22050, 1, "32k", 0},  {16000, 2, "32k", 0}, {8000, 1, "16k", 0},
        {48000, 6, "256k", 0}, {48000, 8, "320k", 0},
    };
    if (fdkAac()) {
        // Spectral band replication doubles the rate of the header; parametric
        // stereo makes two channels of the one in the header.
        rows.push_back({48000, 2, "64k", 5});
        rows.push_back({44100, 2, "32k", 29});
    }
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.rate) + " Hz, " + std::to_string(r.channels) + " channels, type " +
                     std::to_string(r.kitObjectType));
        const std::string name = "s" + std::to_string(r.rate) + "-" + std::to_string(r.kitObjectType) + ".aac";
        const std::string aac = r.kitObjectType ? makeWithKit(name, r.rate, r.kitObjectType, std::atoi(r.bitrate) * 1000)
                                                : makeAdts(name, r.rate, r.channels, r.bitrate);
        const referenceOutput want = reference(aac);
        ASSERT_GT(want.bytes, 0u);
        const pcmLog got = decode(testsupport::readFile(aac), 1, 0);
        EXPECT_EQ(want.rate, got.sampleRate);
        // Streams of more than two channels come out as stereo (the
        // reference's own output keeps them as they are).
        EXPECT_EQ(std::min(want.channels, 2), got.channels);
        EXPECT_FALSE(got.formatChanged);
        EXPECT_EQ(want.bytes / 2 / static_cast<size_t>(want.channels),
                  got.bytes.size() / 2 / static_cast<size_t>(got.channels));
    }
}

// A source that leaves the air with frames still in its ring (a DJ who
// closes right after the last frame) gets every whole frame played out by
// the finalize steps, and nothing written after it left.
TEST_F(DecoderAacPeer, FinalizePlaysOutWhatTheRingHeldWhenTheSourceLeft)
{
    const std::string aac = makeAdts("end.aac", 44100, 2, "128k");
    const referenceOutput want = reference(aac);
    ASSERT_GT(want.bytes, 0u);
    const std::string bytes = testsupport::readFile(aac);
    for (const bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay" : "DJ");
        byteRing ring;
        pcmLog out;
        decaac dec(relay ? liveInput() : ring.route(out.sink()), relay ? ring.route(out.sink()) : liveInput());
        ring.write(bytes);
        for (int i = 0; i < 2; ++i)
            relay ? dec.relayDecode() : dec.djDecode();
        ASSERT_LT(out.bytes.size(), want.bytes);
        int steps = 0;
        bool more = relay ? dec.relayFinalize() : dec.djFinalize();
        const std::string late = bytes.substr(0, 4000);
        ring.write(late);
        while (more) {
            ASSERT_LT(++steps, 100000);
            more = relay ? dec.relayFinalize() : dec.djFinalize();
        }
        EXPECT_EQ(want.bytes, out.bytes.size());
        EXPECT_EQ(late.size(), ring.data.size());
    }
}

TEST_F(DecoderAacPeer, ChunkingJunkAndCrcDoNotChangeTheResult)
{
    const std::string aac = makeAdts("c.aac", 44100, 2, "128k");
    const std::string bytes = testsupport::readFile(aac);
    const pcmLog whole = decode(bytes, 1, 0);
    ASSERT_GT(whole.bytes.size(), 0u);

    for (unsigned seed : {5u, 6u}) {
        const pcmLog chunked = decode(bytes, seed, 3000);
        EXPECT_TRUE(chunked.bytes == whole.bytes) << "seed " << seed;
    }

    // Junk in front, and between two copies of the stream.
    const std::string junk = "\x01\x02garbage\xFF\xF9\x00" + std::string(100, 'j');
    const pcmLog withJunk = decode(junk + bytes + junk + bytes, 7, 5000);
    EXPECT_GE(withJunk.bytes.size(), 2 * whole.bytes.size() - 4 * 4096);
    EXPECT_EQ(whole.sampleRate, withJunk.sampleRate);

    // Frames that carry a CRC (two bytes behind the header) decode like the
    // same frames without one.
    const pcmLog crc = decode(withCrc(bytes), 1, 0);
    EXPECT_TRUE(crc.bytes == whole.bytes) << crc.bytes.size() << " vs " << whole.bytes.size();
}

// An ID3v2 tag between two songs is read past whole: frames that only look
// like frames inside it (cover art, or here valid headers over random data)
// never reach the decoder.
TEST_F(DecoderAacPeer, ATagBetweenSongsIsReadPast)
{
    const std::string bytes = testsupport::readFile(makeAdts("t.aac", 44100, 2, "128k"));
    const std::string body = testsupport::adtsFramesOverRandomData(1);
    std::string tag = std::string("ID3\x03\x00\x00", 6);
    for (int shift = 21; shift >= 0; shift -= 7)
        tag += static_cast<char>((body.size() >> shift) & 0x7F);
    const pcmLog plain = decode(bytes + bytes, 1, 0);
    ASSERT_GT(plain.bytes.size(), 0u);
    for (unsigned seed : {2u, 3u}) {
        const pcmLog tagged = decode(bytes + tag + body + bytes, seed, 3000);
        EXPECT_TRUE(tagged.bytes == plain.bytes) << "seed " << seed << ": " << tagged.bytes.size() << " vs "
                                                 << plain.bytes.size();
    }
}

TEST_F(DecoderAacPeer, FormatChangeMidStreamIsAnnounced)
{
    const std::string a = testsupport::readFile(makeAdts("a.aac", 48000, 2, "96k"));
    const std::string b = testsupport::readFile(makeAdts("b.aac", 32000, 1, "48k"));
    byteRing ring;
    std::vector<std::pair<int, int>> formats;
    size_t bytes = 0;
    decaac dec(ring.route([&](int rate, int channels, const int16_t *, int n) {
                   if (n > 0 && (formats.empty() || formats.back() != std::make_pair(rate, channels)))
                       formats.emplace_back(rate, channels);
                   bytes += static_cast<size_t>(n);
               }),
               liveInput());
    ring.write(a + b);
    testsupport::LogCapture log;
    for (int i = 0; i < 10000 && !ring.data.empty(); ++i)
        dec.djDecode();
    log.flush();
    if (fdkAac()) {
        EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
    } else {
        // One warning per decoder made: FAAD2 has no MPEG Surround.
        ASSERT_EQ(2u, log.lines().size());
        EXPECT_EQ(0u, log.lines()[0].find("W\tmsg:[AAC DECODE] FAAD2 decodes the stereo core only"));
    }
    ASSERT_EQ(2u, formats.size());
    EXPECT_EQ(48000, formats[0].first);
    EXPECT_EQ(2, formats[0].second);
    EXPECT_EQ(32000, formats[1].first);
    EXPECT_GT(bytes, 0u);
}

// A stream at a rate the station cannot carry (AAC's 7,350 Hz) gives no
// audio, said once, and the stream behind it at a carried rate plays.
TEST_F(DecoderAacPeer, AStreamAtARateThatCannotBeCarriedIsDroppedWithOneLine)
{
    const std::string low = testsupport::readFile(makeAdts("low.aac", 7350, 1, "16k"));
    const std::string good = testsupport::readFile(makeAdts("good.aac", 44100, 2, "128k"));
    byteRing ring;
    std::vector<int> rates;
    decaac dec(ring.route([&](int rate, int, const int16_t *, int n) {
                   if (n > 0 && (rates.empty() || rates.back() != rate))
                       rates.push_back(rate);
               }),
               liveInput());
    ring.write(low + low + good);
    testsupport::LogCapture log;
    for (int i = 0; i < 10000 && !ring.data.empty(); ++i)
        dec.djDecode();
    log.flush();
    EXPECT_EQ(rates, std::vector<int>{44100});
    size_t refusals = 0;
    for (const std::string &line : log.lines())
        refusals += line.find("E\tmsg:[AAC DECODE] stream at a sample rate of 7350 Hz is outside the 8000 to "
                              "384000 Hz the station carries cannot be played, frames dropped") == 0;
    EXPECT_EQ(1u, refusals);
}
