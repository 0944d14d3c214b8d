// The Zarnoph 2.0/2.1 broadcaster against the Zarnoph test server: both
// logins byte for byte, paced audio, payload grants, every reply handler's
// failure, reconnects, titles in both forms and intro/backup uploads.

#include <gtest/gtest.h>

#include <algorithm>

#include "broadcast/zarnophFrame.h"
#include "foundation/clock.h"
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

const std::chrono::seconds patience(60);

bool anyLineContains(const testsupport::LogCapture &log, const std::string &text) {
    for (const std::string &l : log.lines()) {
        if (l.find(text) != std::string::npos)
            return true;
    }
    return false;
}

std::string z(const std::string &text) { return text + std::string(1, '\0'); }

// The control frames of a connection (type, payload), audio and file data left out.
std::vector<std::pair<uint16_t, std::string>> controlFrames(const zarnophConnection &c) {
    std::vector<std::pair<uint16_t, std::string>> out;
    for (const auto &f : c.frames) {
        if (f.type < 0x3000 && f.type != 0x1051)
            out.emplace_back(f.type, f.payload);
    }
    return out;
}

bool streaming(const std::vector<zarnophConnection> &c, std::size_t index, uint64_t audioBytes = 1) {
    return c.size() >= index && c[index - 1].streaming && c[index - 1].audioBytes >= audioBytes;
}

} // namespace

TEST(zarnophBroadcaster, logsInByteForByteAndStreamsTheRingAsItIs) {
    optionScope options;
    options.set("streamtitle", "Orvid Test Radio");
    options.set("genre", "Jazz");
    options.set("streamurl", "http://radio.example/");
    options.set("public", "1");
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
        if (is21) {
            expected.emplace_back(0x1009, "2.1");
            const std::string key = peerOptions().cipherKey;
            expected.emplace_back(0x1001, "2.1:7:" + zarnoph::xteaEncipherToHex(userId, key) + ":" +
                                              zarnoph::xteaEncipherToHex(password, key));
            expected.emplace_back(0x1040, z("audio/mpeg"));
        } else {
            expected.emplace_back(0x1001, std::string("2:7:") + userId + ":" + password);
        }
        expected.emplace_back(0x1002, z("128000:128000"));
        expected.emplace_back(0x1003, z("320:0"));
        expected.emplace_back(0x1008, z("16377:0"));
        expected.emplace_back(0x1100, "Orvid Test Radio");
        expected.emplace_back(0x1101, "Jazz");
        expected.emplace_back(0x1102, "http://radio.example/");
        expected.emplace_back(0x1103, z("1"));
        expected.emplace_back(0x1006, "");
        expected.emplace_back(0x1004, "");
        EXPECT_EQ(controlFrames(c), expected);
        EXPECT_EQ(c.audioType, 0x7000);
        EXPECT_LE(c.largestAudioFrame, 128000u / 8);
        const std::string audio = testsupport::readFile(c.audioFile);
        EXPECT_EQ(audio.size(), c.audioBytes);
        EXPECT_TRUE(audio == patternBytes(0, audio.size())) << "the audio bytes differ from the ring's";

        // No secret in any log line.
        log.flush();
        for (const std::string &l : log.lines()) {
            EXPECT_EQ(l.find(password), std::string::npos) << l;
            EXPECT_EQ(l.find(userId), std::string::npos) << l;
            EXPECT_EQ(l.find(peerOptions().cipherKey), std::string::npos) << l;
        }
        EXPECT_TRUE(anyLineContains(log, "Streaming"));
    }
}
