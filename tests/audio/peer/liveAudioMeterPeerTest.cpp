// The measure of a live source's audio against real streams made by the
// Debian tools: what earns the air, what keeps it and what gives it back.
// Time is a manual clock moved 100 ms per slice of the stream fed.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "audio/decoders/frameHeaders.h"
#include "audio/liveAudioMeter.h"
#include "foundation/clock.h"
#include "support/testSupport.h"

using testsupport::runCommand;

namespace {

constexpr int64_t sliceMs = 100;

// Ten seconds of a 1000 Hz tone in each form a DJ may send.
struct streams {
    testsupport::TempDir dir;
    std::string mp3, aac, ogg, noise;
    // Valid frame headers over random data, as the MP3 and the AAC.
    std::string junkMp3 = testsupport::mpegFramesOverRandomData(10);
    std::string junkAac = testsupport::adtsFramesOverRandomData(10);
    // Streams with tags: a header that declares 256 MiB (no tag read past:
    // junk) in front of the MP3, and a tag of 64 KiB of random bytes (cover
    // art) after the AAC, met as it loops.
    std::string hugeTagMp3, aacAndTag;
    // The MP3 and the AAC with a title tag after every fourth frame, as a
    // client that tags the stream as it goes sends them.
    std::string mp3TaggedAsItGoes, aacTaggedAsItGoes;

    streams()
    {
        const std::string wav = dir.file("t.wav");
        if (runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + wav + "' synth 10 sine 1000 gain -9").exitCode != 0 ||
            runCommand("lame --quiet -b 128 '" + wav + "' '" + dir.file("t.mp3") + "'").exitCode != 0 ||
            runCommand("ffmpeg -v quiet -y -i '" + wav + "' -c:a aac -b:a 128k -f adts '" + dir.file("t.aac") + "'")
                    .exitCode != 0 ||
            runCommand("oggenc -Q -b 128 '" + wav + "' -o '" + dir.file("t.ogg") + "'").exitCode != 0)
            return;
        mp3 = testsupport::readFile(dir.file("t.mp3"));
        aac = testsupport::readFile(dir.file("t.aac"));
        ogg = testsupport::readFile(dir.file("t.ogg"));
        std::mt19937 random(7);
        noise.resize(mp3.size());
        for (char &c : noise)
            c = static_cast<char>(random());
        hugeTagMp3 = tagHeader((256u << 20) - 1) + mp3;
        std::string tagBody(64 * 1024, '\0');
        for (char &c : tagBody)
            c = static_cast<char>(random());
        aacAndTag = aac + tagHeader(tagBody.size()) + tagBody;
        const auto mp3Frame = [](const uint8_t *data, std::size_t rest) -> std::size_t {
            const mpegFrameHeader h = parseMpegFrameHeader(data);
            return h.valid && static_cast<std::size_t>(h.bytes) <= rest ? static_cast<std::size_t>(h.bytes) : 0;
        };
        const auto adtsFrame = [](const uint8_t *data, std::size_t rest) -> std::size_t {
            const adtsCut cut = findAdtsFrame(data, rest);
            return cut.what == adtsCut::frame ? cut.bytes : 0;
        };
        mp3TaggedAsItGoes = taggedEveryFourFrames(mp3, mp3Frame);
        aacTaggedAsItGoes = taggedEveryFourFrames(aac, adtsFrame);
    }
    // stream with a small tag after every fourth of the frames that
    // frameAt(data, bytes left) finds one after another from its start.
    template <typename frameLength>
    static std::string taggedEveryFourFrames(const std::string &stream, frameLength frameAt)
    {
        const std::string title = std::string("TIT2\x00\x00\x00\x06\x00\x00\x03", 11) + "Title";
        std::string out;
        std::size_t pos = 0;
        for (int frames = 1; pos < stream.size(); ++frames) {
            const std::size_t n = frameAt(reinterpret_cast<const uint8_t *>(stream.data()) + pos, stream.size() - pos);
            if (n == 0)
                break;
            out += stream.substr(pos, n);
            pos += n;
            if (frames % 4 == 0)
                out += tagHeader(title.size()) + title;
        }
        return out + stream.substr(pos);
    }
    // An ID3v2.4 tag header that declares size bytes after it.
    static std::string tagHeader(std::size_t size)
    {
        std::string header = std::string("ID3\x04\x00\x00", 6);
        for (int shift = 21; shift >= 0; shift -= 7)
            header += static_cast<char>((size >> shift) & 0x7F);
        return header;
    }
    bool made() const { return !mp3.empty() && !aac.empty() && !ogg.empty(); }
};

streams &fixtures()
{
    static streams s;
    return s;
}

// What a meter said while it was fed.
struct heard {
    int takes = 0;
    int giveBacks = 0;
    int noStarts = 0;
    int64_t firstTakeMs = -1;      // since the feeding began
    int64_t firstGiveBackMs = -1;  // since the feeding began
    std::string words;             // every why(), one a line
};

// Feeds seconds of stream (from its start, looping) at fraction of the rate
// at which it plays (its bytes over its 10 s), 100 ms at a time, judging
// after each slice and taking the air whenever it is offered.
void feed(liveAudioMeter &meter, manualClock &clock, const std::string &stream, double fraction, double seconds,
          heard &h, std::size_t &at)
{
    const double bytesPerSlice = static_cast<double>(stream.size()) / 10.0 * fraction * sliceMs / 1000.0;
    double owed = 0.0;
    const int64_t began = clock.steadyMilliseconds();
    for (int64_t ms = 0; ms < static_cast<int64_t>(seconds * 1000); ms += sliceMs) {
        owed += bytesPerSlice;
        while (owed >= 1.0 && !stream.empty()) {
            const std::size_t n = std::min(static_cast<std::size_t>(owed), stream.size() - at % stream.size());
            meter.feed(stream.data() + at % stream.size(), n);
            at += n;
            owed -= static_cast<double>(n);
        }
        clock.advance(sliceMs);
        switch (meter.judge()) {
        case liveAudioMeter::change::take:
            ++h.takes;
            if (h.firstTakeMs < 0)
                h.firstTakeMs = clock.steadyMilliseconds() - began;
            meter.tookAir();
            break;
        case liveAudioMeter::change::giveBack:
            ++h.giveBacks;
            if (h.firstGiveBackMs < 0)
                h.firstGiveBackMs = clock.steadyMilliseconds() - began;
            h.words += meter.why() + "\n";
            break;
        case liveAudioMeter::change::noStart:
            ++h.noStarts;
            h.words += meter.why() + "\n";
            break;
        case liveAudioMeter::change::none:
            break;
        }
    }
}

struct startCase {
    const char *name;
    const std::string streams::*stream;  // null: nothing is sent
    const char *type;
    double fraction;
    bool takes;
    const char *words;  // in the line of a start that fails; nullptr: none
};

void PrintTo(const startCase &c, std::ostream *out) { *out << c.name; }

class meterStart : public ::testing::TestWithParam<startCase> {};

} // namespace

// Over 20 s of a source: only audio at about real time earns the air,
// within about a second; anything else says once why it does not.
TEST_P(meterStart, OnlyAudioAtAboutRealTimeEarnsTheAir)
{
    if (!fixtures().made())
        GTEST_SKIP() << "sox, lame, ffmpeg or oggenc is not installed";
    const startCase &c = GetParam();
    manualClock clock;
    scopedClock useIt(clock);
    liveAudioMeter meter(c.type);
    heard h;
    std::size_t at = 0;
    const std::string none;
    feed(meter, clock, c.stream ? fixtures().*c.stream : none, c.fraction, 20, h, at);
    if (c.takes) {
        EXPECT_EQ(h.takes, 1) << h.words;
        EXPECT_LE(h.firstTakeMs, 2000) << h.words;
        EXPECT_EQ(h.giveBacks + h.noStarts, 0) << h.words;
        EXPECT_TRUE(meter.onAir());
    } else {
        EXPECT_EQ(h.takes, 0) << h.words;
        EXPECT_GE(h.noStarts, 1);
        EXPECT_NE(h.words.find(c.words), std::string::npos) << h.words;
    }
}

INSTANTIATE_TEST_SUITE_P(
    sources, meterStart,
    ::testing::Values(startCase{"Mp3", &streams::mp3, "audio/mpeg", 1.0, true, nullptr},
                      startCase{"Aac", &streams::aac, "aacp", 1.0, true, nullptr},
                      startCase{"Mp3AtTwoThirds", &streams::mp3, "mpeg", 0.67, true, nullptr},
                      startCase{"Mp3AtATenth", &streams::mp3, "mpeg", 0.1, false, "under half of real time"},
                      startCase{"Nothing", nullptr, "mpeg", 1.0, false, "it brought no audio in 10 s"},
                      startCase{"RandomBytesAsMp3", &streams::noise, "mpeg", 1.0, false, "that are no MP3 frames"},
                      startCase{"RandomBytesAsAac", &streams::noise, "aac", 1.0, false, "that are no AAC frames"},
                      startCase{"OggAsMp3", &streams::ogg, "audio/mpeg", 1.0, false, "that are no MP3 frames"},
                      startCase{"Mp3AsAac", &streams::mp3, "aacp", 1.0, false, "that are no AAC frames"},
                      startCase{"Mp3HeadersOverRandomData", &streams::junkMp3, "audio/mpeg", 1.0, false,
                                "that are no MP3 frames"},
                      startCase{"AacHeadersOverRandomData", &streams::junkAac, "aacp", 1.0, false,
                                "that are no AAC frames"},
                      // The header is junk, the audio behind it plays.
                      startCase{"Mp3BehindAHeaderOfA256MiBTag", &streams::hugeTagMp3, "audio/mpeg", 1.0, true,
                                nullptr},
                      startCase{"AacWithATag", &streams::aacAndTag, "aacp", 1.0, true, nullptr},
                      // A frame ends where a tag begins.
                      startCase{"Mp3WithATagEveryFourFrames", &streams::mp3TaggedAsItGoes, "audio/mpeg", 1.0, true,
                                nullptr},
                      startCase{"AacWithATagEveryFourFrames", &streams::aacTaggedAsItGoes, "aacp", 1.0, true,
                                nullptr}),
    [](const ::testing::TestParamInfo<startCase> &row) { return std::string(row.param.name); });

namespace {

struct onAirCase {
    const char *name;
    const std::string streams::*then;  // after 5 s of MP3 on the air; null: nothing
    double fraction;
    int64_t withinMs;  // the air is given back within this time of the change
    const char *words;
};

void PrintTo(const onAirCase &c, std::ostream *out) { *out << c.name; }

class meterOnAir : public ::testing::TestWithParam<onAirCase> {};

} // namespace

// A source on the air gives it back once with the reason when what it brings
// stops being its audio at about real time, and takes it again when its
// audio comes back.
TEST_P(meterOnAir, GivesTheAirBackAndTakesItAgain)
{
    if (!fixtures().made())
        GTEST_SKIP() << "sox, lame, ffmpeg or oggenc is not installed";
    const onAirCase &c = GetParam();
    manualClock clock;
    scopedClock useIt(clock);
    liveAudioMeter meter("audio/mpeg");
    heard before;
    std::size_t at = 0;
    feed(meter, clock, fixtures().mp3, 1.0, 5, before, at);
    ASSERT_TRUE(meter.onAir()) << before.words;

    heard after;
    std::size_t otherAt = 0;
    const std::string none;
    feed(meter, clock, c.then ? fixtures().*c.then : none, c.fraction, 15, after, otherAt);
    EXPECT_EQ(after.giveBacks, 1) << after.words;
    EXPECT_GE(after.firstGiveBackMs, 0);
    EXPECT_LE(after.firstGiveBackMs, c.withinMs) << after.words;
    EXPECT_NE(after.words.find(c.words), std::string::npos) << after.words;
    EXPECT_EQ(after.takes, 0) << after.words;
    EXPECT_FALSE(meter.onAir());

    heard back;
    feed(meter, clock, fixtures().mp3, 1.0, 5, back, at);
    EXPECT_EQ(back.takes, 1) << back.words;
    EXPECT_TRUE(meter.onAir());
}

INSTANTIATE_TEST_SUITE_P(
    changes, meterOnAir,
    ::testing::Values(onAirCase{"Silence", nullptr, 1.0, 10500, "of audio in the last 10.0 s, under half of real time"},
                      onAirCase{"ATenthOfTheRate", &streams::mp3, 0.1, 10500, "under half of real time"},
                      // 16 KB a second: the 8 KiB of junk that decide come
                      // within about half a second.
                      onAirCase{"SwitchToAac", &streams::aac, 1.0, 1000, "that are no MP3 frames"},
                      // A tone compresses to about 3 KB a second in Ogg.
                      onAirCase{"SwitchToOgg", &streams::ogg, 1.0, 4000, "that are no MP3 frames"},
                      onAirCase{"SwitchToMp3HeadersOverRandomData", &streams::junkMp3, 1.0, 1000,
                                "that are no MP3 frames"}),
    [](const ::testing::TestParamInfo<onAirCase> &row) { return std::string(row.param.name); });

// A source that alternates 1.5 s of audio with 8 KiB of junk gives the
// air back with each run of junk, and takes it again only once it has been
// off for offAfterGiveBackMs: it does not switch the air as fast as it
// flaps.
TEST(meterFlapping, AGiveBackKeepsTheSourceOffForAWhile)
{
    if (!fixtures().made())
        GTEST_SKIP() << "sox, lame, ffmpeg or oggenc is not installed";
    manualClock clock;
    scopedClock useIt(clock);
    liveAudioMeter meter("audio/mpeg");
    const std::string &mp3 = fixtures().mp3;
    const std::string &noise = fixtures().noise;
    const std::size_t secondOfAudio = mp3.size() / 10;
    const std::size_t junkBytes = 8192;
    std::size_t at = 0;
    int takes = 0;
    int giveBacks = 0;
    int64_t lastGiveBack = -1;
    std::string events;
    // 40 s at the stream's rate: 1.5 s of audio, then half a second of junk.
    for (int64_t ms = 0; ms < 40000; ms += sliceMs) {
        const int64_t inCycle = ms % 2000;
        if (inCycle < 1500) {
            const std::size_t n = secondOfAudio * sliceMs / 1000;
            const std::size_t from = at % (mp3.size() - n);
            meter.feed(mp3.data() + from, n);
            at += n;
        } else {
            const std::size_t n = junkBytes * sliceMs / 500;
            meter.feed(noise.data() + (ms % 7) * n, n);
        }
        clock.advance(sliceMs);
        const int64_t now = clock.steadyMilliseconds();
        switch (meter.judge()) {
        case liveAudioMeter::change::take:
            ++takes;
            events += "take at " + std::to_string(ms) + "\n";
            if (lastGiveBack >= 0) {
                EXPECT_GE(now - lastGiveBack, liveAudioMeter::offAfterGiveBackMs) << events;
            }
            meter.tookAir();
            break;
        case liveAudioMeter::change::giveBack:
            ++giveBacks;
            lastGiveBack = now;
            events += "give back at " + std::to_string(ms) + ": " + meter.why() + "\n";
            break;
        default:
            break;
        }
    }
    // Each stretch of audio would earn the air: without the time off, 20
    // takes.
    EXPECT_GE(takes, 2) << events;
    EXPECT_LE(takes, 7) << events;
    EXPECT_GE(giveBacks, takes - 1) << events;
}
