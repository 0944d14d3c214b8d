// The Zarnoph 2.0/2.1 broadcaster against the Zarnoph test server: both
// logins byte for byte, paced audio, payload grants, every reply handler's
// failure, reconnects, titles in both forms and intro/backup uploads.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "broadcast/zarnophFrame.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "metadata/frameValueTable.h"
#include "metadata/metadata.h"
#include "metadata/metadataText.h"
#include "support/logCapture.h"
#include "support/testSupport.h"
#include "support/zarnophPeer.h"

#include "ranzelTestSupport.h"
#include "zarnophTestSupport.h"

using namespace ranzeltest;
using namespace zarnophtest;
using testsupport::zarnophConnection;
using testsupport::zarnophPeer;
using testsupport::zarnophReply;

namespace {

using testsupport::patience;

// Appends one NUL byte, so expected payloads can be written as text and still match frames that
// carry a terminating zero, such as "audio/mpeg" or "128000:128000".
std::string z(const std::string &text) { return text + std::string(1, '\0'); }

// The control frames of a connection (type, payload), audio and file data left out.
std::vector<std::pair<uint16_t, std::string>> controlFrames(const zarnophConnection &c) {
    // Only types below 0x3000 are kept, and 0x1051 is left out as well; that drops the 0x7000
    // audio frames, the 0x3901/0x3902 title frames and the file data chunks, leaving the login and
    // setup messages in the order they were sent.
    std::vector<std::pair<uint16_t, std::string>> out;
    for (const auto &f : c.frames) {
        if (f.type < 0x3000 && f.type != 0x1051)
            out.emplace_back(f.type, f.payload);
    }
    return out;
}

// Exactly one of is3901 and is3902 is set, so the record goes out in one form only, with the XML
// taken as it stands rather than built from tags.
metadataRecord rawRecord(const std::string &xml, bool is3901, int64_t sendTime) {
    metadataRecord r;
    r.rawXml = xml;
    r.is3901 = is3901;
    r.is3902 = !is3901;
    r.sendTime = sendTime;
    return r;
}

::metadata tags(const std::string &title, const std::string &artist) {
    ::metadata m;
    m.insert("TIT2", makeFrameValue("TIT2", {uniString::utf8(title)}));
    m.insert("TPE1", makeFrameValue("TPE1", {uniString::utf8(artist)}));
    return m;
}

// The titles of connection 1 as (type, text).
std::vector<std::pair<uint16_t, std::string>> titlesOf(const zarnophPeer &peer) {
    // Fails through at() if the peer has seen no connection, and keeps repeated titles rather than
    // removing them.
    std::vector<std::pair<uint16_t, std::string>> out;
    const std::vector<zarnophConnection> conns = peer.connections();
    for (const auto &t : conns.at(0).titles)
        out.emplace_back(t.type, t.text);
    return out;
}

// A clock that stands still at a whole second (of the monotonic time, on
// which send times count), so that send times compare exactly; the test
// moves it. It runs freely once the test lets it go.
class frozenClock {
public:
    // The manual clock starts at the current wall and steady times. m_use is constructed after
    // m_clock so it can install that clock for the code under test for this object's lifetime, and
    // it is destroyed before the clock it refers to.
    frozenClock() : m_clock(wallSeconds() * 1000000, steadySeconds() * 1000), m_use(m_clock) {}
    // Auto-advance is switched on before destruction so that a sender thread still sleeping on
    // this clock wakes up instead of blocking forever.
    ~frozenClock() { m_clock.setAutoAdvance(true); }
    int64_t now() const { return m_clock.steadyMilliseconds(); }
    // Lets the sender's sleeps pass, 10 ms each, n times.
    void step(int n) {
        // Each round waits for one sleeper and then moves time by 10 ms, so step(20) gives at most
        // 200 ms. The loop ends early when waitForSleepers fails, which means no thread was
        // sleeping.
        for (int i = 0; i < n && m_clock.waitForSleepers(1); ++i)
            m_clock.advance(10);
    }
    void release() { m_clock.setAutoAdvance(true); }

private:
    manualClock m_clock;
    scopedClock m_use;
};

// index counts from 1. The connection must exist, be marked streaming and hold at least audioBytes
// of audio; the default of 1 just asks for some audio.
bool streaming(const std::vector<zarnophConnection> &c, std::size_t index, uint64_t audioBytes = 1) {
    return c.size() >= index && c[index - 1].streaming && c[index - 1].audioBytes >= audioBytes;
}

} // namespace

TEST(zarnophBroadcaster, logsInByteForByteAndStreamsTheRingAsItIs) {
    // The option scope makes these station settings apply only within this test, and both protocol
    // versions below see the same values.
    optionScope options;
    options.set("streamtitle", "Orvid Test Radio");
    // 256 bytes: the 255 a text may take end inside the last letter.
    std::string genre;
    for (int i = 0; i < 128; ++i)
        genre += "\xC3\xA9";
    options.set("genre", genre);
    options.set("streamurl", "http://radio.example/");
    options.set("public", "1");
    // Both versions run against a fresh peer, ring, clock and log, so nothing carries over from
    // the first pass.
    for (const bool is21 : {true, false}) {
        SCOPED_TRACE(is21 ? "2.1" : "2.0");
        testsupport::LogCapture log;
        senderEnvironment env;
        fastClock clock;
        testsupport::TempDir dir;
        zarnophPeer peer(peerOptions(dir.path()));
        encoderOutputBuffer ring;
        ringFeeder feeder(ring);
        broadcasterSettings s;
        s.is21 = is21;
        runningBroadcaster b(peer.port(), ring, s);
        // 40000 bytes of audio is enough to prove streaming has started; the test then stops the
        // broadcaster and compares everything it sent.
        ASSERT_TRUE(peer.waitFor([](const auto &c) { return streaming(c, 1, 40000); }, patience));
        EXPECT_EQ(b.broadcaster().getStatus(), "OK");
        b.stop();

        const zarnophConnection c = peer.connections().at(0);
        EXPECT_TRUE(c.faults.empty()) << c.faults.at(0);
        EXPECT_TRUE(c.loggedIn);
        EXPECT_EQ(c.userId, userId);
        EXPECT_EQ(c.password, password);
        EXPECT_EQ(c.streamId, streamId);
        std::vector<std::pair<uint16_t, std::string>> expected;
        // Version 2.1 first sends a cipher request, then a login whose user and password are
        // XTEA-enciphered as hex with the peer's key, then the MIME type. Version 2.0 sends the
        // user and password in plain text and skips the other two steps.
        if (is21) {
            expected.emplace_back(0x1009, "2.1");
            const std::string key = peerOptions().cipherKey;
            expected.emplace_back(0x1001, "2.1:7:" + zarnoph::xteaEncipherToHex(userId, key) + ":" +
                                              zarnoph::xteaEncipherToHex(password, key));
            expected.emplace_back(0x1040, z("audio/mpeg"));
        } else {
            expected.emplace_back(0x1001, std::string("2:7:") + userId + ":" + password);
        }
        // The frames after the login are the same for both versions. The name, genre and URL texts
        // are sent without the terminating zero, and the public flag is sent with it.
        expected.emplace_back(0x1002, z("128000:128000"));
        expected.emplace_back(0x1003, z("320:0"));
        expected.emplace_back(0x1008, z("16377:0"));
        expected.emplace_back(0x1100, "Orvid Test Radio");
        expected.emplace_back(0x1101, genre.substr(0, 254));
        expected.emplace_back(0x1102, "http://radio.example/");
        expected.emplace_back(0x1103, z("1"));
        expected.emplace_back(0x1006, "");
        expected.emplace_back(0x1004, "");
        EXPECT_EQ(controlFrames(c), expected);
        EXPECT_EQ(c.audioType, 0x7000);
        // 128000 / 8 is 16000 bytes, one second of audio at 128 kbit/s, which is the upper bound
        // checked for any single audio frame.
        EXPECT_LE(c.largestAudioFrame, 128000u / 8);
        const std::string audio = testsupport::readFile(c.audioFile);
        EXPECT_EQ(audio.size(), c.audioBytes);
        // The recording has to equal patternBytes(0, n) byte for byte, so audio leaves the ring
        // unchanged, in order and with no gaps.
        EXPECT_TRUE(audio == patternBytes(0, audio.size())) << "the audio bytes differ from the ring's";

        // No secret in any log line.
        log.flush();
        // The capture is flushed first so every line is read. Neither the password, the user id
        // nor the cipher key may show up in any log line, even inside a longer text.
        for (const std::string &l : log.lines()) {
            EXPECT_EQ(l.find(password), std::string::npos) << l;
            EXPECT_EQ(l.find(userId), std::string::npos) << l;
            EXPECT_EQ(l.find(peerOptions().cipherKey), std::string::npos) << l;
        }
        EXPECT_TRUE(log.contains("Streaming"));
    }
}

TEST(zarnophBroadcaster, everyRefusedOrWrongReplyDropsTheConnectionWithItsText) {
    struct row {
        uint16_t type;
        zarnophReply how;
        std::string text;
    };
    // In each wrongType row the type in the message is the request's type plus one, written in
    // decimal. For example, 0x1001 is 4097 and its row quotes 4098. The server name, genre, URL
    // and public rows have no nak case here, because a refusal of those only warns (see the next
    // test).
    const std::vector<row> rows = {
        {0x1009, zarnophReply::nak, "Cipher response failed because Refused by script"},
        {0x1009, zarnophReply::wrongType, "Unexpected message type (4106) in cipher response."},
        {0x1001, zarnophReply::nak, "Authentication failed because Refused by script"},
        {0x1001, zarnophReply::wrongType, "Unexpected message type (4098) in authentication response."},
        {0x1001, zarnophReply::bareAck, "Badly formed authentication response. Needs 3 fields, only 2 received"},
        {0x1001, zarnophReply::garbage, "Bad packet. no sync byte"},
        {0x1040, zarnophReply::nak, "Mime type failed because Refused by script"},
        {0x1040, zarnophReply::wrongType, "Unexpected message type (4161) in mime type response."},
        {0x1002, zarnophReply::nak, "Broadcast setup failed because Refused by script"},
        {0x1002, zarnophReply::wrongType, "Unexpected message type (4099) in broadcast setup response."},
        {0x1003, zarnophReply::nak, "Buffer negotiation failed because Refused by script"},
        {0x1003, zarnophReply::wrongType, "Unexpected message type (4100) in buffer negotiation response."},
        {0x1008, zarnophReply::nak, "Payload negotiation failed because Refused by script"},
        {0x1008, zarnophReply::wrongType, "Unexpected message type (4105) in payload negotiation response."},
        {0x1100, zarnophReply::wrongType, "Unexpected message type (4353) in ICY-NAME response."},
        {0x1101, zarnophReply::wrongType, "Unexpected message type (4354) in ICY-GENRE response."},
        {0x1102, zarnophReply::wrongType, "Unexpected message type (4355) in ICY-URL response."},
        {0x1103, zarnophReply::wrongType, "Unexpected message type (4356) in ICY-PUB response."},
        {0x1006, zarnophReply::nak, "Metadata failed because Refused by script"},
        {0x1006, zarnophReply::wrongType, "Unexpected message type (4103) in metadata response."},
        {0x1004, zarnophReply::nak, "Standby failed because Refused by script"},
        {0x1004, zarnophReply::wrongType, "Unexpected message type (4101) in standby response."},
        {0x1004, zarnophReply::silent, "Timeout waiting for reply"},
    };
    // Each row gets a new peer whose script gives the listed bad reply to one message type. The
    // fast clock is expected to carry the broadcaster through the reconnect wait, whose log line
    // marks that the connection was dropped.
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        testsupport::LogCapture log;
        senderEnvironment env;
        fastClock clock(10);
        testsupport::zarnophPeerOptions o = peerOptions();
        o.script.replies[r.type] = r.how;
        zarnophPeer peer(o);
        encoderOutputBuffer ring;
        runningBroadcaster b(peer.port(), ring);
        // Waiting for this line means the failure has been handled.
        ASSERT_TRUE(log.waitFor("Waiting 26-30 seconds", patience));
        // The line names the endpoint after the protocol's own text.
        EXPECT_TRUE(log.contains("E\tmsg:[ZARN2] ") &&
                    log.contains(r.text + " (127.0.0.1:" + std::to_string(peer.port()) + ")"));
        // The status holds the same text as the log, after "Disconnected - ".
        EXPECT_EQ(b.broadcaster().getStatus(), "Disconnected - " + r.text);
        b.stop();
        // Standby is the last login step, so a bad standby reply may come after the server has
        // marked the connection as streaming. For every other message the connection must never
        // have reached streaming.
        EXPECT_FALSE(peer.connections().at(0).streaming && r.type != 0x1004);
    }
}

TEST(zarnophBroadcaster, refusedDescriptionsOnlyWarnAndLoginSurvivesRepliesInPieces) {
    testsupport::LogCapture log;
    senderEnvironment env;
    fastClock clock;
    testsupport::zarnophPeerOptions o = peerOptions();
    // A refused genre only produces a warning. The script also sends every reply split into
    // pieces, so a login that goes all the way to streaming shows that the reply reader puts the
    // pieces back together.
    o.script.replies[0x1101] = zarnophReply::nak;
    o.script.replyInPieces = true;
    zarnophPeer peer(o);
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    runningBroadcaster b(peer.port(), ring);
    ASSERT_TRUE(peer.waitFor([](const auto &c) { return streaming(c, 1); }, patience));
    EXPECT_TRUE(log.waitFor("W\tmsg:[ZARN2] ", patience));
    EXPECT_TRUE(log.contains("ICY-GENRE failed because Refused by script"));
    std::vector<uint16_t> types;
    for (const auto &f : controlFrames(peer.connections().at(0)))
        types.push_back(f.first);
    // The URL message must come right after the refused genre, which shows the login carried on
    // past the refusal instead of stopping or retrying it. A single connection shows there was no
    // reconnect either.
    const auto genre = std::find(types.begin(), types.end(), 0x1101);
    ASSERT_NE(genre, types.end());
    EXPECT_EQ(*(genre + 1), 0x1102);
    EXPECT_EQ(peer.connections().size(), 1u);
}

TEST(zarnophBroadcaster, payloadGrantsBelowSevenOrAboveTheMaximumAreRefused) {
    struct row {
        std::string grant;
        std::string failure;  // empty: accepted
    };
    // Accepted grants run from 7 to 16377. "-5" is reported as too large, not too small, and the
    // peer sends the grant text as it stands.
    const std::vector<row> rows = {
        {"0", "Negotiated payload size smaller than internal minimum"},
        {"6", "Negotiated payload size smaller than internal minimum"},
        {"7", ""},
        {"16378", "Negotiated payload size larger than internal maximum"},
        {"-5", "Negotiated payload size larger than internal maximum"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.grant);
        testsupport::LogCapture log;
        senderEnvironment env;
        fastClock clock;
        testsupport::zarnophPeerOptions o = peerOptions();
        o.script.grant = r.grant;
        zarnophPeer peer(o);
        encoderOutputBuffer ring;
        ringFeeder feeder(ring);
        runningBroadcaster b(peer.port(), ring);
        if (r.failure.empty()) {
            // With a grant of 7, no audio frame may go over 7 bytes, and 100 bytes of audio
            // ensures several frames were cut to that size.
            ASSERT_TRUE(peer.waitFor([](const auto &c) { return streaming(c, 1, 100); }, patience));
            EXPECT_EQ(peer.connections()[0].largestAudioFrame, 7u);
            EXPECT_EQ(b.broadcaster().getStatus(), "OK");
        } else {
            ASSERT_TRUE(log.waitFor("Waiting 26-30 seconds", patience));
            EXPECT_TRUE(log.contains(r.failure));
            EXPECT_FALSE(peer.connections()[0].streaming);
        }
    }
}

TEST(zarnophBroadcaster, aClosedConnectionLogsInAgainAfterTheWaitWithTheTitleOnAir) {
    testsupport::LogCapture log;
    senderEnvironment env;
    fastClock clock;
    testsupport::zarnophPeerOptions o = peerOptions();
    // The script closes the first connection after 20000 bytes. The broadcaster is built without
    // being started so the title is queued first and is already on air when the connection drops.
    o.script.closeAfterBytes = 20000;
    zarnophPeer peer(o);
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    broadcasterSettings settings;
    settings.endpointName = "relay out";
    runningBroadcaster b(peer.port(), ring, settings, false);
    metadataRecord title;
    title.name = "On Air Now";
    title.isTitle() = true;
    title.sendTime = clock.clock().steadyMilliseconds();
    b.broadcaster().putMetadata(title);
    b.start();

    // The next connection (after the 30 s wait) gets a well-behaved server.
    ASSERT_TRUE(peer.waitFor([](const auto &c) { return !c.empty() && !c[0].open; }, patience));
    // Setting a default script after the first connection closes means only the reconnect gets a
    // well-behaved server.
    peer.setScript(testsupport::zarnophScript());
    ASSERT_TRUE(peer.waitFor([](const auto &c) { return streaming(c, 2) && !c[1].titles.empty(); }, patience));
    EXPECT_TRUE(log.contains("Waiting 26-30 seconds"));
    // The closed connection fails the next send: the line carries the log
    // prefix once and names the endpoint, its server and the system's error.
    log.flush();
    // The detail part names the endpoint, then the server address, then the system's error after
    // the comma. find and rfind returning the same position shows the protocol prefix appears
    // exactly once in the line.
    const std::string detail = " (relay out at 127.0.0.1:" + std::to_string(peer.port()) + ", ";
    bool named = false;
    for (const std::string &line : log.lines()) {
        const std::size_t at = line.find("socket send error." + detail);
        if (at == std::string::npos)
            continue;
        named = true;
        EXPECT_EQ(line.find("[ZARN2]"), line.rfind("[ZARN2]")) << line;
    }
    EXPECT_TRUE(named);
    const auto conns = peer.connections();
    // Both connections must begin with the title on air, so the reconnect sends it again without
    // waiting for a new one.
    for (const zarnophConnection &c : conns) {
        ASSERT_FALSE(c.titles.empty());
        EXPECT_NE(c.titles[0].text.find("<TIT2>On Air Now</TIT2>"), std::string::npos) << c.titles[0].text;
    }
    // The second connection's first control frame is the cipher request, so it goes through the
    // full login again rather than resuming the old session.
    EXPECT_EQ(controlFrames(conns[1]).at(0).first, 0x1009);  // a full new login
    EXPECT_FALSE(conns[0].open);
}

// A server that stops reading is dropped after about the stall limit at a
// slow rate too, where its receive buffer alone would take most of a minute
// of the stream before the socket refused any. Through an emulator that does
// not pass the server's window on, the output goes by its socket alone: the
// drop comes, but that buffer's worth later.
TEST(zarnophBroadcaster, aServerThatStopsReadingIsDroppedAfterTheLimitAtASlowRate) {
    testsupport::LogCapture log;
    senderEnvironment env;
    fastClock clock(5);
    testsupport::zarnophPeerOptions o = peerOptions();
    // The server reads one byte and then nothing more. The 32 kbit/s rate keeps the stream slow
    // enough that the socket's buffers would hold a long stretch of audio before a send failed.
    o.script.stopReadingAfterBytes = 1;
    zarnophPeer peer(o);
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    broadcasterSettings settings;
    settings.bitRate = 32000;
    runningBroadcaster b(peer.port(), ring, settings);

    // The stall is reported in the text of the send error, and the connection is dropped after 15
    // s with no data taken.
    ASSERT_TRUE(log.waitFor("took no data for 15s", patience));
    const uint64_t sent = b.broadcaster().getBytesSent();
    b.stop();
    EXPECT_TRUE(log.contains("socket send error. (127.0.0.1:" + std::to_string(peer.port()) + ", took no data for 15s)"));
    // 32000 / 8 is 4000 bytes a second, so for example 80000 bytes sent would be 20 s of audio,
    // which is within the 22 s bound.
    const double seconds = static_cast<double>(sent) / (settings.bitRate / 8);
    // The limit, the second or two before the window shows the stall, and
    // what a sender delayed on a loaded machine may make up; a judgement by
    // the socket alone let about 40 s go.
    if (!testsupport::emulated()) {
        EXPECT_LE(seconds, 22.0) << sent << " bytes were taken while the server read nothing";
    }
}

// The server drops the source near a song's end, while the next song's title
// already waits for its time: the new connection gets the title of the song
// it carries at once, and the next one after it at its time.
#ifndef _WIN32
// A socket that cannot be made (no descriptor free) is a failed connect: the
// broadcaster says why, pauses as usual, tries again and streams once
// descriptors are free.
TEST(zarnophBroadcaster, noFreeDescriptorIsRetriedAfterThePause) {
    // The test skips itself when descriptors cannot be used up in this build.
    if (!descriptorsCanBeExhausted)
        GTEST_SKIP() << "the sanitizer's type checks need free descriptors";
    testsupport::LogCapture log;
    senderEnvironment env;
    fastClock clock;
    zarnophPeer peer(peerOptions());
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    descriptorsExhausted full;
    ASSERT_TRUE(full.exhausted());
    // Passing false builds the broadcaster without starting it, so its first socket is made while
    // no descriptor is free.
    runningBroadcaster b(peer.port(), ring, broadcasterSettings(), false);
    b.start();
    // The result is kept and the descriptors are freed before the assertion, so the retry can
    // succeed and the rest of the test has descriptors whether or not the line appeared.
    const bool failed = log.waitFor("Error creating stream socket [waiting 26-30s]", patience);
    full.release();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(peer.waitFor([](const auto &c) { return streaming(c, 1); }, patience));
    // A failed socket must not set the stop flag: the broadcaster pauses and tries again instead
    // of ending.
    EXPECT_FALSE(stopFlag());
}
#endif

TEST(zarnophBroadcaster, aReconnectSendsTheTitleOnAirFirstAndTheNewerOneAtItsTime) {
    testsupport::LogCapture log;
    senderEnvironment env;
    fastClock clock;
    testsupport::zarnophPeerOptions o = peerOptions();
    // Both titles are queued before the start. "Song Ending" is due at once and "Song Next" is due
    // 75 s later, after the first connection has dropped and the wait is over.
    o.script.closeAfterBytes = 20000;
    zarnophPeer peer(o);
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    runningBroadcaster b(peer.port(), ring, broadcasterSettings(), false);
    const int64_t start = clock.clock().steadyMilliseconds();
    metadataRecord ending, next;
    ending.name = "Song Ending";
    ending.isTitle() = true;
    ending.sendTime = start;
    next.name = "Song Next";
    next.isTitle() = true;
    next.sendTime = start + 75000;  // past the 30 s wait before the reconnect
    b.broadcaster().putMetadata(ending);
    b.broadcaster().putMetadata(next);
    b.start();

    ASSERT_TRUE(peer.waitFor([](const auto &c) { return !c.empty() && !c[0].open; }, patience));
    peer.setScript(testsupport::zarnophScript());
    // The second connection gets a title before "Song Next" is due, so it can only be the one on
    // air. The second title arrives only once the clock has passed 75 s.
    ASSERT_TRUE(peer.waitFor([](const auto &c) { return streaming(c, 2) && !c[1].titles.empty(); }, patience));
    EXPECT_LT(clock.clock().steadyMilliseconds(), next.sendTime) << "the title waited for the newer one";
    ASSERT_TRUE(peer.waitFor([](const auto &c) { return c[1].titles.size() >= 2; }, patience));
    const std::vector<zarnophConnection> conns = peer.connections();
    // The first connection dropped before the newer title was due, so it holds exactly one title.
    ASSERT_EQ(conns[0].titles.size(), 1u);
    EXPECT_NE(conns[0].titles[0].text.find("Song Ending"), std::string::npos) << conns[0].titles[0].text;
    EXPECT_NE(conns[1].titles[0].text.find("Song Ending"), std::string::npos) << conns[1].titles[0].text;
    EXPECT_NE(conns[1].titles[1].text.find("Song Next"), std::string::npos) << conns[1].titles[1].text;
    EXPECT_GE(clock.clock().steadyMilliseconds(), next.sendTime);
}

TEST(zarnophBroadcaster, aStopDuringTheReconnectWaitEndsTheThreadAtOnce) {
    testsupport::LogCapture log;
    senderEnvironment env;
    testsupport::zarnophPeerOptions o = peerOptions();
    // A refused login drops the connection and starts the reconnect wait. This test uses the real
    // clock, so the wait would last about half a minute unless stop cuts it short.
    o.script.replies[0x1001] = zarnophReply::nak;
    zarnophPeer peer(o);
    encoderOutputBuffer ring;
    runningBroadcaster b(peer.port(), ring);
    ASSERT_TRUE(log.waitFor("Waiting 26-30 seconds", patience));
    // The socket is closed at the disconnect, not after the wait.
    ASSERT_TRUE(peer.waitFor([](const auto &c) { return !c.at(0).open; }, patience));
    // A stop in under 3 s of real time shows the thread leaves the wait straight away instead of
    // sleeping it out.
    const auto before = std::chrono::steady_clock::now();
    b.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
}

TEST(zarnophBroadcaster, titlesGoOutInBothFormsWhenDueAndStaleOnesAreDropped) {
    testsupport::LogCapture log;
    senderEnvironment env;
    // The frozen clock keeps every send time equal to now, so records count as exactly due and the
    // staleness checks compare exact millisecond values.
    frozenClock clock;
    zarnophPeer peer(peerOptions());
    encoderOutputBuffer ring;
    broadcasterSettings s;
    s.radioMetadata = true;
    runningBroadcaster b(peer.port(), ring, s, false);
    const int64_t now = clock.now();
    const std::string song3901 = "<metadata><song><name>Raw Name</name><artist>Raw Artist</artist></song></metadata>";

    metadataRecord tagged("/music/file.mp3", tags("Tagged Song", "Tagged Artist"), now);
    metadataRecord untagged("/music/Plain Song.mp3", ::metadata(), now);
    b.start();

    // Each record is queued once the one before it is out: of records due
    // together only the newest goes.
    std::size_t sent = 0;
    // Each record produces a 3901 and a 3902 title, so the expected count goes up by two. Waiting
    // for both before queuing the next keeps the sender from merging records that are due
    // together.
    const auto sendAlone = [&](const metadataRecord &r) {
        b.broadcaster().putMetadata(r);
        sent += 2;
        return peer.waitFor([sent](const auto &c) { return !c.empty() && c[0].titles.size() >= sent; }, patience);
    };
    ASSERT_TRUE(sendAlone(tagged));
    ASSERT_TRUE(sendAlone(untagged));
    ASSERT_TRUE(sendAlone(titleRecord("Mix 100%Cafe & B%20", now)));
    ASSERT_TRUE(sendAlone(rawRecord(song3901, true, now)));
    b.broadcaster().putMetadata(titleRecord("Stale", now - 301000));
    ASSERT_TRUE(log.waitFor("Dropped stale metadata", patience));
    ASSERT_TRUE(sendAlone(titleRecord("Late", now - 300000)));
    // A title for later, then a newer one due now: the newer goes out at
    // once, and the older waits for its own time.
    b.broadcaster().putMetadata(titleRecord("Future", now + 100000));
    clock.step(20);
    ASSERT_TRUE(sendAlone(titleRecord("Newer Due Now", now)));
    clock.step(20);

    // An untagged file's titles are built from its file name with the configured pattern. Plain
    // titles use the pattern "%N".
    const std::string pattern = gConfig.metadatapattern().toStdString();
    auto both = [](const uniString::utf8 &song, const uniString::utf8 &frame) {
        return std::vector<std::pair<uint16_t, std::string>>{{0x3901, cleanMetadataText(song).toStdString()},
                                                             {0x3902, cleanMetadataText(frame).toStdString()}};
    };
    std::vector<std::pair<uint16_t, std::string>> expected;
    for (const auto &p : both(metadata::to3901Xml(tagged.metadata), metadata::to3902Xml(tagged.metadata, "")))
        expected.push_back(p);
    for (const auto &p : both(metadata::filenameTo3901Xml(untagged.name, pattern),
                              metadata::filenameTo3902Xml(untagged.name, pattern, "")))
        expected.push_back(p);
    for (const auto &p : both(metadata::filenameTo3901Xml("Mix 100%Cafe & B%20", "%N"),
                              metadata::filenameTo3902Xml("Mix 100%Cafe & B%20", "%N", "")))
        expected.push_back(p);
    // A raw 3901 record is sent as it stands, and its 3902 form is converted from it.
    for (const auto &p : both(song3901, metadata::convert3901To3902(song3901)))
        expected.push_back(p);
    for (const char *title : {"Late", "Newer Due Now"})
        for (const auto &p : both(metadata::filenameTo3901Xml(title, "%N"), metadata::filenameTo3902Xml(title, "%N", "")))
            expected.push_back(p);

    EXPECT_EQ(titlesOf(peer), expected);
    // Entry 4 is the 3901 form of the third record. Its ampersand is escaped, and its percent
    // signs are kept exactly as written.
    EXPECT_NE(expected[4].second.find("<name>Mix 100%Cafe &amp; B%20</name>"), std::string::npos) << expected[4].second;
    EXPECT_TRUE(log.contains("W\tmsg:[ZARN2] ") && log.contains("Dropped stale metadata"));
    // The last title sent is the current one, and the waiting "Future" record does not replace it.
    EXPECT_EQ(b.broadcaster().currentMetadata().name, "Newer Due Now");
    // Each message is logged on one line with its text, the XML's own line
    // breaks escaped.
    log.flush();
    for (const std::string &line : log.lines()) {
        if (line.find("Sending metadata") != std::string::npos) {
            EXPECT_NE(line.find(" bytes] content=<"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(log.contains("Sending metadata 3901 [" + std::to_string(song3901.size()) + " bytes] content=" +
                             song3901));
    clock.release();
}

TEST(zarnophBroadcaster, anIdlePassWakesForATitleAtItsSendTime) {
    senderEnvironment env;
    frozenClock clock;
    encoderOutputBuffer ring;
    // Port 1 is never connected, because the broadcaster is not started; only the title queue is
    // tested here.
    runningBroadcaster b(1, ring, broadcasterSettings(), false);
    const int64_t now = clock.now();
    // With no title queued the answer is -1. Otherwise it is the time until the soonest title is
    // due, and 0 for a title already past due.
    EXPECT_EQ(-1, b.broadcaster().msUntilTitleDue());
    // Send times and the clock count milliseconds alike: a title due in 5 s
    // wakes the sender in 5 s, neither earlier nor later.
    b.broadcaster().putMetadata(titleRecord("Later", now + 5000));
    EXPECT_EQ(5000, b.broadcaster().msUntilTitleDue());
    b.broadcaster().putMetadata(titleRecord("Sooner", now + 1500));
    EXPECT_EQ(1500, b.broadcaster().msUntilTitleDue());
    b.broadcaster().putMetadata(titleRecord("Due", now - 20));
    EXPECT_EQ(0, b.broadcaster().msUntilTitleDue());
}

TEST(zarnophBroadcaster, titlesSplitIntoFragmentsUpToThirtyTwoAndBothFormsFitAtTheLimit) {
    testsupport::LogCapture log;
    senderEnvironment env;
    frozenClock clock;
    zarnophPeer peer(peerOptions());
    encoderOutputBuffer ring;
    // Only the 3901 form is sent, so each record shows up as exactly one title at the peer.
    broadcasterSettings songOnly;
    songOnly.radioMetadata = true;
    songOnly.newMetadata = false;
    const int64_t now = clock.now();
    {
        runningBroadcaster b(peer.port(), ring, songOnly, false);
        b.start();
        // One at a time: of records due together only the newest goes.
        std::size_t sent = 0;
        // A fragment holds at most 16371 bytes, six less than the 16377 grant. 16372 bytes need a
        // second fragment of 1 byte, and 523872 is 32 × 16371, the largest size that fits in 32
        // fragments. One byte more is refused as too large, and the 10-byte record after it shows
        // sending goes on.
        for (const std::size_t size : {16371u, 16372u, 523872u, 523873u, 10u}) {
            b.broadcaster().putMetadata(rawRecord(std::string(size, 'x'), true, now));
            if (size == 523873u) {
                ASSERT_TRUE(log.waitFor("Metadata is too large [", patience));
                continue;
            }
            ++sent;
            ASSERT_TRUE(
                peer.waitFor([sent](const auto &c) { return !c.empty() && c[0].titles.size() >= sent; }, patience));
        }
        // Four titles came through because the oversized record never reached the peer.
        const auto titles = peer.connections()[0].titles;
        ASSERT_EQ(titles.size(), 4u);
        EXPECT_EQ(titles[0].fragmentSizes, std::vector<std::size_t>({16371}));
        EXPECT_EQ(titles[1].fragmentSizes, std::vector<std::size_t>({16371, 1}));
        EXPECT_EQ(titles[2].fragmentSizes.size(), 32u);
        EXPECT_EQ(titles[2].text, std::string(523872, 'x'));
        EXPECT_EQ(titles[3].text, std::string(10, 'x'));
        EXPECT_TRUE(log.waitFor("Metadata is too large [", patience));
        clock.release();
    }
    // Both forms near the limit at once: more than half the send buffer each.
    broadcasterSettings bothForms;
    bothForms.radioMetadata = true;
    frozenClock again;
    runningBroadcaster b(peer.port(), ring, bothForms, false);
    metadataRecord big("/music/big.mp3", tags(std::string(523700, 't'), "A"), again.now());
    b.broadcaster().putMetadata(big);
    b.start();
    ASSERT_TRUE(peer.waitFor([](const auto &c) { return c.size() >= 2 && c[1].titles.size() >= 2; }, patience));
    const auto titles = peer.connections()[1].titles;
    EXPECT_GT(titles[0].text.size() + titles[1].text.size(), 1000000u);
    EXPECT_EQ(b.broadcaster().getStatus(), "OK");
    again.release();
}

namespace {

// A temporary file of n pattern bytes, open for reading, as the special-file
// converter hands it over.
FILE *specialFileOf(const testsupport::TempDir &dir, const std::string &name, std::size_t n, uint64_t seed) {
    // The file is opened for reading and writing on a path in the temporary directory, and its
    // handle is passed to relaySpecialFile.
    const std::string path = dir.write(name, patternBytes(seed, n));
    return std::fopen(path.c_str(), "r+b");
}

bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

} // namespace

TEST(zarnophBroadcaster, introAndBackupUploadBetweenAudioFramesAndAgainAfterAReconnect) {
    testsupport::LogCapture log;
    senderEnvironment env;
    fastClock clock;
    testsupport::TempDir dir;
    testsupport::zarnophPeerOptions o = peerOptions();
    // 900000 upload bytes cover the 600000-byte intro and 300000 bytes of the backup before the
    // connection closes.
    o.script.closeAfterUploadBytes = 900000;  // intro done, backup half-way
    zarnophPeer peer(o);
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    // Both files are handed over before the start, so the first connection sends them right after
    // logging in.
    runningBroadcaster b(peer.port(), ring, broadcasterSettings(), false);
    b.broadcaster().relaySpecialFile(specialFileOf(dir, "intro.tmp", 600000, 5), dir.file("intro.tmp"),
                                     baseBroadcaster::introFile);
    b.broadcaster().relaySpecialFile(specialFileOf(dir, "backup.tmp", 600000, 9), dir.file("backup.tmp"),
                                     baseBroadcaster::backupFile);
    b.start();
    // The next connection (after the 30 s wait) gets a well-behaved server.
    ASSERT_TRUE(peer.waitFor([](const auto &c) { return !c.empty() && !c[0].open; }, patience));
    peer.setScript(testsupport::zarnophScript());
    ASSERT_TRUE(peer.waitFor(
        [](const auto &c) { return c.size() >= 2 && c[1].uploads.size() >= 2 && c[1].uploads[1].complete; },
        patience));

    const auto conns = peer.connections();
    for (const zarnophConnection &c : conns) {
        // The second connection starts both uploads from the first byte, with their full lengths.
        ASSERT_GE(c.uploads.size(), 2u);
        EXPECT_EQ(c.uploads[0].kind, "intro");
        EXPECT_EQ(c.uploads[0].length, 600000u);
        EXPECT_EQ(c.uploads[1].kind, "backup");
        EXPECT_EQ(c.uploads[1].length, 600000u);
        EXPECT_TRUE(c.faults.empty()) << c.faults.at(0);
    }
    // The first connection ended half-way through the backup file; the
    // second got both again from their first byte.
    EXPECT_TRUE(conns[0].uploads[0].complete);
    EXPECT_FALSE(conns[0].uploads[1].complete);
    EXPECT_TRUE(conns[1].uploads[0].data == patternBytes(5, 600000));
    EXPECT_TRUE(conns[1].uploads[1].data == patternBytes(9, 600000));
    // Chunks of at most the payload limit, and audio keeps flowing while
    // they go out.
    int chunks = 0, audioBetween = 0, audioSinceChunk = 0;
    // 600000 bytes in chunks of at most 16377 bytes make 37 chunks per file (36 full chunks plus
    // 10428 bytes). audioBetween counts audio frames seen between one chunk and the next.
    for (const auto &f : conns[1].frames) {
        if (f.type == 0x1051) {
            EXPECT_LE(f.length, 16377u);
            audioBetween += chunks > 0 ? audioSinceChunk : 0;
            audioSinceChunk = 0;
            ++chunks;
        } else if (f.type == 0x7000) {
            ++audioSinceChunk;
        }
    }
    EXPECT_EQ(chunks, 2 * 37);
    EXPECT_GE(audioBetween, 1);
    EXPECT_TRUE(log.contains("Intro successfully transferred to server"));

    // A clear request; the temporary files go with the broadcaster.
    b.broadcaster().clearSpecialFile(baseBroadcaster::introFile);
    ASSERT_TRUE(peer.waitFor([](const auto &c) { return c[1].uploads.size() >= 3; }, patience));
    EXPECT_EQ(peer.connections()[1].uploads[2].kind, "intro");
    EXPECT_EQ(peer.connections()[1].uploads[2].length, 0u);
    EXPECT_TRUE(fileExists(dir.file("backup.tmp")));
    b.stop();
    EXPECT_FALSE(fileExists(dir.file("intro.tmp")));
    EXPECT_FALSE(fileExists(dir.file("backup.tmp")));
}

TEST(zarnophBroadcaster, aRefusedUploadDeletesItsFileAndTheStreamGoesOn) {
    testsupport::LogCapture log;
    senderEnvironment env;
    fastClock clock;
    testsupport::TempDir dir;
    testsupport::zarnophPeerOptions o = peerOptions();
    // Refusing the 0x1050 transfer fails only the upload: the file is deleted and the same
    // connection goes on streaming 20000 more bytes.
    o.script.replies[0x1050] = zarnophReply::nak;
    zarnophPeer peer(o);
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    runningBroadcaster b(peer.port(), ring);
    ASSERT_TRUE(peer.waitFor([](const auto &c) { return streaming(c, 1); }, patience));
    b.broadcaster().relaySpecialFile(specialFileOf(dir, "intro.tmp", 1000, 1), dir.file("intro.tmp"),
                                     baseBroadcaster::introFile);
    ASSERT_TRUE(log.waitFor("File transfer failed because Refused by script", patience));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !fileExists(dir.file("intro.tmp")); }));
    const uint64_t before = peer.connections()[0].audioBytes;
    ASSERT_TRUE(peer.waitForAudio(1, before + 20000, patience));
    EXPECT_EQ(peer.connections().size(), 1u);
    EXPECT_EQ(peer.connections()[0].uploads.at(0).refused, true);

    // Files on Zarnoph 2.0 are refused; a null file is only warned about.
    broadcasterSettings s20;
    s20.is21 = false;
    runningBroadcaster old(peer.port(), ring, s20, false);
    EXPECT_EQ(testsupport::thrownText([&] { old.broadcaster().clearSpecialFile(baseBroadcaster::introFile); }),
              "Zarnoph 2.0 does not support special file relays");
    EXPECT_EQ(testsupport::thrownText(
                  [&] { old.broadcaster().relaySpecialFile(nullptr, "x", baseBroadcaster::introFile); }),
              "Zarnoph 2.0 does not support special file relays");
    b.broadcaster().relaySpecialFile(nullptr, "x", baseBroadcaster::introFile);
    EXPECT_TRUE(log.waitFor("relaySpecialFile() got null file handle or empty name"));
}

TEST(zarnophBroadcaster, aGrantOf4096CapsEveryAudioFrameFragmentAndFileChunk) {
    testsupport::LogCapture log;
    senderEnvironment env;
    fastClock clock;
    testsupport::TempDir dir;
    testsupport::zarnophPeerOptions o = peerOptions();
    // A grant of 4096 caps every kind of frame. A title fragment holds 4090 bytes, six less than
    // the grant, so 10000 bytes split into 4090 + 4090 + 1820.
    o.script.grant = "4096";
    zarnophPeer peer(o);
    encoderOutputBuffer ring;
    ringFeeder feeder(ring);
    broadcasterSettings s;
    s.bitRate = 320000;  // a second of audio is far more than 4096 bytes
    runningBroadcaster b(peer.port(), ring, s, false);
    b.broadcaster().putMetadata(rawRecord(std::string(10000, 'y'), false, clock.clock().steadyMilliseconds()));
    b.broadcaster().relaySpecialFile(specialFileOf(dir, "backup.tmp", 10000, 3), dir.file("backup.tmp"),
                                     baseBroadcaster::backupFile);
    b.start();
    ASSERT_TRUE(peer.waitFor(
        [](const auto &c) {
            return streaming(c, 1, 100000) && !c[0].titles.empty() && !c[0].uploads.empty() && c[0].uploads[0].complete;
        },
        patience));
    const zarnophConnection c = peer.connections()[0];
    EXPECT_EQ(c.largestAudioFrame, 4096u);
    EXPECT_EQ(c.titles[0].fragmentSizes, std::vector<std::size_t>({4090, 4090, 1820}));
    EXPECT_TRUE(c.uploads[0].data == patternBytes(3, 10000));
    // No frame of any type, whether control, audio, title or file chunk, may be longer than the
    // grant.
    for (const auto &f : c.frames)
        EXPECT_LE(f.length, 4096u);
}
