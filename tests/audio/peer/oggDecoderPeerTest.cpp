// Ogg Vorbis decoder against files made by sox, oggenc and vorbiscomment:
// tags, length and size, chained streams at two rates, the first block read
// during open, and streams the pipeline cannot carry.

#include "audio/decoders/decogg.h"
#include "flacOggTestSupport.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include <unistd.h>

using namespace flacoggtest;

namespace {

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

TEST_F(OggDecoderPeer, MoreThanTwoChannelsAreRefused) {
    const std::string file = oggenc(makeWav(dir, "six.wav", 0.25, 44100, 6), "six.ogg");
    const auto r = decodeFile(file);
    EXPECT_EQ(r->error, "Bad OGG channel count (6)");
    EXPECT_EQ(r->pcm.calls, 0);
}

} // namespace
