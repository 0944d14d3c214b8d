// FLAC decoder against files made by sox, flac and metaflac: the PCM equals
// the source, tags and pictures come through, formats outside the pipeline
// are refused with their texts, a damaged frame is skipped with a warning and
// the file plays on, and small blocks all come through (their speed is measured by
// bench/flacDecode.cpp).

#include "audio/decoders/decflac.h"
#include "flacOggTestSupport.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace flacoggtest;

namespace {

// CRC-8 (polynomial 0x07) of a FLAC frame header and CRC-16 (0x8005) of a
// whole frame, both starting from 0.
uint8_t crc8(const std::string &bytes, size_t from, size_t to) {
    uint8_t crc = 0;
    for (size_t i = from; i < to; ++i) {
        crc ^= static_cast<uint8_t>(bytes[i]);
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

uint16_t crc16(const std::string &bytes, size_t from, size_t to) {
    uint16_t crc = 0;
    for (size_t i = from; i < to; ++i) {
        crc ^= static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) << 8);
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

// Rewrites the sample-rate code of the file's last frame from 44.1 kHz to
// 48 kHz and fixes both checksums, so the frame is valid but announces
// another rate than the stream information. The last frame of a fixed-size
// stream of frameCount frames has a one-byte frame number.
void changeRateOfLastFrame(std::string &bytes, int frameCount) {
    for (size_t at = bytes.size() - 8; at > 4; --at) {
        if (static_cast<uint8_t>(bytes[at]) != 0xFF || static_cast<uint8_t>(bytes[at + 1]) != 0xF8 ||
            (static_cast<uint8_t>(bytes[at + 2]) & 0x0F) != 0x09 ||
            static_cast<uint8_t>(bytes[at + 4]) != frameCount - 1)
            continue;
        // Header: sync (2), block size and rate, channels and bits, frame
        // number (1), then the 16-bit block size of a short last block (code 7).
        const bool sizeFollows = (static_cast<uint8_t>(bytes[at + 2]) >> 4) == 7;
        const bool shortSize = (static_cast<uint8_t>(bytes[at + 2]) >> 4) == 6;
        const size_t crcAt = at + 5 + (sizeFollows ? 2 : shortSize ? 1 : 0);
        if (crc8(bytes, at, crcAt) != static_cast<uint8_t>(bytes[crcAt]))
            continue;
        bytes[at + 2] = static_cast<char>((static_cast<uint8_t>(bytes[at + 2]) & 0xF0) | 0x0A);
        bytes[crcAt] = static_cast<char>(crc8(bytes, at, crcAt));
        const uint16_t footer = crc16(bytes, at, bytes.size() - 2);
        bytes[bytes.size() - 2] = static_cast<char>(footer >> 8);
        bytes[bytes.size() - 1] = static_cast<char>(footer & 0xFF);
        return;
    }
    ADD_FAILURE() << "last frame not found";
}

class FlacDecoderPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (skipWithout({"sox", "flac", "metaflac"}))
            GTEST_SKIP();
    }

    std::string flac(const std::string &wav, const std::string &name, const std::string &options = "") {
        const std::string path = dir.file(name);
        run("flac --silent --force " + options + " -o " + path + " " + wav);
        return path;
    }

    testsupport::TempDir dir;
};

TEST_F(FlacDecoderPeer, PcmEqualsTheSourceAndTagsAndPicturesComeThrough) {
    const std::string wav = makeWav(dir, "tone.wav", 1.5, 44100, 2);
    const std::string file = flac(wav, "tone.flac",
                                  "-T TITLE=Intro -T 'Album Artist=The Band' -T TOTALTRACKS=12 "
                                  "-T TRACKNUMBER=03 -T REPLAYGAIN_TRACK_GAIN='-6.41 dB' "
                                  "-T MOOD=calm");
    // A small picture of arbitrary bytes, every byte value included.
    std::string pictureBytes;
    for (int i = 0; i < 256; ++i)
        pictureBytes += static_cast<char>(255 - i);
    const std::string picture = dir.write("cover.png", "\x89PNG\r\n\x1a\n" + pictureBytes);
    run("metaflac --import-picture-from='3|image/png|front side|16x16x24|" + picture + "' " + file);

    testsupport::LogCapture log;
    const auto r = decodeFile(file);
    ASSERT_EQ(r->error, "");
    EXPECT_EQ(r->pcm.bytes, wavData(wav));
    EXPECT_EQ(r->formats, (std::vector<std::pair<int, int>>{{44100, 2}}));
    EXPECT_EQ(r->opened.size, 66150);
    EXPECT_DOUBLE_EQ(r->opened.seconds, 1.5);

    EXPECT_EQ(fieldsOf(r->tags, "TIT2"), "Intro");
    EXPECT_EQ(fieldsOf(r->tags, "TPE2"), "The Band");
    EXPECT_EQ(fieldsOf(r->tags, "TRCK"), "3/12");
    double gain = 0;
    EXPECT_TRUE(r->tags.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(gain, -6.41);

    std::string expectedData;
    base64Encode(testsupport::readFile(picture).data(), testsupport::readFile(picture).size(),
                 expectedData);
    EXPECT_EQ(fieldsOf(r->tags, "APIC"), "image/png|3|front side|" + expectedData);
    EXPECT_TRUE(log.waitFor("W\tmsg:[FLAC] Metadata key=MOOD value=calm cannot be mapped"));
}

TEST_F(FlacDecoderPeer, AcceptsWhatThePipelineCarriesAndRefusesTheRest) {
    const struct {
        int rate;
        int channels;
        int bits;
        const char *expectedError;
    } rows[] = {
        {44100, 2, 16, ""},
        {8000, 1, 16, ""},
        {96000, 2, 16, ""},
        {192000, 2, 16, ""},
        {384000, 1, 16, ""},
        {44100, 2, 24, "Bad FLAC bits per sample (24)"},
        {44100, 1, 8, "Bad FLAC bits per sample (8)"},
        {400000, 2, 16, "Bad FLAC sample rate (400000): the sample rate of 400000 Hz is outside the 8000 to 384000 Hz the station carries"},
        {7999, 1, 16, "Bad FLAC sample rate (7999): the sample rate of 7999 Hz is outside the 8000 to 384000 Hz the station carries"},
        {7350, 1, 16, "Bad FLAC sample rate (7350): the sample rate of 7350 Hz is outside the 8000 to 384000 Hz the station carries"},
        {100, 1, 16, "Bad FLAC sample rate (100): the sample rate of 100 Hz is outside the 8000 to 384000 Hz the station carries"},
        {99, 1, 16, "Bad FLAC sample rate (99): the sample rate of 99 Hz is outside the 8000 to 384000 Hz the station carries"},
        {44100, 6, 16, "Bad FLAC channel count (6)"},
    };
    const int before = testsupport::openDescriptors();
    for (const auto &row : rows) {
        const std::string name = std::to_string(row.rate) + "_" + std::to_string(row.channels) + "_" +
                                 std::to_string(row.bits);
        const std::string wav = makeWav(dir, name + ".wav", 0.25, row.rate, row.channels, row.bits);
        const std::string file = flac(wav, name + ".flac", "--lax");
        const auto r = decodeFile(file);
        EXPECT_EQ(r->error, row.expectedError) << name;
        if (*row.expectedError == 0) {
            EXPECT_EQ(r->pcm.bytes, wavData(wav)) << name;
            EXPECT_EQ(r->formats, (std::vector<std::pair<int, int>>{{row.rate, row.channels}})) << name;
        } else {
            EXPECT_EQ(r->pcm.calls, 0) << name;
        }
    }
    // Every file was closed, refused ones included.
    EXPECT_EQ(testsupport::openDescriptors(), before);
}

TEST_F(FlacDecoderPeer, ADamagedFrameIsSkippedWithOneWarningAndTheFilePlaysOn) {
    const std::string wav = makeWav(dir, "long.wav", 4, 44100, 2);
    const std::string file = flac(wav, "long.flac", "-b 4096");
    std::string bytes = testsupport::readFile(file);
    // Damage the middle of the audio: libFLAC loses sync there, and may meet
    // a bad header or a frame whose CRC fails.
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

    testsupport::LogCapture log;
    const auto r = decodeFile(file);
    log.flush();
    EXPECT_EQ(r->error, "");
    const std::string source = wavData(wav);
    // At most a frame or two (4,096 samples each) is missing, and the rest
    // is the source, unchanged: its start and its end.
    EXPECT_GE(r->pcm.bytes.size(), source.size() - 2 * 4096 * 4);
    EXPECT_LE(r->pcm.bytes.size(), source.size());
    const size_t end = 4096 * 4 * 12;
    ASSERT_GE(r->pcm.bytes.size(), end);
    EXPECT_TRUE(r->pcm.bytes.compare(0, end, source, 0, end) == 0) << "the start differs";
    EXPECT_TRUE(r->pcm.bytes.compare(r->pcm.bytes.size() - end, end, source, source.size() - end, end) == 0)
        << "the end differs";
    // Every later read of the file (its tags and length before each play,
    // the play itself) adds no line.
    EXPECT_EQ(decodeFile(file)->error, "");
    log.flush();
    const std::string warning = "W\tmsg:[FLAC DECODE] Damaged data in " + file + " (";
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string &l) { return l.find(warning) == 0; }),
              1);
}

TEST_F(FlacDecoderPeer, ARateChangeInMidStreamIsRefusedAfterTheGoodBlocks) {
    // 1.5 s in blocks of 4,096 samples: 17 frames, the last one short.
    const std::string wav = makeWav(dir, "change.wav", 1.5, 44100, 2);
    const std::string file = flac(wav, "change.flac", "-b 4096");
    std::string bytes = testsupport::readFile(file);
    changeRateOfLastFrame(bytes, 17);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

    const auto r = decodeFile(file);
    EXPECT_EQ(r->error, "FLAC mid stream sample rate changes not allowed.");
    EXPECT_EQ(r->blocksBeforeError, 16);
    EXPECT_EQ(r->pcm.bytes, wavData(wav).substr(0, 16 * 4096 * 4));
}

TEST_F(FlacDecoderPeer, SmallBlocksAllComeThroughInOrder) {
    const std::string wav = makeWav(dir, "small.wav", 10, 44100, 2);
    const std::string file = flac(wav, "small.flac", "-b 576");
    const auto r = decodeFile(file);
    ASSERT_EQ(r->error, "");
    EXPECT_EQ(r->pcm.bytes, wavData(wav));
    EXPECT_GE(r->pcm.calls, 765);
}

TEST_F(FlacDecoderPeer, UnknownTotalGivesAWarningAndStillPlays) {
    const std::string wav = makeWav(dir, "piped.wav", 0.5, 22050, 1);
    const std::string file = dir.file("piped.flac");
    // Written to a pipe, flac cannot go back to fill in the total.
    run("sox " + wav + " -t raw - | flac --silent --force-raw-format --endian=little "
        "--sign=signed --channels=1 --bps=16 --sample-rate=22050 -c - | cat > " + file);
    testsupport::LogCapture log;
    const auto r = decodeFile(file);
    ASSERT_EQ(r->error, "");
    EXPECT_EQ(r->opened.seconds, 0.0);
    EXPECT_EQ(r->opened.size, 0);
    EXPECT_EQ(r->pcm.bytes, wavData(wav));
    EXPECT_TRUE(log.waitFor("W\tmsg:[FLAC DECODE] Could not calculate file length"));
}

TEST_F(FlacDecoderPeer, DeletingInMidFileStopsTheWorkerAndClosesTheFile) {
    const std::string wav = makeWav(dir, "mid.wav", 5, 44100, 2);
    const std::string file = flac(wav, "mid.flac");
    const int before = testsupport::openDescriptors();
    for (int round = 0; round < 5; ++round) {
        auto d = decoderFactory().make("flac");
        filePtr f = openFile(file, "rb");
        ASSERT_TRUE(f);
        metadata tags;
        decodertest::pcmLog pcm;
        d->open(std::move(f), file, tags, pcm.sink());
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(d->diskDecode());
        // The worker is waiting with the next block; deleting must not hang.
    }
    EXPECT_EQ(testsupport::openDescriptors(), before);
}

TEST_F(FlacDecoderPeer, TheStopFlagEndsDecoding) {
    const std::string wav = makeWav(dir, "stop.wav", 2, 44100, 2);
    const std::string file = flac(wav, "stop.flac");
    auto d = decoderFactory().make("flac");
    filePtr f = openFile(file, "rb");
    ASSERT_TRUE(f);
    metadata tags;
    decodertest::pcmLog pcm;
    d->open(std::move(f), file, tags, pcm.sink());
    ASSERT_TRUE(d->diskDecode());
    setStopFlag(true);
    EXPECT_FALSE(d->diskDecode());
    d.reset();
    setStopFlag(false);
}

} // namespace
