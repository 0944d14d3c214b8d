// WAV decoder: the RIFF header walk, disk blocks and capture blocks, and the
// refusal texts of every decoder for the source kinds it cannot serve.

#include "audio/decoders/decaac.h"
#include "audio/decoders/decmp3.h"
#include "audio/decoders/decwav.h"
#include "audio/nextSongSet.h"
#include "audio/songFile.h"
#include "audio/decoderTestSupport.h"
#include "foundation/logger.h"
#include "metadata/metadata.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>

using namespace decodertest;

namespace {

// Byte i is (i * 7 + 3) mod 256, so a lost, repeated or moved byte shows in a comparison; the
// pattern repeats only every 256 bytes.
std::string pcmBytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

// The extensible "fmt " body with the given sub-format.
std::string extensible(uint16_t subFormat, uint16_t bits)
{
    // The extension size of 22 covers the valid-bits word (2 bytes), the channel mask of 3 (4
    // bytes) and a 16-byte sub-format. That sub-format starts with subFormat and ends with the
    // fixed 14 bytes. The base fields declare stereo at 44100 Hz.
    return fmtBody(0xFFFE, 2, 44100, bits, 44100 * 4) + le16(22) + le16(bits) + le32(3) + le16(subFormat) +
           std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
}

} // namespace

TEST(DecoderWav, HeaderWalkTable)
{
    const std::string fmt16 = chunk("fmt ", fmtBody(1, 2, 44100, 16));
    // At 44100 Hz stereo 16-bit, 176400 bytes make a second, so each accepted row must report a
    // size of 400 and 400 / 176400 seconds.
    const std::string data = chunk("data", pcmBytes(400));
    struct row {
        const char *what;
        std::string bytes;
        std::string error;  // empty: the header is accepted
    };
    // Error texts are compared verbatim, letter case included, so each row pins the exact message
    // for its stage of the header walk.
    const std::vector<row> rows = {
        {"plain", riff(fmt16 + data), ""},
        {"LIST before fmt", riff(chunk("LIST", "INFOISFT\x05\0\0\0abcd\0") + fmt16 + data), ""},
        {"data before fmt", riff(data + fmt16), ""},
        {"odd chunk padded", riff(chunk("junk", "abc") + fmt16 + data), ""},
        {"3 bytes", "RIF", "Bad WAV file. No RIFF chunk"},
        {"not RIFF", "RIFX" + le32(4) + "WAVE", "BAD WAV file. No RIFF chunk"},
        {"no size", "RIFF\x01\x02", "BAD WAV file. RIFF chunk has no size"},
        {"not WAVE", "RIFF" + le32(4) + "AVI ", "BAD WAV File. RIFF CHUNK does not have WAVE designator"},
        {"short WAVE", "RIFF" + le32(4) + "WA", "BAD WAV File. RIFF CHUNK does not have WAVE designator"},
        {"no data chunk", riff(fmt16), "BAD WAV File. Missing fmt or data chunk"},
        {"chunk without size", riff(fmt16 + "data\x10"), "BAD WAV File. Chunk data is missing size"},
        {"24 bit", riff(chunk("fmt ", fmtBody(1, 2, 44100, 24)) + data),
         "BAD WAV File. Only 16 bit samples are supported."},
        {"float", riff(chunk("fmt ", fmtBody(3, 2, 44100, 32)) + data),
         "BAD WAV File. Only raw PCM data is supported."},
        {"three channels", riff(chunk("fmt ", fmtBody(1, 3, 44100, 16)) + data),
         "BAD WAV File. Only mono and stereo files are supported."},
        {"rate 0", riff(chunk("fmt ", fmtBody(1, 2, 0, 16)) + data),
         "BAD WAV File. The sample rate of 0 Hz is outside the 8000 to 384000 Hz the station carries."},
        {"extensible 16-bit PCM", riff(chunk("fmt ", extensible(1, 16)) + data), ""},
        {"extensible float", riff(chunk("fmt ", extensible(3, 32)) + data),
         "BAD WAV File. Only raw PCM data is supported."},
        {"short fmt", riff(chunk("fmt ", "\x01\0\x02\0") + data), "BAD WAV File. fmt chunk is too short"},
    };
    testsupport::TempDir dir;
    for (const row &r : rows) {
        // Each row writes t.wav again and reads it with a fresh decoder, so no state carries
        // between rows.
        filePtr file = openFile(dir.write("t.wav", r.bytes), "rb");
        ASSERT_TRUE(file);
        decwav dec;
        metadata tags;
        int64_t size = 0;
        double seconds = 0;
        // thrownText yields the exception's text, or "(no error)" when the call returns normally.
        const std::string error = testsupport::thrownText([&] { dec.fileInfo("t.wav", std::move(file), tags, size, seconds); });
        if (r.error.empty()) {
            EXPECT_EQ("(no error)", error) << r.what;
            EXPECT_EQ(400, size) << r.what;
            EXPECT_NEAR(400.0 / 176400.0, seconds, 1e-12) << r.what;
        } else {
            EXPECT_EQ(r.error, error) << r.what;
        }
    }
}

// A header whose rate the station cannot carry is refused when the file is
// opened, before any audio; the rates it carries play at their own.
TEST(DecoderWav, RatesTheStationCannotCarryAreRefusedAtOpen)
{
    struct row {
        uint32_t rate;
        bool carried;
    };
    // The rows sit on both sides of each bound (7999/8000 and 384000/384001) and go far above, up
    // to the largest 32-bit value.
    const row rows[] = {{1, false},     {99, false},     {100, false},        {7999, false},
                        {8000, true},   {44100, true},   {384000, true},      {384001, false},
                        {2000000000, false},             {4294967295u, false}};
    testsupport::TempDir dir;
    for (const row &r : rows) {
        const std::string path = dir.write("r.wav", riff(chunk("fmt ", fmtBody(1, 2, r.rate, 16, 4 * r.rate)) +
                                                         chunk("data", pcmBytes(4000))));
        decwav dec;
        metadata tags;
        pcmLog out;
        const std::string error =
            testsupport::thrownText([&] { dec.open(openFile(path, "rb"), "r.wav", tags, out.sink()); });
        if (!r.carried) {
            EXPECT_EQ("BAD WAV File. The sample rate of " + std::to_string(r.rate) +
                          " Hz is outside the 8000 to 384000 Hz the station carries.",
                      error)
                << r.rate;
            // A refused rate delivers no block at all, not even an empty end block.
            EXPECT_EQ(0, out.calls) << r.rate;
            continue;
        }
        EXPECT_EQ("(no error)", error) << r.rate;
        // Drains the file, since diskDecode returns false once the data is done.
        while (dec.diskDecode()) {
        }
        EXPECT_EQ(4000u, out.bytes.size()) << r.rate;
        // Each carried rate reaches the sink unchanged.
        EXPECT_EQ(static_cast<int>(r.rate), out.sampleRate);
    }
}

// A "data" chunk that claims more than the file holds: the length is what
// the file holds, at the rate its frames play, never the claim; a byte rate
// that claims less audio than the frames hold does not lengthen the song.
TEST(DecoderWav, TheLengthIsTheShorterOfTheClaimAndWhatTheFileHolds)
{
    struct row {
        const char *what;
        uint32_t claimedBytes;
        size_t heldBytes;
        uint32_t byteRate;
        double seconds;
    };
    // At 8000 Hz stereo 16-bit, frames are 4 bytes and 32000 bytes make a second. The length uses
    // the fewer of the claimed and held bytes, then the shorter of that amount divided by 32000
    // and divided by the byte rate. In the half row, 128000 / 16000 gives 8 s, but the frames hold
    // 4 s, so the length is 4.0.
    const row rows[] = {
        {"20 s claimed, 2 s held", 20 * 32000, 2 * 32000, 32000, 2.0},
        {"60 s claimed, 6 s held", 60 * 32000, 6 * 32000, 32000, 6.0},
        {"as claimed", 3 * 32000, 3 * 32000, 32000, 3.0},
        {"claim shorter than the file", 32000, 4 * 32000, 32000, 1.0},
        {"byte rate claiming twice the frames", 4 * 32000, 4 * 32000, 64000, 2.0},
        {"byte rate claiming half the frames", 4 * 32000, 4 * 32000, 16000, 4.0},
    };
    testsupport::TempDir dir;
    for (const row &r : rows) {
        // 8000 Hz stereo: 32,000 bytes a second.
        const std::string bytes = riff(chunk("fmt ", fmtBody(1, 2, 8000, 16, r.byteRate))) + "data" +
                                  le32(r.claimedBytes) + pcmBytes(r.heldBytes);
        // The data header above is written by hand, so its size field can claim more than the file
        // holds and no pad byte is added.
        const std::string path = dir.write("l.wav", bytes);
        decwav dec;
        metadata tags;
        pcmLog out;
        const decoderOpenResult opened = dec.open(openFile(path, "rb"), "l.wav", tags, out.sink());
        EXPECT_NEAR(r.seconds, opened.seconds, 1e-9) << r.what;
        // songFile's load must reach the same length as the decoder's open.
        songFile entry(path);
        entry.load(nullptr);
        EXPECT_NEAR(r.seconds, entry.length, 1e-9) << r.what;
    }
}

TEST(DecoderWav, DiskBlocksDeliverTheDataAndEndWithAnEmptyBlock)
{
    testsupport::TempDir dir;
    const std::string pcm = pcmBytes(10000);
    // A LIST chunk after the data must be neither played nor read as tags.
    const std::string bytes = riff(chunk("fmt ", fmtBody(1, 2, 22050, 16)) + chunk("data", pcm) +
                                   chunk("LIST", "trailing"));
    filePtr file = openFile(dir.write("a.wav", bytes), "rb");
    decwav dec;
    metadata tags;
    pcmLog out;
    const decoderOpenResult r = dec.open(std::move(file), "a.wav", tags, out.sink());
    EXPECT_EQ(10000, r.size);
    EXPECT_TRUE(tags.empty());
    int steps = 0;
    // The step cap turns a decoder that never reports its end into a failure instead of a hang.
    while (dec.diskDecode())
        ASSERT_LT(++steps, 100);
    EXPECT_EQ(pcm, out.bytes);
    // The 10000 bytes come out as 4096 + 4096 + 1808, and an empty block then marks the end.
    EXPECT_EQ((std::vector<int>{4096, 4096, 1808, 0}), out.blockSizes);
    EXPECT_EQ(22050, out.sampleRate);
    EXPECT_EQ(2, out.channels);
}

TEST(DecoderWav, DataClaimingMoreThanTheFileEndsCleanlyOnWholeFrames)
{
    testsupport::TempDir dir;
    // Declared 100000 bytes, 4095 present: the split stereo frame at the end
    // is never handed out.
    const std::string bytes = riff(chunk("fmt ", fmtBody(1, 2, 8000, 16))) + "data" + le32(100000) +
                              pcmBytes(4095);
    filePtr file = openFile(dir.write("b.wav", bytes), "rb");
    decwav dec;
    metadata tags;
    pcmLog out;
    dec.open(std::move(file), "b.wav", tags, out.sink());
    int steps = 0;
    while (dec.diskDecode())
        ASSERT_LT(++steps, 100);
    // 4095 bytes hold 1023 whole 4-byte frames, 4092 bytes, and the last 3 are dropped.
    EXPECT_EQ(4092u, out.bytes.size());
    // Every block, the empty end block included, holds whole frames only.
    for (int n : out.blockSizes)
        EXPECT_EQ(0, n % 4);
}

TEST(DecoderWav, ByteRateZeroPlaysWithUnknownLength)
{
    testsupport::TempDir dir;
    // A byte rate of 0 gives no way to turn bytes into seconds; the file is mono 16000 Hz with 64
    // data bytes.
    const std::string bytes =
        riff(chunk("fmt ", fmtBody(1, 1, 16000, 16, 0)) + chunk("data", pcmBytes(64)));
    filePtr file = openFile(dir.write("z.wav", bytes), "rb");
    decwav dec;
    metadata tags;
    pcmLog out;
    testsupport::LogCapture log;
    const decoderOpenResult r = dec.open(std::move(file), "z.wav", tags, out.sink());
    log.flush();
    // Exactly one warning is logged, naming the file as it was passed to open.
    EXPECT_EQ(std::vector<std::string>{"W\tmsg:[WAV DECODE] Could not calculate file length of z.wav"}, log.lines());
    // A length of 0 stands for unknown, yet the size and the playback are unaffected.
    EXPECT_EQ(0.0, r.seconds);
    EXPECT_EQ(64, r.size);
    while (dec.diskDecode()) {
    }
    EXPECT_EQ(64u, out.bytes.size());
}

// The coming titles read every file again at each song change (the song,
// the look-ahead and the soon title), and the decoder once more when it
// plays: a file whose length cannot be told is named once, and another such
// file once too.
TEST(DecoderWav, AnUnknownLengthIsLoggedOncePerFile)
{
    testsupport::TempDir dir;
    const std::string bytes = riff(chunk("fmt ", fmtBody(1, 1, 16000, 16, 0)) + chunk("data", pcmBytes(64)));
    const std::string first = dir.write("first.wav", bytes);
    const std::string second = dir.write("second.wav", bytes);
    testsupport::LogCapture log;
    // Each of three song changes builds the title list, in which first and second appear several
    // times, then opens first for play.
    for (int change = 0; change < 3; ++change) {
        nextSongSet set;
        set.m_song = songFile(first);
        set.addNext(songFile(second), 3);
        set.addNext(songFile(first), 3);
        set.addNext(songFile(second), 3);
        // The soon title is the first look-ahead entry, so the list holds a soon element.
        set.m_soon = set.m_lookAhead.front();
        const std::string titles = songExtensionXML(set).toStdString();
        EXPECT_NE(titles.find("<soon>"), std::string::npos) << titles;
        decwav playing;
        metadata tags;
        pcmLog out;
        EXPECT_EQ(playing.open(openFile(first, "rb"), first, tags, out.sink()).size, 64);
    }
    log.flush();
    // The paths as the log shows them (a Windows path's backslashes doubled).
    const std::string line = "W\tmsg:[WAV DECODE] Could not calculate file length of ";
    // Only two lines appear across every read in all three changes: one for first, then one for
    // second.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line + ZEV_logger::cleanLogText(first),
                                                     line + ZEV_logger::cleanLogText(second)}));
}

TEST(DecoderWav, CaptureReadsTheRingInWholeFrames)
{
    byteRing ring;
    pcmLog out;
    liveInput route = ring.route(out.sink());
    // A capture route has no header, so the format comes from this callback.
    route.format = [](int &rate, int &channels) {
        rate = 32000;
        channels = 2;
    };
    decwav dec(route);

    dec.captureDecode();  // empty ring: a pause and a 0-byte block
    ASSERT_EQ((std::vector<int>{0}), out.blockSizes);
    EXPECT_EQ(32000, out.sampleRate == 0 ? 32000 : out.sampleRate);

    // 5003 bytes are written. The first call takes a 4096-byte block, and the second finds 907
    // bytes but delivers 904 (226 whole frames), keeping 3 bytes back.
    const std::string pcm = pcmBytes(5003);
    ring.write(pcm);
    dec.captureDecode();
    dec.captureDecode();
    EXPECT_EQ((std::vector<int>{0, 4096, 904}), out.blockSizes);
    ring.write(pcmBytes(1));  // completes the split frame
    dec.captureDecode();
    // The 3 kept bytes plus the new one make a single 4-byte frame.
    EXPECT_EQ(4u, static_cast<size_t>(out.blockSizes.back()));
    // The output holds 5004 bytes, and its first 5003 are the written PCM in order, so the kept
    // bytes were neither lost nor reordered.
    EXPECT_EQ(pcm, out.bytes.substr(0, pcm.size()));
    EXPECT_EQ(32000, out.sampleRate);
    // Capture never left and the ring is empty, so finalize has nothing to play.
    EXPECT_FALSE(dec.captureFinalize());
}

// Once capture has left the air, what the ring held then plays out, whole
// frames a block at a time, and nothing written after it; the split frame at
// its end is dropped.
TEST(DecoderWav, CaptureFinalizePlaysWhatTheRingHeldWhenCaptureLeft)
{
    byteRing ring;
    pcmLog out;
    liveInput route = ring.route(out.sink());
    route.format = [](int &rate, int &channels) {
        rate = 44100;
        channels = 2;
    };
    decwav dec(route);
    const std::string pcm = pcmBytes(5003);
    ring.write(pcm.substr(0, 2));
    dec.captureDecode();  // a split frame, kept
    ring.write(pcm.substr(2));
    // The first finalize fixes what will play out: the 2 kept bytes plus the 5001 in the ring,
    // 5003 bytes, of which 1250 whole frames, 5000 bytes, play.
    EXPECT_TRUE(dec.captureFinalize());
    ring.write(pcmBytes(64));  // written after capture left
    while (dec.captureFinalize()) {
    }
    // The 64 later bytes never appear, and the 3 bytes of the split frame are dropped.
    EXPECT_EQ(pcm.substr(0, 5000), out.bytes);
    // Once everything has played out, finalize keeps returning false.
    EXPECT_FALSE(dec.captureFinalize());
}

TEST(DecoderWav, RefusedSourceKinds)
{
    byteRing ring;
    pcmLog out;
    decwav wav(ring.route(out.sink()));
    // Every decoder gets a working route, so each refusal below comes from the source kind and not
    // from a missing route.
    decaac aac(ring.route(out.sink()), ring.route(out.sink()));
    decmp3 mp3(ring.route(out.sink()), ring.route(out.sink()));
    struct row {
        std::function<void()> call;
        const char *error;
    };
    const std::vector<row> rows = {
        {[&] { wav.djDecode(); }, "WAV decoder cannot be used for a DJ source"},
        {[&] { wav.djFinalize(); }, "WAV decoder cannot be used for a DJ source"},
        {[&] { wav.relayDecode(); }, "WAV decoder cannot be used for a Ranzel source"},
        {[&] { wav.relayFinalize(); }, "WAV decoder cannot be used for a Ranzel source"},
        {[&] { aac.diskDecode(); }, "AAC decoder cannot be used for a disk source"},
        {[&] { aac.captureDecode(); }, "AAC decoder cannot be used for a capture source"},
        {[&] { aac.captureFinalize(); }, "AAC decoder cannot be used for a capture source"},
        {[&] { mp3.captureDecode(); }, "mp3 decoder cannot be used for a capture source"},
        {[&] { mp3.captureFinalize(); }, "mp3 decoder cannot be used for a capture source"},
    };
    // The whole text is compared, so a changed word in any refusal fails its row.
    for (const row &r : rows)
        EXPECT_EQ(r.error, testsupport::thrownText(r.call));
}

TEST(DecoderWav, AacOpensNothing)
{
    testsupport::TempDir dir;
    filePtr file = openFile(dir.write("x.aac", pcmBytes(100)), "rb");
    // Empty routes and an empty sink are given, so open must not need either of them.
    decaac dec{liveInput(), liveInput()};
    metadata tags;
    const decoderOpenResult r = dec.open(std::move(file), "x.aac", tags, decoderOutputFunction());
    EXPECT_EQ(0, r.size);
    EXPECT_EQ(0.0, r.seconds);
    // djFinalize returns false when nothing was ever decoded.
    EXPECT_FALSE(dec.djFinalize());
    EXPECT_EQ("AAC decoder cannot be used for a disk source", testsupport::thrownText([&] { dec.diskDecode(); }));
}

TEST(DecoderWav, RandomHeadersNeverCrash)
{
    testsupport::TempDir dir;
    std::mt19937 gen(99);
    std::uniform_int_distribution<int> byte(0, 255);
    // A valid 44100 Hz stereo file with 64 data bytes is the base that each round corrupts.
    const std::string good = riff(chunk("fmt ", fmtBody(1, 2, 44100, 16)) + chunk("data", pcmBytes(64)));
    for (int round = 0; round < 200; ++round) {
        std::string bytes = good;
        // Keep the first 12 bytes sometimes so the chunk walk is reached.
        const size_t from = round % 2 ? 12 : 0;
        // From the start point on, each byte is replaced with a random one at a chance of 40 in
        // 256, about 16%.
        for (size_t i = from; i < bytes.size(); ++i)
            if (byte(gen) < 40)
                bytes[i] = static_cast<char>(byte(gen));
        filePtr file = openFile(dir.write("r.wav", bytes), "rb");
        decwav dec;
        metadata tags;
        pcmLog out;
        // A runtime_error from open or decoding counts as a refusal; any other exception, a crash
        // or more than 1000 steps fails the test.
        try {
            dec.open(std::move(file), "r.wav", tags, out.sink());
            int steps = 0;
            while (dec.diskDecode())
                ASSERT_LT(++steps, 1000);
        } catch (const std::runtime_error &) {
        }
    }
}
