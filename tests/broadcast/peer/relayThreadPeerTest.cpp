// The relay thread against test servers: what it sends, which responses it
// relays, how it follows redirects, how it fails and retries, which event it
// follows, and how it waits for the decode thread's output.

#include "broadcast/relayThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "broadcast/broadcastFakes.h"
#include "broadcast/sourceRelay.h"
#include "config/config.h"
#include "foundation/stopFlag.h"
#include "metadata/metadata.h"
#include "support/logCapture.h"
#include "support/ranzelPeer.h"
#include "support/zarnophPeer.h"
#include "support/testSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::waitUntil;

// What the test servers serve: about 4 s of MP3 (whole frames of
// silence), audio that the relay's measure decodes.
std::string servedBytes() { return testsupport::silentMp3(417 * 153); }

testsupport::ranzelPeerOptions peerOptions(const testsupport::TempDir &dir) {
    testsupport::ranzelPeerOptions o;
    o.servedFile = dir.write("served.bin", servedBytes());
    o.servedTitle = "A & B";
    o.metaInterval = 4000;
    return o;
}

class RelayThreadTest : public ::testing::Test {
protected:
    RelayThreadTest() {
        sources.relay = true;  // titles reach the sink
        manager.addEndpoint(sink, encoder);
        relay.start(relayOutlets{ring, manager});
    }
    ~RelayThreadTest() override { relay.stop(); }

    std::string url(const std::string &path, const testsupport::ranzelPeer &p) const {
        return "http://127.0.0.1:" + std::to_string(p.port()) + path;
    }
    std::string url(const std::string &path) const { return url(path, peer); }

    bool titleArrived(const std::string &title) const {
        for (const metadataRecord &r : sink.received()) {
            if (r.name.toStdString() == title)
                return true;
        }
        return false;
    }

    // How many error lines of exactly this text were logged.
    std::size_t errorLines(const std::string &text) const {
        const std::vector<std::string> lines = log.lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "E\tmsg:" + text));
    }

    // The paths of the listener requests a peer saw, in order.
    static std::vector<std::string> requestedPaths(const testsupport::ranzelPeer &p) {
        std::vector<std::string> out;
        for (const std::string &head : p.listenerRequests())
            out.push_back(head.substr(4, head.find(' ', 4) - 4));
        return out;
    }

    testsupport::LogCapture log;
    testsupport::TempDir dir;
    testsupport::ranzelPeer peer{peerOptions(dir)};
    inputRingType ring{1 << 20};
    broadcasttest::fakeSources sources;
    sourceAndEndpointManager manager{sources};
    broadcasttest::fakeSink sink;
    broadcasttest::fakeEncoder encoder{128};
    sourceRelay relay;
};

TEST_F(RelayThreadTest, RelaysAnIcyStreamWithItsTitlesUntilTheEventIsRemoved) {
    EXPECT_TRUE(log.waitFor("[SOURCERELAY] Thread starting"));
    relay.addRelay(url("/listen"), 5);
    ASSERT_TRUE(waitUntil([&] { return relay.isRelayActive(); }, 20s));
    std::string mime, statusUrl;
    int32_t bitRate = 0;
    EXPECT_TRUE(relay.getStatus(mime, bitRate, statusUrl));
    EXPECT_EQ("mpeg", mime);
    EXPECT_EQ(128, bitRate);
    EXPECT_EQ(url("/listen"), statusUrl);

    const std::vector<std::string> requests = peer.listenerRequests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("GET /listen HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Zarnoph/2.1 orvid/" +
                  getVersionString().toStdString() +
                  "\r\nAccept: */*\r\nIcy-MetaData:1\r\nConnection: close\r\n\r\n",
              requests[0]);

    // The stream's bytes without its title blocks, and its title as text.
    ASSERT_TRUE(waitUntil([&] { return ring.stored() >= 20000; }, 20s));
    std::string got(20000, '\0');
    ring.read(&got[0], 20000);
    EXPECT_NE(std::string::npos, servedBytes().append(servedBytes()).find(got));
    EXPECT_TRUE(waitUntil([&] { return titleArrived("A & B"); }, 20s));
    EXPECT_TRUE(log.waitFor("[SOURCERELAY] Relaying metadata (A & B)"));

    relay.removeRelay(url("/listen"), 5);
    EXPECT_TRUE(log.waitFor("I\tmsg:[SOURCERELAY] Relay of http://127.0.0.1:" + std::to_string(peer.port()) +
                            "/listen ended: its event is over"));
    EXPECT_TRUE(waitUntil([&] { return !relay.isRelayActive() && ring.stored() == 0; }, 20s));
}

TEST_F(RelayThreadTest, HttpAndIcyStatusLinesAreRelayed) {
    const std::pair<const char *, bool> cases[] = {
        // path, whether titles come in band
        {"/icy", true},           {"/http11", true},        {"/big-block", true},
        {"/metaint/0", false},    {"/metaint/abc", false},  {"/metaint/2147483647", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        sink.clear();
        relay.addRelay(url(c.first), 1);
        EXPECT_TRUE(waitUntil([&] { return relay.isRelayActive() && ring.stored() > 8000; }, 20s));
        if (c.second)
            EXPECT_TRUE(waitUntil([&] { return titleArrived("A & B"); }, 20s));
        else
            EXPECT_TRUE(sink.received().empty());
        relay.removeRelay(url(c.first), 1);
        EXPECT_TRUE(waitUntil([&] { return !relay.isRelayActive(); }, 20s));
    }
    log.flush();
    EXPECT_TRUE(log.contains("[SOURCERELAY] Ignoring icy-metaint 0"));
    EXPECT_TRUE(log.contains("[SOURCERELAY] Ignoring icy-metaint abc"));
}

TEST_F(RelayThreadTest, FailuresAreLoggedOnceAndRetriedAfterASecond) {
    struct failureCase {
        std::string path;
        char level;  // 'E' a failure, 'W' a stream that its server ended
        std::string words;
        std::size_t requestsPerTry;
    };
    // The 404 answer carries a Date: header, different from one second to
    // the next: the failure is its status code all the same.
    const failureCase cases[] = {
        {"/missing", 'E', "the server answered 404 Not Found", 1},
        {"/redirect-bare", 'E', "Redirect without Location", 1},
        {"/redirect-self", 'E', "Too many redirects", 6},
        {"/long-head", 'E', "Response end not found within first 10k of data", 1},
        {"/close/5000", 'W', "the server closed the stream", 1},
        // Answered, then nothing: no audio in the first 10 s.
        {"/silent", 'E', "the stream does not take the air: it brought no audio in 10 s; the playlist plays on", 1},
    };
    const auto requests = [&](const std::string &path) {
        const std::vector<std::string> paths = requestedPaths(peer);
        return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path + "?pass=QUERYPW") +
                                        std::count(paths.begin(), paths.end(), path));  // redirected to itself
    };
    for (const failureCase &c : cases) {
        SCOPED_TRACE(c.path);
        log.clear();
        const std::string told = std::string(1, c.level) + "\tmsg:[SOURCERELAY] Relay of " + url(c.path) +
                                 (c.level == 'W' ? " ended" : " failed");
        const std::size_t before = requests(c.path);
        relay.addRelay(url(c.path) + "?pass=QUERYPW", 1);
        EXPECT_TRUE(log.waitFor(told + ": " + c.words, 40s));
        const auto first = std::chrono::steady_clock::now();
        // One second's pause after each failure, then the same event again;
        // the third try begins once the second has failed the same way.
        EXPECT_TRUE(waitUntil([&] { return requests(c.path) >= before + 2 * c.requestsPerTry; }, 60s));
        EXPECT_GE(std::chrono::steady_clock::now() - first, 900ms);
        EXPECT_TRUE(waitUntil([&] { return requests(c.path) >= before + 3 * c.requestsPerTry; }, 60s));
        relay.removeRelay(url(c.path) + "?pass=QUERYPW", 1);
        EXPECT_TRUE(waitUntil([&] { return !relay.isRelayActive(); }, 20s));
        // The repeats of a failure are not logged again, nor the heads and
        // redirects of their tries; once the event is over, one line says
        // how often it came.
        EXPECT_TRUE(log.waitFor(" more times since its last line: " + c.words, 20s));
        log.flush();
        const std::vector<std::string> lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), told + ": " + c.words), 1);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &l) {
                                    return l.rfind(told + " ", 0) == 0 &&
                                           l.find(" more times since its last line: " + c.words) != l.npos;
                                }),
                  1);
        EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                                [](const std::string &l) { return l.find("[SOURCERELAY] Redirecting") != l.npos; }),
                  6);
        EXPECT_FALSE(log.contains("QUERYPW"));
        for (const std::string &l : lines)
            EXPECT_TRUE(l[0] == 'I' || l.find("\\r\\n") == l.npos) << l;  // no failure shows a head
    }
}

TEST_F(RelayThreadTest, ARedirectToALoginIsRefusedAndLoggedWithoutItsSecrets) {
    const std::string target =
        "http://u:RELAYPW@127.0.0.1:" + std::to_string(peer.port()) + "/icy?pass=QUERYPW";
    std::string escaped;
    for (char c : target)
        escaped += std::string("%") + "0123456789ABCDEF"[(c >> 4) & 0xF] + "0123456789ABCDEF"[c & 0xF];
    relay.addRelay(url("/redirect?to=" + escaped), 3);
    EXPECT_TRUE(log.waitFor("[SOURCERELAY] HTTP/1.0 302 Found\\r\\nLocation: http://127.0.0.1:" +
                            std::to_string(peer.port()) + "/icy\\r\\n\\r\\n"));
    EXPECT_TRUE(log.waitFor("E\tmsg:[SOURCERELAY] Relay of " + relayEvent(url("/redirect"), 3).address() +
                            " failed: Url holds an \"@\": the relay cannot log in with a name and password"));
    log.flush();
    EXPECT_FALSE(log.contains("RELAYPW"));
    EXPECT_FALSE(log.contains("QUERYPW"));
    EXPECT_FALSE(relay.isRelayActive());
    const std::vector<std::string> paths = requestedPaths(peer);
    EXPECT_EQ(0, std::count(paths.begin(), paths.end(), "/icy"));
}

TEST_F(RelayThreadTest, RedirectIsFollowedWhileTheEventKeepsItsUrl) {
    testsupport::ranzelPeer other{peerOptions(dir)};
    const std::string target = url("/icy", other);
    std::string escaped;
    for (char c : target)
        escaped += (c == ':' || c == '/') ? (c == ':' ? "%3A" : "%2F") : std::string(1, c);
    const std::string eventUrl = url("/redirect?to=" + escaped);
    relay.addRelay(eventUrl, 7);
    ASSERT_TRUE(waitUntil([&] { return relay.isRelayActive(); }, 20s));
    EXPECT_EQ(std::vector<std::string>{"/icy"}, requestedPaths(other));
    std::string mime, statusUrl;
    int32_t bitRate = 0;
    relay.getStatus(mime, bitRate, statusUrl);
    EXPECT_EQ(eventUrl, statusUrl);
    log.flush();
    EXPECT_TRUE(log.contains("[SOURCERELAY] Redirecting"));

    // The connection serves the event, not the redirect's target: an event
    // of lower priority does not end it, one of higher priority does.
    relay.addRelay(url("/listen"), 6);
    relay.addRelay(url("/http11"), 8);
    EXPECT_TRUE(log.waitFor("I\tmsg:[SOURCERELAY] Relay of " + relayEvent(eventUrl, 7).address() +
                                " ended: an event of higher priority comes first",
                            20s));
    EXPECT_TRUE(waitUntil([&] { return requestedPaths(peer).back() == "/http11"; }, 20s));
}

TEST_F(RelayThreadTest, FollowsTheFirstEventOnly) {
    relay.addRelay(url("/listen"), 5);
    ASSERT_TRUE(waitUntil([&] { return relay.isRelayActive(); }, 20s));
    // Equal priority goes behind the current event: no switch.
    relay.addRelay(url("/icy"), 5);
    relay.addRelay(url("/http11"), 9);
    ASSERT_TRUE(log.waitFor("I\tmsg:[SOURCERELAY] Relay of " + url("/listen") +
                                " ended: an event of higher priority comes first",
                            20s));
    ASSERT_TRUE(waitUntil([&] { return requestedPaths(peer).back() == "/http11" && relay.isRelayActive(); }, 20s));
    std::string mime, statusUrl;
    int32_t bitRate = 0;
    relay.getStatus(mime, bitRate, statusUrl);
    EXPECT_EQ(url("/http11"), statusUrl);
    // Its end gives the air back to the first of the rest.
    relay.removeRelay(url("/http11"), 9);
    ASSERT_TRUE(waitUntil([&] { return requestedPaths(peer).back() == "/listen" && relay.isRelayActive(); }, 20s));
    const std::vector<std::string> paths = requestedPaths(peer);
    EXPECT_EQ(0, std::count(paths.begin(), paths.end(), "/icy"));
}

TEST_F(RelayThreadTest, WaitsConnectedButUnreadWhileOutputIsDisabled) {
    relay.disableOutput();
    relay.addRelay(url("/listen"), 5);
    ASSERT_TRUE(waitUntil([&] { return peer.listenerRequests().size() == 1; }, 20s));
    // The relay takes the stream's first second of audio, to know that audio
    // comes, and reads no further while its output is disabled.
    const uint32_t firstSecond = static_cast<uint32_t>(peerOptions(dir).servedBitRate) * 1000 / 8;
    EXPECT_TRUE(waitUntil([&] { return ring.stored() >= firstSecond; }, 20s));
    EXPECT_FALSE(relay.isRelayActive());
    EXPECT_LE(ring.stored(), firstSecond + 16384);  // at most one read more
    relay.enableOutput();
    ASSERT_TRUE(waitUntil([&] { return relay.isRelayActive() && ring.stored() > 0; }, 20s));
    EXPECT_EQ(1u, peer.listenerRequests().size());  // the same connection
}

// An event that ends takes the relay off the air at once: what the ring
// holds is dropped while the decode thread still reads it (output disabled),
// not left for it to play out.
TEST_F(RelayThreadTest, AnEventThatEndsDropsWhatTheRingHolds) {
    relay.addRelay(url("/listen"), 5);
    ASSERT_TRUE(waitUntil([&] { return relay.isRelayActive() && ring.stored() >= 20000; }, 20s));
    relay.disableOutput();  // as the decode thread does while it reads the ring
    relay.removeRelay(url("/listen"), 5);
    EXPECT_TRUE(log.waitFor("/listen ended: its event is over"));
    EXPECT_TRUE(waitUntil([&] { return ring.stored() == 0; }, 10s)) << ring.stored();
    EXPECT_FALSE(relay.state().outputEnabled());
    relay.enableOutput();
}

TEST_F(RelayThreadTest, StopEndsTheThreadAndLeavesAFreshState) {
    relay.addRelay(url("/listen"), 5);
    relay.addRelay(url("/icy"), 2);
    ASSERT_TRUE(waitUntil([&] { return relay.isRelayActive(); }, 20s));
    relay.disableOutput();
    relay.stop();
    EXPECT_FALSE(relay.isStarted());
    log.flush();
    EXPECT_TRUE(log.contains("[SOURCERELAY] Thread exiting"));
    EXPECT_TRUE(relay.state().events().empty());
    EXPECT_FALSE(relay.isRelayActive());
    EXPECT_TRUE(relay.state().outputEnabled());
    EXPECT_FALSE(relay.state().stopRequested());
    EXPECT_EQ(0u, ring.stored());

    // A new run starts with no events and relays what it is given.
    relay.start(relayOutlets{ring, manager});
    EXPECT_TRUE(relay.isStarted());
    relay.addRelay(url("/http11"), 1);
    ASSERT_TRUE(waitUntil([&] { return relay.isRelayActive(); }, 20s));
    EXPECT_EQ("/http11", requestedPaths(peer).back());
}

TEST_F(RelayThreadTest, StopEndsAThreadWaitingWithoutEvents) {
    ASSERT_TRUE(log.waitFor("[SOURCERELAY] Thread starting"));
    // The idle thread sleeps without a time-out: the stop request alone must
    // wake it. Should it not, the stop flag ends the thread so the test can
    // report it.
    auto stopped = std::async(std::launch::async, [&] { relay.stop(); });
    const bool ended = stopped.wait_for(testsupport::scaled(20s)) == std::future_status::ready;
    if (!ended) {
        setStopFlag(true);
        stopped.wait();
        setStopFlag(false);
    }
    EXPECT_TRUE(ended) << "the stop request did not wake the idle relay thread";
    log.flush();
    EXPECT_TRUE(log.contains("[SOURCERELAY] Thread exiting"));
}

class ZarnophRelayTest : public RelayThreadTest {
protected:
    // Ten seconds of a tone as AAC in ADTS, the type the served class
    // announces: the relay takes the air only with audio it decodes.
    static std::string framedAac(const testsupport::TempDir &dir) {
        const std::string path = dir.file("framed.aac");
        testsupport::runCommand("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=10:sample_rate=44100 "
                                "-ac 2 -c:a aac -b:a 64k -f adts " + path);
        return path;
    }

    static testsupport::zarnophPeerOptions zarnophOptions(const testsupport::TempDir &dir) {
        testsupport::zarnophPeerOptions o;
        o.servedFile = framedAac(dir);
        o.servedAudioType = 0x8003;
        o.servedBitRate = 64;
        o.servedTitleXml = "<metadata><TIT2>Framed Title</TIT2></metadata>";
        return o;
    }

    std::string zurl(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }

    bool xmlArrived(const std::string &xml) const {
        for (const metadataRecord &r : sink.received()) {
            if (r.rawXml.toStdString() == xml && r.is3902 && !r.is3901)
                return true;
        }
        return false;
    }

    testsupport::zarnophPeer server{zarnophOptions(dir)};
};

TEST_F(ZarnophRelayTest, FramedAudioReachesTheRingAndTitlesTheManager) {
    relay.addRelay(zurl("/listen"), 3);
    ASSERT_TRUE(waitUntil([&] { return relay.isRelayActive(); }, 20s));
    std::string mime, statusUrl;
    int32_t bitRate = 0;
    relay.getStatus(mime, bitRate, statusUrl);
    EXPECT_EQ("aacp", mime);
    EXPECT_EQ(64, bitRate);
    ASSERT_TRUE(waitUntil([&] { return ring.stored() >= 20000; }, 20s));
    std::string got(20000, '\0');
    ring.read(&got[0], 20000);
    const std::string served = testsupport::readFile(dir.file("framed.aac"));
    EXPECT_NE(std::string::npos, (served + served).find(got));
    // Relayed metadata reaches the manager as the DJ's does: rebuilt.
    const std::string rebuilt = metadata::rebuiltXml("<metadata><TIT2>Framed Title</TIT2></metadata>", false).toStdString();
    EXPECT_TRUE(waitUntil([&] { return xmlArrived(rebuilt); }, 20s));
    const std::vector<testsupport::zarnophConnection> c = server.connections();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(0u, c[0].listenerRequest.find("GET /listen HTTP/1.0\r\n"));
}

TEST_F(ZarnophRelayTest, StreamFaultsAreReportedAndSurvived) {
    struct faultCase {
        std::string path;
        std::string text;
        bool relays;  // the stream goes on after the fault
    };
    const faultCase cases[] = {
        {"/junk", "W\tmsg:[SOURCERELAY] Sync search", true},
        {"/unknown-type", "W\tmsg:[SOURCERELAY] Unsupported packet type 1234", true},
        {"/span/33", "E\tmsg:[SOURCERELAY] Metadata has out of range span 33", true},
        {"/span/0", "E\tmsg:[SOURCERELAY] Metadata has out of range span 0", true},
        {"/index-above", "E\tmsg:[SOURCERELAY] Metadata index is greater than span 2/3", true},
        {"/short-fragment", "E\tmsg:[SOURCERELAY] Metadata packet size is too small", true},
        {"/max-msg/-1", "", true},
        {"/max-msg/2147483647", "", true},
        // A class no decoder plays is refused before the stream takes the air.
        {"/class/1234", " failed: the stream's type \"zarnoph\" is not one the relay plays (MP3 or AAC); the playlist plays on", false},
        {"/huge-frame", " failed: Payload is larger than allowed maximum", false},
    };
    for (const faultCase &c : cases) {
        SCOPED_TRACE(c.path);
        log.clear();
        relay.addRelay(zurl(c.path), 1);
        EXPECT_TRUE(c.text.empty() || log.waitFor(c.text, 20s));
        if (c.relays) {
            EXPECT_TRUE(waitUntil([&] { return relay.isRelayActive() && ring.stored() > 0; }, 20s));
            log.flush();
            const std::vector<std::string> lines = log.lines();
            EXPECT_LE(std::count(lines.begin(), lines.end(), "W\tmsg:[SOURCERELAY] Sync search"), c.path == "/junk");
        } else {
            // The relay tries again a second later; the same failure within
            // the minute is not logged again.
            const auto tries = [&] {
                std::size_t n = 0;
                for (const testsupport::zarnophConnection &k : server.connections())
                    n += k.listenerRequest.find("GET " + c.path + " ") == 0;
                return n;
            };
            EXPECT_TRUE(waitUntil([&] { return tries() >= 3; }, 60s));
            log.flush();
            EXPECT_EQ(errorLines("[SOURCERELAY] Relay of " + zurl(c.path) + c.text), 1u);
        }
        relay.removeRelay(zurl(c.path), 1);
        EXPECT_TRUE(waitUntil([&] { return !relay.isRelayActive(); }, 20s));
    }
}

} // namespace
