// The endpoint threads of the source and endpoint manager: one encoder, one
// title updater and one stream per Ranzel 1 endpoint, one Zarnoph
// broadcaster per Zarnoph endpoint, started from the configuration in
// endpoint order and stopped in order; and live audio from the
// decoder-encoder link reaching an MP3 and an AAC server at once, with
// titles.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <regex>

#include "audio/decoderEncoderLink.h"
#include "audio/metadataRecord.h"
#include "audio/sourceKey.h"
#include "broadcast/ranzelMetadata.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "broadcast/specialFileConverter.h"
#include "broadcast/zarn2Broadcaster.h"
#include "support/encodingCost.h"
#include "support/logCapture.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/zarnophPeer.h"

#include "ranzelTestSupport.h"

using namespace ranzeltest;
using testsupport::ranzelPeer;
using testsupport::ranzelPeerOptions;

namespace {

using testsupport::patience;

// Builds a stereo 44100 Hz endpoint on the loopback address with password "pw", which is the
// password server() gives the test peers, so the two agree. The protocol defaults to Ranzel 1, so
// only Zarnoph endpoints pass one.
endpointInfo endpoint(const std::string &name, const std::string &type, int32_t bitRate, int port,
                      outProtocol protocol = outProtocol::ranzel1) {
    endpointInfo e;
    e.name = name;
    e.encoder.type = type;
    e.encoder.bitrate = bitRate;
    e.encoder.samplerate = 44100;
    e.encoder.channels = 2;
    e.network.protocol = protocol;
    e.network.ip = "127.0.0.1";
    e.network.port = port;
    e.network.password = "pw";
    return e;
}

// Test peer options that accept password "pw". The default empty recordDir is replaced only in the
// live-audio test, where each server records into its own temporary directory so the received
// audio can be probed.
ranzelPeerOptions server(const std::string &recordDir = "") {
    ranzelPeerOptions o;
    o.password = "pw";
    o.recordDir = recordDir;
    return o;
}

// The run's surroundings: the link, the stall manager, a clean
// configuration; the manager's threads are stopped before they go.
class endpointRun {
public:
    // gConfig is global, so it is reset on entry; endpoints set by an earlier test cannot leak
    // into this one.
    endpointRun() { gConfig.resetAll(); }
    // The stop flag is raised around stop() and lowered right after it, so the next test does not
    // begin with it set. The configuration is reset only once the manager's threads are down.
    ~endpointRun() {
        setStopFlag(true);
        gSourceAndEndpointManager.stop();
        setStopFlag(false);
        gConfig.resetAll();
    }
    endpointRun(const endpointRun &) = delete;
    endpointRun &operator=(const endpointRun &) = delete;
    decoderEncoderLink &link() { return m_link; }

private:
    // Members are destroyed after the destructor body runs, so the link and the environment
    // outlive the manager's stop.
    decoderEncoderLink m_link;
    senderEnvironment m_env;
};

// Delivers a 440 Hz stereo tone at 44100 Hz into the link at real-time pace
// until destroyed.
class toneSource {
public:
    // The thread starts in the constructor body, after m_link, m_stop and m_thread have been
    // initialised in declaration order, so the lambda sees them ready.
    explicit toneSource(decoderEncoderLink &link) : m_link(link) {
        m_thread = std::thread([this] {
            // Each block holds 4410 frames, which is 100 ms at 44100 Hz. Interleaved over two
            // channels, that is 8820 samples.
            const int frames = 4410;  // 100 ms
            std::vector<int16_t> block(frames * 2);
            uint64_t n = 0;
            auto next = std::chrono::steady_clock::now();
            while (!m_stop && !stopFlag()) {
                for (int i = 0; i < frames; ++i, ++n) {
                    // n counts frames across blocks, so the sine's phase carries on from one block
                    // to the next. The amplitude of 8000 stays well inside int16.
                    const int16_t v = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * n / 44100.0));
                    block[2 * i] = block[2 * i + 1] = v;
                }
                // The size is given in bytes: 8820 samples of 2 bytes each, or 17640.
                m_link.setDecodedData(44100, 2, block.data(), static_cast<uint32_t>(block.size() * 2));
                // Waits until every consumer of the link has taken this block before the next one
                // is made.
                m_link.waitAllConsumed();
                // next moves by a fixed 100 ms from its previous value, not from now. A late block
                // therefore shortens the next sleep instead of letting drift build up.
                next += std::chrono::milliseconds(100);
                std::this_thread::sleep_until(next);
            }
        });
    }
    // Besides m_stop, the loop also ends when the global stop flag is raised, so either one lets
    // the join return.
    ~toneSource() {
        m_stop = true;
        m_thread.join();
    }
    toneSource(const toneSource &) = delete;
    toneSource &operator=(const toneSource &) = delete;

private:
    decoderEncoderLink &m_link;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

// The second endpoint's encoder type is unknown, so start() throws at it. The first endpoint is
// already running by then, and the third is never reached.
TEST(ranzelEndpointThreads, unknownEncoderStopsTheStartButNotTheEndpointsBeforeIt) {
    testsupport::LogCapture log;
    endpointRun run;
    ranzelPeer peer(server());
    gConfig.setEndpoint(endpoint("first", "mp3", 128000, peer.port()));
    gConfig.setEndpoint(endpoint("second", "vorbis", 128000, peer.port()));
    gConfig.setEndpoint(endpoint("third", "aacp", 64000, peer.port()));

    try {
        gSourceAndEndpointManager.start();
        FAIL() << "the unknown encoder was accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "[SOURCEANDENDPOINTMANAGER] Unknown encoder type vorbis");
    }
    // Only the first endpoint got a broadcaster, so index 1 is out of range and throws.
    EXPECT_EQ(gSourceAndEndpointManager.broadcasterCount(), 1u);
    try {
        gSourceAndEndpointManager.broadcaster(1);
        FAIL() << "index 1 of 1 was accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "broadcaster index 1 out of range");
    }
    // The first endpoint runs: its stream logs in and announces itself.
    EXPECT_TRUE(peer.waitFor([&] { return peer.streamingConnections() == 1; }, patience));
    EXPECT_EQ(peer.connections().at(0).contentType, "audio/mpeg");

    // After stop(), both the broadcaster list and the metadata sink list are empty.
    setStopFlag(true);
    gSourceAndEndpointManager.stop();
    setStopFlag(false);
    EXPECT_EQ(gSourceAndEndpointManager.broadcasterCount(), 0u);
    EXPECT_EQ(gSourceAndEndpointManager.metadataSinkCount(), 0u);
    log.flush();
    // The log shows thread 1 starting and thread 2 never starting, which confirms that start()
    // stopped at the unknown encoder.
    EXPECT_TRUE(log.contains("I\tmsg:[SOURCEANDENDPOINTMANAGER] Encoder thread 1 starting"));
    EXPECT_TRUE(log.contains("I\tmsg:[SOURCEANDENDPOINTMANAGER] Broadcast thread 1 starting"));
    EXPECT_FALSE(log.contains("Encoder thread 2 starting"));
}

// Two Ranzel 1 endpoints and then a Zarnoph 2.1 one. Broadcasters and metadata sinks are indexed
// in that same endpoint order.
TEST(ranzelEndpointThreads, zarnophEndpointsRunBesideRanzelOnesInEndpointOrder) {
    testsupport::LogCapture log;
    endpointRun run;
    ranzelPeer a(server());
    ranzelPeer b(server());
    testsupport::zarnophPeerOptions zo;
    zo.userId = "zuser";
    zo.password = "pw";
    testsupport::zarnophPeer z(zo);
    endpointInfo ze = endpoint("z", "mp3", 128000, z.port(), outProtocol::zarnoph21);
    ze.network.userid = "zuser";
    gConfig.setEndpoint(endpoint("a", "mp3", 128000, a.port()));
    gConfig.setEndpoint(endpoint("b", "aacp", 64000, b.port()));
    gConfig.setEndpoint(ze);

    gSourceAndEndpointManager.start();
    ASSERT_EQ(gSourceAndEndpointManager.broadcasterCount(), 3u);
    ASSERT_EQ(gSourceAndEndpointManager.metadataSinkCount(), 3u);
    for (unsigned i = 0; i < 2; ++i) {
        EXPECT_EQ(gSourceAndEndpointManager.broadcaster(i)->protocolName(), "Ranzel 1.0");
        // A Ranzel 1 endpoint's metadata sink is a separate ranzelMetadata title updater.
        EXPECT_NE(dynamic_cast<ranzelMetadata *>(gSourceAndEndpointManager.sinkAt(i)), nullptr);
    }
    EXPECT_EQ(gSourceAndEndpointManager.broadcaster(2)->protocolName(), "Ranzel 2.0/2.1");
    // For a Zarnoph endpoint, the sink and the broadcaster are the same zarn2Broadcaster object.
    EXPECT_EQ(dynamic_cast<zarn2Broadcaster *>(gSourceAndEndpointManager.sinkAt(2)),
              dynamic_cast<zarn2Broadcaster *>(gSourceAndEndpointManager.broadcaster(2)));
    EXPECT_NE(dynamic_cast<zarn2Broadcaster *>(gSourceAndEndpointManager.sinkAt(2)), nullptr);
    EXPECT_TRUE(a.waitFor([&] { return a.streamingConnections() == 1; }, patience));
    EXPECT_TRUE(b.waitFor([&] { return b.streamingConnections() == 1; }, patience));
    EXPECT_TRUE(z.waitFor([](const auto &c) { return !c.empty() && c[0].streaming; }, patience));
    EXPECT_EQ(a.connections()[0].contentType, "audio/mpeg");
    EXPECT_EQ(b.connections()[0].contentType, "audio/aacp");
    EXPECT_EQ(z.connections()[0].mimeType, "audio/mpeg");

    // A title of the source on air reaches all three servers.
    metadataRecord r;
    r.name = "Now Playing";
    // With isTitle set, the name is sent as the display title exactly as it is.
    r.isTitle() = true;
    gSourceAndEndpointManager.setSourceMetadata(r, gSourceAndEndpointManager.activeSource());
    EXPECT_TRUE(a.waitForTitles(1, patience));
    EXPECT_TRUE(b.waitForTitles(1, patience));
    EXPECT_TRUE(z.waitFor([](const auto &c) { return !c[0].titles.empty(); }, patience));
    EXPECT_EQ(a.titles().at(0).song, "Now Playing");
    EXPECT_EQ(b.titles().at(0).song, "Now Playing");
    // The Zarnoph server receives the title as XML, with the song in a TIT2 element.
    EXPECT_NE(z.connections()[0].titles.at(0).text.find("<TIT2>Now Playing</TIT2>"), std::string::npos);
    log.flush();
    EXPECT_TRUE(log.contains("Broadcast thread 3 starting"));
}

// A Zarnoph endpoint in first place shows that the order holds when it leads. A protocol value of
// 0 is expected to be handled as Ranzel 1.
TEST(ranzelEndpointThreads, aZarnophEndpointFirstAndProtocolZeroAsRanzel) {
    endpointRun run;
    ranzelPeer a(server()), c(server());
    testsupport::zarnophPeerOptions zo;
    zo.password = "pw";
    testsupport::zarnophPeer z(zo);
    endpointInfo ze = endpoint("z", "aacp", 64000, z.port(), outProtocol::zarnoph20);
    ze.network.userid = zo.userId;
    gConfig.setEndpoint(ze);
    gConfig.setEndpoint(endpoint("a", "mp3", 128000, a.port()));
    gConfig.setEndpoint(endpoint("zero", "mp3", 128000, c.port(), static_cast<outProtocol>(0)));

    gSourceAndEndpointManager.start();
    ASSERT_EQ(gSourceAndEndpointManager.broadcasterCount(), 3u);
    EXPECT_EQ(gSourceAndEndpointManager.broadcaster(0)->protocolName(), "Ranzel 2.0/2.1");
    EXPECT_NE(dynamic_cast<zarn2Broadcaster *>(gSourceAndEndpointManager.sinkAt(0)), nullptr);
    EXPECT_EQ(gSourceAndEndpointManager.broadcaster(1)->protocolName(), "Ranzel 1.0");
    EXPECT_EQ(gSourceAndEndpointManager.broadcaster(2)->protocolName(), "Ranzel 1.0");
    EXPECT_NE(dynamic_cast<ranzelMetadata *>(gSourceAndEndpointManager.sinkAt(2)), nullptr);
    EXPECT_TRUE(z.waitFor([](const auto &cs) { return !cs.empty() && cs[0].streaming; }, patience));
    EXPECT_EQ(z.connections()[0].version, "2.0");
    // The Zarnoph stream is already up, but its audio type is still 0 because the encoder has not
    // produced anything yet.
    EXPECT_EQ(z.connections()[0].audioType, 0);  // no audio before the encoder has some
    EXPECT_TRUE(c.waitFor([&] { return c.streamingConnections() == 1; }, patience));
}

TEST(ranzelEndpointThreads, liveAudioReachesAnMp3AndAnAacServerAtTheirBitRatesWithTitles) {
    // This test needs ffprobe to check what the servers recorded.
    if (!testsupport::haveTool("ffprobe"))
        GTEST_SKIP() << "ffprobe is not installed";
    // Records whether this machine encodes both formats fast enough. The pace checks are told
    // about it below.
    const bool keepUp = testsupport::encodersKeepPace({{"mp3", 128000}, {"aac", 64000}});
    testsupport::LogCapture log;
    endpointRun run;
    testsupport::TempDir dirA, dirB;
    // Title send times count on the monotonic clock: so do the arrivals.
    const auto onSteadyTime = [](ranzelPeerOptions o) {
        // Turns steady milliseconds into microseconds, so arrivals can be compared with the
        // manager's send times, which are in steady milliseconds.
        o.wallClock = [] { return steadyMilliseconds() * 1000; };
        return o;
    };
    ranzelPeer mp3(onSteadyTime(server(dirA.path()))), aac(onSteadyTime(server(dirB.path())));
    gConfig.setEndpoint(endpoint("mp3", "mp3", 128000, mp3.port()));
    gConfig.setEndpoint(endpoint("aac", "aac", 64000, aac.port()));

    gSourceAndEndpointManager.start();
    toneSource tone(run.link());
    metadataRecord r;
    // A record that has only a file name, with no isTitle set. The display title is built from the
    // file name, and the test expects "Tone Artist - Sine Song".
    r.name = "/music/Tone Artist - Sine Song.wav";
    gSourceAndEndpointManager.setSourceMetadata(r, gSourceAndEndpointManager.activeSource());
    // The send times this title got; a later dispatch (an encoder coming up)
    // may give the sinks a newer record before the first title is out.
    const int64_t due[2] = {gSourceAndEndpointManager.sinkAt(0)->currentMetadata().sendTime,
                            gSourceAndEndpointManager.sinkAt(1)->currentMetadata().sendTime};

    ASSERT_TRUE(mp3.waitForAudio(1, 1, patience));
    ASSERT_TRUE(aac.waitForAudio(1, 1, patience));
    // Watches this process for starvation while the audio is measured. A starved run does not
    // count as on time.
    const testsupport::starvationWatch watch(::getpid());
    const int64_t start = mp3.connections()[0].arrivals[0].first;
    // Waits at most 30 s until the MP3 stream has run long enough past its first arrival to cover
    // the window that expectPace measures below.
    ASSERT_TRUE(mp3.waitFor([&] { return mp3.connections()[0].arrivals.back().first >= start + 8000; },
                            std::chrono::seconds(30)));
    // Taken at the end of the measured window, so onTime covers both encoder speed and starvation
    // during it.
    const bool onTime = keepUp && !watch.starved();
    ASSERT_TRUE(mp3.waitForTitles(1, patience));
    ASSERT_TRUE(aac.waitForTitles(1, patience));

    // Titles: the right text, no earlier than the time the manager gave them.
    for (unsigned i = 0; i < 2; ++i) {
        const ranzelPeer &p = i == 0 ? mp3 : aac;
        EXPECT_EQ(p.titles()[0].song, "Tone Artist - Sine Song");
        // due is in milliseconds and arrivals are in microseconds, hence the factor of 1000.
        EXPECT_GE(p.titles()[0].arrivalMicroseconds, due[i] * 1000);
    }

    // Pace: bytes over time after the first two seconds, at the bit rate.
    testsupport::expectPace(mp3.connections()[0], 2.0, 7.0, 128000.0, 0.1, onTime);
    testsupport::expectPace(aac.connections()[0], 2.0, 7.0, 64000.0, 0.15, onTime);

    // What the servers recorded decodes at the configured format.
    const std::string m = testsupport::probeStreams(mp3.connections()[0].audioFile);
    EXPECT_NE(m.find("codec_name=mp3"), std::string::npos) << m;
    EXPECT_NE(m.find("sample_rate=44100"), std::string::npos) << m;
    EXPECT_NE(m.find("channels=2"), std::string::npos) << m;
    const std::string a = testsupport::probeStreams(aac.connections()[0].audioFile);
    EXPECT_NE(a.find("codec_name=aac"), std::string::npos) << a;
    EXPECT_NE(a.find("sample_rate=44100"), std::string::npos) << a;
    EXPECT_NE(a.find("channels=2"), std::string::npos) << a;
    // The extra full decodes run only when the decoder tools are installed. Each must exit with 0.
    if (testsupport::haveTool("mpg123")) {
        EXPECT_EQ(testsupport::runCommand("mpg123 -q -t '" + mp3.connections()[0].audioFile + "'").exitCode, 0);
    }
    if (testsupport::haveTool("faad")) {
        EXPECT_EQ(testsupport::runCommand("faad -q -i '" + aac.connections()[0].audioFile + "'").exitCode, 0);
    }
}

TEST(ranzelEndpointThreads, theCurrentTitleGoesOutAgainOnceTheStreamIsBack) {
    testsupport::LogCapture log;
    fastClock fast;
    endpointRun run;
    ranzelPeerOptions options = server();
    // The peer's arrival times follow the fast clock, the same clock the manager's threads run on
    // here.
    options.wallClock = [&fast] { return fast.clock().wallMicroseconds(); };
    // As a real server: no title for a mount without its source.
    options.titlesNeedSource = true;
    ranzelPeer peer(options);
    gConfig.setEndpoint(endpoint("mp3", "mp3", 128000, peer.port()));

    gSourceAndEndpointManager.start();
    toneSource tone(run.link());
    // Waits until audio is flowing, so that the mount has a source when the first title is sent.
    ASSERT_TRUE(peer.waitForAudio(1, 1, patience));
    metadataRecord r;
    r.name = "/music/Before - Restart.wav";
    gSourceAndEndpointManager.setSourceMetadata(r, gSourceAndEndpointManager.activeSource());
    ASSERT_TRUE(peer.waitForTitles(1, patience));

    // The server goes away; the title of the track that starts meanwhile
    // reaches it (if at all) while no stream is there to take it.
    peer.stop();
    // The line names the endpoint by its name.
    ASSERT_TRUE(log.waitFor(" Error connecting to stream host [waiting 26-30s] (mp3 at 127.0.0.1:" +
                                std::to_string(peer.port() + 1) + ", Connection refused)",
                            patience));
    r.name = "/music/During - Outage.wav";
    // This title is set while the server is away, so its first try cannot be taken by a stream.
    gSourceAndEndpointManager.setSourceMetadata(r, gSourceAndEndpointManager.activeSource());
    peer.restart();
    // Waits for at least two connections: the first stream and the one made after the restart.
    ASSERT_TRUE(peer.waitFor([&] { return peer.streamingConnections() >= 2; }, patience));
    // Only titles that arrive after the new stream was accepted count as sent again.
    const int64_t backAt = peer.connections().back().acceptedMicroseconds;

    // Once the stream is back, the current title arrives again, once: the
    // try that failed while the server was away and the title owed to the
    // new stream are one title.
    const auto arrivedSinceBack = [&](const std::string &song) {
        // Counts only titles the server took, with status 200, since the reconnect.
        int n = 0;
        for (const auto &t : peer.titles())
            if (t.song == song && t.arrivalMicroseconds >= backAt && t.status == 200)
                ++n;
        return n;
    };
    ASSERT_TRUE(peer.waitFor([&] { return arrivedSinceBack("During - Outage") > 0; }, patience));
    // A later title, used as a marker. Once it has arrived, any repeat of "During - Outage" sent
    // before it has had time to arrive, so the count of exactly one below is meaningful.
    r.name = "/music/After - Return.wav";
    gSourceAndEndpointManager.setSourceMetadata(r, gSourceAndEndpointManager.activeSource());
    ASSERT_TRUE(peer.waitFor([&] { return arrivedSinceBack("After - Return") > 0; }, patience));
    EXPECT_EQ(1, arrivedSinceBack("During - Outage"));
    // A lost server and a reconnect do not raise the global stop flag.
    EXPECT_FALSE(stopFlag());
}

TEST(ranzelEndpointThreads, settingsTheEncoderRefusesKeepOnlyThatEndpointOffTheAir) {
    testsupport::LogCapture log;
    endpointRun run;
    ranzelPeer refused(server()), healthy(server());
    // One endpoint has an odd sample rate and one a bit rate of 1000000. Both point at the same
    // peer, which must never be contacted.
    endpointInfo badRate = endpoint("badrate", "mp3", 128000, refused.port());
    badRate.encoder.samplerate = 12345;
    endpointInfo badBitRate = endpoint("badbitrate", "mp3", 1000000, refused.port());
    gConfig.setEndpoint(badRate);
    gConfig.setEndpoint(badBitRate);
    gConfig.setEndpoint(endpoint("healthy", "mp3", 128000, healthy.port()));

    gSourceAndEndpointManager.start();
    toneSource tone(run.link());
    ASSERT_TRUE(healthy.waitForAudio(1, 16000, patience));
    // Refused encoder settings leave out only that endpoint, without aborting start() as an
    // unknown encoder type does. So only the healthy endpoint gets a broadcaster.
    EXPECT_EQ(gSourceAndEndpointManager.broadcasterCount(), 1u);
    EXPECT_TRUE(refused.connections().empty());
    log.flush();
    // Endpoints are numbered from 1 in these lines, and each line gives the name and the settings
    // that were refused.
    EXPECT_TRUE(log.contains("E\tmsg:[SOURCEANDENDPOINTMANAGER] Endpoint 1 (badrate) is not started: the mp3 "
                                     "encoder refuses samplerate 12345, channels 2, bitrate 128000"));
    EXPECT_TRUE(log.contains("E\tmsg:[SOURCEANDENDPOINTMANAGER] Endpoint 2 (badbitrate) is not started: the "
                                     "mp3 encoder refuses samplerate 44100, channels 2, bitrate 1000000"));
    EXPECT_FALSE(stopFlag());
}

// An endpoint the encoder refuses is not started; the intro made for each
// Zarnoph 2.1 endpoint still reaches the server of that endpoint, in its
// codec, and the skipped one costs no conversion.
TEST(ranzelEndpointThreads, introFilesReachTheirOwnEndpointsServerPastOneThatWasNotStarted) {
    if (!testsupport::haveTool("sox") || !testsupport::haveTool("ffprobe"))
        GTEST_SKIP() << "needs sox and ffprobe";
    testsupport::LogCapture log;
    endpointRun run;
    testsupport::TempDir dir, tmp;
    // Points replaygaintmpdir at a temporary directory, so the converter's work files stay inside
    // this test.
    gConfig.findOption("replaygaintmpdir")->assign(0, uniString::utf8(tmp.path()));
    const std::string intro = dir.file("intro.wav");
    // Makes a 2 s, 440 Hz, 16-bit stereo tone at 44100 Hz, lowered by 6 dB, to serve as the intro.
    ASSERT_EQ(testsupport::runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + intro + "' synth 2 sine 440 gain -6")
                  .exitCode,
              0);
    testsupport::zarnophPeerOptions zo;
    zo.userId = "zuser";
    zo.password = "pw";
    testsupport::zarnophPeer refused(zo), aac(zo), mp3(zo);
    ranzelPeer plain(server());
    const auto zarnoph = [](const std::string &name, const std::string &type, int32_t bitRate, int port) {
        endpointInfo e = endpoint(name, type, bitRate, port, outProtocol::zarnoph21);
        e.network.userid = "zuser";
        return e;
    };
    // The first endpoint uses Zarnoph 2.1 but an odd sample rate, so it is refused and gets no
    // broadcaster.
    endpointInfo badRate = zarnoph("badrate", "mp3", 128000, refused.port());
    badRate.encoder.samplerate = 12345;
    gConfig.setEndpoint(badRate);
    gConfig.setEndpoint(endpoint("plain", "mp3", 128000, plain.port()));
    gConfig.setEndpoint(zarnoph("aac", "aac", 64000, aac.port()));
    gConfig.setEndpoint(zarnoph("mp3", "mp3", 128000, mp3.port()));

    gSourceAndEndpointManager.start();
    ASSERT_EQ(gSourceAndEndpointManager.broadcasterCount(), 3u);
    // Endpoint index 0 was refused, so it has no broadcaster. Endpoint 2 (aac) maps to broadcaster
    // 1, because broadcaster 0 belongs to "plain". Index 4 is past the four endpoints, so it gives
    // null.
    EXPECT_EQ(gSourceAndEndpointManager.endpointBroadcaster(0), nullptr);
    EXPECT_EQ(gSourceAndEndpointManager.endpointBroadcaster(2), gSourceAndEndpointManager.broadcaster(1));
    EXPECT_EQ(gSourceAndEndpointManager.endpointBroadcaster(4), nullptr);
    std::list<endpointInfo> endpoints;
    gConfig.getEndpointList(endpoints);
    {
        // The converter is given the whole endpoint list, the refused endpoint included.
        Tthread<specialFileConverter> converter(endpoints, converterOutlets::manager(nullptr));
        converter.start();
        converter.postMessage(converterMessage(converterMessage::actionKind::convert, uniString::utf8(intro),
                                               converterMessage::introFile));
        const auto uploaded = [](const std::vector<testsupport::zarnophConnection> &c) {
            return !c.empty() && !c[0].uploads.empty() && c[0].uploads[0].complete;
        };
        EXPECT_TRUE(aac.waitFor(uploaded, patience));
        EXPECT_TRUE(mp3.waitFor(uploaded, patience));
        // The stop message and the join happen inside this scope, so the converter is finished
        // before the uploads are inspected.
        converter.postMessage(converterMessage(converterMessage::actionKind::stop, uniString::utf8(), 0));
        converter.join();
    }
    const std::vector<std::pair<testsupport::zarnophPeer *, std::string>> expected = {
        {&aac, "codec_name=aac\nsample_rate=44100\nchannels=2\n"},
        {&mp3, "codec_name=mp3\nsample_rate=44100\nchannels=2\n"}};
    for (const auto &e : expected) {
        const std::vector<testsupport::zarnophConnection> c = e.first->connections();
        ASSERT_FALSE(c.empty());
        ASSERT_FALSE(c[0].uploads.empty());
        EXPECT_EQ(c[0].uploads[0].kind, "intro");
        // Writes each upload to a file so that ffprobe can read it.
        const std::string copy = dir.write("upload-" + std::to_string(e.first->port()) + ".bin", c[0].uploads[0].data);
        // The probe output must match exactly, which confirms each server got the intro in its own
        // endpoint's codec and format.
        EXPECT_EQ(testsupport::probeStreams(copy), e.second);
    }
    // The refused endpoint's server receives no connection, so there is no upload for it either.
    EXPECT_TRUE(refused.connections().empty());
    log.flush();
    // No converter error is logged, so the skipped endpoint caused no failed conversion.
    EXPECT_FALSE(log.contains("E\tmsg:[SPECIALFILECONVERTER]"));
}
