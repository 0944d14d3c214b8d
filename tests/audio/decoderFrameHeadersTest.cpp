// Frame-header readers: the MPEG audio header, the ADTS header and the cutter
// that finds ADTS frames at the head of a stream.

#include "audio/decoders/frameHeaders.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Builds one ADTS frame of frameLength bytes, and never fewer than 7 so the header always fits,
// with 0x11 filler after the header. Passing false for protectionAbsent marks a CRC whose two
// bytes are then just filler. layer sets the two bits a valid header keeps at zero.
std::vector<uint8_t> adts(int profile, int freqIndex, int channelConfig, int frameLength,
                          bool protectionAbsent = true, int layer = 0)
{
    std::vector<uint8_t> b(static_cast<size_t>(std::max(frameLength, 7)), 0x11);
    const int fullness = 0x7FF;
    b[0] = 0xFF;
    // 0xF0 supplies the low four syncword bits and leaves the version bit at zero, followed by the
    // two layer bits and the protection-absent bit.
    b[1] = static_cast<uint8_t>(0xF0 | (layer << 1) | (protectionAbsent ? 1 : 0));
    // Holds two profile bits, four frequency-index bits, a zero private bit, and the top bit of
    // the three-bit channel configuration.
    b[2] = static_cast<uint8_t>((profile << 6) | (freqIndex << 2) | (channelConfig >> 2));
    // Holds the low two channel bits, four zero flag bits and the top two bits of the 13-bit frame
    // length; for 371, 371 >> 11 is 0.
    b[3] = static_cast<uint8_t>(((channelConfig & 3) << 6) | (frameLength >> 11));
    // Holds the middle eight length bits: for 371, 371 >> 3 = 46, which is 0x2E.
    b[4] = static_cast<uint8_t>((frameLength >> 3) & 0xFF);
    // Holds the low three length bits and the top five bits of the 11-bit buffer fullness: for
    // 371, (3 << 5) | 0x1F = 0x7F.
    b[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | (fullness >> 6));
    // Holds the low six fullness bits, and the last two bits, the raw-block count, stay zero.
    b[6] = static_cast<uint8_t>((fullness & 0x3F) << 2);
    return b;
}

// Splits a 32-bit header word into four bytes, most significant first, as they stand in a stream.
std::vector<uint8_t> mpegHeader(uint32_t word)
{
    return {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
            static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
}

} // namespace

TEST(DecoderFrameHeaders, MpegAudioHeaderTable)
{
    struct row {
        const char *what;
        std::vector<uint8_t> bytes;
        bool valid;
        int rate, channels, bitrate;
    };
    // Accepted rows give the expected rate, channels and bitrate; refused rows carry zeros that
    // are never compared.
    const std::vector<row> rows = {
        // sync, MPEG-1, Layer III, no CRC, bitrate 9, rate 0, joint stereo
        {"mpeg1 layer3 128k", mpegHeader(0xFFFB9064), true, 44100, 2, 128000},
        {"mpeg1 layer3 mono 48k", mpegHeader(0xFFFB94C4), true, 48000, 1, 128000},
        {"mpeg1 layer2 192k", mpegHeader(0xFFFDA400), true, 48000, 2, 192000},
        {"mpeg1 layer1 448k", mpegHeader(0xFFFFE800), true, 32000, 2, 448000},
        {"mpeg2 layer3 64k 22050", mpegHeader(0xFFF38000), true, 22050, 2, 64000},
        {"mpeg2 layer1 256k", mpegHeader(0xFFF7E000), true, 22050, 2, 256000},
        {"mpeg2.5 layer3 index 8", mpegHeader(0xFFE38000), true, 11025, 2, 64000},
        {"mpeg2.5 layer3 index 9", mpegHeader(0xFFE39000), false, 0, 0, 0},
        {"mpeg2.5 layer2", mpegHeader(0xFFE58000), false, 0, 0, 0},
        {"reserved version", mpegHeader(0xFFEB9000), false, 0, 0, 0},
        {"free format", mpegHeader(0xFFFB0000), false, 0, 0, 0},
        {"bitrate 15", mpegHeader(0xFFFBF000), false, 0, 0, 0},
        {"rate index 3", mpegHeader(0xFFFB9C00), false, 0, 0, 0},
        {"layer bits 0", mpegHeader(0xFFF99000), false, 0, 0, 0},
        {"three bytes", {0xFF, 0xFB, 0x90}, false, 0, 0, 0},
        {"no sync", {0x00, 0x11, 0x22, 0x33, 0x44}, false, 0, 0, 0},
        {"empty", {}, false, 0, 0, 0},
    };
    for (const row &r : rows) {
        // The buffer's real size is passed, so the three-byte and empty rows check that the reader
        // stops at the end of the input.
        const audioHeaderInfo info = mpegAudioHeaderInfo(r.bytes.data(), r.bytes.size());
        EXPECT_EQ(r.valid, info.valid) << r.what;
        // Fields are compared only for accepted headers, so a refused header may leave them at any
        // value.
        if (r.valid) {
            EXPECT_EQ(r.rate, info.sampleRate) << r.what;
            EXPECT_EQ(r.channels, info.channels) << r.what;
            EXPECT_EQ(r.bitrate, info.bitrate) << r.what;
        }
    }
}

TEST(DecoderFrameHeaders, MpegAudioHeaderTriesOnlyTheFirstCandidate)
{
    // Junk "FF E0" pair (layer bits 0) in front of a real header.
    std::vector<uint8_t> bytes = {0x00, 0x12, 0xFF, 0xE0, 0x00, 0x00};
    const std::vector<uint8_t> real = mpegHeader(0xFFFB9064);
    bytes.insert(bytes.end(), real.begin(), real.end());
    // The FF E0 pair at offset 2 is the first candidate and fails on its layer bits; the valid
    // header behind it is never tried, so the whole answer is invalid.
    EXPECT_FALSE(mpegAudioHeaderInfo(bytes.data(), bytes.size()).valid);
    // Leading junk without a candidate is skipped.
    std::vector<uint8_t> skipped = {0x00, 0x12, 0xFE, 0x7F};
    skipped.insert(skipped.end(), real.begin(), real.end());
    // Neither FE nor 7F starts a syncword, so the scan passes over all four bytes and reaches the
    // FF FB header.
    EXPECT_TRUE(mpegAudioHeaderInfo(skipped.data(), skipped.size()).valid);
}

TEST(DecoderFrameHeaders, BitReaderReadsMostSignificantFirstAndStopsAtTheEnd)
{
    // The reads walk the bits 1010 0101 0011 1100 from the top of each byte down, crossing the
    // byte boundary in the middle.
    const uint8_t bytes[2] = {0xA5, 0x3C};
    headerBitReader r(bytes, 2);
    EXPECT_EQ(0x5u, r.read8(3));     // 101
    EXPECT_EQ(0x53u, r.read16(9));   // 0 0101 0011
    EXPECT_EQ(0xCu, r.read32(4));    // 1100
    // All 16 bits are used, so even a one-bit read must throw rather than return a value.
    try {
        r.read8(1);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("Inadequate header bits", e.what());
    }
}

TEST(DecoderFrameHeaders, AdtsHeaderFields)
{
    // Uses profile field 1, frequency index 3, channel configuration 2 and 371 bytes, with no CRC.
    const std::vector<uint8_t> b = adts(1, 3, 2, 371);
    adtsHeader h;
    ASSERT_TRUE(parseAdtsHeader(b.data(), h));
    EXPECT_EQ(0xFFF, h.syncword);
    EXPECT_EQ(1, h.profile);
    EXPECT_EQ(3, h.samplingFrequencyIndex);
    EXPECT_EQ(48000, adtsSamplingFrequency(h.samplingFrequencyIndex));
    EXPECT_EQ(2, h.channelConfiguration);
    EXPECT_EQ(371, h.frameLength);
    EXPECT_EQ(0x7FF, h.bufferFullness);
    // A header without a CRC is 7 bytes; the CRC case below adds two, giving 9.
    EXPECT_EQ(7, h.headerBytes());

    adtsHeader withCrc;
    ASSERT_TRUE(parseAdtsHeader(adts(1, 4, 7, 400, false).data(), withCrc));
    EXPECT_EQ(9, withCrc.headerBytes());
    // Channel configuration 7, the highest value three bits hold, is accepted.
    EXPECT_EQ(7, withCrc.channelConfiguration);
}

TEST(DecoderFrameHeaders, AdtsHeaderRefusals)
{
    adtsHeader h;
    EXPECT_FALSE(parseAdtsHeader(adts(1, 13, 2, 100).data(), h));  // reserved index
    EXPECT_FALSE(parseAdtsHeader(adts(1, 15, 2, 100).data(), h));  // escape value
    EXPECT_FALSE(parseAdtsHeader(adts(1, 4, 2, 100, true, 1).data(), h));  // layer 1
    std::vector<uint8_t> noSync = adts(1, 4, 2, 100);
    // 0xE1 clears the top bit of the second byte, so the 12-bit syncword reads 0xFFE and the
    // header is refused.
    noSync[1] = 0xE1;
    EXPECT_FALSE(parseAdtsHeader(noSync.data(), h));
    // Index 12 is the last accepted index; 13 and above are refused.
    EXPECT_TRUE(parseAdtsHeader(adts(1, 12, 2, 100).data(), h));  // 7350 Hz, the last entry
    EXPECT_EQ(7350, adtsSamplingFrequency(12));
}

TEST(DecoderFrameHeaders, CutterThreeFramesAndAHalf)
{
    // Builds three whole frames of 200, 201 and 202 bytes, followed by the first 150 bytes of a
    // 300-byte frame.
    std::vector<uint8_t> stream;
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> f = adts(1, 4, 2, 200 + i);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const std::vector<uint8_t> fourth = adts(1, 4, 2, 300);
    stream.insert(stream.end(), fourth.begin(), fourth.begin() + 150);

    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        // Each call sees the stream from the current position, and a frame cut's byte count is its
        // declared length, so adding it lands on the next header.
        const adtsCut cut = findAdtsFrame(stream.data() + pos, stream.size() - pos);
        ASSERT_EQ(adtsCut::frame, cut.what) << i;
        EXPECT_EQ(static_cast<size_t>(200 + i), cut.bytes);
        pos += cut.bytes;
    }
    // The fourth header is whole but declares 300 bytes while 150 remain, so the cutter waits
    // instead of cutting short.
    EXPECT_EQ(adtsCut::needMore, findAdtsFrame(stream.data() + pos, stream.size() - pos).what);
    // Three bytes cannot hold a 7-byte header and zero bytes hold nothing, so both cases wait.
    EXPECT_EQ(adtsCut::needMore, findAdtsFrame(stream.data() + pos, 3).what);
    EXPECT_EQ(adtsCut::needMore, findAdtsFrame(stream.data(), 0).what);
}

TEST(DecoderFrameHeaders, CutterSkipsJunkUpToTheNextSyncword)
{
    struct row {
        const char *what;
        std::vector<uint8_t> junk;
        size_t skip;
    };
    // Each row is junk placed before a frame, together with the number of bytes the cutter must
    // skip.
    const std::vector<row> rows = {
        {"text", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, 8},
        {"lone FF", {0xFF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 8},
        {"mp3 sync", {0xFF, 0xFB, 0x90, 0x64, 0x00, 0x00, 0x00, 0x00}, 8},
        {"ends in FF", {0x01, 0x02, 0xFF}, 2},
    };
    // The 64-byte frame follows the junk. In the mp3 sync row, the FF FB pair carries nonzero
    // layer bits, which the ADTS reader refuses, so all 8 bytes count as junk.
    const std::vector<uint8_t> frame = adts(1, 4, 2, 64);
    for (const row &r : rows) {
        std::vector<uint8_t> stream = r.junk;
        // Only rows whose junk is skipped whole get the frame. The "ends in FF" row has none
        // because its trailing FF may begin a syncword, so the skip stops before it, at 2 bytes.
        if (r.skip == r.junk.size())
            stream.insert(stream.end(), frame.begin(), frame.end());
        const adtsCut cut = findAdtsFrame(stream.data(), stream.size());
        EXPECT_EQ(adtsCut::skip, cut.what) << r.what;
        EXPECT_EQ(r.skip, cut.bytes) << r.what;
    }
    // A header whose frame cannot even hold the header is junk, not a frame.
    const std::vector<uint8_t> tiny = adts(1, 4, 2, 5);
    // The header declares 5 bytes, fewer than its own 7, so no frame can start there.
    const adtsCut cut = findAdtsFrame(tiny.data(), tiny.size());
    EXPECT_EQ(adtsCut::skip, cut.what);
    // The same with a CRC: 8 bytes cannot hold a 9-byte header.
    const std::vector<uint8_t> crcTiny = adts(1, 4, 2, 8, false);
    // Here the header claims a CRC and so needs 9 bytes, more than the 8 the frame declares.
    EXPECT_EQ(adtsCut::skip, findAdtsFrame(crcTiny.data(), crcTiny.size()).what);
}

TEST(DecoderFrameHeaders, CutterConfirmsFramesWhenOutOfStep)
{
    const std::vector<uint8_t> a = adts(1, 4, 2, 100);
    const std::vector<uint8_t> b = adts(1, 4, 2, 120);
    // Frame a, 100 bytes long, is followed directly by frame b, 120 bytes long, at the same rate.
    std::vector<uint8_t> two = a;
    two.insert(two.end(), b.begin(), b.end());

    // A frame with the next header behind it counts; without it, it waits.
    EXPECT_EQ(adtsCut::frame, findAdtsFrame(two.data(), two.size(), true).what);
    // With confirmation on, a lone frame waits for the next header; with it off, the frame alone
    // is enough.
    EXPECT_EQ(adtsCut::needMore, findAdtsFrame(a.data(), a.size(), true).what);
    EXPECT_EQ(adtsCut::frame, findAdtsFrame(a.data(), a.size(), false).what);

    // A stray syncword in junk whose "frame" is not followed by a matching
    // header is junk; so is one followed by a header of another rate.
    std::vector<uint8_t> stray = adts(1, 4, 2, 30);
    // Thirty 0x6A bytes follow the 30-byte frame, so where a next header should begin there is no
    // syncword.
    stray.insert(stray.end(), 30, 0x6A);
    EXPECT_EQ(adtsCut::skip, findAdtsFrame(stray.data(), stray.size(), true).what);
    std::vector<uint8_t> otherRate = a;
    const std::vector<uint8_t> c = adts(1, 3, 2, 120);
    otherRate.insert(otherRate.end(), c.begin(), c.end());
    // Frame a uses frequency index 4 and frame c uses index 3, so the rate mismatch makes a's
    // syncword junk.
    EXPECT_EQ(adtsCut::skip, findAdtsFrame(otherRate.data(), otherRate.size(), true).what);

    // A frame ends where a tag begins, as where the next frame does: a tag's
    // header decides once all of it is there; one that declares more than a
    // live stream's reader passes over is junk.
    const auto tagged = [&a](const std::string &tagHeader) {
        // The tag bytes come right after frame a, where the next frame header would stand.
        std::vector<uint8_t> bytes = a;
        bytes.insert(bytes.end(), tagHeader.begin(), tagHeader.end());
        return bytes;
    };
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        adtsCut::kind cut;
    } tags[] = {
        {"a tag", tagged(std::string("ID3\x04\x00\x00\x00\x00\x01\x00", 10)), adtsCut::frame},
        {"a tag's header cut short", tagged(std::string("ID3\x04\x00\x00\x00", 7)), adtsCut::needMore},
        {"a header of a 256 MiB tag", tagged(std::string("ID3\x04\x00\x00\x7f\x7f\x7f\x7f", 10)), adtsCut::skip},
        {"ID3 of no tag", tagged(std::string("ID3\x09\x00\x00\x00\x00\x01\x00", 10)), adtsCut::skip},
    };
    // Each row asks with confirmation on, so frame a counts, waits or becomes junk depending on
    // what the bytes after it show.
    for (const auto &t : tags)
        EXPECT_EQ(t.cut, findAdtsFrame(t.bytes.data(), t.bytes.size(), true).what) << t.what;
}

TEST(DecoderFrameHeaders, RandomBytesNeverCrashAndAlwaysMoveOn)
{
    // A fixed seed feeds the same bytes on every run, so any failure can be repeated.
    std::mt19937 gen(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> len(0, 9000);
    for (int round = 0; round < 300; ++round) {
        // Lengths run from 0 to 9000, so empty input also occurs.
        std::vector<uint8_t> data(static_cast<size_t>(len(gen)));
        for (uint8_t &b : data)
            b = static_cast<uint8_t>(round % 3 == 0 ? (byte(gen) | 0xF0) : byte(gen));
        size_t pos = 0;
        int steps = 0;
        while (pos < data.size()) {
            // Even rounds run with confirmation on and odd rounds with it off.
            const adtsCut cut = findAdtsFrame(data.data() + pos, data.size() - pos, round % 2 == 0);
            if (cut.what == adtsCut::needMore)
                break;
            // Any cut other than a wait must advance at least one byte and stay within what
            // remains; otherwise the loop could stall or run past the end.
            ASSERT_GT(cut.bytes, 0u);
            ASSERT_LE(cut.bytes, data.size() - pos);
            if (cut.what == adtsCut::frame) {
                // A frame must be long enough to hold its own header, 7 or 9 bytes.
                ASSERT_GE(cut.bytes, static_cast<size_t>(cut.header.headerBytes()));
            }
            pos += cut.bytes;
            ++steps;
        }
        // Each step advances at least one byte, so there can never be more steps than bytes.
        ASSERT_LE(steps, static_cast<int>(data.size()));
        (void)mpegAudioHeaderInfo(data.data(), data.size());
    }
}
