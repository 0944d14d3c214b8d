// The Ranzel title updater: display titles of every kind of record, the
// request it sends, and its timing against the Ranzel test server (due
// times, stale records, retries of refused titles).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "audio/metadataRecord.h"
#include "broadcast/ranzelMetadata.h"
#include "foundation/clock.h"
#include "metadata/frameValueTable.h"
#include "support/logCapture.h"
#include "support/peerSockets.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"

#include "ranzelTestSupport.h"

using namespace ranzeltest;
using testsupport::ranzelPeer;
using testsupport::ranzelPeerOptions;

namespace {

using testsupport::patience;

std::unique_ptr<metadata::metaValue_base> frame(const char *id, const char *text) {
    ID3V2::fieldList fields;
    fields.push_back(uniString::utf8(text));
    return makeFrameValue(id, fields);
}

metadataRecord fileRecord(const std::string &name, std::initializer_list<std::pair<const char *, const char *>> tags) {
    metadataRecord r;
    r.name = name;
    for (const auto &t : tags)
        r.metadata.insert(t.first, frame(t.first, t.second));
    return r;
}

metadataRecord xmlRecord(const std::string &xml, bool songForm) {
    metadataRecord r;
    r.rawXml = xml;
    (songForm ? r.is3901 : r.is3902) = true;
    return r;
}

// A title updater on its own thread; stopped and joined by the destructor.
class runningUpdater {
public:
    runningUpdater(int port, const std::string &password)
        : m_thread(new Tthread<ranzelMetadata>(uniString::utf8("127.0.0.1"), port, uniString::utf8(password))) {
        m_thread->start();
    }
    ~runningUpdater() {
        setStopFlag(true);
        m_thread->join();
        m_thread.reset();
        setStopFlag(false);
    }
    runningUpdater(const runningUpdater &) = delete;
    runningUpdater &operator=(const runningUpdater &) = delete;
    ranzelMetadata &updater() { return *m_thread; }

private:
    std::unique_ptr<Tthread<ranzelMetadata>> m_thread;
};

// A title server that reads each request head, answers a canned text (or
// nothing) and closes, as servers that do not take a title may.
class cannedAnswerServer {
public:
    explicit cannedAnswerServer(std::string answer)
        : m_answer(std::move(answer)), m_fd(testsupport::listenOn("127.0.0.1", 0)) {
        if (m_fd < 0)
            throw std::runtime_error("cannot listen");
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
        m_port = testsupport::boundPort(m_fd);
        m_thread = std::thread([this] { serve(); });
    }
    ~cannedAnswerServer() {
        ::shutdown(m_fd, SHUT_RDWR);  // ends the accept
        m_thread.join();
        ::close(m_fd);
    }
    cannedAnswerServer(const cannedAnswerServer &) = delete;
    cannedAnswerServer &operator=(const cannedAnswerServer &) = delete;
    int port() const { return m_port; }

private:
    void serve() {
        for (;;) {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            std::string head;
            char buf[512];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            if (!m_answer.empty())
                (void)::send(c, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    const std::string m_answer;
    const int m_fd;
    int m_port = 0;
    std::thread m_thread;
};

} // namespace

TEST(ranzelMetadataTitle, comesFromEveryKindOfRecord) {
    testsupport::LogCapture log;
    optionScope options;
    const ranzelMetadata sender("127.0.0.1", 8000, "pw");
    struct row {
        const char *what;
        metadataRecord record;
        const char *title;
    };
    const row rows[] = {
        {"song-form XML", xmlRecord("<metadata><song><artist>A</artist><name>T</name></song></metadata>", true),
         "A - T"},
        {"frame-form XML", xmlRecord("<metadata><TPE1>A</TPE1><TALB>L</TALB><TIT2>T</TIT2></metadata>", false),
         "A - T"},
        {"broken XML gives an empty title", xmlRecord("<metadata><song>", true), ""},
        {"a title as it is, a literal % too", titleRecord("Mix 100%Cafe & B%20"), "Mix 100%Cafe & B%20"},
        {"display title as it is", titleRecord("Live at 5"), "Live at 5"},
        {"file without tags", fileRecord("/music/Artist - Song.mp3", {}), "Artist - Song"},
        {"tags, trimmed", fileRecord("/music/x.mp3", {{"TPE1", "  A "}, {"TIT2", "T\t"}}), "A - T"},
        {"tags without artist", fileRecord("/music/x.mp3", {{"TIT2", "T"}}), "T"},
        {"tags without name", fileRecord("/music/x.mp3", {{"TPE1", "A"}, {"TIT2", ""}}), "A - "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(sender.displayTitle(r.record).toStdString(), r.title);
    }
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:buildTitleUrlCould not parse 3901 metadata XML parser error"));

    // usemetadata off: the file name wins over the tags.
    options.set("usemetadata", "0");
    EXPECT_EQ(sender.displayTitle(fileRecord("/music/Artist - Song.mp3", {{"TIT2", "Tagged"}})).toStdString(),
              "Artist - Song");
    // A name the pattern cannot read falls back to the bare file name.
    options.set("metadatapattern", "*/%R = %N.*");
    EXPECT_EQ(sender.displayTitle(fileRecord("C:\\music/sub\\No Separator.mp3", {})).toStdString(),
              "No Separator");
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:Failure converting filename to metadata "));
}

TEST(ranzelMetadataTitle, requestEscapesPasswordAndTitle) {
    testsupport::LogCapture log;
    const ranzelMetadata sender("127.0.0.1", 8000, "p&ss w/rd");
    EXPECT_EQ(sender.buildTitleUrl(titleRecord("A & B")),
              "GET /admin.cgi?pass=p%26ss%20w%2Frd&mode=updinfo&song=A%20%26%20B HTTP/1.0\r\n"
              "User-Agent:Halvern Title Update(Mozilla)\r\n\r\n");
    EXPECT_EQ(sender.buildTitleUrl(titleRecord("")),
              "GET /admin.cgi?pass=p%26ss%20w%2Frd&mode=updinfo&song= HTTP/1.0\r\n"
              "User-Agent:Halvern Title Update(Mozilla)\r\n\r\n");
    log.flush();
    EXPECT_TRUE(log.contains("I\tmsg:[RANZELMETADATA] Metadata string [A & B]"));
    EXPECT_FALSE(log.contains("p&ss")) << "the password reached the log";
}

// The server writes the title into its listeners' metadata as
// StreamTitle='<title>'; so "';" would end the field early: that apostrophe
// becomes a backquote, every other one stays.
TEST(ranzelMetadataTitle, anApostropheBeforeASemicolonBecomesABackquote) {
    const struct {
        const char *title;
        const char *sent;
    } rows[] = {
        {"Don't Stop", "Don't Stop"},
        {"x';StreamUrl='http://evil/';StreamTitle='pwn", "x`;StreamUrl='http://evil/`;StreamTitle='pwn"},
        {"';", "`;"},
        {"''';;", "''`;;"},
        {"Rock 'n' Roll'", "Rock 'n' Roll'"},
        {"a' ;b", "a' ;b"},
        {";'", ";'"},
        {"", ""},
    };
    for (const auto &r : rows)
        EXPECT_EQ(ranzelMetadata::fieldSafeTitle(r.title), r.sent) << r.title;
}

// Whatever the title came from (a file's tags, a DJ's or the API's text, a
// Zarnoph DJ's XML), what the server gets holds no "';".
TEST(ranzelMetadata, aTitleThatWouldEndTheListenersFieldArrivesWithoutIt) {
    testsupport::LogCapture log;
    setStopFlag(false);
    ranzelPeer peer(ranzelPeerOptions{});
    const ranzelMetadata sender("127.0.0.1", peer.port(), "changeme");
    const std::string hostile = "x';StreamUrl='http://evil/';StreamTitle='pwn";
    const std::string safe = "x`;StreamUrl='http://evil/`;StreamTitle='pwn";
    const struct {
        const char *what;
        metadataRecord record;
        std::string song;
    } rows[] = {
        {"a file's tags", fileRecord("/music/x.mp3", {{"TPE1", "Art"}, {"TIT2", hostile.c_str()}}), "Art - " + safe},
        {"a tag that ends in an apostrophe, the next one starts with a semicolon",
         fileRecord("/music/x.mp3", {{"TPE1", "Art'"}, {"TIT2", ";T"}}), "Art' - ;T"},
        {"a DJ's or the API's title", titleRecord(hostile), safe},
        {"a Zarnoph DJ's XML", xmlRecord("<metadata><TPE1>A</TPE1><TIT2>" + hostile + "</TIT2></metadata>", false),
         "A - " + safe},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const std::size_t before = peer.titles().size();
        sender.sendTitle(sender.buildTitleUrl(r.record));
        ASSERT_TRUE(peer.waitForTitles(before + 1, patience));
        const testsupport::ranzelTitleUpdate t = peer.titles().back();
        EXPECT_EQ(t.status, 200);
        EXPECT_EQ(t.song, r.song);
        EXPECT_EQ(t.song.find("';"), std::string::npos);
    }
    log.flush();
    EXPECT_TRUE(log.contains("I\tmsg:[RANZELMETADATA] Metadata string [Art - " + safe + "]"));
}

// A title longer than a title server takes in its song field is cut to its
// longest start of whole characters that fits 256 bytes as sent, so that the
// server gets it and takes it whole.
TEST(ranzelMetadata, aLongTitleReachesTheServerCutAtAWholeCharacter) {
    testsupport::LogCapture log;
    setStopFlag(false);
    ranzelPeer peer(ranzelPeerOptions{});
    const ranzelMetadata sender("127.0.0.1", peer.port(), "changeme");
    std::string umlauts;
    for (int i = 0; i < 120000; ++i)
        umlauts += "\xC3\xBC";
    const struct {
        const char *what;
        metadataRecord record;
        std::string song;  // as the server reads it
    } rows[] = {
        {"frame-form XML of 240 KB", xmlRecord("<metadata><TIT2>UMLA" + umlauts + "</TIT2></metadata>", false),
         "UMLA" + umlauts.substr(0, 42 * 2)},
        {"plain text", titleRecord(std::string(300, 'x')), std::string(256, 'x')},
        {"an escape that would cross the bound", titleRecord(std::string(254, 'x') + " y"), std::string(254, 'x')},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const std::size_t before = peer.titles().size();
        sender.sendTitle(sender.buildTitleUrl(r.record));
        ASSERT_TRUE(peer.waitForTitles(before + 1, patience));
        const testsupport::ranzelTitleUpdate t = peer.titles().back();
        EXPECT_EQ(t.status, 200);
        EXPECT_EQ(t.song, r.song);
        EXPECT_LE(t.rawSong.size(), ranzelMetadata::maxSongBytes);
    }
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[RANZELMETADATA] Title cut to its first 88 of 240004 bytes (at most 256 bytes "
                             "as sent, ending on a whole character)"));
    EXPECT_TRUE(log.contains("I\tmsg:[RANZELMETADATA] Metadata string [UMLA" + umlauts.substr(0, 42 * 2) + "]"));
}

TEST(ranzelMetadata, titlesArriveInOrderNoEarlierThanTheirSendTime) {
    testsupport::LogCapture log;
    fastClock fast;
    manualClock &clock = fast.clock();
    setStopFlag(false);
    ranzelPeerOptions po;
    po.password = "s3cr3t";
    // Send times count on the monotonic clock: so do the arrivals here.
    po.wallClock = [&clock] { return clock.steadyMilliseconds() * 1000; };
    ranzelPeer peer(po);
    runningUpdater u(peer.port(), "s3cr3t");

    const int64_t now = steadyMilliseconds();
    u.updater().putMetadata(titleRecord("First Song", now + 10000));
    metadataRecord second = fileRecord("/music/Band - Second & Last.mp3", {});
    second.sendTime = now + 20000;
    u.updater().putMetadata(second);
    ASSERT_TRUE(peer.waitForTitles(2, patience));
    const auto t = peer.titles();
    EXPECT_EQ(t[0].song, "First Song");
    EXPECT_EQ(t[1].song, "Band - Second & Last");
    EXPECT_GE(t[0].arrivalMicroseconds, (now + 10000) * 1000);
    EXPECT_GE(t[1].arrivalMicroseconds, (now + 20000) * 1000);
    for (const auto &x : t) {
        EXPECT_EQ(x.status, 200);
        EXPECT_EQ(x.pass, "s3cr3t");
        EXPECT_EQ(x.mode, "updinfo");
        EXPECT_EQ(x.userAgent, "Halvern Title Update(Mozilla)");
        EXPECT_EQ(x.request.compare(0, 16, "GET /admin.cgi?p"), 0);
    }
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return u.updater().currentMetadata().name == "/music/Band - Second & Last.mp3"; }));
    log.flush();
    EXPECT_FALSE(log.contains("s3cr3t"));
    EXPECT_FALSE(log.contains("E\tmsg:"));
}

// The updater sleeps until a title's time; a newer title that is due sooner
// (a burst, or an output whose buffer drained) wakes it and goes out at
// once, and of titles due together only the newest is sent. An older title
// due later waits for its time; when a newer one falls due with it, only
// the newer goes out.
TEST(ranzelMetadata, aNewerTitleWakesTheUpdaterAndTheNewestDueOneWins) {
    testsupport::LogCapture log;
    manualClock clock;  // stands still unless told
    scopedClock useIt(clock);
    setStopFlag(false);
    ranzelPeer peer(ranzelPeerOptions{});
    runningUpdater u(peer.port(), "changeme");
    const int64_t now = steadyMilliseconds();

    u.updater().putMetadata(titleRecord("Held Back", now + 600000));
    clock.waitForSleepers(1);
    for (int i = 0; i < 50; ++i)
        u.updater().putMetadata(titleRecord("Burst " + std::to_string(i), now + 1000));
    clock.advance(1000);
    ASSERT_TRUE(peer.waitForTitles(1, patience));
    // Once the updater has read the answer and sleeps again: a newer title
    // due after the held one, then the clock past both, so they fall due
    // together.
    clock.waitForSleepers(1);
    u.updater().putMetadata(titleRecord("After", now + 701000));
    clock.waitForSleepers(1);
    clock.advance(700 * 1000);
    ASSERT_TRUE(peer.waitForTitles(2, patience));
    const auto t = peer.titles();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].song, "Burst 49");
    EXPECT_EQ(t[1].song, "After");
}

TEST(ranzelMetadata, aStepOfTheSystemClockNeitherHoldsATitleBackNorMakesItStale) {
    testsupport::LogCapture log;
    manualClock clock;  // stands still unless told
    scopedClock useIt(clock);
    setStopFlag(false);
    ranzelPeer peer(ranzelPeerOptions{});
    runningUpdater u(peer.port(), "changeme");
    const int64_t now = steadyMilliseconds();

    const struct {
        const char *title;
        int64_t stepSeconds;
    } steps[] = {{"After a step back", -3600}, {"After a day forward", 86400}};
    std::size_t sent = 0;
    for (const auto &step : steps) {
        u.updater().putMetadata(titleRecord(step.title, now + 10000 * static_cast<int64_t>(sent + 1)));
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.setWallMicroseconds(clock.wallMicroseconds() + step.stepSeconds * 1000000);
        clock.advance(10000);
        ASSERT_TRUE(peer.waitForTitles(++sent, patience)) << step.title;
        EXPECT_EQ(peer.titles().back().song, step.title);
    }
    log.flush();
    EXPECT_FALSE(log.contains("Dropped stale metadata"));
}

TEST(ranzelMetadata, recordMoreThanFiveMinutesLateIsDropped) {
    testsupport::LogCapture log;
    manualClock clock;  // stands still
    scopedClock useIt(clock);
    setStopFlag(false);
    ranzelPeer peer(ranzelPeerOptions{});
    ranzelMetadata sender("127.0.0.1", peer.port(), "changeme");
    const int64_t now = steadyMilliseconds();

    EXPECT_TRUE(sender.waitToSend(titleRecord("too late", now - 301000)));
    EXPECT_TRUE(sender.waitToSend(titleRecord("just in time", now - 300000)));
    ASSERT_TRUE(peer.waitForTitles(1, patience));
    log.flush();
    EXPECT_EQ(peer.titles().size(), 1u);
    EXPECT_EQ(peer.titles()[0].song, "just in time");
    EXPECT_TRUE(log.contains("W\tmsg:[RANZELMETADATA] Dropped stale metadata"));
    EXPECT_TRUE(log.contains("I\tmsg:[RANZELMETADATA] Sending metadata"));
}

TEST(ranzelMetadata, refusedTitleIsRetriedEveryFiveSecondsUntilAccepted) {
    testsupport::LogCapture log;
    fastClock fast;
    manualClock &clock = fast.clock();
    setStopFlag(false);
    ranzelPeerOptions po;
    po.password = "other";
    po.wallClock = [&clock] { return clock.wallMicroseconds(); };
    ranzelPeer peer(po);
    runningUpdater u(peer.port(), "s3cr3t");

    u.updater().putMetadata(titleRecord("Retried", steadyMilliseconds()));
    ASSERT_TRUE(peer.waitForTitles(3, patience));
    peer.setPassword("s3cr3t");
    ASSERT_TRUE(peer.waitFor(
        [&] {
            const auto t = peer.titles();
            return t.back().status == 200;
        },
        patience));
    const auto t = peer.titles();
    for (std::size_t i = 1; i < t.size(); ++i) {
        EXPECT_GE(t[i].arrivalMicroseconds - t[i - 1].arrivalMicroseconds, 5000000 - timeStampMargin);
        EXPECT_EQ(t[i].song, "Retried");
    }
    EXPECT_EQ(t[0].status, 401);
    // Nothing more once it is accepted: two retry intervals of the updater's
    // clock pass, and it is asleep again, so a retry would have arrived.
    const std::size_t count = t.size();
    clock.waitForSleepers(1);
    const int64_t accepted = clock.steadyMilliseconds();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return clock.steadyMilliseconds() >= accepted + 2 * ranzelMetadata::retryMilliseconds; }));
    clock.waitForSleepers(1);
    EXPECT_EQ(peer.titles().size(), count);
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:[RANZELMETADATA] waitToSend - sendTitle title response returned error (127.0.0.1:" +
                             std::to_string(peer.port()) + ", HTTP/1.0 401 Unauthorized)"));
    EXPECT_FALSE(log.contains("s3cr3t"));
    // One line for the run of failures, one when a title is taken again,
    // not one every 5 s.
    EXPECT_EQ(log.count("E\tmsg:[RANZELMETADATA] waitToSend"), 1u);
    EXPECT_EQ(log.count("I\tmsg:[RANZELMETADATA] Title server takes titles again after " +
                        std::to_string(count - 1) + " failed tries (127.0.0.1:" + std::to_string(peer.port()) + ")"),
              1u);
}

// With two outputs failing every 5 s, each error line says which endpoint
// failed, at which server, and why.
TEST(ranzelMetadata, failuresNameTheEndpointTheServerAndTheCause) {
    testsupport::LogCapture log;
    setStopFlag(false);
    ranzelPeerOptions po;
    po.password = "right";
    ranzelPeer refusing(po);
    cannedAnswerServer closing("");
    cannedAnswerServer noStatusLine("<html><body>Title Updated</body></html>");
    // What a server that takes ICY-style sources answers for a port tied to
    // no mount with a stream on it.
    cannedAnswerServer noStream("HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\n\r\n"
                                "<html><body><b>400 - Source does not exist</b></body></html>");
    const std::string mountHint = "; a title sent to serverport is for the mount tied to that port: is serverport a "
                                  "listening port for ICY-style sources, tied to the mount this stream plays on?";
    struct row {
        const char *what;
        int port;
        const char *name;
        const char *failure;
        const char *cause;
        std::string hint;
    };
    const row rows[] = {
        {"nobody listens", testsupport::freeTcpPort(), "studio", "Could not connect to Ranzel server",
         "Connection refused", ""},
        {"refused password", refusing.port(), "backup line", "title response returned error",
         "HTTP/1.0 401 Unauthorized", ""},
        // Only an HTTP 2xx answer means the server took the title.
        {"closed without an answer", closing.port(), "night", "title update not answered",
         "the server closed the connection without an answer", ""},
        {"an answer without a status line", noStatusLine.port(), "day", "title response returned error",
         "<html><body>Title Updated</body></html>", ""},
        {"a port tied to no stream", noStream.port(), "late", "title response returned error",
         "HTTP/1.0 400 Bad Request", mountHint},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ranzelMetadata sender("127.0.0.1", r.port, "s3cr3t", r.name);
        EXPECT_FALSE(sender.waitToSend(titleRecord(r.what, steadyMilliseconds())));
        log.flush();
        EXPECT_TRUE(log.contains(std::string("E\tmsg:[RANZELMETADATA] waitToSend - sendTitle ") + r.failure + " (" +
                                 r.name + " at 127.0.0.1:" + std::to_string(r.port) + ", " + r.cause + ")" +
                                 r.hint));
    }
    // The hint only where a 400 points at the mount.
    EXPECT_EQ(log.count(mountHint), 1u);
    EXPECT_FALSE(log.contains("s3cr3t"));
}
