// Relay events parsed from URLs, the ordered event list, and the relay's
// active and output state.

#include "broadcast/sourceRelay.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/stopFlag.h"
#include "support/logCapture.h"

namespace {

struct urlCase {
    const char *url;
    const char *host;
    int32_t port;
    const char *path;
};

TEST(RelayEvent, ParsesUrls) {
    const urlCase cases[] = {
        {"radio.example", "radio.example", 8000, "/"},
        {"http://radio.example", "radio.example", 8000, "/"},
        {"  http://radio.example:8010/live  ", "radio.example", 8010, "/live"},
        {"radio.example:8080/stream?type=.mp3&x=1", "radio.example", 8080, "/stream?type=.mp3&x=1"},
        {"radio.example?sid=2", "radio.example", 8000, "?sid=2"},
        {"radio.example:8080?sid=2", "radio.example", 8080, "?sid=2"},
        {"radio.example:", "radio.example", 8000, "/"},
        {"radio.example:65535", "radio.example", 65535, "/"},
        {"HTTP://radio.example:8010/live", "radio.example", 8010, "/live"},
    };
    for (const urlCase &c : cases) {
        SCOPED_TRACE(c.url);
        const relayEvent e(c.url, 7);
        EXPECT_EQ(c.url, e.url);
        EXPECT_EQ(c.host, e.host);
        EXPECT_EQ(c.port, e.port);
        EXPECT_EQ(c.path, e.path);
        EXPECT_EQ(7, e.priority);
    }
}

// Log lines name a relay by its address without query and fragment.
TEST(RelayEvent, AddressHoldsNoQueryOrFragment) {
    const std::pair<const char *, const char *> cases[] = {
        {"radio.example/live?pass=Secret1", "http://radio.example:8000/live"},
        {"http://127.0.0.1:18702/cal#Secret10", "http://127.0.0.1:18702/cal"},
        {"http://127.0.0.1#Secret02/x", "http://127.0.0.1"},
        {"radio.example:8010/a%40b", "http://radio.example:8010/a%40b"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(relayEvent(c.first, 1).address(), c.second) << c.first;
}

TEST(RelayEvent, RefusesBadUrls) {
    const char *const atRefusal =
        "Url holds an \"@\": the relay cannot log in with a name and password; give the stream's address "
        "without them (an \"@\" in a path or query is written %40)";
    const char *const encodedRefusal = "Url holds \"%40\" before its path: the relay cannot log in with a name and "
                                       "password; give the stream's address without them";
    const char *const encodedColonRefusal = "Url holds \"%3A\" before its path: the relay cannot log in with a "
                                            "name and password; write a port after a plain \":\"";
    const std::pair<const char *, const char *> cases[] = {
        {"", "Url is empty"},
        {" \t\r\n ", "Url is empty"},
        {"radio.example:65536/", "Url port is out of range"},
        {"radio.example:99999999999999999999/", "Url port is out of range"},
        // Host and path go into the relay's request lines; none may add a line.
        {"radio.example/live\r\nX-Injected: 1", "Url holds a control character"},
        {"radio.example\n:8000/", "Url holds a control character"},
        {"radio.example/a\x01b", "Url holds a control character"},
        // The relay sends no login; a name and password would be read as
        // host and path and shown in log lines.
        {"http://u:RELAYPW@radio.example:8000/live", atRefusal},
        {"u:RELAYPW@radio.example/live", atRefusal},
        {"http://u@radio.example/live", atRefusal},
        {"http://u:RE/LAY@radio.example/live", atRefusal},
        {"http://u:RE?LAY@radio.example/live", atRefusal},
        {"radio.example/live@night", atRefusal},
        // Nor in an encoding, nor as a port that is not a number (the start of
        // a login whose "@" is written %40).
        {"http://u:Secret5%40127.0.0.1:24100/", encodedRefusal},
        {"u%40radio.example/live", encodedRefusal},
        {"radio.example%40x:8000?p", encodedRefusal},
        {"http://u%3ASecret7/x", encodedColonRefusal},
        {"radio.example%3a8000/x", encodedColonRefusal},
        {"radio.example:live", "Url port is not a number"},
        {"radio.example:80:90/x", "Url port is not a number"},
        {"10.0.0.1::9000/a", "Url port is not a number"},
        {"radio.example:80x?q", "Url port is not a number"},
        {"HTTP://dj:Secret20/live", "Url port is not a number"},
        // Another scheme would leave its authority unchecked, as a path.
        {"xx://dj%3ASecret4%40h/live", "Url scheme is not http: the relay reads http:// streams only"},
        {"\xc2\xa0http://dj%3ASecret8%40h/live", "Url scheme is not http: the relay reads http:// streams only"},
        {"http:///dj:Secret01/live", "Url has no host"},
        {"//dj/x", "Url has no host"},
        {":8000/live", "Url has no host"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        try {
            relayEvent e(c.first, 1);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &err) {
            EXPECT_STREQ(c.second, err.what());
        }
    }
}

TEST(RelayEvent, RefusesANulByte) {
    EXPECT_THROW(relayEvent(std::string("radio.example/a\0b", 17), 1), std::runtime_error);
}

TEST(RelayEvent, TextFormAndEquality) {
    const relayEvent e("http://radio.example:8010/live?x=1", -3);
    // The query may hold a password: log lines show the path without it.
    EXPECT_EQ("http://radio.example:8010/live (-3)", e.toString());
    EXPECT_EQ("http://radio.example:8000/a%40b (1)", relayEvent("radio.example/a%40b?pass=RELAYPW", 1).toString());
    EXPECT_EQ("http://radio.example:8000/ (0)", relayEvent("radio.example", 0).toString());

    EXPECT_EQ(e, relayEvent("http://radio.example:8010/live?x=1", -3));
    // The url text itself counts, not only what it parses to.
    EXPECT_NE(relayEvent("radio.example", 1), relayEvent("http://radio.example", 1));
    EXPECT_NE(relayEvent("radio.example", 1), relayEvent("radio.example", 2));
}

// A redirect's Location may be relative to the URL asked for.
TEST(RelayEvent, ResolvesReferencesAgainstItsUrl) {
    const relayEvent e("http://radio.example:8010/a/live?x=1", 2);
    const std::pair<const char *, const char *> cases[] = {
        {"http://other:9000/s", "http://other:9000/s"},
        {"HTTP://other/s", "HTTP://other/s"},
        {"//other:81/s", "http://other:81/s"},
        {"/other?y=2", "http://radio.example:8010/other?y=2"},
        {"other.mp3", "http://radio.example:8010/a/other.mp3"},
        {"?y=2", "http://radio.example:8010/a/live?y=2"},
        {" /spaced ", "http://radio.example:8010/spaced"},
        {"x/y?a://b", "http://radio.example:8010/a/x/y?a://b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second, e.resolve(c.first));
        EXPECT_NO_THROW(relayEvent(e.resolve(c.first), 2));
    }
    EXPECT_EQ("http://h:8000/x", relayEvent("h?q", 0).resolve("x"));
    // Another scheme stays as it is, and is refused as an event.
    EXPECT_THROW(relayEvent(e.resolve("https://other/s"), 2), std::runtime_error);
}

std::vector<std::string> urls(const sourceRelay &relay) {
    std::vector<std::string> out;
    for (const relayEvent &e : relay.state().events())
        out.push_back(e.url + "/" + std::to_string(e.priority));
    return out;
}

TEST(SourceRelay, EventsOrderedByPriorityThenArrival) {
    sourceRelay relay;
    relay.addRelay("a", 5);
    relay.addRelay("b", 5);
    relay.addRelay("c", 10);
    relay.addRelay("d", 1);
    relay.addRelay("e", 5);
    relay.addRelay("f", 10);
    EXPECT_EQ((std::vector<std::string>{"c/10", "f/10", "a/5", "b/5", "e/5", "d/1"}), urls(relay));

    relayEvent top;
    ASSERT_TRUE(relay.state().topEvent(top));
    EXPECT_EQ(relayEvent("c", 10), top);
}

TEST(SourceRelay, RemoveTakesTheFirstEqualEventOnly) {
    testsupport::LogCapture log;
    sourceRelay relay;
    relay.addRelay("a", 5);
    relay.addRelay("b", 5);
    relay.addRelay("a", 5);
    relay.removeRelay("a", 5);
    EXPECT_EQ((std::vector<std::string>{"b/5", "a/5"}), urls(relay));

    // Same URL, other priority: not in the list.
    relay.removeRelay("b", 6);
    EXPECT_EQ((std::vector<std::string>{"b/5", "a/5"}), urls(relay));
    EXPECT_TRUE(log.waitFor("W\tmsg:[SOURCERELAY] Could not disable relay event http://b:8000/ (6)"));
}

TEST(SourceRelay, BadUrlLeavesTheListUnchanged) {
    sourceRelay relay;
    relay.addRelay("a", 5);
    EXPECT_THROW(relay.addRelay("   ", 9), std::runtime_error);
    EXPECT_THROW(relay.removeRelay("", 5), std::runtime_error);
    EXPECT_EQ((std::vector<std::string>{"a/5"}), urls(relay));
    relayEvent top;
    EXPECT_FALSE(sourceRelay().state().topEvent(top));
}

TEST(SourceRelay, ActiveStateAndStatus) {
    sourceRelay relay;
    std::string mime = "x", url = "x";
    int32_t rate = -1;
    EXPECT_FALSE(relay.isRelayActive());
    EXPECT_FALSE(relay.getStatus(mime, rate, url));
    EXPECT_EQ("", mime);
    EXPECT_EQ(0, rate);
    EXPECT_EQ("", url);

    const relayEvent e("http://radio.example:8010/live", 3);
    relay.state().setRelayActive(e, "aacp", 64000);
    EXPECT_TRUE(relay.isRelayActive());
    EXPECT_TRUE(relay.getStatus(mime, rate, url));
    EXPECT_EQ("aacp", mime);
    EXPECT_EQ(64000, rate);
    EXPECT_EQ("http://radio.example:8010/live", url);

    try {
        relay.state().setRelayActive(e, "mpeg", 128000);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error &err) {
        EXPECT_STREQ("setRelayActive Internal error, relay active", err.what());
    }
    EXPECT_TRUE(relay.getStatus(mime, rate, url));
    EXPECT_EQ("aacp", mime);

    relay.state().clearRelayActive();
    EXPECT_FALSE(relay.isRelayActive());
    relay.state().setRelayActive(e, "mpeg", 128000);
    EXPECT_TRUE(relay.isRelayActive());
}

TEST(SourceRelay, OutputFlagStartsEnabled) {
    sourceRelay relay;
    EXPECT_TRUE(relay.state().outputEnabled());
    relay.disableOutput();
    EXPECT_FALSE(relay.state().outputEnabled());
    relay.enableOutput();
    EXPECT_TRUE(relay.state().outputEnabled());
}

TEST(SourceRelay, ShouldAbort) {
    struct abortCase {
        const char *what;
        bool stop;
        bool stopRequest;
        bool listed;      // the connection's event is in the list
        bool higherFirst; // an event of higher priority is in front of it
        bool expected;
    };
    const abortCase cases[] = {
        {"still the first event", false, false, true, false, false},
        {"global stop", true, false, true, false, true},
        {"relay stop request", false, true, true, false, true},
        {"event removed, list empty", false, false, false, false, true},
        {"another event came first", false, false, true, true, true},
    };
    const relayEvent served("radio.example/live", 5);
    for (const abortCase &c : cases) {
        SCOPED_TRACE(c.what);
        sourceRelay relay;
        if (c.listed)
            relay.addRelay("radio.example/live", 5);
        if (c.higherFirst)
            relay.addRelay("other.example", 6);
        relay.state().setStopRequest(c.stopRequest);
        setStopFlag(c.stop);
        const bool abort = relay.state().shouldAbort(served);
        setStopFlag(false);
        EXPECT_EQ(c.expected, abort);
    }
}

} // namespace
