// Ogg Vorbis decoder against files made by sox, oggenc and vorbiscomment:
// tags, length and size, chained streams at two rates, the first block read
// during open, damaged pages read past, input without audio after the
// headers, and streams the pipeline cannot carry.

#include "audio/decoders/decogg.h"
#include "flacOggTestSupport.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <utility>

#include <unistd.h>

using namespace flacoggtest;

namespace {

// The checksum of an Ogg page (its own field taken as zero).
uint32_t oggCrc(const std::string &page) {
    uint32_t crc = 0;
    for (unsigned char byte : page) {
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// One Ogg page of the stream with one packet (under 255 bytes) of the given
// bytes, its checksum right.
std::string oggPage(uint32_t serial, uint32_t sequence, int64_t granule, const std::string &packet) {
    std::string page = "OggS";
    page += '\0';  // version
    page += '\0';  // neither continued, first nor last
    auto put = [&page](uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            page += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(static_cast<uint64_t>(granule), 8);
    put(serial, 4);
    put(sequence, 4);
    put(0, 4);  // the checksum, filled in below
    page += '\1';
    page += static_cast<char>(packet.size());
    page += packet;
    const uint32_t crc = oggCrc(page);
    for (int i = 0; i < 4; ++i)
        page[22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    return page;
}

// The pages before the first audio page (those with granule position 0:
// the headers), and the stream's serial number.
std::string headerPages(const std::string &file, uint32_t &serial) {
    std::string pages;
    size_t at = 0;
    while (at + 27 <= file.size() && file.compare(at, 4, "OggS") == 0) {
        int64_t granule = 0;
        for (int i = 7; i >= 0; --i)
            granule = granule * 256 + static_cast<unsigned char>(file[at + 6 + i]);
        if (granule != 0)
            break;
        serial = 0;
        for (int i = 3; i >= 0; --i)
            serial = serial * 256 + static_cast<unsigned char>(file[at + 14 + i]);
        const size_t segments = static_cast<unsigned char>(file[at + 26]);
        size_t length = 27 + segments;
        for (size_t i = 0; i < segments; ++i)
            length += static_cast<unsigned char>(file[at + 27 + i]);
        pages += file.substr(at, length);
        at += length;
    }
    return pages;
}

class OggDecoderPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (skipWithout({"sox", "oggenc", "vorbiscomment", "ffprobe"}))
            GTEST_SKIP();
    }

    std::string oggenc(const std::string &wav, const std::string &name, const std::string &options = "") {
        const std::string path = dir.file(name);
        run("oggenc --quiet " + options + " -o " + path + " " + wav);
        return path;
    }

    testsupport::TempDir dir;
};

TEST_F(OggDecoderPeer, TagsLengthAndSizeComeThrough) {
    const std::string wav = makeWav(dir, "tone.wav", 2, 44100, 2);
    const std::string file = oggenc(wav, "tone.ogg",
                                    "-t Intro -a Artist -c TRACKNUMBER=5 -c DISCNUMBER=2 "
                                    "-c TOTALDISCS=3 -c RATING=300 -c MOOD=calm "
                                    "-c 'replaygain_track_gain=+2.5 dB'");
    testsupport::LogCapture log;
    const auto r = decodeFile(file);
    ASSERT_EQ(r->error, "");
    EXPECT_EQ(fieldsOf(r->tags, "TIT2"), "Intro");
    EXPECT_EQ(fieldsOf(r->tags, "TPE1"), "Artist");
    EXPECT_EQ(fieldsOf(r->tags, "TRCK"), "5");
    EXPECT_EQ(fieldsOf(r->tags, "TPOS"), "2/3");
    EXPECT_EQ(fieldsOf(r->tags, "POPM"), "|255|");
    double gain = 0;
    EXPECT_TRUE(r->tags.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(gain, 2.5);
    // oggenc names itself in an ENCODER comment, which has no row either.
    EXPECT_TRUE(log.waitFor("W\tmsg:[OGG] Metadata key=MOOD value=calm cannot be mapped"));
    log.flush();
    EXPECT_FALSE(log.contains("REPLAYGAIN_TRACK_GAIN"));

    EXPECT_EQ(r->opened.size, soxiSamples(file));
    EXPECT_EQ(r->opened.size, 88200);
    const double probed = std::stod(run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + file));
    EXPECT_NEAR(r->opened.seconds, probed, 0.001);
    EXPECT_NEAR(r->opened.seconds, soxiSeconds(file), 0.001);
    // Every sample of the file reaches the sink, in blocks of at most 4,096 bytes.
    EXPECT_EQ(static_cast<long long>(r->pcm.bytes.size()), r->opened.size * 2 * 2);
    for (int n : r->pcm.blockSizes)
        EXPECT_LE(n, 4096);
    EXPECT_EQ(r->formats, (std::vector<std::pair<int, int>>{{44100, 2}}));
}

TEST_F(OggDecoderPeer, AFileWithoutCommentsHasNoTags) {
    const std::string wav = makeWav(dir, "bare.wav", 0.5, 22050, 1);
    const std::string file = oggenc(wav, "bare.ogg");
    run("vorbiscomment -w -c /dev/null " + file);
    const auto r = decodeFile(file);
    ASSERT_EQ(r->error, "");
    EXPECT_TRUE(r->tags.empty());
    EXPECT_EQ(r->opened.size, 11025);
}

TEST_F(OggDecoderPeer, ChainedStreamsKeepTheirOwnRateAndChannels) {
    // Noise keeps the first stream longer than a few pages: vorbisfile opens
    // a chain whose first stream is tiny at the start of the second one.
    const std::string wavA = dir.file("a.wav");
    run("sox -n -r 44100 -c 2 -b 16 " + wavA + " synth 1 whitenoise vol 0.3");
    const std::string first = oggenc(wavA, "a.ogg", "-s 11 -t First");
    const std::string second = oggenc(makeWav(dir, "b.wav", 1, 22050, 1), "b.ogg", "-s 22 -t Second");
    const std::string chained = dir.file("chained.ogg");
    run("cat " + first + " " + second + " > " + chained);
    const auto r = decodeFile(chained);
    ASSERT_EQ(r->error, "");
    EXPECT_EQ(r->formats, (std::vector<std::pair<int, int>>{{44100, 2}, {22050, 1}}));
    EXPECT_EQ(r->opened.size, 44100 + 22050);
    EXPECT_NEAR(r->opened.seconds, 2.0, 0.001);
    EXPECT_EQ(r->pcm.bytes.size(), size_t(44100 * 4 + 22050 * 2));
    // The tags are those of the stream the file starts with.
    EXPECT_EQ(fieldsOf(r->tags, "TIT2"), "First");
}

TEST_F(OggDecoderPeer, TheFirstBlockIsReadByOpenAndHandedOnByTheFirstStep) {
    const std::string file = oggenc(makeWav(dir, "first.wav", 0.5, 44100, 2), "first.ogg");
    filePtr owned = openFile(file, "rb");
    ASSERT_TRUE(owned);
    std::FILE *const f = owned.get();  // open while the decoder lives
    decogg d;
    metadata tags;
    decodertest::pcmLog pcm;
    d.open(std::move(owned), file, tags, pcm.sink());
    EXPECT_EQ(pcm.calls, 0);
    // Reading the file now proves the block is already decoded: a decoder
    // that read during the step would find the stream moved away.
    const long position = std::ftell(f);
    EXPECT_GT(position, 0);
    EXPECT_TRUE(d.diskDecode());
    EXPECT_EQ(pcm.calls, 1);
    EXPECT_GT(pcm.blockSizes[0], 0);
    EXPECT_EQ(std::ftell(f), position);
}

TEST_F(OggDecoderPeer, AStreamThatCannotSeekPlaysWithoutALength) {
    const std::string wav = makeWav(dir, "pipe.wav", 1, 44100, 2);
    const std::string file = oggenc(wav, "pipe.ogg", "-t Piped");
    std::FILE *pipe = ::popen(("cat " + file).c_str(), "r");
    ASSERT_TRUE(pipe);
    // The decoder closes what it is given, so it reads a stream of its own
    // on the pipe; pclose waits for the child.
    filePtr piped(::fdopen(::dup(::fileno(pipe)), "r"));
    ASSERT_TRUE(piped);
    testsupport::LogCapture log;
    decodertest::pcmLog pcm;
    metadata tags;
    decoderOpenResult opened;
    {
        decogg d;
        opened = d.open(std::move(piped), file, tags, pcm.sink());
        while (d.diskDecode()) {
        }
    }
    ::pclose(pipe);
    EXPECT_EQ(opened.seconds, 0.0);
    EXPECT_EQ(opened.size, 0);
    EXPECT_EQ(tags.getText("TIT2"), "Piped");
    EXPECT_EQ(pcm.bytes.size(), size_t(44100 * 4));
    EXPECT_TRUE(log.waitFor("W\tmsg:[OGG DECODE] Could not calculate file length"));
}

TEST_F(OggDecoderPeer, ADamagedPageIsSkippedWithOneWarningAndTheSongPlaysOn) {
    const std::string file = oggenc(makeWav(dir, "song.wav", 16, 44100, 2), "song.ogg");
    const auto clean = decodeFile(file);
    ASSERT_EQ(clean->error, "");
    std::string bytes = testsupport::readFile(file);
    // 800 bytes at a quarter of the file: a page or two fail their check.
    for (size_t i = bytes.size() / 4; i < bytes.size() / 4 + 800; ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

    testsupport::LogCapture log;
    const auto r = decodeFile(file);
    EXPECT_EQ(r->error, "");
    // The damaged pages cost about a second each; the rest of the song plays.
    const size_t second = 44100 * 4;
    EXPECT_GE(r->pcm.bytes.size(), 13 * second);
    EXPECT_LT(r->pcm.bytes.size(), clean->pcm.bytes.size());
    // What comes before and after the damage is the song as decoded whole.
    const size_t end = 2 * second;
    ASSERT_GE(r->pcm.bytes.size(), end);
    EXPECT_TRUE(r->pcm.bytes.compare(0, end, clean->pcm.bytes, 0, end) == 0) << "the start differs";
    EXPECT_TRUE(r->pcm.bytes.compare(r->pcm.bytes.size() - end, end, clean->pcm.bytes,
                                     clean->pcm.bytes.size() - end, end) == 0)
        << "the end differs";
    // Later reads of the file (before each play, the play itself) add no line.
    EXPECT_EQ(decodeFile(file)->error, "");
    log.flush();
    const std::string warning = "W\tmsg:[OGG DECODE] Damaged data in " + file +
                                " (vorbisfile error -3: interruption in the data (a page lost or corrupt)): "
                                "the damaged part is skipped";
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l == warning; }), 1)
        << testing::PrintToString(lines);
}

// After good headers, input with no audio in it ends the file: garbage that
// holds no page, and pages that each follow a gap (a file of nothing but
// damage) end after a bounded number of them, not at the file's end.
TEST_F(OggDecoderPeer, InputWithoutAudioAfterTheHeadersEnds) {
    const std::string good = testsupport::readFile(oggenc(makeWav(dir, "head.wav", 1, 44100, 2), "head.ogg"));
    uint32_t serial = 0;
    const std::string headers = headerPages(good, serial);
    ASSERT_GT(headers.size(), 0u);
    std::string garbage;
    uint32_t noise = 12345;
    for (int i = 0; i < 1 << 20; ++i) {
        noise = noise * 1103515245u + 12345u;
        garbage += static_cast<char>(noise >> 24);
    }
    // Pages of the stream, each two after the one before, whose one packet
    // is no audio packet.
    std::string gaps;
    const int gapPages = 20 * decogg::maxDamagedInARow;
    for (int i = 0; i < gapPages; ++i)
        gaps += oggPage(serial, static_cast<uint32_t>(10 + 2 * i), 1024 * (i + 1), std::string(40, '\x01'));
    const struct {
        const char *name;
        std::string bytes;
        const char *error;
    } cases[] = {
        {"garbage.ogg", headers + garbage, ""},
        {"gaps.ogg", headers + gaps, "OGG read error: vorbisfile error -3: interruption in the data (a page lost or corrupt)"},
    };
    for (const auto &c : cases) {
        const std::string file = dir.write(c.name, c.bytes);
        filePtr owned = openFile(file, "rb");
        ASSERT_TRUE(owned);
        std::FILE *const f = owned.get();  // open while the decoder lives
        decogg d;
        metadata tags;
        decodertest::pcmLog pcm;
        const std::string error = testsupport::thrownText([&] {
            d.open(std::move(owned), file, tags, pcm.sink());
            while (d.diskDecode()) {
            }
        });
        EXPECT_EQ(error, c.error[0] ? c.error : "(no error)") << c.name;
        EXPECT_EQ(pcm.bytes.size(), 0u) << c.name;
        if (c.error[0]) {
            // Given up long before the end of the file.
            EXPECT_LT(std::ftell(f), static_cast<long>(headers.size() + gaps.size() / 4)) << c.name;
        }
    }
}

TEST_F(OggDecoderPeer, MoreThanTwoChannelsAreRefused) {
    const std::string file = oggenc(makeWav(dir, "six.wav", 0.25, 44100, 6), "six.ogg");
    const auto r = decodeFile(file);
    EXPECT_EQ(r->error, "Bad OGG channel count (6)");
    EXPECT_EQ(r->pcm.calls, 0);
}

// A header whose rate the station cannot carry is refused when the file is
// opened, before any audio; the first page's identification header is given
// each rate (its checksum made right again).
TEST_F(OggDecoderPeer, RatesTheStationCannotCarryAreRefusedAtOpen) {
    const std::string original = testsupport::readFile(oggenc(makeWav(dir, "base.wav", 0.5, 8000, 1), "base.ogg"));
    ASSERT_GT(original.size(), 27u);
    const size_t segments = static_cast<unsigned char>(original[26]);
    // The packet: type, "vorbis", version (4 bytes), channels, rate.
    const size_t rateAt = 27 + segments + 12;
    size_t pageLength = 27 + segments;
    for (size_t i = 0; i < segments; ++i)
        pageLength += static_cast<unsigned char>(original[27 + i]);
    ASSERT_EQ(original.compare(27 + segments, 7, "\x01vorbis"), 0);
    const struct {
        uint32_t rate;
        bool carried;
    } rows[] = {{1, false}, {99, false}, {100, false}, {7999, false}, {4294967295u, false}, {8000, true}};
    for (const auto &row : rows) {
        std::string bytes = original;
        for (int i = 0; i < 4; ++i)
            bytes[rateAt + i] = static_cast<char>((row.rate >> (8 * i)) & 0xFF);
        for (int i = 0; i < 4; ++i)
            bytes[22 + i] = '\0';
        const uint32_t crc = oggCrc(bytes.substr(0, pageLength));
        for (int i = 0; i < 4; ++i)
            bytes[22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
        const std::string file = dir.write("rate.ogg", bytes);
        const auto r = decodeFile(file);
        if (row.carried) {
            EXPECT_EQ(r->error, "") << row.rate;
            EXPECT_GT(r->pcm.bytes.size(), 0u) << row.rate;
        } else if (row.rate > 0x7FFFFFFFu && sizeof(long) < 8) {
            // libvorbis reads the rate into a long: where a long has 32
            // bits such a rate is negative, and the library refuses the
            // header itself, with its own text.
            EXPECT_NE(r->error, "") << row.rate;
            EXPECT_EQ(r->pcm.calls, 0) << row.rate;
        } else {
            EXPECT_EQ(r->error, "Bad OGG sample rate (" + std::to_string(row.rate) + "): the sample rate of " +
                                    std::to_string(row.rate) + " Hz is outside the 8000 to 384000 Hz the station carries")
                << row.rate;
            EXPECT_EQ(r->pcm.calls, 0) << row.rate;
        }
    }
}

} // namespace
