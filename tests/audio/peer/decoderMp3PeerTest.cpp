// MP3 decoder against real files made by sox and lame: the PCM must equal what
// mpg123 writes for the same file, tags are stepped over, the length is worked
// out from the first frame, and the live path gives the same PCM as the disk
// path whatever the chunk sizes.

#include "audio/decoders/decmp3.h"
#include "audio/decoders/decwav.h"
#include "audio/decoderTestSupport.h"
#include "metadata/metadata.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

using namespace decodertest;
using testsupport::runCommand;

namespace {

// Our decoder and the mpg123 program use the same library, which picks the
// fastest synthesis for the machine. The native program's and the 32-bit x86
// library's differ in the last bit of some samples, so there the PCM is
// compared within one step of each 16-bit sample; natively it must be equal.
::testing::AssertionResult matchesMpg123(const std::string &got, const std::string &want)
{
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "decoded " << got.size() << " bytes, mpg123 " << want.size();
    if (got == want)
        return ::testing::AssertionSuccess();
#if defined(__i386__)
    for (std::size_t i = 0; i + 1 < got.size(); i += 2) {
        const int a = static_cast<int16_t>(static_cast<uint8_t>(got[i]) | static_cast<uint8_t>(got[i + 1]) << 8);
        const int b = static_cast<int16_t>(static_cast<uint8_t>(want[i]) | static_cast<uint8_t>(want[i + 1]) << 8);
        if (std::abs(a - b) > 1)
            return ::testing::AssertionFailure() << "sample at byte " << i << ": " << a << " vs mpg123 " << b;
    }
    return ::testing::AssertionSuccess();
#else
    return ::testing::AssertionFailure() << "same length, different samples";
#endif
}

class DecoderMp3Peer : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"sox", "lame", "mpg123", "ffmpeg"})
            if (!testsupport::haveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
    }

    // A two-tone WAV of the given length, rate and channels.
    std::string makeWav(const std::string &name, double seconds, int rate, int channels)
    {
        const std::string path = dir.file(name);
        const std::string cmd = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                                " -b 16 " + path + " synth " + std::to_string(seconds) +
                                " sine 440 sine 660 vol 0.5";
        EXPECT_EQ(0, runCommand(cmd, true).exitCode) << cmd;
        return path;
    }

    std::string lame(const std::string &wav, const std::string &name, const std::string &options)
    {
        const std::string path = dir.file(name);
        const std::string cmd = "lame --quiet " + options + " " + wav + " " + path;
        EXPECT_EQ(0, runCommand(cmd, true).exitCode) << cmd;
        return path;
    }

    // An MP3 with an ID3v2 tag of the given version, written by ffmpeg.
    std::string ffmpegMp3(const std::string &wav, const std::string &name, int version)
    {
        const std::string path = dir.file(name);
        const std::string cmd = "ffmpeg -loglevel error -y -i " + wav + " -c:a libmp3lame -b:a 160k -id3v2_version " +
                                std::to_string(version) + " -metadata title=Tagged -metadata date=2004-05-17 " + path;
        EXPECT_EQ(0, runCommand(cmd, true).exitCode) << cmd;
        return path;
    }

    // The PCM mpg123 writes for the file, read back through the WAV decoder.
    pcmLog reference(const std::string &mp3)
    {
        const std::string wav = mp3 + ".ref.wav";
        EXPECT_EQ(0, runCommand("mpg123 -q -w " + wav + " " + mp3, true).exitCode);
        pcmLog out;
        filePtr file = openFile(wav, "rb");
        decwav dec{liveInput()};
        metadata tags;
        dec.open(std::move(file), wav, tags, out.sink());
        while (dec.diskDecode()) {
        }
        return out;
    }

    struct decoded {
        pcmLog pcm;
        decoderOpenResult open;
        metadata tags;
    };

    decoded decodeFile(const std::string &mp3)
    {
        decoded d;
        filePtr file = openFile(mp3, "rb");
        decmp3 dec{liveInput(), liveInput()};
        d.open = dec.open(std::move(file), mp3, d.tags, d.pcm.sink());
        int steps = 0;
        while (dec.diskDecode())
            EXPECT_LT(++steps, 100000);
        return d;
    }

    testsupport::TempDir dir;
};

int64_t fileLength(const std::string &path) { return static_cast<int64_t>(testsupport::readFile(path).size()); }

} // namespace

TEST_F(DecoderMp3Peer, PcmEqualsMpg123ForLameFiles)
{
    const std::string stereo = makeWav("s.wav", 3, 44100, 2);
    const std::string mono = makeWav("m.wav", 2, 22050, 1);
    const std::string low = makeWav("l.wav", 2, 8000, 1);
    struct row {
        const char *what;
        std::string mp3;
        int rate, channels;
        int64_t tagBytes;  // -1: an ID3v2 tag of unknown size at the start
    };
    const std::vector<row> rows = {
        {"cbr with Info tag", lame(stereo, "a.mp3", "-b 128"), 44100, 2, 0},
        {"id3v1 only", lame(stereo, "b.mp3", "-b 128 --id3v1-only --tt Title --ta Artist --tg Rock"), 44100, 2, 128},
        {"id3v2 only, padded", lame(stereo, "c.mp3", "-b 128 --id3v2-only --pad-id3v2 --tt Title"), 44100, 2, -1},
        {"mpeg-2 mono", lame(mono, "d.mp3", "-b 32"), 22050, 1, 0},
        {"mpeg-2.5", lame(low, "e.mp3", "-b 16"), 8000, 1, 0},
        {"vbr", lame(stereo, "f.mp3", "-V 4"), 44100, 2, 0},
        {"no Info tag", lame(stereo, "g.mp3", "-b 112 --resample 44.1 -t"), 44100, 2, 0},
        {"id3v2.4 tag", ffmpegMp3(stereo, "h.mp3", 4), 44100, 2, -1},
        {"id3v2.3 tag", ffmpegMp3(stereo, "i.mp3", 3), 44100, 2, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const decoded got = decodeFile(r.mp3);
        const pcmLog want = reference(r.mp3);
        ASSERT_GT(want.bytes.size(), 0u);
        EXPECT_TRUE(matchesMpg123(got.pcm.bytes, want.bytes));
        EXPECT_EQ(r.rate, got.pcm.sampleRate);
        EXPECT_EQ(r.channels, got.pcm.channels);
        EXPECT_FALSE(got.pcm.formatChanged);
        const int64_t length = fileLength(r.mp3);
        if (r.tagBytes >= 0) {
            EXPECT_EQ(length - r.tagBytes, got.open.size);
        } else {
            EXPECT_LT(got.open.size, length);
            EXPECT_TRUE(got.tags.exists("TIT2"));
        }
        EXPECT_GT(got.open.seconds, 0.0);
    }
}

TEST_F(DecoderMp3Peer, LengthFromTheFirstFrameAndTheTag)
{
    const std::string wav = makeWav("t.wav", 4, 44100, 2);
    const std::string mp3 = lame(wav, "t.mp3", "-b 128 --id3v1-only --tt Song");
    const decoded got = decodeFile(mp3);
    const int64_t audio = fileLength(mp3) - 128;
    EXPECT_EQ(audio, got.open.size);
    EXPECT_DOUBLE_EQ(static_cast<double>(audio) * 8.0 / 128000.0, got.open.seconds);
    EXPECT_NEAR(4.0, got.open.seconds, 0.1);
    EXPECT_EQ("Song", got.tags.getText("TIT2").toStdString());
}

TEST_F(DecoderMp3Peer, JunkBeforeTheFirstFrameIsSkipped)
{
    const std::string wav = makeWav("j.wav", 2, 44100, 2);
    const std::string clean = lame(wav, "clean.mp3", "-b 128 -t");
    const std::string mp3Bytes = testsupport::readFile(clean);

    // Text junk: no sync at all, so the length is still found.
    const std::string textJunk = dir.write("text.mp3", std::string(3000, 'x') + mp3Bytes);
    decoded got = decodeFile(textJunk);
    EXPECT_TRUE(matchesMpg123(got.pcm.bytes, reference(textJunk).bytes));
    EXPECT_GT(got.open.seconds, 0.0);

    // A false sync first: the length is unknown, decoding goes on.
    std::string falseSync = std::string("\xFF\xE0\x00\x00", 4) + std::string(500, '\x01') + mp3Bytes;
    const std::string syncJunk = dir.write("sync.mp3", falseSync);
    testsupport::LogCapture log;
    got = decodeFile(syncJunk);
    log.flush();
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ(0u, log.lines()[0].find("W\tmsg:[MP3 DECODE] "));
    EXPECT_NE(std::string::npos, log.lines()[0].find(" Could not calculate file length"));
    EXPECT_EQ(0.0, got.open.seconds);
    EXPECT_GT(got.pcm.bytes.size(), 300000u);
    EXPECT_TRUE(matchesMpg123(got.pcm.bytes, reference(syncJunk).bytes));
}

TEST_F(DecoderMp3Peer, LiveRingInRandomChunksGivesTheSamePcm)
{
    const std::string wav = makeWav("live.wav", 5, 44100, 2);
    const std::string mp3 = lame(wav, "live.mp3", "-b 128 -t");
    const std::string bytes = testsupport::readFile(mp3);
    const pcmLog whole = decodeFile(mp3).pcm;

    for (unsigned seed : {1u, 2u, 3u}) {
        // The last round goes through the relay route.
        const bool relay = seed == 3;
        byteRing ring;
        pcmLog out;
        decmp3 dec(relay ? liveInput() : ring.route(out.sink()), relay ? ring.route(out.sink()) : liveInput());
        std::mt19937 gen(seed);
        std::uniform_int_distribution<size_t> chunkSize(1, 20000);
        size_t pos = 0;
        int idle = 0;
        while (pos < bytes.size() || idle < 3) {
            if (pos < bytes.size()) {
                const size_t n = std::min(chunkSize(gen), bytes.size() - pos);
                ring.write(bytes.substr(pos, n));
                pos += n;
            }
            const size_t before = out.bytes.size();
            if (relay)
                dec.relayDecode();
            else
                dec.djDecode();
            idle = (pos >= bytes.size() && out.bytes.size() == before) ? idle + 1 : 0;
        }
        EXPECT_FALSE(relay ? dec.relayFinalize() : dec.djFinalize());
        EXPECT_TRUE(out.bytes == whole.bytes)
            << "seed " << seed << ": live " << out.bytes.size() << " bytes, disk " << whole.bytes.size();
        EXPECT_EQ(44100, out.sampleRate);
    }
}

// A source that leaves the air with audio still in its ring (a DJ who
// closes right after the last frame) gets all of it played out by the
// finalize steps, and nothing written after it left.
TEST_F(DecoderMp3Peer, FinalizePlaysOutWhatTheRingHeldWhenTheSourceLeft)
{
    const std::string wav = makeWav("end.wav", 3, 44100, 2);
    const std::string mp3 = lame(wav, "end.mp3", "-b 128 -t");
    const std::string bytes = testsupport::readFile(mp3);
    const pcmLog whole = decodeFile(mp3).pcm;

    for (const bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay" : "DJ");
        byteRing ring;
        pcmLog out;
        decmp3 dec(relay ? liveInput() : ring.route(out.sink()), relay ? ring.route(out.sink()) : liveInput());
        // Two steps on the air, with the whole show in the ring.
        ring.write(bytes);
        for (int i = 0; i < 2; ++i)
            relay ? dec.relayDecode() : dec.djDecode();
        ASSERT_LT(out.bytes.size(), whole.bytes.size());
        int steps = 0;
        bool more = relay ? dec.relayFinalize() : dec.djFinalize();
        // Bytes that come after the source left are not played.
        const std::string late(4000, '\x55');
        ring.write(late);
        while (more) {
            ASSERT_LT(++steps, 1000);
            more = relay ? dec.relayFinalize() : dec.djFinalize();
        }
        EXPECT_TRUE(matchesMpg123(out.bytes, whole.bytes));
        EXPECT_EQ(late.size(), ring.data.size());
    }
}

TEST_F(DecoderMp3Peer, FileThatShrinksWhilePlayingEnds)
{
    // More audio than one 2,048,000-byte window, so a refill is needed.
    const std::string wav = makeWav("big.wav", 60, 44100, 2);
    const std::string mp3 = lame(wav, "big.mp3", "-b 320");
    ASSERT_GT(fileLength(mp3), 2100000);
    filePtr file = openFile(mp3, "rb");
    decmp3 dec{liveInput(), liveInput()};
    metadata tags;
    pcmLog out;
    dec.open(std::move(file), mp3, tags, out.sink());
    ASSERT_EQ(0, truncate(mp3.c_str(), 1000000));
    int steps = 0;
    while (dec.diskDecode())
        ASSERT_LT(++steps, 10000);
    // The first window (2,048,000 bytes, about 51 s at 320 kbit/s) was
    // played, nothing of the 60 s behind the cut.
    EXPECT_GT(out.bytes.size(), 8500000u);
    EXPECT_LT(out.bytes.size(), 9500000u);
}

#ifdef __GLIBC__
// A live stream whose tags (a 100 KiB one before each song, and a header
// that declares a 256 MiB tag, junk) reach the decoder: the songs play, and
// the heap never holds a tag.
TEST_F(DecoderMp3Peer, LiveTagsAreReadPastNeverHeld)
{
    const std::string wav = makeWav("tagged.wav", 5, 44100, 2);
    const std::string song = testsupport::readFile(lame(wav, "tagged.mp3", "-b 128 -t"));
    std::string tag = std::string("ID3\x03\x00\x00\x00\x06\x20\x00", 10) + std::string(100 * 1024, '\x7F');
    std::string stream = std::string("ID3\x04\x00\x00\x7F\x7F\x7F\x7F", 10);
    for (int i = 0; i < 40; ++i)
        stream += tag + song;

    byteRing ring;
    double seconds = 0;
    decmp3 dec(ring.route([&seconds](int rate, int channels, const int16_t *, int bytes) {
                   seconds += static_cast<double>(bytes) / (2.0 * channels * rate);
               }),
               liveInput());
    const auto heap = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const std::size_t before = heap();
    std::size_t most = before;
    for (std::size_t at = 0; at <= stream.size(); at += 65536) {
        ring.write(stream.substr(at, 65536));
        // Decodes while that takes bytes or gives audio.
        for (;;) {
            const std::size_t held = ring.data.size();
            const double had = seconds;
            dec.djDecode();
            if (ring.data.size() == held && seconds == had)
                break;
        }
        most = std::max(most, heap());
    }
    EXPECT_GT(seconds, 39 * 5.0);
    // The stream is over 8 MB; a decoder that held the tag would hold it all.
    EXPECT_LT(most - before, std::size_t(2) << 20);
}
#endif
