// The MP3 and AAC encoder kits: what they refuse, what they warn about, that
// they never write past the caller's capacity, and that the frames they write
// have the headers the configuration asks for.

#include "platform/aacEncoderKit.h"
#include "platform/mp3EncoderKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// (M_PI is not in the standard, and the Windows build's headers leave it out.)
constexpr double pi = 3.14159265358979323846;

// Returns interleaved float PCM in which each channel carries the same half-amplitude sine; the
// frame count is rate * seconds, truncated. For example, 22050 Hz mono for 1.0 s gives 22050
// floats.
std::vector<float> tone(int rate, int channels, double seconds, double hz = 1000.0)
{
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<float> out(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out[i * channels + c] = static_cast<float>(0.5 * std::sin(2 * pi * hz * i / rate));
    return out;
}

size_t warnings(const encoderKitNotes &notes)
{
    size_t n = 0;
    // The bool comparison adds 1 for each note of warning level and 0 for any other note.
    for (const auto &note : notes) n += note.level == encoderKitNote::kind::warning;
    return n;
}

bool anyNoteNames(const encoderKitNotes &notes, const std::string &word)
{
    for (const auto &note : notes)
        if (note.text.find(word) != std::string::npos) return true;
    return false;
}

// Runs the whole input and the drain through an MP3 kit, never offering more
// than capacity bytes of room per call.
std::vector<uint8_t> encodeMp3(mp3EncoderKit &kit, const std::vector<float> &pcm, uint32_t capacity)
{
    // area has 16 bytes beyond the capacity, all set to 0xAB, so a write past the capacity shows
    // up as a changed byte at area[capacity].
    std::vector<uint8_t> out, area(capacity + 16, 0xAB);
    uint32_t status = 0;
    size_t pos = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
        // count is passed in and out: encodeFrame leaves the number of samples it did not take, so
        // the samples consumed are offered minus count. status carries over from one call to the
        // next.
        uint32_t count = static_cast<uint32_t>(pcm.size() - pos), written = 0;
        const uint32_t offered = count;
        EXPECT_EQ(0, kit.encodeFrame(pcm.data() + pos, count, status, capacity, area.data(), written));
        EXPECT_LE(written, capacity);
        EXPECT_EQ(0xAB, area[capacity]) << "wrote past the capacity";
        out.insert(out.end(), area.begin(), area.begin() + written);
        pos += offered - count;
        // Once all input has been consumed, calls with count 0 drain the encoder; the loop ends
        // when such a call writes nothing. guard caps the loop at one million calls.
        if (offered == 0 && written == 0) break;
    }
    return out;
}

struct mp3Frame {
    int version;  // 1, 2 or 25
    int kbps;
    int rate;
    bool mono;
};

// Walks the Layer III frames of a CBR stream; fails on a broken chain.
std::vector<mp3Frame> mp3Frames(const std::vector<uint8_t> &s)
{
    // These are the Layer III bit rate tables in kbit/s, indexed by the header's bit rate field:
    // the first for MPEG-1, the second for MPEG-2 and MPEG-2.5.
    static const int kbps1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int kbps2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static const int rates[] = {44100, 48000, 32000};
    std::vector<mp3Frame> frames;
    size_t p = 0;
    while (p + 4 <= s.size()) {
        // The frame sync is the first 11 bits, all set.
        if (s[p] != 0xFF || (s[p + 1] & 0xE0) != 0xE0) {
            ADD_FAILURE() << "no frame sync at byte " << p;
            break;
        }
        const int v = (s[p + 1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
        const int version = v == 3 ? 1 : v == 2 ? 2 : 25;
        const int bi = s[p + 2] >> 4, ri = (s[p + 2] >> 2) & 3, pad = (s[p + 2] >> 1) & 1;
        const int kbps = version == 1 ? kbps1[bi] : kbps2[bi];
        // The sample rate table is for MPEG-1; MPEG-2 halves it and MPEG-2.5 quarters it. For
        // example, index 0 under MPEG-2.5 gives 44100 / 4 = 11025.
        const int rate = rates[ri] / (version == 1 ? 1 : version == 2 ? 2 : 4);
        // Frame bytes are 144 (1152 samples / 8 bits) per kbit/s for MPEG-1 and 72 for the
        // 576-sample MPEG-2 and 2.5 frames, plus the padding byte. At 128 kbit/s and 44100 Hz this
        // is 18432000 / 44100 = 417, or 418 with padding.
        const size_t len = (version == 1 ? 144000 : 72000) * kbps / rate + pad;
        // Channel mode 3 in the top two bits of the fourth header byte means a single channel.
        frames.push_back({version, kbps, rate, (s[p + 3] >> 6) == 3});
        p += len;
    }
    // The chain must end exactly at the end of the buffer, so a truncated last frame or trailing
    // bytes fail the test.
    EXPECT_EQ(p, s.size()) << "stream does not end on a frame boundary";
    return frames;
}

} // namespace

// MPEG-1 frequencies accept only MPEG-1 bit rates and the lower frequencies only the MPEG-2 table,
// so 8000 bit/s at 44100 Hz is refused while 8000 Hz with 8000 bit/s opens. A rate that is off the
// table by one (127999) is refused as well.
TEST(encoderKitMp3, OpenRefusesWhatTheLayerThreeTablesDoNotHold)
{
    struct row {
        int32_t rate, bitRate, channels, expected;
    } rows[] = {
        {44100, 128000, 2, mp3EncoderKit::openOk},
        {48000, 320000, 2, mp3EncoderKit::openOk},
        {22050, 64000, 1, mp3EncoderKit::openOk},
        {24000, 160000, 2, mp3EncoderKit::openOk},
        {8000, 8000, 1, mp3EncoderKit::openOk},
        {44100, 8000, 2, mp3EncoderKit::openBadBitRate},    // MPEG-2 rate at an MPEG-1 frequency
        {22050, 192000, 2, mp3EncoderKit::openBadBitRate},  // MPEG-1 rate at an MPEG-2 frequency
        {44100, 127999, 2, mp3EncoderKit::openBadBitRate},
        {44100, 0, 2, mp3EncoderKit::openBadBitRate},
        {44000, 128000, 2, mp3EncoderKit::openBadSampleRate},
        {96000, 128000, 2, mp3EncoderKit::openBadSampleRate},
        {44100, 128000, 3, mp3EncoderKit::openBadChannels},
        {44100, 128000, 0, mp3EncoderKit::openBadChannels},
    };
    for (const row &r : rows) {
        std::unique_ptr<mp3EncoderKit> kit;
        encoderKitNotes notes;
        mp3EncoderKit::settings s;
        s.sampleRate = r.rate;
        s.bitRate = r.bitRate;
        s.channels = r.channels;
        EXPECT_EQ(r.expected, mp3EncoderKit::open(s, kit, notes))
            << r.rate << " Hz " << r.bitRate << " bit/s " << r.channels << " ch";
        // A kit is handed out exactly when the expected status is zero, the success code, and
        // never together with an error.
        EXPECT_EQ(r.expected == 0, kit != nullptr);
    }
}

TEST(encoderKitMp3, UnknownTuningValuesWarnOnceEachAndTheLibraryIsNamed)
{
    struct row {
        int32_t quality, mode;
        size_t warnings;
    } rows[] = {{0, 0, 0}, {1, 0, 0}, {7, 0, 1}, {0, 2, 1}, {-1, 5, 2}};
    for (const row &r : rows) {
        std::unique_ptr<mp3EncoderKit> kit;
        encoderKitNotes notes;
        mp3EncoderKit::settings s;
        s.quality = r.quality;
        s.mode = r.mode;
        ASSERT_EQ(0, mp3EncoderKit::open(s, kit, notes));
        EXPECT_EQ(r.warnings, warnings(notes)) << r.quality << "/" << r.mode;
        // Every list of notes names LAME, including the rows with no warning, so some note that is
        // not a warning carries the library name.
        EXPECT_TRUE(anyNoteNames(notes, "LAME"));
    }
    EXPECT_EQ("LAME", mp3EncoderKit::library().library);
    EXPECT_FALSE(mp3EncoderKit::library().version.empty());
}

TEST(encoderKitMp3, SmallCapacityKeepsEveryByteAndFramesMatchTheSettings)
{
    struct row {
        int32_t rate, bitRate, channels, version;
    } rows[] = {{44100, 128000, 2, 1}, {22050, 64000, 1, 2}, {11025, 32000, 1, 25}};
    for (const row &r : rows) {
        const auto pcm = tone(r.rate, r.channels, 1.0);
        mp3EncoderKit::settings s;
        s.sampleRate = r.rate;
        s.bitRate = r.bitRate;
        s.channels = r.channels;
        std::unique_ptr<mp3EncoderKit> wide, narrow;
        encoderKitNotes notes;
        ASSERT_EQ(0, mp3EncoderKit::open(s, wide, notes));
        ASSERT_EQ(0, mp3EncoderKit::open(s, narrow, notes));
        const auto big = encodeMp3(*wide, pcm, 1 << 20);
        // 97 bytes is less than one 417-byte frame at 128 kbit/s, so frames have to be handed out
        // across several calls; equal output shows that the kit holds back what does not fit
        // instead of dropping it.
        const auto small = encodeMp3(*narrow, pcm, 97);
        EXPECT_EQ(big, small) << "output depends on the capacity offered";
        const auto frames = mp3Frames(big);
        // One second plus the encoder delay and padding of the last frame.
        const int perFrame = r.version == 1 ? 1152 : 576;
        // At 44100 Hz the frames must cover at least one second, at least 39 frames of 1152
        // samples, and the upper bound of 44100 + 3456 samples allows at most 41.
        EXPECT_GE(frames.size() * perFrame, static_cast<size_t>(r.rate));
        EXPECT_LE(frames.size() * perFrame, static_cast<size_t>(r.rate + 3 * perFrame));
        for (const auto &f : frames) {
            EXPECT_EQ(r.version, f.version);
            EXPECT_EQ(r.bitRate / 1000, f.kbps);
            EXPECT_EQ(r.rate, f.rate);
            EXPECT_EQ(r.channels == 1, f.mono);
        }
    }
}

TEST(encoderKitMp3, InputAfterTheDrainIsAnError)
{
    std::unique_ptr<mp3EncoderKit> kit;
    encoderKitNotes notes;
    ASSERT_EQ(0, mp3EncoderKit::open({}, kit, notes));
    std::vector<uint8_t> area(65536);
    uint32_t status = 0, count = 0, written = 0;
    ASSERT_EQ(0, kit->initialize(status));
    // A null buffer with count 0 asks for the drain, which sets statusFlushed and leaves lastError
    // empty.
    EXPECT_EQ(0, kit->encodeFrame(nullptr, count, status, 65536, area.data(), written));
    EXPECT_TRUE(status & mp3EncoderKit::statusFlushed);
    EXPECT_EQ("", kit->lastError());
    const auto pcm = tone(44100, 2, 0.1);
    count = static_cast<uint32_t>(pcm.size());
    // Samples offered after the drain are rejected with a nonzero return and a fixed message.
    EXPECT_NE(0, kit->encodeFrame(pcm.data(), count, status, 65536, area.data(), written));
    EXPECT_EQ("LAME: samples offered after the stream was drained", kit->lastError());
}

namespace {

struct adtsFrame {
    int profile, rateIndex, channelConfig;
};

std::vector<adtsFrame> adtsFrames(const std::vector<uint8_t> &s)
{
    std::vector<adtsFrame> frames;
    size_t p = 0;
    while (p + 7 <= s.size()) {
        // The mask checks the 12 sync bits and the two layer bits, which must be zero, and ignores
        // the MPEG id and protection-absent bits.
        if (s[p] != 0xFF || (s[p + 1] & 0xF6) != 0xF0) {
            ADD_FAILURE() << "no ADTS sync at byte " << p;
            break;
        }
        // The 13-bit frame length spans bytes 3 to 5 and counts the header itself.
        const size_t len = ((s[p + 3] & 3u) << 11) | (s[p + 4] << 3) | (s[p + 5] >> 5);
        // The profile field holds the object type minus 1, so AAC-LC reads back as 2; the 3-bit
        // channel configuration straddles bytes 2 and 3.
        frames.push_back({(s[p + 2] >> 6) + 1, (s[p + 2] >> 2) & 15,
                          ((s[p + 2] & 1) << 2) | (s[p + 3] >> 6)});
        // A length of 7 or less would be no more than a bare header; a zero length would leave p
        // stuck and the loop would never advance.
        EXPECT_GT(len, 7u);
        p += len;
    }
    EXPECT_EQ(p, s.size()) << "stream does not end on a frame boundary";
    return frames;
}

int sampleRateIndexOf(int rate)
{
    // This is the ADTS sampling frequency table, so 22050 gives index 7; a rate that is not listed
    // returns -1.
    const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < 12; ++i)
        if (rates[i] == rate) return i;
    return -1;
}

std::vector<uint8_t> encodeAac(aacEncoderKit &kit, const std::vector<float> &pcm, uint32_t capacity)
{
    std::vector<uint8_t> out, area(capacity + 16, 0xAB);
    size_t pos = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
        uint32_t consumed = 0, block = 0, written = 0, unused = 0;
        const uint32_t count = static_cast<uint32_t>(pcm.size() - pos);
        EXPECT_EQ(0, kit.encode(pcm.data() + pos, count, consumed, block, area.data(), capacity,
                                written, unused));
        // The kit takes at most one input block per call, and pos advances only by what was
        // consumed; count 0 drains the encoder until nothing more is written.
        EXPECT_LE(consumed, block);
        EXPECT_LE(written, capacity);
        EXPECT_EQ(0xAB, area[capacity]) << "wrote past the capacity";
        out.insert(out.end(), area.begin(), area.begin() + written);
        pos += consumed;
        if (count == 0 && written == 0) break;
    }
    return out;
}

} // namespace

// True when fdk-aac encodes (HE-AAC and HE-AAC v2 as asked); false in a
// build without it, where libavcodec encodes AAC-LC for every profile.
bool fdkAac() { return aacEncoderKit::library().rfind("fdk-aac ", 0) == 0; }

TEST(encoderKitAac, OpenRefusesWhatItCannotEncodeAndWarnsForHighEfficiencyProfiles)
{
    const bool fdk = fdkAac();
    const int32_t libraryFailure = aacEncoderKit::libraryFailure;
    struct row {
        // Object types 2, 5 and 29 are AAC-LC, HE-AAC and HE-AAC v2. Without fdk-aac each
        // high-efficiency row opens with one warning, because it is encoded as AAC-LC; with
        // fdk-aac no row warns.
        int32_t objectType, channelMode, rate, transport, frameLength;
        int32_t expected, expectedWithFdkAac;
        size_t warningsWithoutFdkAac;
    } rows[] = {
        {2, 2, 44100, 2, 1024, aacEncoderKit::ok, aacEncoderKit::ok, 0},
        {5, 2, 44100, 2, 1024, aacEncoderKit::ok, aacEncoderKit::ok, 1},
        {29, 64, 44100, 2, 1024, aacEncoderKit::ok, aacEncoderKit::ok, 1},
        // Parametric stereo needs two channels: fdk-aac refuses one.
        {29, 1, 22050, 2, 1024, aacEncoderKit::ok, libraryFailure, 1},
        {2, 6, 48000, 2, 1024, aacEncoderKit::ok, aacEncoderKit::ok, 0},
        {2, 0, 44100, 2, 1024, aacEncoderKit::badConfiguration, aacEncoderKit::badConfiguration, 0},
        {2, 9, 44100, 2, 1024, aacEncoderKit::badConfiguration, aacEncoderKit::badConfiguration, 0},
        {2, 2, 44000, 2, 1024, aacEncoderKit::badConfiguration, aacEncoderKit::badConfiguration, 0},
        {2, 2, 44100, 0, 1024, aacEncoderKit::badConfiguration, aacEncoderKit::badConfiguration, 0},
        {2, 2, 44100, 2, 960, aacEncoderKit::badConfiguration, aacEncoderKit::badConfiguration, 0},
        {7, 2, 44100, 2, 1024, aacEncoderKit::badConfiguration, aacEncoderKit::badConfiguration, 0},
    };
    // The first word of the library string is the name that notes and failure texts must carry.
    const std::string libraryName = aacEncoderKit::library().substr(0, aacEncoderKit::library().find(' '));
    for (const row &r : rows) {
        aacEncoderKit::configuration c;
        c.objectType = r.objectType;
        c.channelMode = r.channelMode;
        c.sampleRate = r.rate;
        c.transport = r.transport;
        c.frameLength = r.frameLength;
        // Each profile gets a bit rate it can use: 32000 for type 29, 64000 for type 5 and 128000
        // otherwise.
        c.bitRate = r.objectType == 29 ? 32000 : r.objectType == 5 ? 64000 : 128000;
        std::unique_ptr<aacEncoderKit> kit;
        encoderKitNotes notes;
        std::string failure;
        const int32_t expected = fdk ? r.expectedWithFdkAac : r.expected;
        EXPECT_EQ(expected, aacEncoderKit::open(c, kit, notes, &failure))
            << r.objectType << "/" << r.channelMode << "/" << r.rate;
        EXPECT_EQ(expected == 0, kit != nullptr);
        EXPECT_EQ(fdk ? 0 : r.warningsWithoutFdkAac, warnings(notes));
        // The library is named in the notes exactly when a kit was opened; a refused configuration
        // leaves no note naming it.
        EXPECT_EQ(kit != nullptr, anyNoteNames(notes, libraryName));
        if (expected == libraryFailure) {
            // A library failure text must begin with the library name and a space, so find returns
            // 0.
            EXPECT_EQ(0u, failure.find(libraryName + " ")) << failure;
        }
    }
}

// The bit rate the library really encodes at: fdk-aac raises 8 kbit/s at
// 96 kHz to about 32 and says so in a warning; a rate it takes stays as set.
TEST(encoderKitAac, TheBitRateTheLibraryUsesIsReadBack)
{
    const bool fdk = fdkAac();
    const struct {
        int32_t objectType, channelMode, rate, bitRate;
        bool raised;  // by fdk-aac
    } rows[] = {
        {29, 64, 96000, 8000, true},
        {2, 2, 96000, 8000, true},
        {29, 64, 44100, 32000, false},
        {2, 2, 44100, 128000, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.rate) + " Hz " + std::to_string(r.bitRate) + " bit/s type " +
                     std::to_string(r.objectType));
        aacEncoderKit::configuration c;
        c.objectType = r.objectType;
        c.channelMode = r.channelMode;
        c.sampleRate = r.rate;
        c.bitRate = r.bitRate;
        std::unique_ptr<aacEncoderKit> kit;
        encoderKitNotes notes;
        ASSERT_EQ(aacEncoderKit::ok, aacEncoderKit::open(c, kit, notes));
        if (fdk && r.raised) {
            // Under fdk-aac the raised rate must be at least three times the 8000 bit/s asked for,
            // and the warning has to quote both the rate really used and the rate that was set.
            EXPECT_GE(kit->bitRate(), 3 * r.bitRate);
            EXPECT_TRUE(anyNoteNames(notes, std::to_string(kit->bitRate()) + " bit/s, not the " +
                                                std::to_string(r.bitRate) + " bit/s set"));
        } else {
            EXPECT_EQ(kit->bitRate(), r.bitRate);
            // A rate the library accepts is read back unchanged, and no note mentions a set rate.
            EXPECT_FALSE(anyNoteNames(notes, " bit/s set"));
        }
    }
}

TEST(encoderKitAac, AdtsFramesChainAndSmallCapacityKeepsEveryByte)
{
    const bool fdk = fdkAac();
    struct row {
        int32_t rate, channelMode, channels, objectType, bitRate;
    } rows[] = {{44100, 2, 2, 2, 128000}, {22050, 1, 1, 2, 48000}, {48000, 2, 2, 5, 64000},
                {48000, 64, 2, 29, 32000}};
    for (const row &r : rows) {
        aacEncoderKit::configuration c;
        c.sampleRate = r.rate;
        c.channelMode = r.channelMode;
        c.objectType = r.objectType;
        c.bitRate = r.bitRate;
        std::unique_ptr<aacEncoderKit> wide, narrow;
        encoderKitNotes notes;
        ASSERT_EQ(0, aacEncoderKit::open(c, wide, notes));
        ASSERT_EQ(0, aacEncoderKit::open(c, narrow, notes));
        // With fdk-aac, spectral band replication halves the core's rate:
        // a frame takes 2048 input samples per channel, and the ADTS header
        // (which signals HE-AAC implicitly) gives the core's rate, AAC-LC as
        // the profile and, with parametric stereo, one channel.
        const bool sbr = fdk && r.objectType != 2;
        const uint32_t frameSamples = sbr ? 2048 : 1024;
        const int headerRate = sbr ? r.rate / 2 : r.rate;
        const int headerChannels = fdk && r.objectType == 29 ? 1 : r.channels;
        uint32_t block = 0;
        EXPECT_EQ(0, wide->inputBlockSize(block));
        // The input block is one frame of samples for every channel; for example, HE-AAC at 48000
        // Hz under fdk-aac gives 2048 * 2 = 4096.
        EXPECT_EQ(frameSamples * r.channels, block);
        const auto pcm = tone(r.rate, r.channels, 1.0);
        const auto big = encodeAac(*wide, pcm, 1 << 20);
        // 61 bytes of room is smaller than most frames at these rates, so equal output shows that
        // nothing is lost when a frame spans calls.
        const auto small = encodeAac(*narrow, pcm, 61);
        EXPECT_EQ(big, small) << "output depends on the capacity offered";
        const auto frames = adtsFrames(big);
        // One second, the partial last frame and the encoder's delay.
        const size_t expected = (r.rate + frameSamples - 1) / frameSamples + 1;
        EXPECT_GE(frames.size(), expected) << r.rate << "/" << r.objectType;
        EXPECT_LE(frames.size(), expected + 2) << r.rate << "/" << r.objectType;
        for (const auto &f : frames) {
            // Every header signals AAC-LC, including the high-efficiency rows, since HE-AAC is
            // signalled implicitly, and the rate index is that of the header rate, which for the
            // SBR rows is half the input rate.
            EXPECT_EQ(2, f.profile);
            EXPECT_EQ(sampleRateIndexOf(headerRate), f.rateIndex);
            EXPECT_EQ(headerChannels, f.channelConfig);
        }
    }
}
