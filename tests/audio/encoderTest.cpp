// The encoders without external tools: the AAC profile and channel-mode
// tables, the factory's type rules, demand_process failures, and the encoder
// threads working with the real decoder-encoder link.

#include "audio/decoderEncoderLink.h"
#include "audio/encoders/aacenc.h"
#include "audio/encoders/encoderFactory.h"
#include "audio/encoders/mp3enc.h"
#include "config/config.h"
#include "foundation/encoderOutputBuffer.h"
#include "foundation/stopFlag.h"
#include "platform/aacEncoderKit.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

using testsupport::waitUntil;

namespace {

// (M_PI is not in the standard, and the Windows build's headers leave it out.)
constexpr double encoderTestPi = 3.14159265358979323846;

// True when fdk-aac encodes AAC (every profile as asked); false in a build
// without it, where libavcodec encodes AAC-LC.
bool fdkAac() { return aacEncoderKit::library().rfind("fdk-aac ", 0) == 0; }

std::vector<int16_t> tone(int rate, int channels, double seconds)
{
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<int16_t> out(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out[i * channels + c] =
                static_cast<int16_t>(12000 * std::sin(2 * encoderTestPi * 1000.0 * i / rate));
    return out;
}

encoderInfo makeInfo(const char *type, int rate, int channels, int bitRate)
{
    encoderInfo info;
    info.type = type;
    info.samplerate = rate;
    info.channels = channels;
    info.bitrate = bitRate;
    return info;
}

template <typename F>
std::string thrownText(F &&f)
{
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Clears the global stop flag before and after a test that sets it.
struct stopFlagGuard {
    stopFlagGuard() { setStopFlag(false); }
    ~stopFlagGuard() { setStopFlag(false); }
};

// Delivers PCM to the link in blocks from its own thread, waiting for every
// encoder to consume each block as the decode thread does.
class feeder {
public:
    feeder(decoderEncoderLink &link, std::vector<int16_t> pcm, int rate, int channels,
           size_t blockSamples)
        : m_thread([this, &link, pcm = std::move(pcm), rate, channels, blockSamples] {
              for (size_t pos = 0; pos < pcm.size() && !stopFlag(); pos += blockSamples) {
                  const size_t n = std::min(blockSamples, pcm.size() - pos);
                  link.setDecodedData(rate, channels, pcm.data() + pos,
                                      static_cast<uint32_t>(n * 2));
                  link.waitAllConsumed();
                  m_blocks.fetch_add(1);
              }
              m_done = true;
          })
    {
    }
    ~feeder() { m_thread.join(); }
    bool done() const { return m_done; }
    size_t blocks() const { return m_blocks; }

private:
    std::atomic<bool> m_done{false};
    std::atomic<size_t> m_blocks{0};
    std::thread m_thread;
};

std::string drainRing(encoderOutputBuffer &ring)
{
    std::string out(ring.stored(), '\0');
    out.resize(ring.read(&out[0], out.size()));
    return out;
}

} // namespace

TEST(aacProfile, BitRateChoosesTheObjectType)
{
    const struct {
        int32_t bitRate, objectType;
    } rows[] = {{0, 29},      {32000, 29}, {40999, 29}, {41000, 5},   {64000, 5},
                {80999, 5},   {81000, 2},  {128000, 2}, {320000, 2}};
    for (const auto &r : rows) EXPECT_EQ(r.objectType, aacenc::objectTypeFor(r.bitRate)) << r.bitRate;
}

TEST(aacProfile, ChannelCountChoosesTheChannelMode)
{
    const struct {
        int32_t channels, objectType, mode;
    } rows[] = {{1, 29, 1}, {1, 2, 1}, {2, 29, 64}, {2, 5, 2}, {2, 2, 2}, {3, 2, 3},
                {4, 2, 4},  {5, 5, 5}, {6, 2, 6},   {7, 2, 0}, {8, 2, 7}, {0, 2, 0},
                {9, 2, 0}};
    for (const auto &r : rows)
        EXPECT_EQ(r.mode, aacenc::channelModeFor(r.channels, r.objectType))
            << r.channels << " channels, object type " << r.objectType;
}

TEST(aacProfile, AStepTakesAtMostTheCapAndOneInputBlock)
{
    // The input block of the encoder kit: with fdk-aac an HE-AAC v2 frame
    // takes 2048 samples per channel.
    aacEncoderKit::configuration c;
    c.objectType = 29;
    c.channelMode = 64;
    c.bitRate = 32000;
    std::unique_ptr<aacEncoderKit> kit;
    encoderKitNotes notes;
    ASSERT_EQ(0, aacEncoderKit::open(c, kit, notes));
    uint32_t heBlock = 0;
    ASSERT_EQ(0, kit->inputBlockSize(heBlock));
    EXPECT_EQ(fdkAac() ? 4096u : 2048u, heBlock);

    const struct {
        uint32_t available, inputBlock;
        int32_t channels;
        uint32_t samples;
    } rows[] = {
        {100000, heBlock, 2, heBlock},  // one input block
        {100000, 1u << 20, 2, 30720},   // 61,440 bytes
        {100000, 1u << 20, 6, 30720},
        {100000, 1u << 20, 7, 30716},   // whole sample frames
        {5000, 1u << 20, 2, 2500},
        {3, 4096, 2, 0},                // less than one sample frame
        {0, 4096, 1, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.samples, aacenc::stepSamples(r.available, r.inputBlock, r.channels))
            << r.available << "/" << r.inputBlock << "/" << r.channels;
}

TEST(encoderFactory, TypeWordsAreMatchedByteForByte)
{
    decoderEncoderLink link;
    const struct {
        const char *type;
        int kind;  // 0 none, 1 MP3, 2 AAC
    } rows[] = {{"mp3", 1}, {"mpeg", 1}, {"aac", 2}, {"aacp", 2}, {"MP3", 0},
                {"AAC", 0}, {"mp3 ", 0}, {"", 0},    {"ogg", 0},  {"aacplus", 0}};
    for (const auto &r : rows) {
        const encoderInfo info = makeInfo(r.type, 44100, 2, 128000);
        auto plain = encoderFactory::make(info);
        auto threaded = encoderFactory::makeThreaded(info);
        EXPECT_EQ(r.kind != 0, plain != nullptr) << r.type;
        EXPECT_EQ(r.kind != 0, threaded != nullptr) << r.type;
        if (!plain) continue;
        EXPECT_FALSE(plain->registered());
        EXPECT_EQ(r.kind == 1, dynamic_cast<mp3enc *>(plain.get()) != nullptr) << r.type;
        EXPECT_EQ(r.kind == 2, dynamic_cast<aacenc *>(plain.get()) != nullptr) << r.type;
        EXPECT_EQ(128000, threaded->bitrate());
        EXPECT_EQ(-1.0, threaded->outputBuffer().bitrate());
    }
}

TEST(encoderFactory, ThreadedEncodersRegisterUntilDeleted)
{
    decoderEncoderLink link;
    auto threaded = encoderFactory::makeThreaded(makeInfo("mp3", 22050, 1, 64000));
    auto *base = dynamic_cast<encoderBase *>(threaded.get());
    ASSERT_NE(nullptr, base);
    EXPECT_TRUE(base->registered());
    EXPECT_EQ(0u, link.encoderDataAvailable(base));
    // A second registration of the same encoder is the link's error.
    EXPECT_EQ("registerEncoder Encoder is already registered",
              thrownText([&] { link.registerEncoder(base, 22050, 1); }));
    threaded.reset();
    EXPECT_EQ("encoderDataAvailable could not find encoder",
              thrownText([&] { link.encoderDataAvailable(base); }));
}

TEST(encoderSetup, UnsupportedSettingsFailTheOpenWithTheirTexts)
{
    const struct {
        const char *type;
        int rate, channels, bitRate;
        const char *text;
    } rows[] = {
        {"mp3", 44000, 2, 128000, "mp3Setup Error opening mp3 encoder instance. code=2 (the sample rate is not a Layer III rate)"},
        {"mp3", 44100, 2, 144000, "mp3Setup Error opening mp3 encoder instance. code=3 (the bit rate is not a Layer III rate at this sample rate)"},
        {"mp3", 22050, 2, 320000, "mp3Setup Error opening mp3 encoder instance. code=3 (the bit rate is not a Layer III rate at this sample rate)"},
        {"mp3", 44100, 6, 128000, "mp3Setup Error opening mp3 encoder instance. code=1 (the channel count is not 1 or 2)"},
        {"aac", 44000, 2, 128000, "[AAC] Error opening AAC encoder instance"},
        {"aacp", 44100, 7, 128000, "[AAC] Error opening AAC encoder instance"},
        {"aac", 44100, 2, 0, "[AAC] Error opening AAC encoder instance"},
    };
    for (const auto &r : rows) {
        auto encoder = encoderFactory::make(makeInfo(r.type, r.rate, r.channels, r.bitRate));
        ASSERT_NE(nullptr, encoder);
        EXPECT_EQ(r.text, thrownText([&] { encoder->setup(); }))
            << r.type << " " << r.rate << "/" << r.channels << "/" << r.bitRate;
    }
    // fdk-aac refuses parametric stereo (type 29 at 40 kbit/s or less) for
    // one channel, and says why.
    if (fdkAac()) {
        auto mono = encoderFactory::make(makeInfo("aacp", 44100, 1, 32000));
        EXPECT_EQ(0u, thrownText([&] { mono->setup(); })
                          .find("[AAC] Error opening AAC encoder instance: fdk-aac aacEncEncode: AACENC_"));
    }
}

TEST(encoderDemandProcess, OutputAreaTooSmallIsReported)
{
    const auto pcm = tone(44100, 2, 1.0);
    uint8_t area[256];
    for (const char *type : {"mp3", "aac"}) {
        auto encoder = encoderFactory::make(makeInfo(type, 44100, 2, 128000));
        const std::string outputFull = std::string("demand_process output buffer ") +
                                       (type[1] == 'p' ? "exceeded" : "overflow");
        // A capacity of 0 is refused before the codec is asked.
        EXPECT_EQ(outputFull, thrownText([&] { encoder->demand_process(pcm.data(), 4608, area, 0); }));
        encoder->setup();
        EXPECT_EQ(outputFull, thrownText([&] { encoder->demand_process(pcm.data(), 0, area, 0); }));
        // A second of audio does not fit 256 bytes.
        EXPECT_EQ(outputFull,
                  thrownText([&] {
                      encoder->demand_process(pcm.data(), static_cast<uint32_t>(pcm.size() * 2),
                                              area, sizeof area);
                  }))
            << type;
    }
}

TEST(encoderDemandProcess, BlockSplitDoesNotChangeTheStream)
{
    // The special-file converter hands over whatever the resampler produced;
    // the stream must not depend on how the PCM was cut (here into pieces of
    // an odd number of sample frames).
    const auto pcm = tone(44100, 2, 2.0);
    for (const char *type : {"mp3", "aac"}) {
        auto whole = encoderFactory::make(makeInfo(type, 44100, 2, 128000));
        auto pieces = encoderFactory::make(makeInfo(type, 44100, 2, 128000));
        whole->setup();
        pieces->setup();
        std::vector<uint8_t> area(176400);
        std::string a, b;
        auto run = [&](encoderBase &e, const int16_t *p, size_t count, std::string &out) {
            const int n = e.demand_process(p, static_cast<uint32_t>(count * 2), area.data(),
                                           static_cast<uint32_t>(area.size()));
            out.append(reinterpret_cast<const char *>(area.data()), static_cast<size_t>(n));
        };
        run(*whole, pcm.data(), pcm.size(), a);
        run(*whole, nullptr, 0, a);
        for (size_t pos = 0; pos < pcm.size(); pos += 3002)
            run(*pieces, pcm.data() + pos, std::min<size_t>(3002, pcm.size() - pos), b);
        run(*pieces, nullptr, 0, b);
        EXPECT_GT(a.size(), 10000u) << type;
        EXPECT_EQ(a, b) << type;
    }
}

TEST(encoderThread, FullRingMakesTheEncoderWaitWithoutLosingBytes)
{
    stopFlagGuard guard;
    decoderEncoderLink link;
    const auto pcm = tone(44100, 2, 12.0);  // about 470 KB at 320 kbit/s: more than the ring

    // What the same PCM gives when encoded in one go, before the drain.
    auto plain = encoderFactory::make(makeInfo("mp3", 44100, 2, 320000));
    plain->setup();
    std::vector<uint8_t> area(1 << 20);
    std::string expected;
    for (size_t pos = 0; pos < pcm.size(); pos += 44100 * 2) {
        const int n = plain->demand_process(pcm.data() + pos, 44100 * 2 * 2, area.data(),
                                            static_cast<uint32_t>(area.size()));
        expected.append(reinterpret_cast<const char *>(area.data()), static_cast<size_t>(n));
    }

    auto encoder = encoderFactory::makeThreaded(makeInfo("mp3", 44100, 2, 320000));
    encoderOutputBuffer &ring = encoder->outputBuffer();
    encoder->start();
    std::string received;
    {
        feeder feed(link, pcm, 44100, 2, 4608);
        // Nobody reads the ring: it fills up, and since the stream is far
        // larger than the ring, the encoder and so the feeding must wait.
        ASSERT_GT(expected.size(), size_t{encoderBase::outputRingBytes} + 131072);
        ASSERT_TRUE(waitUntil([&] { return ring.freeSpace() < 8192; }, std::chrono::seconds(60)));
        EXPECT_FALSE(feed.done());
        // Reading again lets everything through.
        ASSERT_TRUE(waitUntil(
            [&] {
                received += drainRing(ring);
                return received.size() >= expected.size();
            },
            std::chrono::seconds(60)));
        EXPECT_TRUE(waitUntil([&] { return feed.done(); }));
    }
    EXPECT_EQ(expected.size(), received.size());
    EXPECT_TRUE(expected == received) << "the threaded stream differs from the plain one";
    // Well past 1,000,000 PCM bytes: the measured bit rate is in the ring.
    EXPECT_NEAR(320000.0, ring.bitrate(), 6400.0);

    setStopFlag(true);
    EXPECT_EQ(0, encoder->join());
}

// What a plain encoder of the same settings makes of pcm, in one-second
// pieces as the threads get it.
std::string plainStream(const encoderInfo &info, const std::vector<int16_t> &pcm)
{
    auto plain = encoderFactory::make(info);
    plain->setup();
    std::vector<uint8_t> area(1 << 20);
    std::string out;
    const size_t second = static_cast<size_t>(info.samplerate) * info.channels;
    for (size_t pos = 0; pos < pcm.size(); pos += second) {
        const size_t n = std::min(second, pcm.size() - pos);
        const int got = plain->demand_process(pcm.data() + pos, static_cast<uint32_t>(n * 2), area.data(),
                                              static_cast<uint32_t>(area.size()));
        out.append(reinterpret_cast<const char *>(area.data()), static_cast<size_t>(got));
    }
    return out;
}

std::string ringContents(const encoderOutputBuffer &ring)
{
    std::string out(ring.stored(), '\0');
    out.resize(ring.peek(&out[0], static_cast<uint32_t>(out.size())));
    return out;
}

// An output whose ring nobody reads beside one whose sender takes all there
// is: the feeding never waits for the unread one, which keeps the newest
// audio that fits and says so once; the read one gets every byte.
TEST(encoderThread, AnUnreadRingLosesItsOldestAudioWhileAnotherOutputTakesAudio)
{
    stopFlagGuard guard;
    testsupport::LogCapture log;
    decoderEncoderLink link;
    const auto pcm = tone(44100, 2, 12.0);  // about 470 KB at 320 kbit/s: more than the ring
    const std::string expectedHung = plainStream(makeInfo("mp3", 44100, 2, 320000), pcm);
    const std::string expectedTaken = plainStream(makeInfo("mp3", 44100, 2, 128000), pcm);
    ASSERT_GT(expectedHung.size(), size_t{encoderBase::outputRingBytes} + 131072);

    auto hung = encoderFactory::makeThreaded(makeInfo("mp3", 44100, 2, 320000));
    auto taken = encoderFactory::makeThreaded(makeInfo("mp3", 44100, 2, 128000));
    encoderOutputBuffer &hungRing = hung->outputBuffer();
    encoderOutputBuffer &takenRing = taken->outputBuffer();
    hung->start();
    taken->start();
    std::string received;
    {
        feeder feed(link, pcm, 44100, 2, 4608);
        ASSERT_TRUE(waitUntil(
            [&] {
                received += drainRing(takenRing);
                return received.size() >= expectedTaken.size();
            },
            std::chrono::seconds(60)))
            << received.size() << " of " << expectedTaken.size() << " bytes";
        EXPECT_TRUE(waitUntil([&] { return feed.done(); }));
    }
    EXPECT_TRUE(received == expectedTaken) << "the output that took its audio lost some";
    // The unread ring holds the end of its stream, as much as fits.
    std::string kept;
    EXPECT_TRUE(waitUntil([&] {
        kept = ringContents(hungRing);
        return kept.size() <= expectedHung.size() &&
               expectedHung.compare(expectedHung.size() - kept.size(), kept.size(), kept) == 0;
    })) << kept.size() << " bytes kept";
    EXPECT_GT(kept.size(), size_t{encoderBase::outputRingBytes} - 8192);
    log.flush();
    EXPECT_EQ(log.count("output falls behind"), 1u);

    setStopFlag(true);
    EXPECT_EQ(0, hung->join());
    EXPECT_EQ(0, taken->join());
}

// While no output takes its audio, none loses any: two unread rings hold the
// feeding, and once read they give every byte.
TEST(encoderThread, NoRingLosesAudioWhileNoOutputTakesAny)
{
    stopFlagGuard guard;
    testsupport::LogCapture log;
    decoderEncoderLink link;
    const auto pcm = tone(44100, 2, 12.0);
    const std::string expectedFull = plainStream(makeInfo("mp3", 44100, 2, 320000), pcm);
    const std::string expectedOther = plainStream(makeInfo("mp3", 44100, 2, 128000), pcm);

    auto full = encoderFactory::makeThreaded(makeInfo("mp3", 44100, 2, 320000));
    auto other = encoderFactory::makeThreaded(makeInfo("mp3", 44100, 2, 128000));
    encoderOutputBuffer &fullRing = full->outputBuffer();
    encoderOutputBuffer &otherRing = other->outputBuffer();
    full->start();
    other->start();
    std::string fromFull, fromOther;
    {
        feeder feed(link, pcm, 44100, 2, 4608);
        ASSERT_TRUE(waitUntil([&] { return fullRing.freeSpace() < 8192; }, std::chrono::seconds(60)));
        EXPECT_FALSE(feed.done());
        ASSERT_TRUE(waitUntil(
            [&] {
                fromFull += drainRing(fullRing);
                fromOther += drainRing(otherRing);
                return fromFull.size() >= expectedFull.size() && fromOther.size() >= expectedOther.size();
            },
            std::chrono::seconds(60)));
        EXPECT_TRUE(waitUntil([&] { return feed.done(); }));
    }
    EXPECT_TRUE(fromFull == expectedFull);
    EXPECT_TRUE(fromOther == expectedOther);
    log.flush();
    EXPECT_FALSE(log.contains("output falls behind"));

    setStopFlag(true);
    EXPECT_EQ(0, full->join());
    EXPECT_EQ(0, other->join());
}

TEST(encoderThread, StopFlagEndsAWaitingEncoder)
{
    stopFlagGuard guard;
    decoderEncoderLink link;
    for (const char *type : {"mp3", "aac"}) {
        setStopFlag(false);
        auto encoder = encoderFactory::makeThreaded(makeInfo(type, 44100, 2, 128000));
        encoder->start();
        std::atomic<bool> joined{false};
        std::thread joiner([&] {
            encoder->join();
            joined = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // waiting for PCM now
        EXPECT_FALSE(joined);
        setStopFlag(true);
        EXPECT_TRUE(waitUntil([&] { return joined.load(); }, std::chrono::seconds(5))) << type;
        joiner.join();
        EXPECT_EQ(-1.0, encoder->outputBuffer().bitrate());
    }
}

TEST(encoderThread, MeasuredBitRateWaitsForAMillionBytes)
{
    stopFlagGuard guard;
    decoderEncoderLink link;
    auto encoder = encoderFactory::makeThreaded(makeInfo("mp3", 44100, 2, 128000));
    encoderOutputBuffer &ring = encoder->outputBuffer();
    encoder->start();
    {
        // 5 s are 882,000 bytes: not yet measured.
        feeder feed(link, tone(44100, 2, 5.0), 44100, 2, 4608);
        ASSERT_TRUE(waitUntil([&] {
            drainRing(ring);
            return feed.done();
        }));
    }
    EXPECT_EQ(-1.0, ring.bitrate());
    {
        feeder feed(link, tone(44100, 2, 2.0), 44100, 2, 4608);
        ASSERT_TRUE(waitUntil([&] {
            drainRing(ring);
            return feed.done();
        }));
    }
    EXPECT_NEAR(128000.0, ring.bitrate(), 2560.0);
    setStopFlag(true);
    encoder->join();
}

TEST(encoderThread, AFailingAacEncoderLeavesTheLinkAndOthersKeepPlaying)
{
    stopFlagGuard guard;
    testsupport::LogCapture log;
    decoderEncoderLink link;
    // 44000 Hz is a rate the link can resample to but AAC cannot carry.
    auto failing = encoderFactory::makeThreaded(makeInfo("aac", 44000, 2, 128000));
    auto working = encoderFactory::makeThreaded(makeInfo("aac", 44100, 2, 128000));
    auto *failingBase = dynamic_cast<encoderBase *>(failing.get());
    failing->start();
    working->start();
    ASSERT_TRUE(waitUntil([&] { return !failingBase->registered(); }));
    EXPECT_EQ("encoderDataAvailable could not find encoder",
              thrownText([&] { link.encoderDataAvailable(failingBase); }));
    EXPECT_TRUE(log.waitFor("E\tmsg:[AAC] Error opening AAC encoder instance"));
    EXPECT_FALSE(stopFlag()) << "an AAC failure must not stop the run";
    {
        feeder feed(link, tone(44100, 2, 3.0), 44100, 2, 4608);
        std::string received;
        ASSERT_TRUE(waitUntil([&] {
            received += drainRing(working->outputBuffer());
            return feed.done();
        }));
        EXPECT_GT(received.size(), 30000u);
    }
    EXPECT_EQ(0, failing->join());
    setStopFlag(true);
    working->join();
}

TEST(encoderThread, AFailingMp3EncoderStopsTheRun)
{
    stopFlagGuard guard;
    testsupport::LogCapture log;
    decoderEncoderLink link;
    auto encoder = encoderFactory::makeThreaded(makeInfo("mp3", 44000, 2, 128000));
    auto *mp3 = dynamic_cast<mp3enc *>(encoder.get());
    ASSERT_NE(nullptr, mp3);
    encoder->start();
    ASSERT_TRUE(waitUntil([] { return stopFlag(); }));
    EXPECT_EQ(0, encoder->join());
    EXPECT_FALSE(mp3->registered());
    EXPECT_TRUE(log.waitFor("E\tmsg:" + mp3->name() +
                            " mp3Setup Error opening mp3 encoder instance. code=2"));
    EXPECT_TRUE(log.waitFor("I\tmsg:" + mp3->name() + " Exiting encoder thread"));
}

TEST(encoderSetup, LogLinesNameTheLibraryAndWarnOncePerEncoder)
{
    testsupport::LogCapture log;
    const std::string aacLibrary = "I\tmsg:[AAC] " + aacEncoderKit::library() + " ";
    // fdk-aac encodes the profile asked for and names it in its setup line;
    // without it libavcodec encodes AAC-LC and warns when another profile
    // was asked for. (fdk-aac refuses one channel at type 29: see above.)
    const bool fdk = fdkAac();
    const struct {
        const char *type;
        int channels, bitRate, quality, mode;
        std::string line;  // expected somewhere in the setup lines
        size_t warnings;
    } rows[] = {
        {"mp3", 2, 128000, 0, 0, " LAME MP3 Encoder V", 0},
        {"mp3", 2, 128000, 3, 0, "W\tmsg:[MP3ENC] ", 1},
        {"mp3", 2, 128000, 3, 1, "mp3mode 1 is unknown", 2},
        {"aac", 2, 128000, 0, 0, aacLibrary + (fdk ? "AAC-LC encoder (object type 2, channel mode 2)" : ""), 0},
        {"aacp", 2, 64000, 0, 0,
         fdk ? aacLibrary + "HE-AAC encoder (object type 5, channel mode 2)"
             : "W\tmsg:[AAC] HE-AAC (object type 5, channel mode 2)",
         fdk ? 0u : 1u},
        {"aacp", 2, 32000, 0, 0,
         fdk ? aacLibrary + "HE-AAC v2 encoder (object type 29, channel mode 64)"
             : "W\tmsg:[AAC] HE-AAC v2 (object type 29, channel mode 64)",
         fdk ? 0u : 1u},
    };
    for (const auto &r : rows) {
        log.flush();
        log.clear();
        encoderInfo info = makeInfo(r.type, 44100, r.channels, r.bitRate);
        info.quality = r.quality;
        info.mode = r.mode;
        auto encoder = encoderFactory::make(info);
        encoder->setup();
        encoder->setup();  // a second call opens nothing
        log.flush();
        EXPECT_TRUE(log.contains(r.line)) << r.type << " " << r.bitRate << ": " << r.line;
        size_t warnings = 0;
        for (const std::string &line : log.lines()) warnings += line.rfind("W\t", 0) == 0;
        EXPECT_EQ(r.warnings, warnings) << r.type << " " << r.bitRate;
    }
}

TEST(encoderThread, DeletingARunningEncoderJoinsBeforeTheEncoderGoes)
{
    stopFlagGuard guard;
    decoderEncoderLink link;
    for (const char *type : {"mp3", "aac"}) {
        setStopFlag(false);
        auto encoder = encoderFactory::makeThreaded(makeInfo(type, 44100, 2, 128000));
        encoder->start();
        {
            feeder feed(link, tone(44100, 2, 0.5), 44100, 2, 4608);
            ASSERT_TRUE(waitUntil([&] { return feed.done(); }));
        }
        setStopFlag(true);
        encoder.reset();  // no join(): the wrapper joins before its encoder is destroyed
        EXPECT_TRUE(link.allConsumed());
    }
}

TEST(encoderThread, Mp3DebugLinesFollowTheOption)
{
    stopFlagGuard guard;
    testsupport::LogCapture log;
    const optionEntry *debug = gConfig.findOption("mp3encdebug");
    ASSERT_NE(nullptr, debug);
    debug->assign(0, "1");
    decoderEncoderLink link;
    auto encoder = encoderFactory::makeThreaded(makeInfo("mp3", 44100, 2, 128000));
    auto *mp3 = dynamic_cast<mp3enc *>(encoder.get());
    encoder->start();
    {
        // One block of 4608 bytes: loaded in one step, all of it used.
        feeder feed(link, tone(44100, 2, 4608.0 / 4 / 44100), 44100, 2, 2304);
        ASSERT_TRUE(waitUntil([&] { return feed.done(); }));
    }
    EXPECT_TRUE(log.waitFor("D\tmsg:" + mp3->name() + " wait cycles="));
    EXPECT_TRUE(log.waitFor(" entry bytes=0 bytes_loaded_from_link=4608 bytes generated="));
    EXPECT_TRUE(log.waitFor(" left=0 srfnf=0 out wait cycles=0"));
    setStopFlag(true);
    encoder->join();
    debug->clear();
}
