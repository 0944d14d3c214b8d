// Reading a relayed server's response head: the status class, the redirect
// target, and what the header lines say about the stream.

#include "broadcast/relayResponse.h"

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

TEST(RelayResponse, StatusClassOfHttpAndIcyLines) {
    const std::pair<const char *, char> cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", '2'},
        {"HTTP/1.1 200 OK\r\n\r\n", '2'},
        {"ICY 200 OK\r\n\r\n", '2'},
        {"  HTTP/1.0   302 Found\r\n\r\n", '3'},
        {"HTTP/1.0 404 Not Found\r\n\r\n", '4'},
        {"XTTP/1.0 200 OK\r\n\r\n", '\0'},
        {"HTTP/1.0\r\nx: 200\r\n\r\n", '\0'},
        {"HTTP/1.0 \r\n\r\n", '\0'},
        {"\r\n\r\n", '\0'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second, relayStatusClass(c.first));
    }
}

TEST(RelayResponse, RedirectTargetIsTheFirstLocationHeaderInAnyCase) {
    const std::pair<const char *, const char *> cases[] = {
        {"HTTP/1.0 302 Found\r\nLocation:  http://b:1/x \r\nLocation: http://c/\r\n\r\n", "http://b:1/x"},
        {"HTTP/1.0 302 Found\r\nlocation: http://b/\r\n\r\n", "http://b/"},
        {"HTTP/1.1 301 Moved\r\nServer: x\r\nLOCATION :/Other?A=B\r\n\r\n", "/Other?A=B"},
        {"HTTP/1.0 302 Found\r\nLocation:\r\n\r\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        std::string url;
        EXPECT_TRUE(relayRedirectTarget(c.first, url));
        EXPECT_EQ(c.second, url);
    }
    // Only a header of that name: not one that holds the word.
    std::string url;
    EXPECT_FALSE(relayRedirectTarget("HTTP/1.0 302 Found\r\nX-Note: see Location: http://h/\r\n\r\n", url));
    EXPECT_FALSE(relayRedirectTarget("Location: http://h/\r\n\r\n", url));
}

TEST(RelayResponse, TheLogFormOfAHeadShowsNoLoginOrQueryOfARedirect) {
    const std::pair<const char *, const char *> cases[] = {
        {"HTTP/1.0 302 Found\r\nLocation: http://u:PW@h:8000/m?pass=QPW\r\n\r\n",
         "HTTP/1.0 302 Found\r\nLocation: http://h:8000/m\r\n\r\n"},
        {"HTTP/1.0 301 Moved\r\nlocation:u:PW@h/m\r\nServer: x?y\r\n\r\n",
         "HTTP/1.0 301 Moved\r\nlocation: h/m\r\nServer: x?y\r\n\r\n"},
        {"HTTP/1.0 404 Not Found\r\nContent-Length:0\r\n\r\n", "HTTP/1.0 404 Not Found\r\nContent-Length:0\r\n\r\n"},
        {"ICY 200 OK\r\nLocation: http://h/live", "ICY 200 OK\r\nLocation: http://h/live"},
        // A Location header whose name has blanks before its colon.
        {"HTTP/1.0 302 Found\r\nLocation\x0b\t :u:PW@h/m?pass=QPW\r\n\r\n",
         "HTTP/1.0 302 Found\r\nLocation\x0b\t : h/m\r\n\r\n"},
        // A location inside a line is shown in its log form too.
        {"HTTP/1.0 302 Found\r\nX-Note: see Location: http://u:PW@h/\r\n\r\n",
         "HTTP/1.0 302 Found\r\nX-Note: see Location: http://h/\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second, relayHeadForLog(c.first));
    }
}

std::string head(const std::string &lines) { return "HTTP/1.0 200 OK\r\n" + lines + "\r\n"; }

TEST(RelayResponse, FramedStreamsTakeTheirSubtypeFromTheClass) {
    struct framedCase {
        const char *lines;
        const char *mime;
        int32_t bitRate;
        int32_t maxMsg;
    };
    const framedCase cases[] = {
        {"Content-Type: misc/zarnoph\r\nzarnoph-class-type: 7000\r\nzarnoph-bitrate: 96\r\n", "mpeg", 96, 0},
        {"content-type:misc/zarnoph\r\nZARNOPH-CLASS-TYPE:8003\r\nzarnoph-avg-bitrate:64\r\nzarnoph-bitrate:128\r\n"
         "zarnoph-max-msg:16377\r\n",
         "aacp", 64, 16377},
        {"content-type: misc/zarnoph\r\nzarnoph-class-type: 8001\r\n", "aacp", 0, 0},
        {"content-type: misc/zarnoph\r\nzarnoph-class-type: 8004\r\n", "ogg", 0, 0},
        {"content-type: misc/zarnoph\r\nzarnoph-class-type: 1234\r\n", "zarnoph", 0, 0},
        {"content-type: misc/zarnoph\r\nzarnoph-max-msg: -1\r\n", "zarnoph", 0, -1},
        {"content-type: misc/zarnoph\r\nzarnoph-max-msg: 2147483647\r\n", "zarnoph", 0, 2147483647},
    };
    for (const framedCase &c : cases) {
        SCOPED_TRACE(c.lines);
        const relayStreamInfo info = parseRelayHeaders(head(c.lines));
        EXPECT_TRUE(info.framed);
        EXPECT_EQ(c.mime, info.mime);
        EXPECT_EQ(c.bitRate, info.bitRate);
        EXPECT_EQ(c.maxMsg, info.maxMsg);
    }
}

TEST(RelayResponse, IcyStreamsAndTheirTitleInterval) {
    testsupport::LogCapture log;
    struct icyCase {
        const char *lines;
        const char *mime;
        int32_t bitRate;
        int32_t metaInterval;
        const char *warning;  // nullptr: none
    };
    const icyCase cases[] = {
        {"Content-Type: audio/mpeg\r\nicy-br: 128\r\nicy-metaint: 16000\r\n", "mpeg", 128, 16000, nullptr},
        {"content-type: audio/aacp\r\n", "aacp", 0, -1, nullptr},
        {"content-type: audio/mpeg\r\nicy-metaint: 2147483647\r\n", "mpeg", 0, 2147483647, nullptr},
        {"content-type: audio/mpeg\r\nicy-metaint: 0\r\n", "mpeg", 0, -1, "Ignoring icy-metaint 0"},
        {"content-type: audio/mpeg\r\nicy-metaint: -1\r\n", "mpeg", 0, -1, "Ignoring icy-metaint -1"},
        {"content-type: audio/mpeg\r\nicy-metaint: abc\r\n", "mpeg", 0, -1, "Ignoring icy-metaint abc"},
        {"content-type: audio/mpeg\r\nicy-metaint: 99999999999\r\n", "mpeg", 0, -1, "Ignoring icy-metaint 99999999999"},
        {"content-type: audio/mpeg\r\nicy-metaint: 16\r\nicy-metaint: 32\r\n", "mpeg", 0, 32, nullptr},
        // Parameters of the type are no part of its word.
        {"Content-Type: audio/mpeg; charset=utf-8\r\nicy-br: 128\r\n", "mpeg", 128, -1, nullptr},
        {"Content-Type: Audio/AACP ;codecs=x\r\n", "aacp", 0, -1, nullptr},
        {"Content-Type: application/ogg\r\n", "ogg", 0, -1, nullptr},
    };
    for (const icyCase &c : cases) {
        SCOPED_TRACE(c.lines);
        log.clear();
        const relayStreamInfo info = parseRelayHeaders(head(c.lines));
        EXPECT_FALSE(info.framed);
        EXPECT_EQ(c.mime, info.mime);
        EXPECT_EQ(c.bitRate, info.bitRate);
        EXPECT_EQ(c.metaInterval, info.metaInterval);
        EXPECT_FALSE(info.chunked);
        log.flush();
        if (c.warning)
            EXPECT_TRUE(log.contains(std::string("[SOURCERELAY] ") + c.warning));
        else
            EXPECT_FALSE(log.contains("Ignoring icy-metaint"));
    }
}

TEST(RelayResponse, AHeaderValueReachesTheLogCleaned) {
    manualClock clock;
    scopedClock useClock(clock);
    testsupport::LogCapture log;
    const std::string values[] = {
        std::string("\xaa\xc3],!\0", 6),
        "1\x0b\x0c\x08 2026-01-01 00:00:00",
        "\x1b[31m\x7f\xc2\x85\xe9",
        std::string(20000, '9'),
    };
    for (const std::string &value : values) {
        SCOPED_TRACE(value.substr(0, 40));
        clock.advance(2000);  // a fresh second for the limit on lines caused from outside
        log.clear();
        const relayStreamInfo info = parseRelayHeaders(head("content-type: audio/mpeg\r\nicy-metaint: " + value + "\r\n"));
        EXPECT_EQ(-1, info.metaInterval);
        log.flush();
        EXPECT_TRUE(log.contains("[SOURCERELAY] Ignoring icy-metaint "));
        EXPECT_EQ(std::vector<std::string>(), log.unsafeMessages({value}));
        for (const std::string &line : log.lines())
            EXPECT_LT(line.size(), 4 * ZEV_logger::maxLogTextBytes + 100) << line;
    }
}

TEST(RelayResponse, TransferCodings) {
    using testsupport::thrownText;
    EXPECT_TRUE(parseRelayHeaders(head("content-type: audio/mpeg\r\nTransfer-Encoding: Chunked\r\n")).chunked);
    EXPECT_FALSE(parseRelayHeaders(head("content-type: audio/mpeg\r\ntransfer-encoding: identity\r\n")).chunked);
    EXPECT_EQ("the server sends the stream in the transfer coding \"gzip, chunked\", which the relay does not read",
              thrownText([] { parseRelayHeaders(head("content-type: audio/mpeg\r\ntransfer-encoding: gzip, chunked\r\n")); }));
}

TEST(RelayResponse, HeadsWithoutAUsableTypeAreRefused) {
    using testsupport::thrownText;
    EXPECT_EQ("Unknown protocol mpeg", thrownText([] { parseRelayHeaders(head("content-type: mpeg\r\n")); }));
    EXPECT_EQ("Unknown protocol ", thrownText([] { parseRelayHeaders(head("icy-br: 128\r\n")); }));
    EXPECT_EQ("Unknown protocol ", thrownText([] { parseRelayHeaders("garbage without line ends"); }));
}

} // namespace
