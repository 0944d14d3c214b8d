// The title senders' bounded record queue, and the Ranzel title updater's
// answers as a metadata sink.

#include "broadcast/metadataSinkQueue.h"
#include "broadcast/ranzelMetadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "broadcastFakes.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

using broadcasttest::songRecord;

TEST(MetadataSinkQueue, FirstInFirstOut) {
    metadataSinkQueue q("[TEST] ");
    EXPECT_TRUE(q.empty());
    metadataRecord r;
    EXPECT_FALSE(q.tryPop(r));
    EXPECT_FALSE(q.peekFront(r));

    q.push(songRecord("one"));
    q.push(songRecord("two"));
    q.push(songRecord("three"));
    ASSERT_TRUE(q.peekFront(r));
    EXPECT_EQ("one", r.name.toStdString());
    EXPECT_EQ(3u, q.size());

    EXPECT_EQ("one", q.pop().name.toStdString());
    q.dropFront();
    ASSERT_TRUE(q.tryPop(r));
    EXPECT_EQ("three", r.name.toStdString());
    EXPECT_TRUE(q.empty());
    q.dropFront();  // nothing to drop
    EXPECT_TRUE(q.empty());
}

TEST(MetadataSinkQueue, RecordsAreCopiesWithEveryField) {
    metadataSinkQueue q("[TEST] ");
    metadataRecord r = songRecord("song.mp3");
    r.rawXml = "<metadata/>";
    r.lookAheadXml = "<extension/>";
    r.sendTime = 1234567890123LL;
    r.is3902 = true;
    r.isTitle() = true;
    q.push(r);
    r.name = "changed";

    const metadataRecord out = q.pop();
    EXPECT_EQ("song.mp3", out.name.toStdString());
    EXPECT_EQ("<metadata/>", out.rawXml.toStdString());
    EXPECT_EQ("<extension/>", out.lookAheadXml.toStdString());
    EXPECT_EQ(1234567890123LL, out.sendTime);
    EXPECT_FALSE(out.is3901);
    EXPECT_TRUE(out.is3902);
    EXPECT_TRUE(out.isTitle());
}

metadataRecord timedRecord(const std::string &name, int64_t sendTime) {
    metadataRecord r = songRecord(name);
    r.sendTime = sendTime;
    return r;
}

// "r<from>" ... "r<to>", then "new" when withNew.
std::vector<std::string> names(std::size_t from, std::size_t to, bool withNew = true) {
    std::vector<std::string> out;
    for (std::size_t i = from; i <= to; ++i)
        out.push_back("r" + std::to_string(i));
    if (withNew)
        out.emplace_back("new");
    return out;
}

// A full queue never drops the record due next, nor the newest: the records
// the sender would pass over anyway go first, then the newest waiting record
// other than the one due next makes room for the new one. Each case fills the
// queue with maxRecords records r0, r1, ... at the send times given
// (milliseconds from now), pushes one more ("new"), then has a sender look
// every millisecond.
TEST(MetadataSinkQueue, AFullQueueKeepsTheRecordDueNextAndTheNewest) {
    struct fullCase {
        const char *what;
        std::function<int64_t(int64_t)> sendTime;  // of r<i>, from now
        int64_t newSendTime;                       // of "new", from now
        const char *replaced;                      // named in the warning; nullptr: none
        std::vector<std::string> sent;             // in order; the first one waits at the front
    };
    const fullCase cases[] = {
        {"a flood of changing titles a second apart each: the newest waiting one is replaced",
         [](int64_t i) { return 5 + i; }, 200, "r99", names(0, 98)},
        {"a flood of titles many a second (a relay with a small metadata interval): "
         "those that share their second with a newer one go",
         [](int64_t i) { return 5 + i / 50; }, 7, nullptr, {"r49", "r99", "new"}},
        {"every record due (a sender that cannot reach its server): the newest due one stays",
         [](int64_t i) { return -100 + i; }, 3, nullptr, {"r99", "new"}},
        {"a few due, the rest waiting: the ones before the newest due one go",
         [](int64_t i) { return i < 10 ? -1 : i; }, 200, nullptr, names(9, 99)},
        {"newer records due earlier than older ones: of each send time the newest stays, "
         "and each goes out at its own time",
         [](int64_t i) { return i < 50 ? 30 : 10; }, 40, nullptr, {"r99", "r49", "new"}},
        {"the new record due before every waiting one: it goes first, the waiting ones at their time",
         [](int64_t i) { return 5 + i; }, 1, "r99", [] {
             std::vector<std::string> v{"new"};
             for (const std::string &n : names(0, 98, false))
                 v.push_back(n);
             return v;
         }()},
    };
    for (const fullCase &c : cases) {
        SCOPED_TRACE(c.what);
        manualClock clock;
        scopedClock useIt(clock);
        testsupport::LogCapture log;
        const int64_t now = steadyMilliseconds();
        metadataSinkQueue q("[TEST] ");
        for (std::size_t i = 0; i < metadataSinkQueue::maxRecords; ++i)
            q.push(timedRecord("r" + std::to_string(i), now + c.sendTime(static_cast<int64_t>(i))));
        ASSERT_EQ(metadataSinkQueue::maxRecords, q.size());
        q.push(timedRecord("new", now + c.newSendTime));
        EXPECT_EQ(c.sent.size(), q.size());
        metadataRecord r;
        log.flush();
        EXPECT_EQ(c.replaced != nullptr, log.contains("Metadata queue full"));
        if (c.replaced != nullptr) {
            EXPECT_TRUE(log.contains(std::string("W\tmsg:[TEST] Metadata queue full, a newer record replaced ") +
                                     c.replaced));
        }

        std::vector<std::string> sent;
        for (int64_t t = now; t <= now + 300; ++t) {
            if (q.takeNewestDue(t, r))
                sent.push_back(r.name.toStdString());
        }
        EXPECT_EQ(c.sent, sent);
    }
}

// A flood of titles into a full queue: each newer record replaces the one
// before it, the title due next stays; the warnings keep within the rate
// limit, and a title from outside is logged on one line.
TEST(MetadataSinkQueue, AFloodReplacesTheNewestWithAWarningWithinTheRateLimit) {
    // The clock stands: every warning falls into one second of the limit.
    manualClock clock;
    scopedClock useIt(clock);
    testsupport::LogCapture log;
    const int64_t now = steadyMilliseconds();
    // A prefix of its own: the rate limit is counted per prefix, and the other
    // tests log under theirs within the same second.
    metadataSinkQueue q("[FLOOD] ");
    // A second apart each, so that none is passed over.
    q.push(timedRecord("first", now + 5));
    for (int i = 1; i + 1 < static_cast<int>(metadataSinkQueue::maxRecords); ++i)
        q.push(timedRecord("song" + std::to_string(i), now + 5 + i));
    q.push(timedRecord("forged\nE\tmsg:forged", now + 200));
    log.flush();
    EXPECT_FALSE(log.contains("Metadata queue full"));

    const int flood = 1000;
    for (int i = 0; i < flood; ++i)
        q.push(timedRecord("flood" + std::to_string(i), now + 201 + i));
    EXPECT_EQ(metadataSinkQueue::maxRecords, q.size());
    metadataRecord r;
    ASSERT_TRUE(q.peekFront(r));
    EXPECT_EQ("first", r.name.toStdString());
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[FLOOD] Metadata queue full, a newer record replaced forged\\nE\\tmsg:forged"));
    EXPECT_FALSE(log.contains("E\tmsg:forged"));
    std::size_t warnings = 0;
    for (const std::string &line : log.lines())
        warnings += line.find("Metadata queue full") != std::string::npos;
    EXPECT_EQ(warnings, static_cast<std::size_t>(ZEV_logger::rateLimiter::defaultLinesPerWindow));
    clock.advance(1000);
    EXPECT_TRUE(log.waitFor("W\tmsg:[FLOOD] metadata queue \xE2\x80\xA6 " +
                            std::to_string(flood - ZEV_logger::rateLimiter::defaultLinesPerWindow) +
                            " similar lines suppressed"));

    // The title due next goes out at its time, the newest after it.
    ASSERT_TRUE(q.takeNewestDue(now + 5, r));
    EXPECT_EQ("first", r.name.toStdString());
    ASSERT_TRUE(q.takeNewestDue(now + 201 + flood, r));
    EXPECT_EQ("flood" + std::to_string(flood - 1), r.name.toStdString());
    EXPECT_TRUE(q.empty());
}

TEST(MetadataSinkQueue, TheWaitingXmlIsBoundedToo) {
    manualClock clock;
    scopedClock useIt(clock);
    const int64_t now = steadyMilliseconds();
    testsupport::LogCapture log;
    metadataSinkQueue q("[TEST] ");
    const std::size_t largest = metadataSinkQueue::maxXmlBytes / 4;
    int64_t second = now + 10;  // a second apart each, so that none is passed over
    const auto record = [&](const std::string &name, std::size_t bytes) {
        metadataRecord r = timedRecord(name, ++second);
        r.rawXml = std::string(bytes / 2, 'x');
        r.lookAheadXml = std::string(bytes - bytes / 2, 'y');
        return r;
    };
    for (int i = 0; i < 4; ++i)
        q.push(record("big" + std::to_string(i), largest));
    EXPECT_EQ(4u, q.size());
    // One byte more: the newest waiting record makes room.
    q.push(record("small", 1));
    EXPECT_EQ(4u, q.size());
    metadataRecord r;
    ASSERT_TRUE(q.peekFront(r));
    EXPECT_EQ("big0", r.name.toStdString());
    EXPECT_TRUE(log.waitFor("W\tmsg:[TEST] Metadata queue full, a newer record replaced big3"));
    // Records taken out give their room back; one alone larger than the
    // bound takes the place of all but the record due next.
    ASSERT_TRUE(q.tryPop(r));
    q.push(record("fits", largest));
    EXPECT_EQ(4u, q.size());
    q.push(record("huge", metadataSinkQueue::maxXmlBytes + 1));
    EXPECT_EQ(2u, q.size());
    EXPECT_EQ("big1", q.pop().name.toStdString());
    EXPECT_EQ("huge", q.pop().name.toStdString());
    q.push(record("after", metadataSinkQueue::maxXmlBytes));
    EXPECT_EQ(1u, q.size());
}

TEST(MetadataSinkQueue, PopWaitsForAPush) {
    metadataSinkQueue q("[TEST] ");
    std::string got;
    std::thread consumer([&] { got = q.pop().name.toStdString(); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return q.popWaits(); }));
    q.push(songRecord("wake"));
    consumer.join();
    EXPECT_EQ("wake", got);
}

// Of the records due only the newest is taken; everything queued before it
// goes, a record still waiting for a later time too.
TEST(MetadataSinkQueue, TakesTheNewestDueRecordAndDropsTheOnesDueBeforeIt) {
    struct takeCase {
        const char *what;
        std::vector<int64_t> sendTimes;  // queued in this order, named r0, r1, ...
        const char *taken;               // nullptr: none due
        std::vector<std::string> left;
        int64_t earliest;  // of what is left; -1: empty
    };
    const int64_t now = 1000;
    const takeCase cases[] = {
        {"empty", {}, nullptr, {}, -1},
        {"none due", {1005, 1002}, nullptr, {"r0", "r1"}, 1002},
        {"a burst due at once", {1000, 1000, 999, 1000}, "r3", {}, -1},
        {"later ones wait", {990, 995, 1001, 1003}, "r1", {"r2", "r3"}, 1001},
        {"a newer record due earlier goes first, an older one due later waits for its time",
         {1010, 1000, 1020}, "r1", {"r0", "r2"}, 1010},
        {"the song's title due later stays when a live title falls due at once", {1500, 1000}, "r1", {"r0"}, 1500},
        {"of the records before it, those due by now go and those due later stay",
         {990, 1005, 995, 1003}, "r2", {"r1", "r3"}, 1003},
        {"long past", {0, 5}, "r1", {}, -1},
    };
    for (const takeCase &c : cases) {
        SCOPED_TRACE(c.what);
        metadataSinkQueue q("[TEST] ");
        for (std::size_t i = 0; i < c.sendTimes.size(); ++i)
            q.push(timedRecord("r" + std::to_string(i), c.sendTimes[i]));
        EXPECT_EQ(c.sendTimes.size(), q.pushes());
        metadataRecord out = songRecord("untouched");
        EXPECT_EQ(c.taken != nullptr, q.takeNewestDue(now, out));
        EXPECT_EQ(c.taken != nullptr ? c.taken : "untouched", out.name.toStdString());
        std::vector<std::string> left;
        for (metadataRecord r; q.tryPop(r);)
            left.push_back(r.name.toStdString());
        EXPECT_EQ(c.left, left);
        for (const std::string &name : c.left)
            q.push(timedRecord(name, c.sendTimes.at(std::stoul(name.substr(1)))));
        int64_t earliest = -1;
        EXPECT_EQ(c.earliest != -1, q.earliestSendTime(earliest));
        EXPECT_EQ(c.earliest, earliest);
    }
}

// One title per play: a record that repeats the one before it is not queued
// again; a server that lost its title (its stream connected again) gets the
// current one once, unless that one is on its way anyway.
TEST(MetadataSinkQueue, ATitleIsQueuedOncePerPlayAndOnceMoreForAServerThatLostIt) {
    struct repeatCase {
        const char *what;
        std::vector<std::string> waiting;  // pushed first, at time 10 each
        const char *current;               // taken up before them; nullptr: none
        bool passedOn;                     // the current one reached the server
        bool again;                        // pushAgain rather than push
        const char *pushed;
        std::vector<std::string> queued;   // what waits afterwards
    };
    const repeatCase cases[] = {
        {"the same title twice in a row", {"a"}, nullptr, false, false, "a", {"a"}},
        {"the same title after another", {"a", "b"}, nullptr, false, false, "a", {"a", "b", "a"}},
        {"the title taken up last", {}, "a", true, false, "a", {}},
        {"another title than the one taken up", {}, "a", true, false, "b", {"b"}},
        {"again: the same title still waits (a start: the stream came up before it went out)",
         {"a", "b"}, nullptr, false, true, "a", {"a", "b"}},
        {"again: the current title is being tried again", {}, "a", false, true, "a", {}},
        {"again: the current title had reached the server before it lost it", {}, "a", true, true, "a", {"a"}},
        {"again: another title", {}, "a", false, true, "b", {"b"}},
    };
    for (const repeatCase &c : cases) {
        SCOPED_TRACE(c.what);
        metadataSinkQueue q("[TEST] ");
        if (c.current != nullptr) {
            q.setCurrent(timedRecord(c.current, 5));
            if (c.passedOn)
                q.setCurrentPassedOn();
        }
        for (const std::string &name : c.waiting)
            q.push(timedRecord(name, 10));
        if (c.again)
            q.pushAgain(timedRecord(c.pushed, 20));
        else
            q.push(timedRecord(c.pushed, 20));
        std::vector<std::string> queued;
        for (metadataRecord r; q.tryPop(r);)
            queued.push_back(r.name.toStdString());
        EXPECT_EQ(c.queued, queued);
    }
}

// A song played again right after itself has another list of coming songs:
// a new title where that list is sent, the same title where it is not.
TEST(MetadataSinkQueue, TheListOfComingSongsMakesANewTitleOnlyWhereTheSenderSendsIt) {
    for (const bool sendsLookAhead : {true, false}) {
        SCOPED_TRACE(sendsLookAhead ? "sends the list" : "sends no list");
        metadataSinkQueue q("[TEST] ", sendsLookAhead);
        metadataRecord first = timedRecord("a", 10);
        first.lookAheadXml = "<next>a</next>";
        metadataRecord again = timedRecord("a", 20);
        again.lookAheadXml = "<next>b</next>";
        q.setCurrent(first);
        q.setCurrentPassedOn();
        q.push(again);
        std::size_t queued = 0;
        for (metadataRecord r; q.tryPop(r);)
            ++queued;
        EXPECT_EQ(sendsLookAhead ? 1u : 0u, queued);
    }
}

TEST(MetadataSinkQueue, CurrentRecordStartsAsADefaultRecord) {
    metadataSinkQueue q("[TEST] ");
    const metadataRecord first = q.current();
    EXPECT_TRUE(first.name.empty());
    EXPECT_TRUE(first.rawXml.empty());
    EXPECT_TRUE(first.lookAheadXml.empty());
    EXPECT_EQ(0, first.sendTime);
    EXPECT_FALSE(first.is3901 || first.is3902 || first.isTitle());

    q.setCurrent(songRecord("now"));
    EXPECT_EQ("now", q.current().name.toStdString());
}

// Reaches the updater's queue, which only its own thread reads.
class ranzelUnderTest : public ranzelMetadata {
public:
    ranzelUnderTest() : ranzelMetadata("radio.example", 8000, "secret") {}
    metadataSinkQueue &queue() { return m_queue; }
};

class RanzelSink : public ::testing::Test {
protected:
    void TearDown() override { fudge().clear(); }
    static const optionEntry &fudge() { return *gConfig.findOption("ranzelmetadatafudgefactor"); }
};

TEST_F(RanzelSink, QueueDelayIsAFixedEstimatePlusTheFudgeFactor) {
    ranzelUnderTest sink;
    metadataSink::delay d = sink.queueDelay();
    EXPECT_EQ(28000, d.bytes);
    EXPECT_EQ(0.0, d.seconds);

    fudge().assign(0, "2.5");
    d = sink.queueDelay();
    EXPECT_EQ(28000, d.bytes);
    EXPECT_EQ(2.5, d.seconds);

    const metadataSink::delay raw = sink.queueDelayRaw();
    EXPECT_EQ(0, raw.bytes);
    EXPECT_EQ(0.0, raw.seconds);
}

// The server took a title only when its answer begins with a 2xx status
// line; an empty answer (a close or a time-out) or any other is refused.
TEST_F(RanzelSink, OnlyA2xxStatusLineMeansTheServerTookTheTitle) {
    const struct {
        const char *reply;
        bool taken;
        const char *firstLine;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>", true, "HTTP/1.0 200 OK"},
        {"HTTP/1.1 204 No Content\r\n\r\n", true, "HTTP/1.1 204 No Content"},
        {"HTTP/1.0 200 OK\n", true, "HTTP/1.0 200 OK"},
        {"ICY 200 OK\r\n", true, "ICY 200 OK"},
        {"HTTP/1.0 200", true, "HTTP/1.0 200"},
        {"", false, ""},
        {"<html><body>Title Updated</body></html>", false, "<html><body>Title Updated</body></html>"},
        {"HTTP/1.0 401 Unauthorized\r\n", false, "HTTP/1.0 401 Unauthorized"},
        {"HTTP/1.0 302 Found 200\r\n", false, "HTTP/1.0 302 Found 200"},
        {"HTTP/1.0 2000 OK\r\n", false, "HTTP/1.0 2000 OK"},
        {"HTTP/1.0 2x0 OK\r\n", false, "HTTP/1.0 2x0 OK"},
        {"HTTP/1.0 20\r\n", false, "HTTP/1.0 20"},
        {"OK2\r\n200\r\n", false, "OK2"},
        {"XHTTP/1.0 200 OK\r\n", false, "XHTTP/1.0 200 OK"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        std::string first = "untouched";
        EXPECT_EQ(c.taken, ranzelMetadata::titleReplyAccepted(c.reply, first));
        EXPECT_EQ(c.firstLine, first);
    }
}

TEST_F(RanzelSink, QueuesRecordsAndParts) {
    ranzelUnderTest sink;
    EXPECT_TRUE(sink.currentMetadata().name.empty());

    metadataRecord full = songRecord("first.mp3");
    full.is3901 = true;
    full.rawXml = "<metadata/>";
    sink.putMetadata(full);

    ::metadata tags;
    sink.putMetadataParts("second.mp3", tags, 42);

    metadataRecord r = sink.queue().pop();
    EXPECT_EQ("first.mp3", r.name.toStdString());
    EXPECT_TRUE(r.is3901);
    r = sink.queue().pop();
    EXPECT_EQ("second.mp3", r.name.toStdString());
    EXPECT_EQ(42, r.sendTime);
    EXPECT_TRUE(r.rawXml.empty());
    EXPECT_FALSE(r.is3901 || r.is3902 || r.isTitle());
    EXPECT_TRUE(sink.queue().empty());
}

} // namespace
