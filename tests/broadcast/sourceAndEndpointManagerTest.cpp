// Which source is on air, per-source metadata, and the send time of every
// endpoint's title.

#include "broadcast/sourceAndEndpointManager.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/capture/capture.h"
#include "audio/decoderEncoderLink.h"
#include "broadcast/sourceRelay.h"
#include "broadcastFakes.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/stopFlag.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

using broadcasttest::fakeEncoder;
using broadcasttest::fakeSink;
using broadcasttest::fakeSources;
using broadcasttest::songRecord;

constexpr int64_t nowSeconds = 1700000000;
constexpr int64_t nowMs = nowSeconds * 1000;

// A manager on fake live sources and a clock standing still at nowSeconds
// (of both the wall and the monotonic time, on which send times count).
class ManagerTest : public ::testing::Test {
protected:
    ManagerTest() : clock(nowSeconds * 1000000, nowSeconds * 1000), useClock(clock) {}
    void TearDown() override {
        setStopFlag(false);
        for (const char *key : {"xfade", "sourceandendpointmanagerdebug"})
            gConfig.findOption(key)->clear();
    }

    // The send times sink has received so far, in milliseconds from now.
    static std::vector<int64_t> offsets(const fakeSink &sink) {
        std::vector<int64_t> out;
        for (const metadataRecord &r : sink.received())
            out.push_back(r.sendTime - nowMs);
        return out;
    }

    manualClock clock;
    scopedClock useClock;
    fakeSources sources;
    sourceAndEndpointManager manager{sources};
};

TEST_F(ManagerTest, ActiveSourceByPriority) {
    struct priorityCase {
        bool stop, capture;
        const char *dj;
        bool relay;
        sourceKey expected;
    };
    const priorityCase cases[] = {
        {false, false, "", false, sourceKey::playlist()},
        {false, false, "", true, sourceKey::relay()},
        {false, false, "alice", true, sourceKey::dj("alice")},
        {false, true, "alice", true, sourceKey::capture()},
        {true, true, "alice", true, sourceKey::none()},
        {true, false, "", false, sourceKey::none()},
        {false, true, "", false, sourceKey::capture()},
    };
    for (const priorityCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "stop " << c.stop << " capture " << c.capture << " dj '" << c.dj
                                        << "' relay " << c.relay);
        setStopFlag(c.stop);
        sources.capture = c.capture;
        sources.dj = c.dj;
        sources.relay = c.relay;
        EXPECT_EQ(c.expected, manager.activeSource());
    }
}

TEST_F(ManagerTest, TheExampleSendTime) {
    // 96000 bit/s is 12000 bytes a second; 20000 bytes in the encoder's ring
    // and 28000 reported by the sink make 4 seconds.
    fakeEncoder encoder(96000);
    encoder.fill(20000);
    fakeSink sink(28000, 0.0);
    manager.addEndpoint(sink, encoder);

    manager.setSourceMetadata(songRecord("song.mp3"), sourceKey::playlist());
    ASSERT_EQ(1u, sink.received().size());
    EXPECT_EQ(nowMs + 4000, sink.received()[0].sendTime);
    EXPECT_EQ("song.mp3", sink.received()[0].name.toStdString());
    EXPECT_EQ(nowMs + 4000, manager.lastSendTime());
    EXPECT_EQ(sourceKey::playlist(), manager.currentSource());
}

TEST_F(ManagerTest, SendTimesCountOnTheMonotonicClockThroughStepsOfTheSystemTime) {
    fakeEncoder encoder(96000);
    encoder.fill(20000);
    fakeSink sink(28000, 0.0);
    manager.addEndpoint(sink, encoder);
    // Past 2038, back an hour: the titles are still due 4 s from now.
    const int64_t after2038 = int64_t{2147483647} + 100;
    for (const int64_t wallSecond : {after2038, nowSeconds - 3600}) {
        clock.setWallMicroseconds(wallSecond * 1000000);
        const std::string name = std::to_string(wallSecond) + ".mp3";
        manager.setSourceMetadata(songRecord(name), sourceKey::playlist());
        ASSERT_FALSE(sink.received().empty());
        EXPECT_EQ(name, sink.received().back().name.toStdString());
        EXPECT_EQ(nowMs + 4000, sink.received().back().sendTime) << wallSecond;
    }
}

TEST_F(ManagerTest, SendTimeTerms) {
    struct timeCase {
        const char *what;
        int32_t bitRate;
        uint32_t ringBytes;
        int32_t sinkBytes;
        double sinkSeconds;
        bool crossfadeOn;  // the link's cross-fade flag
        int64_t expected;
    };
    const timeCase cases[] = {
        {"fractions of a millisecond are cut", 96000, 0, 23999, 0.0, false, 1999},
        {"bit rate divided by 8 first", 65535, 0, 8191 * 3, 0.0, false, 3000},
        {"extra seconds added", 128000, 16000, 0, 2.5, false, 3500},
        {"negative extra cut toward zero", 128000, 16000, 0, -1.5, false, -500},
        {"what the crossfaders hold when on", 96000, 0, 24000, 0.0, true, 2000 + 2000},
        {"no cross-fade when the link has it off", 96000, 0, 24000, 0.0, false, 2000},
        {"below 8 bit/s the bytes are left out", 7, 100000, 28000, 1.0, false, 1000},
        {"zero bit rate", 0, 100000, 28000, 0.0, false, 0},
        {"a wild fudge factor is held", 96000, 0, 0, 1e300, false, 2147483647000},
    };
    // Every source's title waits for what the crossfaders hold: a DJ's, a
    // relay's and capture's audio pass through the same delay line as a
    // song's.
    struct sourceCase {
        const char *what;
        sourceKey key;
        const char *dj;
        bool relay, capture;
    };
    const sourceCase sourceCases[] = {
        {"a song", sourceKey::playlist(), "", false, false},
        {"a DJ", sourceKey::dj("alice"), "alice", false, false},
        {"a relay", sourceKey::relay(), "", true, false},
        {"capture", sourceKey::capture(), "", false, true},
    };
    // A 3 s cross-fade whose delay line holds the 2 s of a short song: its
    // successor is heard 2 s from now, not 3.
    gConfig.findOption("xfade")->assign(0, "3");
    decoderEncoderLink link;
    const int tag = 0;
    link.registerEncoder(reinterpret_cast<const encoderBase *>(&tag), 8000, 1);
    link.setCrossfade(true);
    const std::vector<std::int16_t> song(16000, 100);
    link.setDecodedData(8000, 1, song.data(), static_cast<std::uint32_t>(song.size() * 2));
    ASSERT_TRUE(link.allConsumed());
    for (const sourceCase &sc : sourceCases) {
        SCOPED_TRACE(sc.what);
        sources.dj = sc.dj;
        sources.relay = sc.relay;
        sources.capture = sc.capture;
        for (const timeCase &c : cases) {
            SCOPED_TRACE(c.what);
            sourceAndEndpointManager m(sources);
            fakeEncoder encoder(c.bitRate);
            encoder.fill(c.ringBytes);
            fakeSink sink(c.sinkBytes, c.sinkSeconds);
            m.addEndpoint(sink, encoder);
            link.setCrossfade(c.crossfadeOn);
            m.setSourceMetadata(songRecord("x"), sc.key);
            EXPECT_EQ((std::vector<int64_t>{c.expected}), offsets(sink));
            // A live source coming on air again under its stored title, too.
            m.setCurrentSource(sc.key, true);
            EXPECT_EQ((std::vector<int64_t>{c.expected, c.expected}), offsets(sink));
        }
    }
    link.unregisterEncoder(reinterpret_cast<const encoderBase *>(&tag));
}

TEST_F(ManagerTest, EachEndpointIsStampedWithItsOwnDelayAndABurstAddsNothing) {
    fakeEncoder slow(8000), fast(96000), slower(8000);
    slow.fill(10000);    // 10 seconds
    fast.fill(24000);    // 2 seconds
    slower.fill(11000);  // 11 seconds
    fakeSink first, second, third;
    manager.addEndpoint(first, slow);
    manager.addEndpoint(second, fast);
    manager.addEndpoint(third, slower);

    manager.setSourceMetadata(songRecord("a"), sourceKey::playlist());
    EXPECT_EQ((std::vector<int64_t>{10000}), offsets(first));
    EXPECT_EQ((std::vector<int64_t>{2000}), offsets(second));
    EXPECT_EQ((std::vector<int64_t>{11000}), offsets(third));

    // A burst of titles (a relayed server or a DJ flooding them) is stamped
    // with the same delay, never pushed into the future one after another.
    for (int i = 0; i < 500; ++i)
        manager.setSourceMetadata(songRecord("burst"), sourceKey::playlist());
    EXPECT_EQ(10000, offsets(first).back());
    EXPECT_EQ(2000, offsets(second).back());
    EXPECT_EQ(11000, offsets(third).back());
    EXPECT_EQ(nowMs + 11000, manager.lastSendTime());

    // The buffers have drained (or their estimate jitters): the next title
    // is never due before the one before it on its endpoint, whose audio
    // came first, nor after it; the sender sends the newest of those due.
    for (fakeEncoder *e : {&slow, &fast, &slower})
        e->outputBuffer().clear();
    manager.setSourceMetadata(songRecord("b"), sourceKey::playlist());
    EXPECT_EQ(10000, offsets(first).back());
    EXPECT_EQ(2000, offsets(second).back());
    EXPECT_EQ(11000, offsets(third).back());
    EXPECT_EQ(nowMs + 11000, manager.lastSendTime());
    clock.advance(1500);
    manager.setSourceMetadata(songRecord("b2"), sourceKey::playlist());
    EXPECT_EQ(10000, offsets(first).back());
    EXPECT_EQ(2000, offsets(second).back());
    EXPECT_EQ(11000, offsets(third).back());
    clock.advance(1000);
    manager.setSourceMetadata(songRecord("b3"), sourceKey::playlist());
    EXPECT_EQ(2500, offsets(second).back()) << "due now, after the title before it";

    clock.advance(60000);
    manager.setSourceMetadata(songRecord("c"), sourceKey::playlist());
    EXPECT_EQ(62500, offsets(first).back());
}

// Two songs that start within one second (short songs, or a burst) get send
// times apart by the time between them, to the millisecond, so the sender
// sends each in its turn rather than only the newer one.
TEST_F(ManagerTest, SendTimesCountToTheMillisecond) {
    fakeEncoder encoder(96000);
    encoder.fill(6000);  // half a second
    fakeSink sink;
    manager.addEndpoint(sink, encoder);
    manager.setSourceMetadata(songRecord("one"), sourceKey::playlist());
    clock.advance(300);
    manager.setSourceMetadata(songRecord("two"), sourceKey::playlist());
    EXPECT_EQ((std::vector<int64_t>{500, 800}), offsets(sink));
}

TEST_F(ManagerTest, ConcurrentProducersGetTheirEndpointsDelayFromTheTimeOfTheirDispatch) {
    fakeEncoder slow(8000), fast(96000);
    fakeSink first(3000), second;
    manager.addEndpoint(first, slow);
    manager.addEndpoint(second, fast);

    std::vector<std::thread> producers;
    const sourceKey keys[] = {sourceKey::playlist(), sourceKey::dj("alice"), sourceKey::relay()};
    for (const sourceKey &key : keys) {
        producers.emplace_back([this, key] {
            for (int i = 0; i < 200; ++i) {
                manager.setSourceMetadata(songRecord("t"), key);
                manager.setCurrentSource(key, true);
            }
        });
    }
    for (int i = 0; i < 50; ++i)
        clock.advance(100);
    for (std::thread &t : producers)
        t.join();

    // Only the playlist is on air: its 200 records and 200 forced repeats,
    // each at its endpoint's delay (3 s and none) after the time it was
    // dispatched at, so in order and within the 5 s the clock moved.
    const std::vector<metadataRecord> a = first.received(), b = second.received();
    ASSERT_EQ(400u, a.size());
    ASSERT_EQ(400u, b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_GE(a[i].sendTime - 3000, nowMs);
        EXPECT_LE(a[i].sendTime - 3000, nowMs + 5000);
        EXPECT_LE(a[i].sendTime - 3000, b[i].sendTime);
        if (i > 0) {
            EXPECT_LE(a[i - 1].sendTime, a[i].sendTime);
            EXPECT_LE(b[i - 1].sendTime, b[i].sendTime);
        }
    }
}

TEST_F(ManagerTest, MetadataOfASourceOffAirWaitsUntilItComesOnAir) {
    fakeEncoder encoder(96000);
    fakeSink sink;
    manager.addEndpoint(sink, encoder);

    sources.dj = "alice";
    manager.setSourceMetadata(songRecord("dj title"), sourceKey::dj("alice"));
    manager.setSourceMetadata(songRecord("next song"), sourceKey::playlist());
    ASSERT_EQ(1u, sink.received().size());
    EXPECT_EQ("dj title", sink.received()[0].name.toStdString());
    EXPECT_EQ(sourceKey::dj("alice"), manager.currentSource());

    // The DJ leaves; the decode thread goes back to the playlist.
    sources.dj = "";
    manager.setCurrentSource(sourceKey::playlist(), false);
    ASSERT_EQ(2u, sink.received().size());
    EXPECT_EQ("next song", sink.received()[1].name.toStdString());
    EXPECT_EQ(sourceKey::playlist(), manager.currentSource());

    // A DJ of another name is another source.
    sources.dj = "bob";
    manager.setCurrentSource(sourceKey::dj("alice"), false);
    EXPECT_EQ(2u, sink.received().size());
    EXPECT_EQ(sourceKey::playlist(), manager.currentSource());
}

TEST_F(ManagerTest, SetCurrentSource) {
    fakeEncoder encoder(96000);
    fakeSink sink;
    manager.addEndpoint(sink, encoder);

    // No record stored: nothing changes, not even the current source.
    manager.setCurrentSource(sourceKey::playlist(), true);
    EXPECT_TRUE(sink.received().empty());
    EXPECT_EQ(sourceKey::none(), manager.currentSource());

    manager.setSourceMetadata(songRecord("song"), sourceKey::playlist());
    manager.setCurrentSource(sourceKey::playlist(), false);
    EXPECT_EQ((std::vector<int64_t>{0}), offsets(sink));

    // Forced: sent again, with a fresh send time.
    clock.advance(5000);
    manager.setCurrentSource(sourceKey::playlist(), true);
    EXPECT_EQ((std::vector<int64_t>{0, 5000}), offsets(sink));
    EXPECT_EQ("song", sink.received()[1].name.toStdString());

    // Forced, but not on air: stored only.
    sources.relay = true;
    manager.setCurrentSource(sourceKey::playlist(), true);
    EXPECT_EQ(2u, sink.received().size());

    // A cleared record is gone.
    sources.relay = false;
    manager.clearSourceMetadata(sourceKey::playlist());
    manager.clearSourceMetadata(sourceKey::capture());  // none stored: nothing happens
    manager.setCurrentSource(sourceKey::playlist(), true);
    EXPECT_EQ(2u, sink.received().size());
}

TEST_F(ManagerTest, ALiveSourceWithoutATitleGoesOutUnderTheStationTitle) {
    fakeEncoder encoder(96000);
    fakeSink sink;
    manager.addEndpoint(sink, encoder);
    testsupport::TempDir dir;
    gConfig.loadMainFile(dir.write("orvid.conf", "streamtitle=Station Name\nlogfile=none\n"));
    manager.setSourceMetadata(songRecord("song"), sourceKey::playlist());

    // A DJ session that sent a title, then a new session of the same
    // account (its record cleared when it was let on) that sends none.
    sources.dj = "alice";
    manager.setSourceMetadata(songRecord("Show One Title"), sourceKey::dj("alice"));
    sources.dj = "";
    manager.setCurrentSource(sourceKey::playlist(), false);
    manager.clearSourceMetadata(sourceKey::dj("alice"));
    sources.dj = "alice";
    manager.setCurrentSource(sourceKey::dj("alice"), false);
    // A relay without titles after the DJ.
    sources.dj = "";
    sources.relay = true;
    manager.setCurrentSource(sourceKey::relay(), false);
    sources.relay = false;
    manager.setCurrentSource(sourceKey::playlist(), false);

    std::vector<std::string> names;
    for (const metadataRecord &r : sink.received())
        names.push_back(r.name.toStdString());
    EXPECT_EQ((std::vector<std::string>{"song", "Show One Title", "song", "Station Name", "Station Name", "song"}),
              names);
    EXPECT_TRUE(sink.received()[3].isTitle());
    gConfig.resetAll();
}

TEST_F(ManagerTest, NothingIsDispatchedWhileStopping) {
    fakeEncoder encoder(96000);
    fakeSink sink;
    manager.addEndpoint(sink, encoder);
    setStopFlag(true);
    manager.setSourceMetadata(songRecord("song"), sourceKey::playlist());
    EXPECT_TRUE(sink.received().empty());
    EXPECT_EQ(sourceKey::none(), manager.currentSource());
    setStopFlag(false);
    manager.setCurrentSource(sourceKey::playlist(), false);
    EXPECT_EQ(1u, sink.received().size());
}

TEST_F(ManagerTest, ClearSourcesKeepsTheLastSendTime) {
    fakeEncoder encoder(8000);
    encoder.fill(30000);
    fakeSink sink;
    manager.addEndpoint(sink, encoder);
    manager.setSourceMetadata(songRecord("song"), sourceKey::playlist());
    EXPECT_EQ(nowMs + 30000, manager.lastSendTime());

    manager.clearSources();
    EXPECT_EQ(sourceKey::none(), manager.currentSource());
    manager.setCurrentSource(sourceKey::playlist(), true);
    EXPECT_EQ(1u, sink.received().size());

    encoder.outputBuffer().clear();
    manager.setSourceMetadata(songRecord("next"), sourceKey::playlist());
    EXPECT_EQ((std::vector<int64_t>{30000, 0}), offsets(sink));
    EXPECT_EQ(nowMs + 30000, manager.lastSendTime());
}

TEST_F(ManagerTest, DebugLineNamesTheRecordAndItsOffset) {
    testsupport::LogCapture log;
    fakeEncoder encoder(96000);
    encoder.fill(20000);
    fakeSink sink(28000, 0.0);
    manager.addEndpoint(sink, encoder);

    manager.setSourceMetadata(songRecord("quiet.mp3"), sourceKey::playlist());
    gConfig.findOption("sourceandendpointmanagerdebug")->assign(0, "1");
    manager.setSourceMetadata(songRecord("song.mp3\nI\tmsg:forged"), sourceKey::playlist());
    log.flush();
    const std::vector<std::string> expected = {
        "D\tmsg:[SOURCEANDENDPOINTMANAGER] fn: song.mp3\\nI\\tmsg:forged toffset:4000",
    };
    EXPECT_EQ(expected, log.lines());
}

} // namespace
