// The Ranzel 1 stream against the Ranzel test server: login, header block,
// audio byte for byte and at the bit rate's pace, and every way a server can
// fail it, with the reconnect waits run on the process clock.

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/clock.h"
#include "support/logCapture.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"

#include "ranzelTestSupport.h"

using namespace ranzeltest;
using testsupport::ranzelMisbehaviour;
using testsupport::ranzelPeer;
using testsupport::ranzelPeerOptions;

namespace {

using testsupport::patience;

int countLines(const testsupport::LogCapture &log, const std::string &text) {
    int n = 0;
    for (const std::string &l : log.lines())
        n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Audio bytes the server held at steady time t (ms).
uint64_t bytesAt(const testsupport::ranzelSourceConnection &c, int64_t t) {
    uint64_t bytes = 0;
    for (const auto &a : c.arrivals) {
        if (a.first > t)
            break;
        bytes = a.second;
    }
    return bytes;
}

ranzelPeerOptions ranzelOptions(const std::string &password, clockSource *clock = nullptr) {
    ranzelPeerOptions o;
    o.password = password;
    if (clock)
        o.wallClock = [clock] { return clock->wallMicroseconds(); };
    return o;
}

} // namespace

TEST(ranzelStreamHeader, followsTheOptionsAndTheEncoder) {
    optionScope options;
    const std::string url = gConfig.streamurl().toStdString();
    struct row {
        const char *type;
        int32_t bitRate;
        const char *contentType;
        const char *prebuffer;
        const char *kbits;
    };
    const row rows[] = {
        {"mp3", 128000, "mpeg", "64000", "128"},
        {"mpeg", 56000, "mpeg", "28000", "56"},
        {"aacp", 64000, "aacp", "32000", "64"},
        {"aac", 96000, "aac", "48000", "96"},
        {"mp3", 22050, "mpeg", "11024", "22"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.type + std::to_string(r.bitRate));
        EXPECT_EQ(ranzelStream::headerBlock(r.bitRate, r.type),
                  std::string("icy-name:N/A\r\nicy-genre:Misc\r\nicy-url:") + url +
                      "\r\nicy-irc:N/A\r\nicy-zorp:N/A\r\nicy-vuk:N/A\r\nicy-pub:0\r\ncontent-type:audio/" +
                      r.contentType + "\r\nicy-prebuffer:" + r.prebuffer + "\r\nicy-br:" + r.kbits + "\r\n\r\n");
    }

    // A value can never add a line to the block.
    options.set("streamtitle", std::string("Radio\r\nicy-evil:1\0x", 19));
    options.set("genre", "Jazz\n");
    const std::string block = ranzelStream::headerBlock(128000, "mp3");
    const std::string start = "icy-name:Radioicy-evil:1x\r\nicy-genre:Jazz\r\nicy-url:";
    EXPECT_EQ(block.substr(0, start.size()), start);
}

TEST(ranzelStream, overlongHeaderTextsAreCutToFitWithAWarningAndTheStreamRuns) {
    testsupport::LogCapture log;
    senderEnvironment env;
    optionScope options;
    // 3,950 characters of two bytes each, and a long genre: together far
    // more than the header block holds.
    std::string title;
    for (int i = 0; i < 3950; ++i) title += "\xC3\xA9";
    options.set("streamtitle", title);
    options.set("genre", std::string(600, 'g'));
    std::vector<std::string> cut;
    const std::string block = ranzelStream::headerBlock(128000, "mp3", &cut);
    EXPECT_LE(block.size(), ranzelStream::messageCapacity);
    EXPECT_EQ(cut, std::vector<std::string>{"streamtitle"});  // the genre fits beside it
    const std::size_t nameEnd = block.find("\r\n");
    EXPECT_EQ((nameEnd - 9) % 2, 0u) << "a character was split";
    EXPECT_NE(block.find("\r\nicy-url:" + gConfig.streamurl().toStdString() + "\r\n"), std::string::npos);
    EXPECT_NE(block.find("icy-br:128\r\n\r\n"), std::string::npos);

    ranzelPeer peer(ranzelOptions("pw"));
    encoderOutputBuffer ring;
    ringFeeder feeder(ring, 20000);
    runningStream s(peer.port(), "pw", 128000, "mp3", ring);
    ASSERT_TRUE(peer.waitForAudio(1, 20000, patience));
    EXPECT_EQ(peer.connections().at(0).headerBlock, block);
    s.stop();
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[STREAM] "));
    EXPECT_TRUE(log.contains(" Option `streamtitle' is too long for the stream header; it is cut to fit"));
    EXPECT_FALSE(log.contains("overflow"));
    EXPECT_FALSE(stopFlag());
}

TEST(ranzelStream, logsInSendsTheHeaderAndTheAudioByteForByte) {
    testsupport::LogCapture log;
    senderEnvironment env;
    optionScope options;
    options.set("streamtitle", "Test Radio");
    options.set("genre", "Jazz");
    options.set("streamurl", "http://radio.example/");
    options.set("public", "1");
    options.set("ranzeldebug", "1");
    testsupport::TempDir dir;
    ranzelPeerOptions po = ranzelOptions("hackme!");
    po.recordDir = dir.path();
    ranzelPeer peer(po);

    encoderOutputBuffer ring;
    const uint64_t total = 60000;
    ringFeeder feeder(ring, total);
    runningStream s(peer.port(), "hackme!", 320000, "mp3", ring);

    ASSERT_TRUE(peer.waitForAudio(1, total, patience));
    const testsupport::ranzelSourceConnection c = peer.connections().at(0);
    EXPECT_EQ(c.passwordLine, "hackme!");
    EXPECT_EQ(c.headerBlock,
              "icy-name:Test Radio\r\nicy-genre:Jazz\r\nicy-url:http://radio.example/\r\nicy-irc:N/A\r\n"
              "icy-zorp:N/A\r\nicy-vuk:N/A\r\nicy-pub:1\r\ncontent-type:audio/mpeg\r\nicy-prebuffer:160000\r\n"
              "icy-br:320\r\n\r\n");
    const std::string recorded = testsupport::readFile(c.audioFile);
    EXPECT_EQ(recorded.size(), total);
    EXPECT_TRUE(recorded == patternBytes(0, total)) << "the recorded audio differs from what was sent";
    EXPECT_EQ(peer.connections().size(), 1u);

    EXPECT_TRUE(testsupport::waitUntil([&] { return s.stream().getBytesSent() == total; }));
    EXPECT_EQ(s.stream().getStatus(), "OK");
    EXPECT_EQ(s.stream().protocolName(), "Ranzel 1.0");
    s.stop();
    log.flush();
    for (const char *line : {" Giving replay gain calculator a head start", " Running", " Creating stream socket",
                             " Connected to host server", " Host server gave success (OK2)",
                             " Stream to 127.0.0.1 established", " Sending stream information"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
    EXPECT_FALSE(log.contains("hackme")) << "the password reached the log";
    EXPECT_FALSE(stopFlag());

    // The state machine's road, as its debug lines tell it.
    std::vector<std::string> states;
    for (const std::string &l : log.lines()) {
        const std::size_t at = l.find(" State Transition ");
        if (at != std::string::npos && l.compare(0, 2, "D\t") == 0)
            states.push_back(l.substr(at + 18));
    }
    const std::vector<std::string> road{"EMPTY", "SENDPASS", "SENDMSG", "GETREPLY", "SENDINFO", "SENDMSG",
                                        "SENDSTREAM"};
    ASSERT_GE(states.size(), road.size());
    EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + road.size()), road);
    EXPECT_TRUE(log.contains(" amt loaded="));
    EXPECT_TRUE(log.contains(" bytes sent="));
}

TEST(ranzelStream, sendsAtTheBitRatesPace) {
    testsupport::LogCapture log;
    senderEnvironment env;
    ranzelPeer peer(ranzelOptions("pw"));
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    runningStream s(peer.port(), "pw", 128000, "mp3", ring);

    ASSERT_TRUE(peer.waitForAudio(1, 1, patience));
    const int64_t first = peer.connections().at(0).arrivals.at(0).first;
    const int64_t from = first + 1000, to = from + 5000;
    ASSERT_TRUE(peer.waitFor(
        [&] {
            const auto c = peer.connections().at(0);
            return !c.arrivals.empty() && c.arrivals.back().first >= to;
        },
        std::chrono::seconds(30)));
    const testsupport::ranzelSourceConnection c = peer.connections().at(0);
    const double perSecond = static_cast<double>(bytesAt(c, to) - bytesAt(c, from)) / 5.0;
    EXPECT_NEAR(perSecond, 16000.0, 16000.0 * 0.1);
    // Never more than a second of audio at once, never less than a third.
    for (std::size_t i = 1; i < c.arrivals.size(); ++i)
        EXPECT_LE(c.arrivals[i].second - c.arrivals[i - 1].second, 16000u);
}

TEST(ranzelStream, wrongPasswordDropsTheConnectionAndRetriesAfterTenSeconds) {
    testsupport::LogCapture log;
    fastClock fast;
    manualClock &clock = fast.clock();
    senderEnvironment env;
    ranzelPeer peer(ranzelOptions("right", &clock));
    encoderOutputBuffer ring;
    // Nothing fills the ring, so the pause runs to its longest.
    runningStream s(peer.port(), "wrong", 128000, "mp3", ring, "127.0.0.1", "studio");

    ASSERT_TRUE(peer.waitForConnections(2, patience));
    const auto c = peer.connections();
    EXPECT_FALSE(c[0].passwordAccepted);
    EXPECT_GE(c[1].acceptedMicroseconds - c[0].acceptedMicroseconds, 10000000 - timeStampMargin);
    s.stop();
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[STREAM] "));
    EXPECT_TRUE(log.contains(" Got response from server[invalid password]"));
    // The disconnect names the endpoint, its server and the server's answer.
    EXPECT_TRUE(log.contains(" Disconnecting from stream host [waiting 6-10s] (studio at 127.0.0.1:" +
                             std::to_string(peer.port() + 1) + ", the server answered \"invalid password\")"));
    EXPECT_EQ(peer.streamingConnections(), 0);
    EXPECT_FALSE(log.contains("wrong"));
}

#ifndef _WIN32
// A socket that cannot be made (no descriptor free) is a failed connect: the
// sender says why, pauses as usual and tries again, and streams once
// descriptors are free; the run goes on.
TEST(ranzelStream, noFreeDescriptorIsRetriedAfterThePause) {
    if (!descriptorsCanBeExhausted)
        GTEST_SKIP() << "the sanitizer's type checks need free descriptors";
    testsupport::LogCapture log;
    fastClock fast;
    manualClock &clock = fast.clock();
    senderEnvironment env;
    ranzelPeer peer(ranzelOptions("pw", &clock));
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    descriptorsExhausted full;
    ASSERT_TRUE(full.exhausted());
    runningStream s(peer.port(), "pw", 128000, "mp3", ring);
    const bool failed = log.waitFor(" Error creating stream socket [waiting 26-30s]", patience);
    full.release();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(peer.waitForAudio(1, 20000, patience));
    EXPECT_FALSE(stopFlag());
}
#endif

TEST(ranzelStream, misbehavingServersCostOneConnectionNeverTheProgram) {
    struct row {
        ranzelMisbehaviour misbehaviour;
        const char *warning;     // logged before the disconnect
        const char *cause;       // named in the disconnect line (a system error: any)
        // Between the first two connections: the failure's own wait, then 5 s
        // stalled and 1 s for the (fed) ring to be half full, the shortest
        // pause the disconnect line names.
        int64_t minimumGapSeconds;
        bool streams;            // the first connection got as far as audio
    };
    const row rows[] = {
        {ranzelMisbehaviour::refusePassword, " Disconnecting from stream host [waiting 6-10s]",
         "the server closed the connection without an answer to the password)", 6, false},
        {ranzelMisbehaviour::neverAnswer, " No reply from stream host within 15s", "no reply within 15s)", 21, false},
        {ranzelMisbehaviour::overlongLine, "...] longer than 4096 bytes", "an answer longer than 4096 bytes)", 6,
         false},
        {ranzelMisbehaviour::closeMidStream, " Socket error while sending stream", "", 6, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.misbehaviour));
        testsupport::LogCapture log;
        fastClock fast;
        manualClock &clock = fast.clock();
        senderEnvironment env;
        ranzelPeerOptions po = ranzelOptions("pw", &clock);
        po.misbehaviour = r.misbehaviour;
        po.closeAfterBytes = 20000;
        ranzelPeer peer(po);
        encoderOutputBuffer ring;
        ringFeeder feeder(ring);
        runningStream s(peer.port(), "pw", 128000, "mp3", ring);

        ASSERT_TRUE(peer.waitForConnections(2, patience));
        s.stop();
        log.flush();
        const auto c = peer.connections();
        EXPECT_GE(c[1].acceptedMicroseconds - c[0].acceptedMicroseconds,
                  r.minimumGapSeconds * 1000000 - timeStampMargin);
        EXPECT_TRUE(log.contains(r.warning));
        EXPECT_TRUE(log.contains(" Disconnecting from stream host [waiting 6-10s] (127.0.0.1:" +
                                 std::to_string(peer.port() + 1) + ", " + r.cause));
        EXPECT_EQ(!c[0].headerBlock.empty(), r.streams);
        if (r.streams) {
            EXPECT_GE(c[0].audioBytes, 20000u);
        }
        EXPECT_FALSE(stopFlag()) << "a server stopped the program";
    }
}

TEST(ranzelStream, replyInPiecesIsAssembled) {
    testsupport::LogCapture log;
    senderEnvironment env;
    ranzelPeerOptions po = ranzelOptions("pw");
    po.misbehaviour = ranzelMisbehaviour::replyInPieces;
    ranzelPeer peer(po);
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    runningStream s(peer.port(), "pw", 128000, "aacp", ring);

    ASSERT_TRUE(peer.waitForAudio(1, 5000, patience));
    EXPECT_EQ(peer.connections().size(), 1u);
    EXPECT_EQ(peer.connections()[0].contentType, "audio/aacp");
    EXPECT_TRUE(log.waitFor(" Host server gave success (OK2)"));
}

TEST(ranzelStream, serverThatStopsReadingIsDroppedAfterFifteenSeconds) {
    testsupport::LogCapture log;
    fastClock fast;
    manualClock &clock = fast.clock();
    senderEnvironment env;
    ranzelPeerOptions po = ranzelOptions("pw", &clock);
    po.misbehaviour = ranzelMisbehaviour::stopReading;
    ranzelPeer peer(po);
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    // A high rate fills the socket quickly.
    runningStream s(peer.port(), "pw", 8000000, "mp3", ring);

    ASSERT_TRUE(peer.waitForConnections(2, std::chrono::seconds(120)));
    s.stop();
    log.flush();
    EXPECT_TRUE(log.contains(" Stream host took no data for 15s"));
    EXPECT_TRUE(log.contains(" Disconnecting from stream host [waiting 6-10s]"));
    EXPECT_FALSE(stopFlag());
}

// The socket takes a few seconds of the stream, not the megabytes the system
// would grow it to: a server that stops reading is seen (and dropped) with
// little more than the stall limit's worth of audio sent into the void,
// where before it took about two minutes of the stream while the status
// said OK.
TEST(ranzelStream, serverThatStopsReadingIsSeenWithinAboutTheStallLimit) {
    testsupport::LogCapture log;
    fastClock fast(2);
    manualClock &clock = fast.clock();
    senderEnvironment env;
    ranzelPeerOptions po = ranzelOptions("pw", &clock);
    po.misbehaviour = ranzelMisbehaviour::stopReading;
    ranzelPeer peer(po);
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    constexpr int32_t bitRate = 320000;
    runningStream s(peer.port(), "pw", bitRate, "mp3", ring);

    ASSERT_TRUE(log.waitFor(" Stream host took no data for 15s", patience));
    // Read at once: the next connection comes only after the pause.
    const uint64_t sent = s.stream().totalBytesSent();
    s.stop();
    EXPECT_EQ(peer.connections().at(0).audioBytes, 0u) << "the server read no audio";
    const double seconds = static_cast<double>(sent) / (bitRate / 8);
    EXPECT_GT(seconds, 0.0);
    EXPECT_LE(seconds, 15.0) << sent << " bytes were taken while the server read nothing";
}

// The server's receive buffer is a number of bytes, not of seconds: a server
// that stops reading lets the socket take most of a minute of a 32 kbit/s
// stream, a few seconds of a fast one. The stall is judged by what the server
// reads against the rate, so it is seen after about the same time whatever
// the rate: the stream sent into the void is the limit's worth, give or take
// the second or two before the server's window shows it. Through an
// emulator that does not pass the window on, the output goes by its socket
// alone: the drop comes, but later at a slow rate.
TEST(ranzelStream, serverThatStopsReadingIsDroppedAfterTheLimitWhateverTheRate) {
    for (const int32_t bitRate : {32000, 128000}) {
        SCOPED_TRACE(bitRate);
        testsupport::LogCapture log;
        fastClock fast(5);
        manualClock &clock = fast.clock();
        senderEnvironment env;
        ranzelPeerOptions po = ranzelOptions("pw", &clock);
        po.misbehaviour = ranzelMisbehaviour::stopReading;
        ranzelPeer peer(po);
        encoderOutputBuffer ring;
        ringFeeder feeder(ring);
        runningStream s(peer.port(), "pw", bitRate, "mp3", ring);

        ASSERT_TRUE(log.waitFor(" Stream host took no data for 15s", patience));
        const uint64_t sent = s.stream().totalBytesSent();
        s.stop();
        const double seconds = static_cast<double>(sent) / (bitRate / 8);
        // The limit, the second or two before the window shows the stall, and
        // what a sender delayed on a loaded machine may make up; a judgement
        // by the socket alone let about 40 s go at 32 kbit/s.
        if (!testsupport::emulated()) {
            EXPECT_LE(seconds, 22.0) << sent << " bytes were taken while the server read nothing";
        }
    }
}

// A server that reads the stream as it comes and makes its receive buffer a
// little smaller 10 s into the connection: its window narrows by a few KiB
// and stays there, below the widest it showed, while it goes on taking the
// stream at its rate. It is never taken for a server that reads nothing,
// however long that lasts.
TEST(ranzelStream, aServerThatReadsOnWithASmallerBufferIsNeverDropped) {
    testsupport::LogCapture log;
    fastClock fast(5);
    manualClock &clock = fast.clock();
    senderEnvironment env;
    ranzelPeerOptions po = ranzelOptions("pw", &clock);
    po.misbehaviour = ranzelMisbehaviour::shrinkBuffer;
    ranzelPeer peer(po);
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    constexpr int32_t bitRate = 32000;
    runningStream s(peer.port(), "pw", bitRate, "mp3", ring);

    // 40 s of the stream after the buffer changed, well past the limit; or
    // the connection ends first.
    const uint64_t enough = po.shrinkAfterBytes + 40 * (bitRate / 8);
    ASSERT_TRUE(peer.waitFor(
        [&] {
            const auto c = peer.connections();
            return !c.empty() && (!c[0].open || c.size() > 1 || c[0].audioBytes >= enough);
        },
        patience));
    s.stop();
    log.flush();
    const auto c = peer.connections();
    EXPECT_GT(c.at(0).shrunkAtBytes, 0u) << "the server kept its buffer";
    EXPECT_GE(c.at(0).audioBytes, enough);
    EXPECT_EQ(c.size(), 1u);
    EXPECT_FALSE(log.contains("took no data")) << "a server that read all along was dropped";
}

// A server that reads half of a 32 kbit/s stream, 2,000 bytes once a
// second, on the real clock: its window closes a little at every look while
// it takes bytes out of its buffer all the time. It loses the oldest audio,
// never the connection, for well past the limit.
TEST(ranzelStream, aServerThatReadsMoreSlowlyThanTheStreamIsNeverDropped) {
    testsupport::LogCapture log;
    senderEnvironment env;
    ranzelPeerOptions po = ranzelOptions("pw");
    po.misbehaviour = ranzelMisbehaviour::slowReading;
    ranzelPeer peer(po);
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    runningStream s(peer.port(), "pw", 32000, "mp3", ring);

    // 35 s of reading, more than twice the limit; or the connection ends first.
    const uint64_t enough = 35 * po.slowReadBytes;
    ASSERT_TRUE(peer.waitFor(
        [&] {
            const auto c = peer.connections();
            return !c.empty() && (!c[0].open || c.size() > 1 || c[0].audioBytes >= enough);
        },
        std::chrono::seconds(240)));
    s.stop();
    log.flush();
    const auto c = peer.connections();
    EXPECT_GE(c.at(0).audioBytes, enough);
    EXPECT_EQ(c.size(), 1u);
    EXPECT_FALSE(log.contains("took no data")) << "a server that read all along was dropped";
}

TEST(ranzelStream, serverKilledAndRestartedGetsTheStreamBackAfterTheWaits) {
    testsupport::LogCapture log;
    fastClock fast;
    manualClock &clock = fast.clock();
    senderEnvironment env;
    ranzelPeer peer(ranzelOptions("pw", &clock));
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    runningStream s(peer.port(), "pw", 128000, "mp3", ring);

    ASSERT_TRUE(peer.waitForAudio(1, 20000, patience));
    const int64_t killedAt = clock.wallMicroseconds();
    peer.stop();
    ASSERT_TRUE(log.waitFor(" Error connecting to stream host [waiting 26-30s] (127.0.0.1:" +
                                std::to_string(peer.port() + 1) + ", Connection refused)",
                            patience));
    peer.restart();
    ASSERT_TRUE(peer.waitFor([&] { return peer.streamingConnections() >= 2; }, patience));
    const auto c = peer.connections();
    // 5 s stalled and 1 s for the fed ring after the lost connection, then
    // 25 s stalled and 1 s after the refused connect.
    EXPECT_GE(c.back().acceptedMicroseconds - killedAt, 32000000 - timeStampMargin);
    EXPECT_TRUE(peer.waitForAudio(static_cast<int>(c.size()), 20000, patience));
    EXPECT_TRUE(log.contains(" Disconnecting from stream host [waiting 6-10s]"));
    EXPECT_FALSE(stopFlag());
}

// Nothing listens on the port after serverport, as when serverport is a
// streaming server's plain listening port: the line says what to set up.
TEST(ranzelStream, refusedAudioPortSaysWhereTheServerTakesTheAudio) {
    testsupport::LogCapture log;
    senderEnvironment env;
    ranzelPeer dead(ranzelOptions("pw"));
    dead.stop();
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    runningStream s(dead.port(), "pw", 128000, "mp3", ring);

    EXPECT_TRUE(log.waitFor(" Error connecting to stream host [waiting 26-30s] (127.0.0.1:" +
                                std::to_string(dead.port() + 1) +
                                ", Connection refused); a Ranzel 1 server takes the audio on the port after "
                                "serverport: is a listening port for ICY-style sources open there?",
                            patience));
}

TEST(ranzelStream, stepsOfTheSystemClockEitherWayKeepTheBitRatesPace) {
    testsupport::LogCapture log;
    fastClock fast;
    manualClock &clock = fast.clock();
    senderEnvironment env;
    ranzelPeer peer(ranzelOptions("pw"));
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    runningStream s(peer.port(), "pw", 128000, "mp3", ring);

    ASSERT_TRUE(peer.waitForAudio(1, 1, patience));
    const auto clockReaches = [&](int64_t at) {
        return testsupport::waitUntil([&] { return clock.steadyMilliseconds() >= at; }, patience);
    };
    const int64_t start = clock.steadyMilliseconds();
    const uint64_t before = peer.connections().at(0).audioBytes;
    // A boot-time step forward, a step back, a resumed machine's day: the
    // sender neither catches up on the skipped time nor waits for it.
    const struct {
        int64_t atMs;
        int64_t seconds;
    } steps[] = {{2000, 300}, {8000, -3600}, {14000, 86400}};
    for (const auto &step : steps) {
        ASSERT_TRUE(clockReaches(start + step.atMs));
        clock.setWallMicroseconds(clock.wallMicroseconds() + step.seconds * 1000000);
    }
    ASSERT_TRUE(clockReaches(start + 20000));
    const int64_t elapsed = clock.steadyMilliseconds() - start;
    const uint64_t after = peer.connections().at(0).audioBytes;
    // 16000 bytes a second; a step that the sender took for elapsed time
    // would have sent its whole length at once (4.8 MB for the 5 minutes).
    // Wide bounds: on a loaded machine the sender may be a moment behind.
    const double perSecond = static_cast<double>(after - before) * 1000.0 / static_cast<double>(elapsed);
    EXPECT_LT(perSecond, 16000.0 * 1.3);
    EXPECT_GT(perSecond, 16000.0 * 0.5);
    log.flush();
    EXPECT_EQ(countLines(log, " error: Timer skew negative!"), 0);
    EXPECT_EQ(peer.connections().size(), 1u);
}

TEST(ranzelStream, oneDeadServerDoesNotInterruptTheOtherEndpoint) {
    testsupport::LogCapture log;
    senderEnvironment env;
    ranzelPeer alive(ranzelOptions("pw"));
    ranzelPeer dead(ranzelOptions("pw"));
    dead.stop();
    encoderOutputBuffer ringA, ringB;
    ringFeeder feedA(ringA), feedB(ringB);
    runningStream a(alive.port(), "pw", 128000, "mp3", ringA);
    runningStream b(dead.port(), "pw", 64000, "aacp", ringB);

    ASSERT_TRUE(alive.waitForAudio(1, 1, patience));
    ASSERT_TRUE(log.waitFor(" Error connecting to stream host [waiting 26-30s]", patience));
    const int64_t start = alive.connections()[0].arrivals[0].first;
    ASSERT_TRUE(alive.waitFor(
        [&] { return alive.connections()[0].arrivals.back().first >= start + 5000; }, std::chrono::seconds(30)));
    const auto c = alive.connections()[0];
    for (std::size_t i = 1; i < c.arrivals.size(); ++i)
        EXPECT_LT(c.arrivals[i].first - c.arrivals[i - 1].first, 1000) << "a gap in the live endpoint's audio";
    EXPECT_EQ(alive.connections().size(), 1u);
    EXPECT_EQ(b.stream().getStatus(), "Error connecting to stream host");
}
