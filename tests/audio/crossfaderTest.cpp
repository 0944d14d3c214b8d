// The crossfader and its delay line: delay, fade weights, clamping, the
// overlap arithmetic, the pass-through and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "audio/crossfader.h"
#include "audio/slowerCircularBuffer.h"
#include "pcmTestSupport.h"
#include "support/logCapture.h"

using pcmtest::bytesOf;
using pcmtest::samples;

namespace {

// Runs in through the crossfader in blocks of blockBytes and returns all output.
samples feed(crossfader &x, const samples &in, std::uint32_t blockBytes = 17640) {
    samples out;
    samples scratch(1 << 19);
    const char *p = reinterpret_cast<const char *>(in.data());
    for (std::uint32_t done = 0; done < bytesOf(in);) {
        const std::uint32_t n = std::min(blockBytes, bytesOf(in) - done);
        const std::uint32_t r = x.process(reinterpret_cast<const std::int16_t *>(p + done), n,
                                          scratch.data(), bytesOf(scratch));
        out.insert(out.end(), scratch.begin(), scratch.begin() + r / 2);
        done += n;
    }
    return out;
}

} // namespace

TEST(SlowerCircularBuffer, WrapsAndRefusesOverrunAndUnderrun) {
    slowerCircularBuffer<char, nullLock> ring(8);
    char out[8] = {};
    ring.writeTHROW("abcdef", 6);
    ring.readTHROW(out, 4);
    EXPECT_EQ(std::string(out, 4), "abcd");
    ring.writeTHROW("ghijkl", 6);  // wraps past the end
    EXPECT_TRUE(ring.isFull());
    EXPECT_EQ(ring.freeSpace(), 0u);
    try {
        ring.writeTHROW("x", 1);
        FAIL() << "overrun accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "writeTHROW buffer overrun");
    }
    ring.readTHROW(out, 8);
    EXPECT_EQ(std::string(out, 8), "efghijkl");
    ring.writeTHROW("mn", 2);
    try {
        ring.readTHROW(out, 3);
        FAIL() << "underrun accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "readTHROW buffer underrun");
    }
    EXPECT_EQ(ring.count(), 2u);  // the failed read changed nothing
    ring.readTHROW(out, 2);
    EXPECT_EQ(std::string(out, 2), "mn");
}

TEST(Crossfader, DelaysByOneFullDelayLine) {
    crossfader x(1, 44100, 2);
    ASSERT_EQ(x.capacity(), 176400u);
    const samples in = pcmtest::ramp(44100 * 2 * 3, 3);
    const samples out = feed(x, in, 4608);
    // Everything but the last 176,400 bytes came out, unchanged and in order.
    ASSERT_EQ(out.size(), in.size() - 88200);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
}

TEST(Crossfader, AFadeOnAnEmptyDelayLineChangesNothing) {
    crossfader x(1, 44100, 2);
    x.startSong(0, true);
    EXPECT_EQ(x.fadeLeft(), 0u);
    const samples in = pcmtest::ramp(44100 * 2 * 2, 5);
    const samples out = feed(x, in);
    ASSERT_EQ(out.size(), in.size() - 88200);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
}

TEST(Crossfader, FullFadeWeightsOldAudioFromOneDownToOneOverC) {
    const std::int16_t oldValue = 20000;
    const std::int16_t newValue = -10000;
    crossfader x(1, 44100, 2);
    feed(x, pcmtest::constant(44100 * 2, 2, oldValue));  // a 2 s song fills the delay line
    x.startSong(0, true);
    EXPECT_EQ(x.fadeLeft(), 176400u);

    const samples out = feed(x, pcmtest::constant(44100 * 3, 2, newValue), 17640);
    const double c = 88200;
    ASSERT_GE(out.size(), 88200u);
    EXPECT_EQ(out[0], oldValue);  // x = 1
    for (std::size_t i : {std::size_t(1), std::size_t(1000), std::size_t(44100), std::size_t(88199)}) {
        const double w = (c - double(i)) / c;
        EXPECT_EQ(out[i], static_cast<std::int16_t>(static_cast<int>(oldValue * w + newValue * (1 - w))))
            << "position " << i;
    }
    EXPECT_EQ(x.fadeLeft(), 0u);
    // Of three seconds of new audio, the first was mixed into the fade, the
    // second refilled the delay line and came out as the third arrived, and
    // the third is held: output = input - overlap - delay.
    EXPECT_EQ(out.size(), 88200u + 88200u);
    for (std::size_t i = 88200; i < out.size(); ++i) ASSERT_EQ(out[i], newValue) << i;
}

// The fade is as long as both songs can give: no more of the old song than
// the line holds of it at full level, less a second of its own; at most half
// of the new song, less a second at full level after it; left out below a
// second. Line of 6 s at 1 kHz mono.
TEST(Crossfader, FadesAreShortenedToWhatBothSongsCanGiveOrLeftOut) {
    struct fadeCase {
        double oldSeconds, newSeconds;
        bool fade;
        double expectedSeconds;
    };
    const fadeCase cases[] = {
        {20, 20, true, 6},   {20, 0, true, 6},     {20, 20, false, 0}, {20, 4, true, 2},
        {20, 1.5, true, 0},  {20, 2.5, true, 1.25}, {4, 20, true, 3},   {2, 20, true, 1},
        {1.5, 20, true, 0},  {6, 6, true, 3},       {7, 7, true, 3.5},
    };
    for (const fadeCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.oldSeconds) + " s then " + std::to_string(c.newSeconds) + " s");
        crossfader x(6, 1000, 1);
        x.startSong(c.oldSeconds, true);
        feed(x, pcmtest::constant(static_cast<std::size_t>(c.oldSeconds * 1000), 1, 1000), 500);
        x.startSong(c.newSeconds, c.fade);
        EXPECT_EQ(x.fadeLeft(), static_cast<std::uint32_t>(c.expectedSeconds * 2000));
    }
}

// A fade takes only the end of what the line holds of the old song, from
// full level: the audio before it comes out as it was.
TEST(Crossfader, AShortenedFadeStartsAtFullWeightAtTheOldSongsEnd) {
    crossfader x(6, 1000, 1);
    std::size_t out = feed(x, pcmtest::constant(20000, 1, 1000), 500).size();
    x.startSong(4, true);  // 2 s of fade
    ASSERT_EQ(x.fadeLeft(), 4000u);
    const samples next = feed(x, pcmtest::constant(4000, 1, 3000), 500);
    const samples tail = feed(x, pcmtest::constant(6000, 1, 0), 500);  // pushes the rest out
    samples all(next);
    all.insert(all.end(), tail.begin(), tail.end());
    out += all.size();
    ASSERT_EQ(all.size(), 8000u);
    // 4 s of the old song at full level, the 2 s fade from it, then the
    // new song's 2 s at full level.
    for (std::size_t i = 0; i < 4000; ++i) ASSERT_EQ(all[i], 1000) << i;
    EXPECT_EQ(all[4000], 1000);
    for (std::size_t i = 4001; i < 6000; ++i) ASSERT_GT(all[i], all[i - 1] - 1) << i;
    for (std::size_t i = 6000; i < 8000; ++i) ASSERT_EQ(all[i], 3000) << i;
    EXPECT_EQ(out + 2000 + 6000, 20000u + 4000 + 6000);  // less the overlap and the line
}

// A song that ends inside its own fade-in (shorter than it said): the old
// song goes on fading out over silence, the next song starts after it with
// no fade of its own, and nothing but the overlap made is lost.
TEST(Crossfader, ASongEndingInsideItsFadeInLetsTheOldSongFadeOutAndLosesNothing) {
    crossfader x(6, 1000, 1);
    std::size_t out = feed(x, pcmtest::constant(20000, 1, 1000), 500).size();
    x.startSong(4, true);  // 2 s of fade, of which only 1 s comes
    ASSERT_EQ(x.fadeLeft(), 4000u);
    out += feed(x, pcmtest::constant(1000, 1, 3000), 500).size();
    x.startSong(20, true);
    EXPECT_EQ(x.fadeLeft(), 0u) << "the song that ended early gives no fade";
    const samples last = feed(x, pcmtest::constant(6000, 1, 3000), 500);
    out += last.size();
    EXPECT_EQ(out, 20000u + 1000 + 6000 - 1000 - 6000);  // less the 1 s overlap and the line
    ASSERT_EQ(last.size(), 6000u);
    EXPECT_EQ(last[5000], 500);  // half way down the old song's fade
    EXPECT_EQ(last[5999], 0);
    for (std::size_t i = 5001; i < 6000; ++i) ASSERT_LE(last[i], last[i - 1]) << i;
}

// Songs shorter than the fade, as long as it and a little longer, one after
// another: each is heard at full level on its own for at least a second, in
// order, and every join is a fade (no step from one song's full level to
// another's). The songs' samples tell where they are: where a song is heard
// alone no frame of it is lost or repeated, and what went in is what came
// out, the overlaps of the fades and what the delay line holds.
TEST(Crossfader, SongsNoLongerThanTheFadeAreEachHeardAndNoneIsCutOff) {
    // A count step every 32 frames: a fade of 12 s at 1000 Hz spans fewer
    // than 1000 / 2 steps of either song.
    constexpr int per = 32;
    for (const int fadeSeconds : {6, 12}) {
        SCOPED_TRACE(std::to_string(fadeSeconds) + " s fade");
        crossfader x(fadeSeconds, 1000, 2);
        const double lengths[] = {4, 6, 7, 4, 4, 12, 13, 6, 6, 2};
        std::vector<pcmtest::countedSong> songs;
        samples out;
        std::size_t framesIn = 0;
        std::size_t overlapBytes = 0;
        int first = 0;
        for (const double seconds : lengths) {
            const pcmtest::countedSong song{static_cast<std::int16_t>(1000 * (songs.size() + 1)), first,
                                            static_cast<std::size_t>(seconds * 1000)};
            x.startSong(seconds, true);
            overlapBytes += x.fadeLeft();
            const samples got = feed(x, pcmtest::countedFrames(song, 0, song.frames, per), 700);
            out.insert(out.end(), got.begin(), got.end());
            framesIn += song.frames;
            first += static_cast<int>(song.frames) / per + 1;
            songs.push_back(song);
        }
        // More of the last song pushes out what is held.
        pcmtest::countedSong &lastSong = songs.back();
        const std::size_t more = std::size_t(fadeSeconds) * 1000;
        x.startSong(0, false);
        EXPECT_EQ(x.fadeLeft(), 0u);
        const samples got = feed(x, pcmtest::countedFrames(lastSong, lastSong.frames, more, per), 700);
        out.insert(out.end(), got.begin(), got.end());
        lastSong.frames += more;
        framesIn += more;

        EXPECT_EQ("", pcmtest::cutsOrMissingSongs(pcmtest::channelOf(out, 0), lastSong.level, 1000u));
        EXPECT_EQ("", pcmtest::lostOrRepeatedFrames(out, songs, per));
        EXPECT_EQ(framesIn * 4, out.size() * 2 + overlapBytes + x.heldBytes());
    }
}

TEST(Crossfader, MixingNeverWrapsAndTotalOutputIsInputMinusOverlap) {
    const std::int16_t extremes[] = {32767, -32768};
    for (std::int16_t v : extremes) {
        crossfader x(1, 8000, 2);
        const samples first = pcmtest::constant(24000, 2, v);
        std::size_t outTotal = feed(x, first, 3000).size();
        x.startSong(0, true);
        const std::uint32_t overlap = x.fadeLeft();
        const samples second = pcmtest::constant(20000, 2, v);
        const samples out = feed(x, second, 3000);
        outTotal += out.size();
        for (std::size_t i = 0; i < overlap / 2; ++i) {
            ASSERT_TRUE(out[i] == v || out[i] == v - (v > 0 ? 1 : -1)) << i << " " << out[i];
        }
        // What went in = what came out + the overlap + what the delay holds.
        EXPECT_EQ((first.size() + second.size()) * 2, outTotal * 2 + overlap + x.capacity());
    }
}

// Too little output room is refused before anything is taken, in the delay
// and in the fade alike, with and without a delay line: no audio is dropped.
TEST(Crossfader, TooLittleRoomIsRefusedAndTakesNothing) {
    for (const int seconds : {0, 1}) {
        for (const bool fading : {false, true}) {
            SCOPED_TRACE(std::to_string(seconds) + (fading ? " s, fading" : " s"));
            crossfader x(seconds, 8000, 1);
            const samples first = pcmtest::ramp(16000, 1);
            std::size_t outTotal = feed(x, first, 4000).size();
            if (fading) x.startSong(0, true);
            const std::uint32_t overlap = x.fadeLeft();
            const samples second = pcmtest::ramp(16000, 1, 3);
            samples out(8000);
            try {
                x.process(second.data(), bytesOf(second), out.data(), bytesOf(second) - 2);
                ADD_FAILURE() << "too little room accepted";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "process output room too small (31998 bytes for 32000 bytes of input)");
            }
            EXPECT_EQ(x.fadeLeft(), overlap);
            outTotal += feed(x, second, 4000).size();
            EXPECT_EQ((first.size() + second.size()) * 2, outTotal * 2 + overlap + x.capacity());
        }
    }
}

TEST(Crossfader, ZeroOrNegativeLengthPassesAudioThrough) {
    for (int seconds : {0, -3}) {
        crossfader x(seconds, 44100, 2);
        EXPECT_EQ(x.capacity(), 0u);
        x.startSong(0, true);
        const samples in = pcmtest::ramp(5000, 7);
        EXPECT_EQ(feed(x, in, 1000), in);
    }
}

TEST(Crossfader, RefusesBadFormatsAndOverlongDelays) {
    const int bad[][3] = {{1, 0, 2}, {1, 44100, 3}, {1, -1, 1}, {100000, 48000, 2}, {2147483647, 8000, 1}};
    for (const auto &b : bad) {
        EXPECT_THROW(crossfader(b[0], b[1], b[2]), std::runtime_error) << b[0] << " " << b[1] << " " << b[2];
    }
    crossfader x(1, 44100, 2);
    EXPECT_THROW(x.reset(30000, 48000, 2), std::runtime_error);
    EXPECT_EQ(x.capacity(), 176400u);  // unchanged by the refused reset
}

TEST(Crossfader, LogsSecondsInAndOutWhenDestroyed) {
    testsupport::LogCapture log;
    {
        crossfader x(1, 22050, 1);
        feed(x, pcmtest::constant(22050 * 5 / 2, 1, 1));
    }
    log.flush();
    EXPECT_TRUE(log.contains("I\tmsg:[CROSSFADER] in=2.5 out=1.5")) << testing::PrintToString(log.lines());
}
