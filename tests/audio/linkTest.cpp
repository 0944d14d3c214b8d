// The decoder-encoder link: fan-out to encoders of different formats,
// registration and consumption errors, cross-fading, the time shift and the
// VU levels.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/crossfader.h"
#include "audio/decoderEncoderLink.h"
#include "audio/resample/polyphaseFilter.h"
#include "foundation/encoderOutputBuffer.h"
#include "foundation/stopFlag.h"
#include "pcmTestSupport.h"
#include "support/logCapture.h"
#include "support/testSupport.h"
#include "audio/vuLevels.h"

using pcmtest::bytesOf;
using pcmtest::samples;

namespace {

// Encoders are only identities to the link.
const encoderBase *fakeEncoder(const int &tag) { return reinterpret_cast<const encoderBase *>(&tag); }

samples take(decoderEncoderLink &link, const encoderBase *e) {
    const std::uint32_t n = link.encoderDataAvailable(e);
    const std::int16_t *p = link.encoderDataPtr(e);
    samples s(p, p + n / 2);
    link.encoderDataConsumed(e, n);
    return s;
}

// Consumes everything delivered to one encoder on a thread of its own and
// records every delivery.
class consumer {
public:
    consumer(decoderEncoderLink &link, const encoderBase *e) : m_link(link), m_encoder(e) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                if (m_link.encoderDataAvailable(m_encoder) > 0) {
                    m_pieces.push_back(take(m_link, m_encoder));
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
    }
    ~consumer() { stop(); }
    const std::vector<samples> &stop() {
        if (m_thread.joinable()) {
            testsupport::waitUntil([this] { return m_link.allConsumed(); });
            m_stop = true;
            m_thread.join();
        }
        return m_pieces;
    }

private:
    decoderEncoderLink &m_link;
    const encoderBase *m_encoder;
    std::atomic<bool> m_stop{false};
    std::vector<samples> m_pieces;
    std::thread m_thread;
};

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { setStopFlag(false); }
    void TearDown() override { setStopFlag(false); }
    std::atomic<double> shift{0.0};
    decoderEncoderLink link{shift};
    int a = 0, b = 0, c = 0;
};

} // namespace

TEST_F(LinkTest, FansOneBlockOutToEveryEncoderInItsOwnFormat) {
    link.registerEncoder(fakeEncoder(a), 44100, 2);
    link.registerEncoder(fakeEncoder(b), 22050, 1);
    EXPECT_TRUE(link.allConsumed());

    samples block = pcmtest::ramp(4410 * 2, 9);
    link.setDecodedData(44100, 2, block.data(), bytesOf(block));
    EXPECT_FALSE(link.allConsumed());
    EXPECT_EQ(take(link, fakeEncoder(a)), block);  // same format: copied unchanged
    EXPECT_FALSE(link.allConsumed());
    // Half the frames, less the few the filter holds back until more comes.
    const std::uint32_t first = link.encoderDataAvailable(fakeEncoder(b)) / 2;
    EXPECT_LT(first, 2205u);
    EXPECT_GT(first, 2205u - 64);
    take(link, fakeEncoder(b));
    EXPECT_TRUE(link.allConsumed());

    // A later block at another rate re-sets every resampler's input side,
    // after the held-back end of the block before.
    samples mono = pcmtest::constant(4800, 1, 1000);
    link.setDecodedData(48000, 1, mono.data(), bytesOf(mono));
    const std::uint32_t second = link.encoderDataAvailable(fakeEncoder(a)) / 4;
    EXPECT_LT(second, 4410u);
    EXPECT_GT(second, 4410u - 64);
    // The first block's held-back end, then the second's own share.
    const std::uint32_t both = link.encoderDataAvailable(fakeEncoder(b)) / 2;
    EXPECT_LT(both, 2205u - first + 2205u);
    EXPECT_GT(both, 2205u - first + 2205u - 64);
}

TEST_F(LinkTest, ConsumptionMovesThePointerAndRefusesTooMuch) {
    link.registerEncoder(fakeEncoder(a), 44100, 2);
    samples block = pcmtest::ramp(1000, 1);
    link.setDecodedData(44100, 2, block.data(), bytesOf(block));
    const std::int16_t *start = link.encoderDataPtr(fakeEncoder(a));
    link.encoderDataConsumed(fakeEncoder(a), 600);
    EXPECT_EQ(link.encoderDataPtr(fakeEncoder(a)), start + 300);
    EXPECT_EQ(link.encoderDataAvailable(fakeEncoder(a)), 1400u);
    try {
        link.encoderDataConsumed(fakeEncoder(a), 1401);
        FAIL() << "over-consumption accepted";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "encoderDataConsumed attempt to consume more data than exists [1401 1400]");
    }
    link.encoderDataConsumed(fakeEncoder(a), 1400);
    EXPECT_TRUE(link.allConsumed());
    link.waitAllConsumed();  // returns at once
}

TEST_F(LinkTest, RegistrationErrorsCarryTheirTexts) {
    link.registerEncoder(fakeEncoder(a), 44100, 2);
    samples block = pcmtest::ramp(100, 1);
    link.setDecodedData(44100, 2, block.data(), bytesOf(block));

    struct expectation {
        std::function<void()> call;
        const char *text;
    };
    const expectation cases[] = {
        {[&] { link.registerEncoder(nullptr, 44100, 2); }, "registerEncoder Attempt to register null encoder"},
        {[&] { link.registerEncoder(fakeEncoder(a), 22050, 1); }, "registerEncoder Encoder is already registered"},
        {[&] { link.unregisterEncoder(nullptr); }, "unregisterEncoder Attempt to unregister null encoder"},
        {[&] { link.unregisterEncoder(fakeEncoder(b)); }, "unregisterEncoder Encoder is not registered"},
        {[&] { link.encoderDataAvailable(fakeEncoder(b)); }, "encoderDataAvailable could not find encoder"},
        {[&] { link.encoderDataPtr(fakeEncoder(b)); }, "encoderDataPtr could not find encoder"},
        {[&] { link.encoderDataConsumed(fakeEncoder(b), 0); }, "encoderDataConsumed could not find encoder"},
    };
    for (const expectation &e : cases) {
        try {
            e.call();
            ADD_FAILURE() << "no error for " << e.text;
        } catch (const std::logic_error &error) {
            EXPECT_STREQ(error.what(), e.text);
        }
    }
    // The refused second registration left the first slot as it was.
    EXPECT_EQ(link.encoderDataAvailable(fakeEncoder(a)), 200u);

    for (auto format : {std::make_pair(0, 2), std::make_pair(44100, 0), std::make_pair(44100, 6)}) {
        EXPECT_THROW(link.registerEncoder(fakeEncoder(c), format.first, format.second), std::invalid_argument);
        EXPECT_THROW(link.setDecodedData(format.first, format.second, block.data(), bytesOf(block)),
                     std::runtime_error);
    }
    // Unregistering drops pending data: nobody is waited for any more.
    link.unregisterEncoder(fakeEncoder(a));
    EXPECT_TRUE(link.allConsumed());
}

TEST_F(LinkTest, CrossfadeDelaysEachEncoderByItsFadeLength) {
    pcmtest::scopedOption xfade("xfade", "1");
    ASSERT_TRUE(xfade.found());
    link.setCrossfade(true);
    link.registerEncoder(fakeEncoder(a), 44100, 2);
    link.registerEncoder(fakeEncoder(b), 22050, 1);
    samples second = pcmtest::constant(44100, 2, 3000);
    link.setDecodedData(44100, 2, second.data(), bytesOf(second));
    // Both delay lines took the whole second; nothing comes out yet.
    EXPECT_TRUE(link.allConsumed());
    link.setDecodedData(44100, 2, second.data(), bytesOf(second));
    EXPECT_EQ(link.encoderDataAvailable(fakeEncoder(a)), 176400u);
    // Less what b's filter holds back until more comes.
    EXPECT_LT(link.encoderDataAvailable(fakeEncoder(b)), 44100u);
    EXPECT_GT(link.encoderDataAvailable(fakeEncoder(b)), 44100u - 128);
}

// Two songs with a cross-fade between them, in blocks as large as the MP3
// decoder gives, through the real resamplers and crossfaders: what comes out
// is what went in at the output's rate, less the overlap and what the delay
// line still holds, even where one block's converted share exceeds the
// crossfader's room.
TEST_F(LinkTest, CrossfadedUpsamplingLosesNothing) {
    pcmtest::scopedOption xfade("xfade", "1");
    ASSERT_TRUE(xfade.found());
    link.setCrossfade(true);
    const int outputs[][2] = {{44100, 2}, {48000, 2}};
    const encoderBase *encoders[] = {fakeEncoder(a), fakeEncoder(b)};
    const int inputs[][2] = {{8000, 1}, {11025, 1}, {22050, 2}};
    const std::uint32_t blockBytes = 131072;
    for (const auto &in : inputs) {
        SCOPED_TRACE(std::to_string(in[0]) + "/" + std::to_string(in[1]));
        for (int i = 0; i < 2; ++i) link.registerEncoder(encoders[i], outputs[i][0], outputs[i][1]);
        std::vector<std::unique_ptr<consumer>> consumers;
        for (const encoderBase *e : encoders) consumers.push_back(std::make_unique<consumer>(link, e));

        // 10 s a song: at 8 kHz mono its first block alone makes 1.5 MiB at
        // 48 kHz stereo.
        const std::size_t songFrames = static_cast<std::size_t>(in[0]) * 10;
        const samples song = pcmtest::ramp(songFrames * in[1], 7);
        for (int s = 0; s < 2; ++s) {
            if (s == 1) link.startCrossfade();
            for (std::uint32_t done = 0; done < bytesOf(song); done += blockBytes) {
                link.waitAllConsumed();
                link.setDecodedData(in[0], in[1], song.data() + done / 2,
                                    std::min(blockBytes, bytesOf(song) - done));
            }
        }
        for (int i = 0; i < 2; ++i) {
            std::size_t outSamples = 0;
            for (const samples &piece : consumers[i]->stop()) outSamples += piece.size();
            const double outFrames = static_cast<double>(outSamples) / outputs[i][1];
            // Overlap and held-back tail: one second each; and what the
            // filter holds back until more comes, up to half its taps.
            const double ratio = static_cast<double>(outputs[i][0]) / in[0];
            const double held = polyphaseFilter(in[0], outputs[i][0]).taps() / 2 * ratio;
            const double expected = 2.0 * songFrames * ratio - 2.0 * outputs[i][0];
            EXPECT_LE(outFrames, expected + 1) << outputs[i][0];
            EXPECT_GE(outFrames, expected - held - 1) << outputs[i][0];
        }
        consumers.clear();
        for (const encoderBase *e : encoders) link.unregisterEncoder(e);
    }
}

// Songs shorter than the fade, as long as it and a little longer, through
// the link: each is heard on its own at full level, in order, every join is
// a fade (no step from one song's full level to another's), and before each
// song the link tells how long the songs before it are still heard (the
// delay of its title). The songs' samples tell where they are: where a song
// is heard alone no frame of it is lost or repeated, and the link gives the
// encoder every sample a crossfader of its format gives for the same songs.
TEST_F(LinkTest, SongsNoLongerThanTheFadeAreEachHeardAndNoneIsCutOff) {
    pcmtest::scopedOption xfade("xfade", "6");
    ASSERT_TRUE(xfade.found());
    link.setCrossfade(true);
    link.registerEncoder(fakeEncoder(a), 8000, 2);
    crossfader reference(6, 8000, 2);
    // A count step every 128 frames: a fade of 6 s at 8000 Hz spans fewer
    // than 1000 / 2 steps of either song.
    constexpr int per = 128;
    const double lengths[] = {4, 6, 7, 4, 6};
    const double heldBefore[] = {0, 4, 6, 6, 6};
    std::vector<pcmtest::countedSong> songs;
    samples out;
    samples expected;
    samples scratch(1 << 16);
    const auto play = [&](const samples &song) {
        for (std::uint32_t done = 0; done < bytesOf(song); done += 2000) {
            const std::uint32_t n = std::min(2000u, bytesOf(song) - done);
            link.setDecodedData(8000, 2, song.data() + done / 2, n);
            const samples got = take(link, fakeEncoder(a));
            out.insert(out.end(), got.begin(), got.end());
            const std::uint32_t r = reference.process(song.data() + done / 2, n, scratch.data(), bytesOf(scratch));
            expected.insert(expected.end(), scratch.begin(), scratch.begin() + r / 2);
        }
    };
    int first = 0;
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        const pcmtest::countedSong song{static_cast<std::int16_t>(1000 * (i + 1)), first,
                                        static_cast<std::size_t>(lengths[i] * 8000)};
        EXPECT_NEAR(link.heldSeconds(), heldBefore[i], 1e-9) << "song " << i + 1;
        link.startSong(lengths[i], true);
        reference.startSong(lengths[i], true);
        play(pcmtest::countedFrames(song, 0, song.frames, per));
        first += static_cast<int>(song.frames) / per + 1;
        songs.push_back(song);
    }
    // More of the last song pushes out what is held.
    pcmtest::countedSong &lastSong = songs.back();
    link.startSong(0, false);
    reference.startSong(0, false);
    play(pcmtest::countedFrames(lastSong, lastSong.frames, 6 * 8000, per));
    lastSong.frames += 6 * 8000;

    EXPECT_EQ("", pcmtest::cutsOrMissingSongs(pcmtest::channelOf(out, 0), lastSong.level, 8000u));
    EXPECT_EQ("", pcmtest::lostOrRepeatedFrames(out, songs, per));
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected);
    link.setCrossfade(false);
    EXPECT_EQ(link.heldSeconds(), 0.0);
}

// Without a cross-fade the room is the resampler's: a block whose share
// exceeds it (1 MiB at 8 kHz mono is 12 MiB at 48 kHz stereo) arrives whole,
// in pieces.
TEST_F(LinkTest, ABlockLargerThanTheResamplersRoomArrivesWhole) {
    link.registerEncoder(fakeEncoder(a), 48000, 2);
    consumer taker(link, fakeEncoder(a));
    const samples block = pcmtest::ramp(524288, 3);
    link.setDecodedData(8000, 1, block.data(), bytesOf(block));
    std::size_t outSamples = 0;
    std::size_t pieces = 0;
    for (const samples &piece : taker.stop()) {
        outSamples += piece.size();
        ++pieces;
    }
    const double held = polyphaseFilter(8000, 48000).taps() / 2 * 6.0;
    EXPECT_LE(static_cast<double>(outSamples) / 2, 524288.0 * 6);
    EXPECT_GE(static_cast<double>(outSamples) / 2, 524288.0 * 6 - held - 1);
    EXPECT_GE(pieces, 2u);
}

// A file whose header claims a rate of a few samples a second (1 Hz here:
// a minute of 60 frames) would leave the resampler holding back more of its
// end than the room takes, and every song after it in another format would
// be refused: such a rate is refused, and the next song plays whole.
TEST_F(LinkTest, ARateOfAFewSamplesASecondIsRefusedAndTheNextSongPlays) {
    link.registerEncoder(fakeEncoder(a), 44100, 2);
    consumer taker(link, fakeEncoder(a));
    const samples absurd(60 * 2, 8000);
    // The rates the decoders refuse at open (audio/carriedRates.h), refused
    // here too.
    for (const int rate : {1, 99, 100, 7999, 384001, -1}) {
        EXPECT_THROW(link.setDecodedData(rate, 2, absurd.data(), bytesOf(absurd)), std::runtime_error) << rate;
    }
    const samples song = pcmtest::ramp(44100, 2);
    EXPECT_NO_THROW(link.setDecodedData(44100, 2, song.data(), bytesOf(song)));
    std::size_t outSamples = 0;
    for (const samples &piece : taker.stop()) outSamples += piece.size();
    EXPECT_EQ(outSamples, song.size());
}

// Songs in other formats than the output's, one after another: each keeps
// all its samples, in place. Output frame k of a song is the song at time
// k / outRate from its start, and each song starts right after the last
// output of the one before (ceil(frames x out / in) of them): no song is
// shifted, none loses its end, none overlaps its neighbour. The same rate
// with another channel count is converted sample by sample.
TEST_F(LinkTest, SongsInOtherFormatsKeepAllTheirSamplesInPlace) {
    const double pi = 3.14159265358979323846;
    struct song {
        int rate, channels;
        double seconds, hz;
    };
    // A song's tone under a smooth rise and fall of 10 ms at its ends.
    auto value = [pi](const song &s, double t) {
        const double edge = std::min(std::min(t, s.seconds - t) / 0.01, 1.0);
        const double envelope = edge <= 0 ? 0 : 0.5 - 0.5 * std::cos(pi * edge);
        return envelope * 12000 * std::sin(2 * pi * s.hz * t);
    };
    auto frames = [](const song &s) { return static_cast<std::size_t>(s.seconds * s.rate) + 3; };
    struct run {
        int outRate, outChannels;
        std::vector<song> songs;
    };
    const run runs[] = {
        // A mono song between stereo ones, all at the output's rate.
        {44100, 2, {{44100, 2, 0.2, 500}, {44100, 1, 0.2, 700}, {44100, 2, 0.2, 900}}},
        // Changes of rate and channel count.
        {22050, 2, {{44100, 2, 0.2, 500}, {48000, 1, 0.2, 700}, {44100, 2, 0.2, 900}, {48000, 2, 0.1, 300}}},
        {48000, 1, {{44100, 2, 0.2, 600}, {22050, 1, 0.2, 800}, {32000, 2, 0.2, 400}, {44100, 2, 0.1, 300}}},
    };
    for (const run &r : runs) {
        SCOPED_TRACE(std::to_string(r.outRate) + "/" + std::to_string(r.outChannels));
        link.registerEncoder(fakeEncoder(a), r.outRate, r.outChannels);
        samples out;
        for (const song &s : r.songs) {
            samples in;
            for (std::size_t i = 0; i < frames(s); ++i) {
                const auto v = static_cast<std::int16_t>(std::lround(value(s, static_cast<double>(i) / s.rate)));
                for (int ch = 0; ch < s.channels; ++ch) in.push_back(v);
            }
            for (std::size_t at = 0; at < in.size(); at += 1152u * s.channels) {
                const std::size_t n = std::min<std::size_t>(1152u * s.channels, in.size() - at);
                link.setDecodedData(s.rate, s.channels, in.data() + at, static_cast<std::uint32_t>(n * 2));
                const samples piece = take(link, fakeEncoder(a));
                out.insert(out.end(), piece.begin(), piece.end());
            }
        }
        // Every song but the last is complete: the next one ended it.
        std::size_t start = 0;
        for (std::size_t i = 0; i + 1 < r.songs.size(); ++i) {
            const song &s = r.songs[i];
            const std::size_t count = (frames(s) * static_cast<std::size_t>(r.outRate) + s.rate - 1) / s.rate;
            ASSERT_LE((start + count) * r.outChannels, out.size()) << "song " << i;
            for (std::size_t k = 0; k < count; ++k) {
                const double want = value(s, static_cast<double>(k) / r.outRate);
                for (int ch = 0; ch < r.outChannels; ++ch) {
                    ASSERT_NEAR(out[(start + k) * r.outChannels + ch], want, 8)
                        << "song " << i << " frame " << k << " of " << count;
                }
            }
            start += count;
        }
        link.unregisterEncoder(fakeEncoder(a));
    }
}

// An encoder whose share of even one input frame would exceed the room is
// never fed in part: the rates the station carries keep every frame's share
// within the room, and an input rate below them, whose share at an encoder of
// 200 MHz would not fit, is refused loudly before any frame is tried.
TEST_F(LinkTest, AFrameThatCannotFitIsRefused) {
    // No cross-fade, whose delay line would hold a second at that rate.
    pcmtest::scopedOption xfade("xfade", "0");
    ASSERT_TRUE(xfade.found());
    link.registerEncoder(fakeEncoder(a), 200000000, 2);
    samples block = pcmtest::ramp(2, 1);
    EXPECT_EQ(testsupport::thrownText([&] { link.setDecodedData(100, 1, block.data(), bytesOf(block)); }),
              "setDecodedData unsupported PCM format 100/1 (rate must be 8000 to 384000 Hz and channels 1 or 2)");
    EXPECT_EQ(link.encoderDataAvailable(fakeEncoder(a)), 0u);
}

TEST_F(LinkTest, PositiveShiftDropsAudioAcrossBlocks) {
    link.registerEncoder(fakeEncoder(a), 44100, 2);
    shift = 2.5;  // 441,000 bytes at 44100 Hz stereo
    samples block = pcmtest::ramp(50000, 1);  // 100,000 bytes
    link.setDecodedData(44100, 2, block.data(), bytesOf(block));
    EXPECT_TRUE(link.allConsumed());
    EXPECT_NEAR(shift.load(), 2.5 - 100000.0 / 4 / 44100, 1e-9);
    std::uint64_t delivered = 0;
    for (int i = 0; i < 4; ++i) {
        link.setDecodedData(44100, 2, block.data(), bytesOf(block));
        delivered += link.encoderDataAvailable(fakeEncoder(a));
        if (link.encoderDataAvailable(fakeEncoder(a)) > 0) {
            // The part after the dropped bytes comes out.
            EXPECT_EQ(link.encoderDataPtr(fakeEncoder(a))[0], block[(441000 - 400000) / 2]);
            take(link, fakeEncoder(a));
        }
    }
    EXPECT_EQ(delivered, 5u * 100000 - 441000);
    EXPECT_NEAR(shift.load(), 0.0, 1e-9);
    // The next block goes through whole once the remainder was cleared.
    shift = 0.0;
    link.setDecodedData(44100, 2, block.data(), bytesOf(block));
    EXPECT_EQ(link.encoderDataAvailable(fakeEncoder(a)), 100000u);
}

TEST_F(LinkTest, TinyShiftRoundsToNoFrame) {
    link.registerEncoder(fakeEncoder(a), 44100, 2);
    shift = 0.00001;
    samples block = pcmtest::ramp(2304, 1);
    link.setDecodedData(44100, 2, block.data(), bytesOf(block));
    EXPECT_EQ(shift.load(), 0.0);
    EXPECT_EQ(take(link, fakeEncoder(a)), block);
}

TEST_F(LinkTest, NegativeShiftAppendsSilenceInOneSecondPieces) {
    link.registerEncoder(fakeEncoder(a), 44100, 2);
    consumer reader(link, fakeEncoder(a));
    shift = -1.0;
    samples block = pcmtest::ramp(2304, 3, 1);  // 4,608 bytes
    link.setDecodedData(44100, 2, block.data(), bytesOf(block));
    EXPECT_EQ(shift.load(), 0.0);
    const std::vector<samples> &pieces = reader.stop();
    ASSERT_EQ(pieces.size(), 2u);
    ASSERT_EQ(pieces[0].size() * 2, 176400u);
    ASSERT_EQ(pieces[1].size() * 2, 4608u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), pieces[0].begin()));
    for (std::size_t i = block.size(); i < pieces[0].size(); ++i) ASSERT_EQ(pieces[0][i], 0) << i;
    for (std::int16_t s : pieces[1]) ASSERT_EQ(s, 0);
}

TEST_F(LinkTest, ASkipOrANewShiftCutsALongSilenceShort) {
    for (const bool bySkip : {true, false}) {
        SCOPED_TRACE(bySkip ? "skip" : "new shift");
        link.registerEncoder(fakeEncoder(a), 48000, 1);
        std::atomic<bool> skip{false};
        link.setShiftInterruption([&] { return skip.load(); });
        std::atomic<int> pieces{0};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done) {
                if (link.encoderDataAvailable(fakeEncoder(a)) > 0) {
                    take(link, fakeEncoder(a));
                    if (++pieces == 3) {
                        if (bySkip)
                            skip = true;
                        else
                            shift = 5.0;
                    }
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
        shift = -decoderEncoderLink::maxTimeShiftSeconds;
        samples block = pcmtest::ramp(4800, 1);
        link.setDecodedData(48000, 1, block.data(), bytesOf(block));
        done = true;
        reader.join();
        EXPECT_GE(pieces.load(), 3);
        EXPECT_LE(pieces.load(), 4);
        // A new shift waits for the next block.
        EXPECT_EQ(shift.load(), bySkip ? 0.0 : 5.0);
        shift = 0.0;
        link.setShiftInterruption(nullptr);
        link.unregisterEncoder(fakeEncoder(a));
    }
}

TEST_F(LinkTest, LongNegativeShiftCostsOneSecondOfMemoryAndStopsOnTheStopFlag) {
    link.registerEncoder(fakeEncoder(a), 48000, 1);
    std::atomic<int> pieces{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            if (link.encoderDataAvailable(fakeEncoder(a)) > 0) {
                take(link, fakeEncoder(a));
                if (++pieces == 5) setStopFlag(true);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    shift = -36000.0;  // ten hours; the rest is dropped once the run stops
    samples block = pcmtest::ramp(4800, 1);
    link.setDecodedData(48000, 1, block.data(), bytesOf(block));
    done = true;
    reader.join();
    setStopFlag(false);
    EXPECT_GE(pieces.load(), 5);
    EXPECT_LE(pieces.load(), 6);
}

TEST(VuLevels, FollowTheLogarithmicScale) {
    struct row {
        int channels;
        std::int16_t left, right;
        int expectLeft, expectRight;
    };
    const row rows[] = {
        {2, 0, 0, 0, 0},          {2, 29491, 29492, 99, 100}, {2, -32768, 540, 102, 0},
        {2, 541, -1000, 0, 15},   {1, 29492, 29492, 100, 0},  {1, 3000, 3000, 42, 0},
    };
    for (const row &r : rows) {
        samples s(64);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = (r.channels == 2 && (i & 1)) ? r.right : r.left;
        int left = -5, right = -5;
        calcVULevels(r.channels, s.data(), static_cast<std::uint32_t>(s.size()), left, right);
        EXPECT_EQ(left, r.expectLeft) << r.left;
        EXPECT_EQ(right, r.expectRight) << r.right;
    }
    int left = -5, right = -5;
    calcVULevels(2, nullptr, 0, left, right);
    EXPECT_EQ(left + right, 0);
    const std::int16_t lone = 20000;
    calcVULevels(2, &lone, 1, left, right);  // no whole frame: nothing to measure
    EXPECT_EQ(left + right, 0);
}

TEST_F(LinkTest, ShiftedDeliveryLogsEachPiece) {
    testsupport::LogCapture log;
    link.registerEncoder(fakeEncoder(a), 44100, 2);
    consumer reader(link, fakeEncoder(a));
    shift = -1.0;
    samples block = pcmtest::ramp(2304, 1);
    link.setDecodedData(44100, 2, block.data(), bytesOf(block));
    reader.stop();
    log.flush();
    EXPECT_TRUE(log.contains("D\tmsg:setDecodedData = 0 amt=181008"));
    EXPECT_TRUE(log.contains("D\tmsg:setDecodedData = 0 amt=4608"));
}

namespace {

// An encoder whose ring is full, waiting on a thread of its own for room or
// for another output that waits for audio; the stop flag ends the wait of a
// test that would otherwise hang.
class roomWaiter {
public:
    roomWaiter(decoderEncoderLink &link, const encoderBase *e, encoderOutputBuffer &ring) {
        const std::string full(ring.freeSpace(), 'x');
        ring.write(full.data(), static_cast<std::uint32_t>(full.size()));
        m_thread = std::thread([&link, e, &ring, this] {
            link.waitForRoom(e, ring, [&] {
                ++m_tests;
                return stopFlag() || ring.freeSpace() > 0 || link.anotherOutputWaits(e);
            });
            m_ended = !stopFlag();
        });
        testsupport::waitUntil([this] { return m_tests > 0; });
    }
    ~roomWaiter() {
        setStopFlag(true);
        m_thread.join();
    }
    roomWaiter(const roomWaiter &) = delete;
    roomWaiter &operator=(const roomWaiter &) = delete;

    // True once the wait ended by its condition (not by the stop flag).
    bool ended() const { return m_ended; }

private:
    std::atomic<int> m_tests{0};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

std::string readAll(encoderOutputBuffer &ring) {
    std::string out(ring.stored() + 1, '\0');
    out.resize(ring.read(&out[0], static_cast<std::uint32_t>(out.size())));
    return out;
}

} // namespace

// An encoder waits for room in its full ring until another output takes
// all its audio and waits for more: then it drops its own oldest audio. The
// other output comes to wait either when its reader drains its ring after
// its share was consumed, or when its share is consumed after its reader
// drained the ring; the second used to be missed, and the encoder slept on
// while every output starved.
TEST_F(LinkTest, AnEncoderWaitingForRoomWakesWhenAnotherOutputComesToWait) {
    for (const bool shareFirst : {true, false}) {
        SCOPED_TRACE(shareFirst ? "share consumed, then ring drained" : "ring drained, then share consumed");
        setStopFlag(false);
        // The rings outlive the link, which detaches from them as it goes.
        encoderOutputBuffer fullRing, otherRing;
        decoderEncoderLink l{shift};
        l.registerEncoder(fakeEncoder(a), 44100, 2);
        l.registerEncoder(fakeEncoder(b), 44100, 2);
        l.attachOutput(fakeEncoder(a), fullRing);
        l.attachOutput(fakeEncoder(b), otherRing);
        const samples block(882, 100);
        l.setDecodedData(44100, 2, block.data(), static_cast<std::uint32_t>(bytesOf(block)));
        take(l, fakeEncoder(a));
        otherRing.write("abc", 3);

        roomWaiter waiter(l, fakeEncoder(a), fullRing);
        // The first step alone leaves the other output short of waiting:
        // the waiter is not woken for it.
        if (shareFirst)
            take(l, fakeEncoder(b));
        else
            readAll(otherRing);
        EXPECT_EQ(l.roomWakeups(), 0u);
        EXPECT_FALSE(waiter.ended());
        if (shareFirst)
            readAll(otherRing);
        else
            take(l, fakeEncoder(b));
        EXPECT_TRUE(testsupport::waitUntil([&] { return waiter.ended(); }))
            << "the waiting encoder was not woken";
        EXPECT_EQ(l.roomWakeups(), 1u);
    }
}

// Reads that leave another ring holding audio do not wake an encoder that
// waits for room: with many outputs, each would wake at every read of any
// ring. Its own ring's read wakes it.
TEST_F(LinkTest, OnlyItsOwnRingsReadsAndAnotherOutputComingToWaitWakeAWaitingEncoder) {
    encoderOutputBuffer fullRing, otherRing;
    link.registerEncoder(fakeEncoder(a), 44100, 2);
    link.registerEncoder(fakeEncoder(b), 44100, 2);
    link.attachOutput(fakeEncoder(a), fullRing);
    link.attachOutput(fakeEncoder(b), otherRing);
    const std::string audio(1000, 'y');
    otherRing.write(audio.data(), static_cast<std::uint32_t>(audio.size()));
    const std::uint64_t before = link.roomWakeups();
    {
        roomWaiter waiter(link, fakeEncoder(a), fullRing);
        char piece[10];
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(otherRing.read(piece, sizeof piece), sizeof piece);
        EXPECT_EQ(link.roomWakeups(), before);
        // The last read drains it: that may make the other output one that
        // waits, so the encoder is asked.
        readAll(otherRing);
        EXPECT_EQ(link.roomWakeups(), before + 1);
        EXPECT_TRUE(testsupport::waitUntil([&] { return waiter.ended(); }));
    }
    // Its own reader's read ends the wait as well, with no help of the link.
    setStopFlag(false);
    otherRing.write("z", 1);
    {
        roomWaiter waiter(link, fakeEncoder(a), fullRing);
        char one;
        fullRing.read(&one, 1);
        EXPECT_TRUE(testsupport::waitUntil([&] { return waiter.ended(); }));
    }
    EXPECT_EQ(link.roomWakeups(), before + 1);
    // The rings go before the fixture's link: their slots go first.
    link.unregisterEncoder(fakeEncoder(a));
    link.unregisterEncoder(fakeEncoder(b));
}

// An encoder reads its share through encoderDataPtr() without the link's
// lock, so a delivery must not write its slot before all of it was consumed.
// Once the run stops, the decode thread's wait for the encoders ends at once
// and a live source's last blocks (a relay's or a DJ's end) still come: they
// are dropped while a share is pending, and the share being read stays as it
// was.
TEST_F(LinkTest, ADeliveryAfterTheStopLeavesAShareBeingReadUntouched) {
    link.registerEncoder(fakeEncoder(a), 44100, 2);
    const samples first = pcmtest::ramp(2304, 3);
    link.setDecodedData(44100, 2, first.data(), bytesOf(first));
    const std::int16_t *reading = link.encoderDataPtr(fakeEncoder(a));

    setStopFlag(true);
    link.waitAllConsumed();  // ends at once, with the share still pending
    const samples last = pcmtest::constant(1152, 2, 7);
    link.setDecodedData(44100, 2, last.data(), bytesOf(last));

    EXPECT_EQ(samples(reading, reading + first.size()), first);
    EXPECT_EQ(link.encoderDataAvailable(fakeEncoder(a)), bytesOf(first));
    EXPECT_EQ(link.encoderDataPtr(fakeEncoder(a)), reading);
}

// A writer that delivers blocks without waiting for the encoders in between
// waits in the link instead: each block reaches the encoder whole and in
// order, and no share is written while its encoder reads it.
TEST_F(LinkTest, BlocksDeliveredWithoutAWaitReachTheEncoderWholeAndInOrder) {
    link.registerEncoder(fakeEncoder(a), 44100, 2);
    consumer reader(link, fakeEncoder(a));
    samples sent;
    for (int i = 0; i < 50; ++i) {
        const samples block = pcmtest::ramp(1152 * 2, 5, i * 1000);
        link.setDecodedData(44100, 2, block.data(), bytesOf(block));
        sent.insert(sent.end(), block.begin(), block.end());
    }
    samples received;
    for (const samples &piece : reader.stop()) {
        ASSERT_EQ(piece.size(), 1152u * 2);
        received.insert(received.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(received, sent);
}
