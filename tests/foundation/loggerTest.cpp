// The logger: line format, element dispatch and failures, ordering across
// threads, the stop message, and the file element's rotation (driven by a
// manual process clock, so 24 hours pass in no time).

#include "foundation/fileLogger.h"
#include "foundation/logger.h"
#include "foundation/memoryLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/clock.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

using ZEV_logger::message;

std::string withoutDate(const std::string &line) { return line.substr(20); }

bool fileExists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// Stops and joins a logger thread after everything posted so far.
void drain(Tthread<ZEV_logger::logger> &l) {
    l.log(ZEV_logger::makeStopMessage());
    l.join();
}

TEST(LoggerLineTest, LineFormat) {
    const message info = ZEV_logger::infoMsg("");
    const std::string line = ZEV_logger::lineText(info);
    ASSERT_EQ(info.date().size(), 19u);
    EXPECT_EQ(line.substr(0, 19), info.date().toStdString());
    EXPECT_EQ(withoutDate(line), "I\tmsg:\n");

    message::fields_t fields;
    fields[""] = "hidden";
    fields["zeta"] = "z";
    fields["alpha"] = "a\tb\nc";
    fields["\xc3\xa9t\xc3\xa9"] = "summer";  // sorts after every ASCII key
    struct Case {
        int32_t type;
        std::string expected;
    };
    const Case cases[] = {
        {'E', "E\talpha:a\tb\nc\tzeta:z\t\xc3\xa9t\xc3\xa9:summer\n"},
        {'W', "W\talpha:a\tb\nc\tzeta:z\t\xc3\xa9t\xc3\xa9:summer\n"},
        {'D', "D\talpha:a\tb\nc\tzeta:z\t\xc3\xa9t\xc3\xa9:summer\n"},
        {'M', "E\talpha:a\tb\nc\tzeta:z\t\xc3\xa9t\xc3\xa9:summer\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(withoutDate(ZEV_logger::lineText(message(c.type, fields))), c.expected) << char(c.type);
    }
    EXPECT_EQ(withoutDate(ZEV_logger::lineText(ZEV_logger::errorMsg("[MAIN] x"))), "E\tmsg:[MAIN] x\n");
    EXPECT_EQ(withoutDate(ZEV_logger::lineText(ZEV_logger::warningMsg("w"))), "W\tmsg:w\n");
    EXPECT_EQ(withoutDate(ZEV_logger::lineText(ZEV_logger::debugMsg("d"))), "D\tmsg:d\n");
}

TEST(LoggerLineTest, DateComesFromTheProcessClock) {
    manualClock clock(86400LL * 1000000 * 365 * 30);
    scopedClock use(clock);
    const std::string first = ZEV_logger::message::dateNow().toStdString();
    clock.advance(86400000);
    const std::string second = ZEV_logger::message::dateNow().toStdString();
    EXPECT_NE(first.substr(0, 10), second.substr(0, 10)) << "a day later the date differs";
    EXPECT_EQ(first.substr(10), second.substr(10));
}

TEST(LoggerLineTest, CleanLogTextKeepsOutsideTextOnOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain title", "plain title"},
        {"a\nb", "a\\nb"},
        {"x\r\n2026-01-01 00:00:00\tE\tmsg:forged", "x\\r\\n2026-01-01 00:00:00\\tE\\tmsg:forged"},
        {std::string("nul\0bel\x07", 8), "nul\\x00bel\\x07"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5 \xe2\x80\xa6", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5 \xe2\x80\xa6"},
        // What a DJ encoder sent as its login name.
        {std::string("LAME3.100UUUU\xaa\xc3],!\0", 19), "LAME3.100UUUU\\xaa\\xc3],!\\x00"},
        {"latin1 caf\xe9", "latin1 caf\\xe9"},
        {"stray \x80\xbf continuation", "stray \\x80\\xbf continuation"},
        {"overlong \xc0\xaf and \xe0\x80\xaf", "overlong \\xc0\\xaf and \\xe0\\x80\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"past U+10FFFF \xf4\x90\x80\x80 \xf8", "past U+10FFFF \\xf4\\x90\\x80\\x80 \\xf8"},
        {"cut off \xe2\x80", "cut off \\xe2\\x80"},
        {"DEL\x7f C1\xc2\x85 NBSP\xc2\xa0", "DEL\\x7f C1\\xc2\\x85 NBSP\xc2\xa0"},
        {"escape \x1b[31m", "escape \\x1b[31m"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZEV_logger::cleanLogText(c.first), c.second) << c.first;
        EXPECT_EQ(testsupport::logTextFault(ZEV_logger::cleanLogText(c.first)), "") << c.first;
    }
}

TEST(LoggerLineTest, CleanLogTextCutsLongTextsWithAMark) {
    const std::size_t limit = ZEV_logger::maxLogTextBytes;
    const std::string euro = "\xe2\x82\xac";
    const struct {
        std::string text, expected;
    } cases[] = {
        {std::string(limit, 'a'), std::string(limit, 'a')},
        {std::string(limit + 1, 'a'), std::string(limit, 'a') + "\xe2\x80\xa6[+1 bytes]"},
        {std::string(100000, 'b'), std::string(limit, 'b') + "\xe2\x80\xa6[+" + std::to_string(100000 - limit) + " bytes]"},
        // A character that would pass the limit is left out whole.
        {std::string(limit - 1, 'c') + euro, std::string(limit - 1, 'c') + "\xe2\x80\xa6[+3 bytes]"},
        {std::string(limit - 3, 'd') + euro + "x", std::string(limit - 3, 'd') + euro + "\xe2\x80\xa6[+1 bytes]"},
        // Escaped bytes count as the bytes they were.
        {std::string(limit, '\x01'), [&] {
             std::string shown;
             for (std::size_t i = 0; i < limit; ++i)
                 shown += "\\x01";
             return shown;
         }()},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZEV_logger::cleanLogText(c.text), c.expected) << c.text.size();
    }
}

TEST(LoggerLineTest, ALineIsValidUtf8WithNoControlByteButTabAndLineFeed) {
    // Text that reached a message without cleanLogText: the line keeps the
    // program's own TAB, LF and backslashes and escapes the rest.
    const std::pair<std::string, std::string> cases[] = {
        {"[MAIN] plain", "I\tmsg:[MAIN] plain\n"},
        {"C:\\orvid\\x.log caf\xc3\xa9", "I\tmsg:C:\\orvid\\x.log caf\xc3\xa9\n"},
        {"queue:\n\tone", "I\tmsg:queue:\n\tone\n"},
        {std::string("raw DJ LAME\xaa\xc3],!\0\r\x1b\x7f\xc2\x9f", 22),
         "I\tmsg:raw DJ LAME\\xaa\\xc3],!\\x00\\x0d\\x1b\\x7f\\xc2\\x9f\n"},
    };
    for (const auto &c : cases) {
        const std::string line = withoutDate(ZEV_logger::lineText(ZEV_logger::infoMsg(c.first)));
        EXPECT_EQ(line, c.second);
        EXPECT_EQ(testsupport::logTextFault(line), "");
    }
    message::fields_t fields;
    fields["k\xff"] = "v";
    EXPECT_EQ(withoutDate(ZEV_logger::lineText(message('I', fields))), "I\tk\\xff:v\n");
}

TEST(LoggerLineTest, TheUnsafeMessageCheckFindsRawBreaksOfOutsideTextsOnly) {
    // A line break or tab that came from outside starts a forged line or
    // field of its own; the program's own ones and cleaned ones do not.
    const std::string forged = "p\n2026-01-01 00:00:00\tE\tmsg:FORGED-LINE.lst";
    const struct {
        std::string outside, text;
        bool unsafe;
    } cases[] = {
        {forged, "[PLAYLISTMGR] Playlist load from file /srv/" + forged, true},
        {forged, "[PLAYLISTMGR] Playlist load from file /srv/" + forged.substr(0, 9) + "[cut]", true},
        {forged, "[PLAYLISTMGR] list " + forged.substr(forged.find('\t')), true},
        {"name ending\t", "[X] name ending\t more", true},
        {forged, "[X] p\\n2026-01-01 00:00:00\tE\tmsg:FORGED-LINE.lst", true},  // only the line feed cleaned
        {forged, "[PLAYLISTMGR] Playlist load from file /srv/" + ZEV_logger::cleanLogText(forged), false},
        {forged, "[PLAYLISTMGR] queue:\n\tname:x\n\tname:y", false},
        {"name ending\t", "[X] name ending \t more", false},
    };
    testsupport::LogCapture log;
    for (const auto &c : cases) {
        log.clear();
        logInfo(c.text);
        log.flush();
        EXPECT_EQ(log.unsafeMessages({"plain", c.outside}).empty(), !c.unsafe) << c.text;
    }
}

TEST(RateLimiterTest, EachKindGetsAFewLinesPerSecondThenOneSummary) {
    ZEV_logger::rateLimiter limiter(5);
    EXPECT_EQ(limiter.msUntilDue(10000), -1);  // nothing dropped, nothing to wait for
    int admitted = 0;
    int firstDrops = 0;
    for (int i = 0; i < 1000; ++i) {
        bool firstDrop = false;
        admitted += limiter.admit("[FLOOD]", 10000 + i % 900, &firstDrop) ? 1 : 0;
        firstDrops += firstDrop ? 1 : 0;
    }
    EXPECT_EQ(admitted, 5);
    EXPECT_EQ(firstDrops, 1) << "only the first dropped line makes a summary pending";
    EXPECT_EQ(limiter.msUntilDue(10400), 600);
    EXPECT_EQ(limiter.msUntilDue(12000), 0);
    EXPECT_TRUE(limiter.admit("[OTHER]", 10500));  // another kind has its own count
    EXPECT_TRUE(limiter.due(10999).empty());       // the window is not over yet
    const std::vector<ZEV_logger::message> summaries = limiter.due(11000);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].type(), 'W');
    EXPECT_EQ(summaries[0].fields().at("msg"), "[FLOOD] \xE2\x80\xA6 995 similar lines suppressed");
    EXPECT_TRUE(limiter.due(20000).empty());  // handed out once
    EXPECT_EQ(limiter.msUntilDue(20000), -1);
    EXPECT_TRUE(limiter.admit("[FLOOD]", 11000));  // a new window
}

TEST(RateLimiterTest, LimitedLinesAndTheirSummaryReachTheLog) {
    manualClock clock;
    scopedClock use(clock);
    testsupport::LogCapture log;
    for (int i = 0; i < 50; ++i) {
        logLimited("[TESTKIND]", ZEV_logger::infoMsg("[TESTKIND] request " + std::to_string(i)));
    }
    clock.advance(1000);
    // The logger thread writes the summary by itself once the second is over.
    EXPECT_TRUE(log.waitFor("W\tmsg:[TESTKIND] \xE2\x80\xA6 45 similar lines suppressed"));
    log.flush();
    EXPECT_TRUE(log.contains("I\tmsg:[TESTKIND] request 4"));
    EXPECT_FALSE(log.contains("I\tmsg:[TESTKIND] request 5"));
}

// Redirects standard output and error into files while alive.
class capturedStdStreams {
public:
    explicit capturedStdStreams(const testsupport::TempDir &dir)
        : m_outPath(dir.file("out")), m_errPath(dir.file("err")) {
        fflush(stdout);
        fflush(stderr);
        m_savedOut = dup(1);
        m_savedErr = dup(2);
        const int out = open(m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
    }
    ~capturedStdStreams() { restore(); }
    void restore() {
        if (m_savedOut == -1) {
            return;
        }
        dup2(m_savedOut, 1);
        dup2(m_savedErr, 2);
        close(m_savedOut);
        close(m_savedErr);
        m_savedOut = m_savedErr = -1;
    }
    std::string out() const { return testsupport::readFile(m_outPath); }
    std::string err() const { return testsupport::readFile(m_errPath); }

private:
    std::string m_outPath, m_errPath;
    int m_savedOut = -1, m_savedErr = -1;
};

TEST(ConsoleElementTest, ErrorsGoToStandardErrorTheRestToStandardOutput) {
    testsupport::TempDir dir;
    capturedStdStreams streams(dir);
    ZEV_logger::consoleLogger_element console("orvid");
    message::fields_t f;
    f["msg"] = "m";
    for (const message &m : {ZEV_logger::errorMsg("e"), ZEV_logger::warningMsg("w"), ZEV_logger::infoMsg("i"),
                             ZEV_logger::debugMsg("d"), message('M', f)}) {
        console.log(m);
    }
    streams.restore();
    const std::string out = streams.out();
    const std::string err = streams.err();
    EXPECT_NE(err.find("\tE\tmsg:e\n"), std::string::npos);
    EXPECT_EQ(err.find("msg:w"), std::string::npos);
    for (const char *t : {"\tW\tmsg:w\n", "\tI\tmsg:i\n", "\tD\tmsg:d\n", "\tE\tmsg:m\n"}) {
        EXPECT_NE(out.find(t), std::string::npos) << t;
    }
    EXPECT_EQ(out.find("msg:e"), std::string::npos);
}

// An element that fails every line and counts its hook calls.
struct elementLog {
    std::atomic<int> logCalls{0};
    std::atomic<int> rotations{0};
    std::vector<std::string> events;  // written on the logger thread, read after join
};

class failingElement : public ZEV_logger::logger_element<message> {
public:
    explicit failingElement(std::shared_ptr<elementLog> log) : m_log(std::move(log)) {}
    ~failingElement() override { m_log->events.push_back("deleted"); }
    void emptyHook0() override {}
    void log(const message &) override {
        ++m_log->logCalls;
        throw std::runtime_error("disk on fire");
    }
    void emptyHook3() override { m_log->events.push_back("hook3"); }
    void rotate() override { ++m_log->rotations; }

private:
    std::shared_ptr<elementLog> m_log;
};

TEST(LoggerTest, AFailingElementIsReportedToEveryElementAndStopsNoOther) {
    auto record = std::make_shared<elementLog>();
    auto *l = new Tthread<ZEV_logger::logger>();
    auto *memory = new ZEV_logger::memoryLogger_element();
    l->elements.push_back(new failingElement(record));
    l->elements.push_back(memory);
    l->start();
    l->log(ZEV_logger::infoMsg("one"));
    l->log(ZEV_logger::makeRotateMessage());
    l->log(ZEV_logger::infoMsg("two"));
    drain(*l);
    const std::vector<std::string> expected = {"E\tmsg:disk on fire", "I\tmsg:one", "E\tmsg:disk on fire",
                                               "I\tmsg:two"};
    EXPECT_EQ(memory->lines(), expected);
    EXPECT_EQ(record->logCalls, 4) << "each line, then the report through logNoThrow";
    EXPECT_EQ(record->rotations, 1);
    delete l;
    const std::vector<std::string> lifecycle = {"hook3", "deleted"};
    EXPECT_EQ(record->events, lifecycle);
}

TEST(LoggerTest, LinesFromManyThreadsKeepEachThreadsOrder) {
    testsupport::LogCapture capture;
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
        producers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
                logInfo("[T" + std::to_string(t) + "] " + std::to_string(i));
            }
        });
    }
    for (std::thread &p : producers) {
        p.join();
    }
    capture.flush();
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    std::vector<int> next(threads, 0);
    for (const std::string &line : lines) {
        ASSERT_EQ(line.compare(0, 8, "I\tmsg:[T"), 0) << line;
        const int t = line[8] - '0';
        ASSERT_EQ(std::stoi(line.substr(11)), next[static_cast<size_t>(t)]) << line;
        ++next[static_cast<size_t>(t)];
    }
}

TEST(LoggerTest, StopMessageDrainsTheQueueAndLaterMessagesWaitForARestart) {
    auto *l = new Tthread<ZEV_logger::logger>();
    auto *memory = new ZEV_logger::memoryLogger_element();
    l->elements.push_back(memory);
    for (int i = 0; i < 500; ++i) {
        l->log(ZEV_logger::infoMsg(std::to_string(i)));
    }
    l->log(ZEV_logger::makeStopMessage());
    l->log(ZEV_logger::infoMsg("after the stop"));
    l->start();
    l->join();
    std::vector<std::string> lines = memory->lines();
    ASSERT_EQ(lines.size(), 500u) << "everything before the stop, nothing after it, no stop line";
    EXPECT_EQ(lines.back(), "I\tmsg:499");

    l->start();
    drain(*l);
    lines = memory->lines();
    ASSERT_EQ(lines.size(), 501u);
    EXPECT_EQ(lines.back(), "I\tmsg:after the stop");

    l->log(ZEV_logger::infoMsg("never written"));
    delete l;  // drops the queued message with the logger
}

TEST(LoggerTest, LogCallsWithoutALoggerGoToStandardError) {
    testsupport::TempDir dir;
    Tthread<ZEV_logger::logger> *saved = processLogger;
    processLogger = nullptr;
    capturedStdStreams streams(dir);
    logWarning("[TEST] nobody listens");
    logMessage(ZEV_logger::makeRotateMessage());
    streams.restore();
    processLogger = saved;
    const std::string err = streams.err();
    EXPECT_NE(err.find("\tW\tmsg:[TEST] nobody listens\n"), std::string::npos);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "the rotate message writes nothing";
}

// ---------------------------------------------------------------- file element

TEST(ArchiveNameTest, NumberGoesBeforeTheFileNamesOwnExtension) {
    const struct {
        const char *path;
        int n;
        const char *expected;
    } cases[] = {
        {"/tmp/orvid.log", 1, "/tmp/orvid_1.log"},
        {"/tmp/orvid.log", 5, "/tmp/orvid_5.log"},
        {"/tmp/orvid", 1, "/tmp/orvid_1"},
        {"/srv/radio.example/station", 1, "/srv/radio.example/station_1"},
        {"/x.d/file.txt", 2, "/x.d/file_2.txt"},
        {"a.b.log", 3, "a.b_3.log"},
        {"station", 4, "station_4"},
        {"/var/log/.orvid", 1, "/var/log/.orvid_1"},
        {"/var/log/.orvid.log", 1, "/var/log/.orvid_1.log"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZEV_logger::fileLogger_element::archiveName(c.path, c.n).toStdString(), c.expected);
    }
}

class FileElementTest : public ::testing::Test {
protected:
    std::string log() const { return dir.file("orvid.log"); }
    std::string archive(int n) const { return dir.file("orvid_" + std::to_string(n) + ".log"); }
    std::string read(const std::string &path) const { return testsupport::readFile(path); }

    testsupport::TempDir dir;
    // A fixed start whose 32-bit monotonic millisecond count is three days
    // past 0 and three weeks before it changes sign (which rotates the log
    // by itself): the days the tests let pass never reach that change,
    // whatever the real date or the machine's uptime.
    manualClock clock{((int64_t(418) << 32) + 0x10000000) * 1000, (int64_t(418) << 32) + 0x10000000};
    scopedClock use{clock};
};

TEST_F(FileElementTest, TheStartBeginsAFreshFileAndKeepsExactlyFiveArchives) {
    dir.write("orvid.log", "old run\n");
    dir.write("orvid_5.log", "oldest\n");
    ZEV_logger::fileLogger_element file("orvid", log(), 86400000, 5);
    file.log(ZEV_logger::infoMsg("starting"));
    // Until the run has started nothing moves and nothing is written.
    EXPECT_EQ(read(log()), "old run\n");
    EXPECT_EQ(read(archive(5)), "oldest\n");
    EXPECT_FALSE(fileExists(archive(1)));
    file.runStarted();
    EXPECT_EQ(read(archive(1)), "old run\n");
    EXPECT_EQ(withoutDate(read(log())), "I\tmsg:starting\n") << "a new file, begun with the start's lines";
    EXPECT_FALSE(fileExists(archive(5))) << "nothing moved up into 5, the old 5 is gone";
    file.runStarted();
    EXPECT_FALSE(fileExists(archive(2))) << "only the first start rotates";

    for (int generation = 1; generation <= 6; ++generation) {
        file.log(ZEV_logger::infoMsg("generation " + std::to_string(generation)));
        file.rotate();
    }
    // Generation 6 is archive 1, generation 2 archive 5; generation 1 is gone.
    for (int n = 1; n <= 5; ++n) {
        const std::string content = read(archive(n));
        EXPECT_NE(content.find("msg:generation " + std::to_string(7 - n) + "\n"), std::string::npos) << n;
    }
    EXPECT_FALSE(fileExists(archive(6)));
    EXPECT_EQ(read(log()), "");
}

TEST_F(FileElementTest, ARunThatNeverStartsAppendsItsLinesAndMovesNothing) {
    dir.write("orvid.log", "the running station's history\n");
    dir.write("orvid_1.log", "older\n");
    {
        ZEV_logger::fileLogger_element file("orvid", log(), 86400000, 5);
        file.log(ZEV_logger::infoMsg("starting"));
        file.log(ZEV_logger::errorMsg("[MAIN] the port is taken"));
    }
    EXPECT_EQ(read(archive(1)), "older\n");
    EXPECT_FALSE(fileExists(archive(2)));
    const std::string content = read(log());
    EXPECT_EQ(content.rfind("the running station's history\n", 0), 0u) << content;
    EXPECT_NE(content.find("\tI\tmsg:starting\n"), std::string::npos) << content;
    EXPECT_NE(content.find("\tE\tmsg:[MAIN] the port is taken\n"), std::string::npos) << content;
}

TEST_F(FileElementTest, LinesPastTheHeldBoundGoOutInOrderAndTheStartStillRotates) {
    dir.write("orvid.log", "old run\n");
    const std::string filler(1000, 'x');
    const std::size_t count = ZEV_logger::fileLogger_element::maxHeldStartBytes / 1000 + 10;
    ZEV_logger::fileLogger_element file("orvid", log(), 86400000, 5);
    for (std::size_t i = 0; i < count; ++i)
        file.log(ZEV_logger::infoMsg(std::to_string(i) + " " + filler));
    file.runStarted();
    file.log(ZEV_logger::infoMsg("after the start"));
    const std::string all = read(archive(1)) + read(log());
    EXPECT_EQ(all.rfind("old run\n", 0), 0u);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        at = all.find("msg:" + std::to_string(i) + " x", at);
        ASSERT_NE(at, std::string::npos) << "line " << i << " lost or out of order";
    }
    EXPECT_NE(read(log()).find("msg:after the start\n"), std::string::npos);
}

TEST_F(FileElementTest, ALogThatAnotherElementWritesIsLeftAlone) {
    dir.write("orvid.log", "history\n");
    auto running = std::make_unique<ZEV_logger::fileLogger_element>("orvid", log(), 86400000, 5);
    running->runStarted();
    running->log(ZEV_logger::infoMsg("the running station"));
    const std::string before = read(log());
    for (int attempt = 0; attempt < 6; ++attempt) {
        try {
            ZEV_logger::fileLogger_element second("orvid", log(), 86400000, 5);
            second.runStarted();
            FAIL() << "the second element must give way";
        } catch (const ZEV_logger::logFileInUse &e) {
            EXPECT_EQ(std::string(e.what()), "the log file " + log() +
                                                 " is being written by another run; this run leaves it and its "
                                                 "archives as they are");
        }
    }
    EXPECT_EQ(read(log()), before);
    EXPECT_EQ(read(archive(1)), "history\n");
    EXPECT_FALSE(fileExists(archive(2)));
    // The lock moves with the log to its new file.
    running->rotate();
    EXPECT_THROW(ZEV_logger::fileLogger_element("orvid", log(), 86400000, 5), ZEV_logger::logFileInUse);
    running.reset();
    EXPECT_NO_THROW(ZEV_logger::fileLogger_element("orvid", log(), 86400000, 5)) << "free once the writer is gone";
}

TEST_F(FileElementTest, TheFileStaysValidUtf8WhateverTheMessagesHold) {
    std::string everyByte;
    for (int c = 0; c < 256; ++c)
        everyByte += static_cast<char>(c);
    {
        ZEV_logger::fileLogger_element file("orvid", log(), 86400000, 5);
        file.log(ZEV_logger::warningMsg("[DJPROTOCOLRANZEL] Login denied from 127.0.0.1:49848 DJ " + everyByte));
        file.log(ZEV_logger::infoMsg("cleaned " + ZEV_logger::cleanLogText(everyByte + everyByte)));
    }
    const std::string content = read(log());
    EXPECT_EQ(testsupport::logTextFault(content), "");
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3) << content;
}

TEST_F(FileElementTest, RotatesOnlyWhenMoreThanTheIntervalHasPassed) {
    ZEV_logger::fileLogger_element file("orvid", log(), 86400000, 5);
    file.runStarted();
    file.log(ZEV_logger::infoMsg("first"));
    clock.advance(86400000);
    file.log(ZEV_logger::infoMsg("at the interval"));
    EXPECT_FALSE(fileExists(archive(2))) << "exactly the interval does not rotate";
    clock.advance(1);
    file.log(ZEV_logger::infoMsg("a millisecond later"));
    const std::string rotated = read(archive(1));
    EXPECT_NE(rotated.find("msg:first\n"), std::string::npos);
    EXPECT_NE(rotated.find("msg:at the interval\n"), std::string::npos);
    EXPECT_EQ(withoutDate(read(log())), "I\tmsg:a millisecond later\n");
}

TEST_F(FileElementTest, AStepOfTheSystemClockEitherWayDoesNotRotate) {
    const int64_t start = clock.wallMicroseconds();
    ZEV_logger::fileLogger_element file("orvid", log(), 86400000, 5);
    file.runStarted();
    file.log(ZEV_logger::infoMsg("before"));
    clock.setWallMicroseconds(start - 60LL * 1000000);
    file.log(ZEV_logger::infoMsg("after the clock was set back"));
    clock.setWallMicroseconds(start + 2 * 86400000000LL);
    file.log(ZEV_logger::infoMsg("after the clock was set two days forward"));
    EXPECT_FALSE(fileExists(archive(1)));
    const std::string content = read(log());
    for (const char *line : {"msg:before\n", "msg:after the clock was set back\n",
                             "msg:after the clock was set two days forward\n"})
        EXPECT_NE(content.find(line), std::string::npos) << line << " in " << content;
}

// The 32-bit millisecond count changes sign after 24.8 days of uptime and
// wraps to 0 after 49.7: neither moves the log, and a day across either is
// still a day.
TEST_F(FileElementTest, TheThirtyTwoBitCountChangingSignOrWrappingRotatesOnlyAfterTheInterval) {
    uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(clock.steadyMilliseconds()));
    for (const uint32_t edge : {0x80000000u, 0u}) {
        SCOPED_TRACE(edge);
        // A reading just below the edge, then the element's start there.
        clock.advance(static_cast<int64_t>(static_cast<uint32_t>(edge - 0x100u - low)));
        testsupport::TempDir here;
        const std::string path = here.file("orvid.log");
        ZEV_logger::fileLogger_element file("orvid", path, 86400000, 5);
        file.runStarted();
        file.log(ZEV_logger::infoMsg("before the edge"));
        clock.advance(0x200);
        file.log(ZEV_logger::infoMsg("just past the edge"));
        EXPECT_FALSE(fileExists(here.file("orvid_1.log"))) << "crossing the edge is not a day";
        clock.advance(86400000 - 0x200);
        file.log(ZEV_logger::infoMsg("at the interval"));
        EXPECT_FALSE(fileExists(here.file("orvid_1.log")));
        clock.advance(1);
        file.log(ZEV_logger::infoMsg("a day later"));
        EXPECT_NE(read(here.file("orvid_1.log")).find("msg:just past the edge\n"), std::string::npos);
        EXPECT_EQ(withoutDate(read(path)), "I\tmsg:a day later\n");
        low = static_cast<uint32_t>(static_cast<uint64_t>(clock.steadyMilliseconds()));
    }
}

TEST_F(FileElementTest, ANewFileGetsMode0660AndTheUmaskStays) {
    const mode_t previous = umask(022);
    {
        ZEV_logger::fileLogger_element file("orvid", log(), 86400000, 5);
        file.log(ZEV_logger::infoMsg("x"));
    }
    const mode_t after = umask(previous);
    EXPECT_EQ(after, 022u) << "the process umask is left alone";
    struct stat st {};
    ASSERT_EQ(stat(log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(FileElementTest, AnythingButARegularFileIsRefusedWithItsReasonAndNeverWaitedFor) {
    const std::string missing = dir.file("no/such/folder/x.log");
    // A pipe with a reader opens for writing at once: the open file's own
    // status refuses it. Without a reader a blocking open would wait for one.
    const std::string withReader = dir.file("read.log");
    ASSERT_EQ(::mkfifo(withReader.c_str(), 0600), 0);
    const int reader = ::open(withReader.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct openCase {
        std::string label;
        std::string path;
        std::string reason;
    };
    std::vector<openCase> cases = {
        {"missing folder", missing, "it does not exist and cannot be made (No such file or directory)"},
        {"pipe with a reader", withReader, "it is not a regular file"},
    };
    for (const testsupport::refusedFile &f : testsupport::makeRefusedFiles(dir, 1, "", ".log"))
        if (f.label != "over the limit")
            cases.push_back({f.label, f.path, "it is not a regular file"});
    for (const openCase &c : cases) {
        try {
            ZEV_logger::fileLogger_element file("orvid", c.path, 86400000, 5);
            ADD_FAILURE() << c.label << " was opened";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "logger could not open file " + c.path + ": " + c.reason) << c.label;
        }
    }
    ::close(reader);
}

// An element told to wait for a file it cannot open (its folder gone,
// another run writing it) raises nothing and writes nothing: the other
// elements get every line, with no error for the missing file. Every line
// and rotation tries the file again; once it opens, the log goes on in it
// (appended, no archive made), begun with the count of the lines it missed,
// and one warning says so to every element.
TEST_F(FileElementTest, AnElementThatWaitsForItsFileGoesOnInItOnceItOpens) {
    const std::string folder = dir.file("gone");
    const std::string inFolder = folder + "/orvid.log";
    auto running = std::make_unique<ZEV_logger::fileLogger_element>("orvid", log(), 86400000, 5);
    running->runStarted();
    running->log(ZEV_logger::infoMsg("the other run"));
    struct waitCase {
        const char *what;
        std::string path;
        std::string missing;  // why the element has no file
        std::function<void()> makeItThere;
        std::string before;   // the file's text before the element writes it
    };
    const waitCase cases[] = {
        {"its folder missing", inFolder,
         "logger could not open file " + inFolder + ": it does not exist and cannot be made (No such file or directory)",
         [&] { ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0); }, ""},
        {"another run writing it", log(),
         "the log file " + log() + " is being written by another run; this run leaves it and its archives as they are",
         [&] { running.reset(); }, read(log())},
    };
    for (const waitCase &c : cases) {
        SCOPED_TRACE(c.what);
        ZEV_logger::logger l;
        auto *file = new ZEV_logger::fileLogger_element("orvid", c.path, 86400000, 5,
                                                       ZEV_logger::fileLogger_element::whenMissing::wait);
        l.elements.push_back(file);
        auto *other = new ZEV_logger::memoryLogger_element();
        l.elements.push_back(other);
        EXPECT_EQ(file->missingFile(), c.missing);
        l.dispatch(ZEV_logger::infoMsg("one"));
        l.dispatch(ZEV_logger::makeStartedMessage());
        l.dispatch(ZEV_logger::infoMsg("two"));
        l.dispatch(ZEV_logger::makeRotateMessage());
        EXPECT_EQ(other->lines(), (std::vector<std::string>{"I\tmsg:one", "I\tmsg:two"}));
        EXPECT_EQ(testsupport::readFileOrEmpty(c.path), c.before);

        c.makeItThere();
        l.dispatch(ZEV_logger::infoMsg("three"));
        l.dispatch(ZEV_logger::infoMsg("four"));
        EXPECT_TRUE(file->missingFile().empty());
        const std::string goesOn =
            "W\tmsg:[LOGGER] The log file " + c.path + " could be opened: the log goes on in it (the 2 lines logged "
            "before are not in it)";
        EXPECT_EQ(other->lines(),
                  (std::vector<std::string>{"I\tmsg:one", "I\tmsg:two", goesOn, "I\tmsg:three", "I\tmsg:four"}));
        const std::string text = read(c.path);
        ASSERT_EQ(text.compare(0, c.before.size(), c.before), 0) << "what the file held stays at its start";
        std::string lines;
        for (std::size_t at = c.before.size(); at < text.size();) {
            const std::size_t end = text.find('\n', at);
            lines += withoutDate(text.substr(at, end + 1 - at));
            at = end + 1;
        }
        EXPECT_EQ(lines, "W\tmsg:[LOGGER] 2 log lines could not be written (" + c.missing +
                             ")\nI\tmsg:three\n" + goesOn + "\nI\tmsg:four\n");
        EXPECT_FALSE(fileExists(ZEV_logger::fileLogger_element::archiveName(c.path, 1).toStdString()))
            << "no archive made of a file that was waited for";
    }
}

// The lines of a start, a rotation and a day, logged to a file whose folder
// the caller may not write. The logger's dispatch is called here as its
// thread calls it, so that a forked child starts no thread.
void logWhereNoNewFileCanBeMade(const std::string &path, manualClock &clock) {
    ZEV_logger::logger l;
    l.elements.push_back(new ZEV_logger::fileLogger_element("orvid", path, 86400000, 5));
    l.dispatch(ZEV_logger::infoMsg("before the start"));
    l.dispatch(ZEV_logger::makeStartedMessage());
    l.dispatch(ZEV_logger::infoMsg("[API] Admin server listening"));
    l.dispatch(ZEV_logger::makeRotateMessage());
    l.dispatch(ZEV_logger::infoMsg("after the rotation"));
    clock.advance(86400001);
    l.dispatch(ZEV_logger::infoMsg("a day later"));
}

// Every line after the start is in the file, with one warning that says why
// the log goes on there, and no write failed.
void checkTheLogWentOn(const std::string &folder, const std::string &log) {
    const std::string content = testsupport::readFile(log);
    std::size_t at = 0;
    for (const char *line :
         {"I\tmsg:old history\n", "I\tmsg:before the start\n", "W\tmsg:[LOGGER] Could not start a new log file for ",
          "I\tmsg:[API] Admin server listening\n", "I\tmsg:after the rotation\n", "I\tmsg:a day later\n"}) {
        at = content.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << content;
    }
    EXPECT_EQ(testsupport::occurrences(content, "[LOGGER] Could not start a new log file for " + log +
                                                    " (no new file can be made beside it: Permission denied); "
                                                    "the log goes on in the current file\n"),
              1u)
        << content;
    EXPECT_EQ(content.find("Error writing"), std::string::npos) << content;
    EXPECT_FALSE(fileExists(folder + "/orvid_1.log"));
}

TEST_F(FileElementTest, ALogFileInAFolderItsUserCannotWriteGoesOnAfterTheStart) {
    const std::string folder = dir.file("var-log");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string log = dir.write("var-log/orvid.log", "2000-01-01 00:00:00\tI\tmsg:old history\n");
    if (::geteuid() != 0) {
        // The folder is the test user's own: taking its write right away is
        // enough.
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
        logWhereNoNewFileCanBeMade(log, clock);
        ::chmod(folder.c_str(), 0755);
        checkTheLogWentOn(folder, log);
        return;
    }
    // Root writes every folder: the logging runs as nobody, in a folder that
    // root owns, on a log file that nobody owns (as /var/log/orvid.log made
    // for the station's user).
    const passwd *nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0)
        GTEST_SKIP() << "the test runs as root and there is no user nobody to run the unwritable folder's part as";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(log.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(10);
        if (::access(log.c_str(), W_OK) != 0)
            ::_exit(11);  // a folder above the test's own that nobody may not pass
        logWhereNoNewFileCanBeMade(log, clock);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 11)
        GTEST_SKIP() << "nobody cannot reach " << log << " (a folder above it is closed to other users)";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    checkTheLogWentOn(folder, log);
}

TEST_F(FileElementTest, AFolderThatGoesAwayLeavesTheLogWritingItsFileAndSaysSoOnce) {
    const std::string folder = dir.file("logs");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/orvid.log";
    auto *l = new Tthread<ZEV_logger::logger>();
    auto *memory = new ZEV_logger::memoryLogger_element();
    l->elements.push_back(new ZEV_logger::fileLogger_element("orvid", path, 86400000, 5));
    l->elements.push_back(memory);
    testsupport::runCommand("rm -rf '" + folder + "'");
    l->start();
    l->log(ZEV_logger::makeRotateMessage());
    l->log(ZEV_logger::infoMsg("one"));
    l->log(ZEV_logger::makeRotateMessage());
    l->log(ZEV_logger::infoMsg("two"));
    drain(*l);
    const std::vector<std::string> expected = {
        "W\tmsg:[LOGGER] Could not start a new log file for " + path +
            " (the file written no longer has its name, and a file at the name cannot be used: it does not exist "
            "and cannot be made (No such file or directory)); the log goes on in the current file",
        "I\tmsg:one", "I\tmsg:two"};
    EXPECT_EQ(memory->lines(), expected);
    delete l;
}

// The log's name never goes away while it rotates: a second start at any
// instant finds the log, locked. The folder's changes show it: the log's
// name is never moved away nor deleted; archive 1 (a second name of the log,
// made beside the new file) and the new file are moved into place.
TEST_F(FileElementTest, TheLogKeepsItsNameThroughoutARotation) {
    ZEV_logger::fileLogger_element file("orvid", log(), 86400000, 5);
    file.runStarted();
    dir.write("orvid_1.log", "older\n");
    file.log(ZEV_logger::infoMsg("the first file"));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE), 0);
    file.rotate();
    file.log(ZEV_logger::infoMsg("the second file"));
    std::vector<std::string> changes;
    alignas(inotify_event) char buffer[8192];
    ssize_t n;
    while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
        for (char *at = buffer; at < buffer + n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(at);
            const std::string name = e->len > 0 ? e->name : "";
            if (name.rfind("orvid.log.", 0) != 0)  // the new file's own name
                changes.push_back(std::string((e->mask & IN_MOVED_FROM) ? "moved from " : (e->mask & IN_MOVED_TO) ? "moved to " : (e->mask & IN_DELETE) ? "deleted " : "made ") + name);
            at += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    const std::vector<std::string> expected = {"moved from orvid_1.log", "moved to orvid_2.log",
                                               "moved to orvid_1.log", "moved to orvid.log"};
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(read(archive(2)), "older\n");
    EXPECT_NE(read(archive(1)).find("msg:the first file\n"), std::string::npos);
    EXPECT_EQ(withoutDate(read(log())), "I\tmsg:the second file\n");
}

// The operator may move the log away (as rotation tools do), remove it or
// put another file at its name: the next rotation, on demand or after a day,
// makes no archive, leaves what is no longer the log where it is, and goes
// on in the file at the log's name. Nothing is lost, and the file given up
// is closed.
TEST_F(FileElementTest, ALogMovedOrRemovedGoesOnInAFileAtItsNameAfterTheNextRotation) {
    const std::string moved = dir.file("orvid.log.1");
    const struct {
        const char *label;
        const char *command;      // run on the log (as $L) and the moved name (as $M)
        const char *atTheName;    // what the file at the name holds before the rotation
        bool daily;               // the day's rotation rather than the rotate message
    } cases[] = {
        {"moved", "mv \"$L\" \"$M\"", "", false},
        {"moved, then a day", "mv \"$L\" \"$M\"", "", true},
        {"removed", "rm \"$L\"", "", false},
        {"moved and made again", "mv \"$L\" \"$M\" && printf 'made by the operator\\n' > \"$L\"",
         "made by the operator\n", false},
    };
    for (const auto &c : cases) {
        for (const std::string &name : testsupport::namesIn(dir.path()))
            ::unlink(dir.file(name).c_str());
        dir.write("orvid.log", "history\n");
        {
            ZEV_logger::fileLogger_element file("orvid", log(), 86400000, 5);
            file.runStarted();
            file.log(ZEV_logger::infoMsg("before"));
            ASSERT_EQ(testsupport::runCommand("L='" + log() + "' M='" + moved + "'; " + c.command).exitCode, 0)
                << c.label;
            file.log(ZEV_logger::infoMsg("until the rotation"));
            if (c.daily)
                clock.advance(86400001);
            else
                file.rotate();
            file.log(ZEV_logger::infoMsg("after"));
            for (const std::string &open : testsupport::openFilesOf())
                EXPECT_TRUE(open != moved && open.find(" (deleted)") == std::string::npos) << c.label << ": " << open;
        }
        const std::string current = read(log());
        EXPECT_EQ(current.rfind(c.atTheName, 0), 0u) << c.label << "\n" << current;
        EXPECT_NE(current.find("msg:after\n"), std::string::npos) << c.label << "\n" << current;
        EXPECT_EQ(current.find("msg:before\n"), std::string::npos) << c.label << "\n" << current;
        if (std::string(c.label) != "removed") {
            const std::string given = read(moved);
            EXPECT_NE(given.find("msg:before\n"), std::string::npos) << c.label;
            EXPECT_NE(given.find("msg:until the rotation\n"), std::string::npos) << c.label;
            EXPECT_EQ(given.find("msg:after\n"), std::string::npos) << c.label;
        }
        EXPECT_EQ(read(archive(1)), "history\n") << c.label << ": the start's archive alone";
        const std::vector<std::string> left = testsupport::namesIn(dir.path());
        const std::vector<std::string> expected =
            std::string(c.label) == "removed" ? std::vector<std::string>{"orvid.log", "orvid_1.log"}
                                              : std::vector<std::string>{"orvid.log", "orvid.log.1", "orvid_1.log"};
        EXPECT_EQ(left, expected) << c.label;
    }
}

// A symbolic link planted at the log's name once the log was moved away is
// never followed by the rotation (anyone who may write the folder could
// send the log into any file the station may write): the file at the name
// is refused with the one warning, and the log goes on in its current file
// (the link's target, made or not, is left as it was).
// A log path that is a link when the run starts is the operator's, and is
// followed.
TEST_F(FileElementTest, ARotationNeverFollowsASymbolicLinkAtTheLogsName) {
    const std::string moved = dir.file("orvid.log.1");
    const std::string victim = dir.file("victim.txt");
    for (const bool dangling : {false, true}) {
        for (const std::string &name : testsupport::namesIn(dir.path()))
            ::unlink(dir.file(name).c_str());
        if (!dangling)
            dir.write("victim.txt", "victim\n");
        {
            ZEV_logger::fileLogger_element file("orvid", log(), 86400000, 5);
            file.runStarted();
            file.log(ZEV_logger::infoMsg("before"));
            ASSERT_EQ(::rename(log().c_str(), moved.c_str()), 0);
            ASSERT_EQ(::symlink("victim.txt", log().c_str()), 0);
            std::string told;
            try {
                file.rotate();
            } catch (const std::exception &e) {
                told = e.what();
            }
            EXPECT_EQ(told, "[LOGGER] Could not start a new log file for " + log() +
                                " (the file written no longer has its name, and a file at the name cannot be used: "
                                "it is a symbolic link); the log goes on in the current file")
                << dangling;
            file.log(ZEV_logger::infoMsg("after"));
            EXPECT_NO_THROW(file.rotate()) << "told once";
        }
        if (dangling)
            EXPECT_FALSE(fileExists(victim)) << "the link's target was made";
        else
            EXPECT_EQ(read(victim), "victim\n");
        const std::string kept = read(moved);
        EXPECT_NE(kept.find("msg:after\n"), std::string::npos) << dangling << "\n" << kept;
    }
    // The operator's link at the start.
    for (const std::string &name : testsupport::namesIn(dir.path()))
        ::unlink(dir.file(name).c_str());
    const std::string target = dir.write("target.log", "");
    ASSERT_EQ(::symlink("target.log", log().c_str()), 0);
    {
        ZEV_logger::fileLogger_element file("orvid", log(), 86400000, 5);
        file.log(ZEV_logger::infoMsg("through the link"));
    }
    EXPECT_EQ(withoutDate(read(target)), "I\tmsg:through the link\n");
}

// A log that holds nothing yet is no archive: a start on a new or empty
// log, or a rotation of one, leaves no empty archive 1.
TEST_F(FileElementTest, ALogWithoutLinesIsNotMadeAnArchive) {
    for (const bool made : {false, true}) {
        ::unlink(log().c_str());
        if (made)
            dir.write("orvid.log", "");
        ZEV_logger::fileLogger_element file("orvid", log(), 86400000, 5);
        file.log(ZEV_logger::infoMsg("starting"));
        file.runStarted();
        EXPECT_FALSE(fileExists(archive(1))) << made;
        EXPECT_EQ(withoutDate(read(log())), "I\tmsg:starting\n") << made;
        file.rotate();
        EXPECT_EQ(withoutDate(read(archive(1))), "I\tmsg:starting\n") << made;
        file.rotate();
        EXPECT_FALSE(fileExists(archive(2))) << made << ": the new file held nothing";
        ::unlink(archive(1).c_str());
    }
}

// A log without an extension in a folder whose name has a dot: its archives
// are named from the file name, and a rotation leaves nothing else.
TEST_F(FileElementTest, ALogWithoutAnExtensionInAFolderWithADotKeepsItsArchivesBesideIt) {
    const std::string folder = dir.file("radio.example");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string station = dir.write("radio.example/station", "history\n");
    ZEV_logger::fileLogger_element file("orvid", station, 86400000, 5);
    file.runStarted();
    for (int n = 1; n <= 3; ++n) {
        file.log(ZEV_logger::infoMsg("generation " + std::to_string(n)));
        file.rotate();
    }
    const std::vector<std::string> expected = {"station", "station_1", "station_2", "station_3", "station_4"};
    EXPECT_EQ(testsupport::namesIn(folder), expected);
    EXPECT_EQ(testsupport::namesIn(dir.path()), std::vector<std::string>{"radio.example"});
    EXPECT_EQ(read(folder + "/station_4"), "history\n");
    for (int n = 1; n <= 3; ++n)
        EXPECT_NE(read(folder + "/station_" + std::to_string(4 - n)).find("msg:generation " + std::to_string(n) + "\n"),
                  std::string::npos)
            << n;
}

// An archive that cannot move stops the rotation before anything is lost:
// the log goes on in its file under its name, with no copy beside it.
TEST_F(FileElementTest, AnArchiveThatCannotMoveStopsTheRotationAndLosesNothing) {
    dir.write("orvid_4.log", "fourth\n");
    ASSERT_EQ(::mkdir(archive(5).c_str(), 0755), 0);
    dir.write("orvid_5.log/kept", "a folder in the way\n");
    auto *l = new Tthread<ZEV_logger::logger>();
    auto *memory = new ZEV_logger::memoryLogger_element();
    l->elements.push_back(new ZEV_logger::fileLogger_element("orvid", log(), 86400000, 5));
    l->elements.push_back(memory);
    l->start();
    l->log(ZEV_logger::infoMsg("one"));
    l->log(ZEV_logger::makeRotateMessage());
    l->log(ZEV_logger::infoMsg("two"));
    drain(*l);
    const std::vector<std::string> lines = memory->lines();
    delete l;
    const std::vector<std::string> expected = {
        "I\tmsg:one",
        "W\tmsg:[LOGGER] Could not start a new log file for " + log() + " (" + archive(5) +
            " cannot be deleted: Is a directory); the log goes on in the current file",
        "I\tmsg:two"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(read(archive(4)), "fourth\n");
    const std::string content = read(log());
    EXPECT_NE(content.find("msg:one\n"), std::string::npos) << content;
    EXPECT_NE(content.find("msg:two\n"), std::string::npos) << content;
    EXPECT_EQ(testsupport::namesIn(dir.path()), (std::vector<std::string>{"orvid.log", "orvid_4.log", "orvid_5.log"}));
}

TEST_F(FileElementTest, RotateMessageThroughTheLogger) {
    auto *l = new Tthread<ZEV_logger::logger>();
    l->elements.push_back(new ZEV_logger::fileLogger_element("orvid", log(), 86400000, 5));
    l->start();
    l->log(ZEV_logger::infoMsg("before"));
    l->log(ZEV_logger::makeRotateMessage());
    l->log(ZEV_logger::infoMsg("after"));
    drain(*l);
    delete l;
    EXPECT_EQ(withoutDate(read(archive(1))), "I\tmsg:before\n");
    EXPECT_EQ(withoutDate(read(log())), "I\tmsg:after\n");
}

} // namespace

namespace {

// A small tmpfs mounted at a folder for the length of a test (root only);
// mounted() false, with why, when it cannot be.
class smallMount {
public:
    smallMount(const std::string &folder, const std::string &size) : m_folder(folder) {
        ::mkdir(folder.c_str(), 0755);
        const std::string command = "mount -t tmpfs -o size=" + size + " orvid-test " + folder + " 2>&1";
        m_mounted = ::geteuid() == 0 && std::system(command.c_str()) == 0;
    }
    ~smallMount() {
        if (m_mounted)
            std::system(("umount " + m_folder).c_str());
    }
    smallMount(const smallMount &) = delete;
    smallMount &operator=(const smallMount &) = delete;
    bool mounted() const { return m_mounted; }

private:
    std::string m_folder;
    bool m_mounted = false;
};

} // namespace

// A symbolic link at the log's name is the operator's: through two starts
// and a rotation the link stays as it is, the file it names is rotated in
// its own folder, and the newest lines are behind the link; a file moved
// away behind the link (by a rotation tool) is made anew there.
TEST_F(FileElementTest, ALinkAtTheLogsNameStaysAndTheFileItNamesIsRotated) {
    ASSERT_EQ(::mkdir(dir.file("logs").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
    dir.write("real/orvid.log", "before\n");
    const std::string link = dir.file("logs/orvid.log");
    ASSERT_EQ(::symlink("../real/orvid.log", link.c_str()), 0);
    for (const std::string run : {"one", "two"}) {
        ZEV_logger::fileLogger_element file("orvid", link, 86400000, 5);
        file.log(ZEV_logger::infoMsg("start " + run));
        file.runStarted();
        file.log(ZEV_logger::infoMsg("run " + run));
    }
    {
        ZEV_logger::fileLogger_element file("orvid", link, 86400000, 5);
        file.runStarted();
        file.log(ZEV_logger::infoMsg("before the rotation"));
        file.rotate();
        file.log(ZEV_logger::infoMsg("after the rotation"));
        ASSERT_EQ(::rename(dir.file("real/orvid.log").c_str(), dir.file("real/moved.log").c_str()), 0);
        EXPECT_NO_THROW(file.rotate());
        file.log(ZEV_logger::infoMsg("after the move"));
    }
    char text[64] = {};
    ASSERT_EQ(::readlink(link.c_str(), text, sizeof text - 1), 17) << "the link is no longer there";
    EXPECT_EQ(std::string(text), "../real/orvid.log");
    EXPECT_EQ(testsupport::namesIn(dir.file("logs")), std::vector<std::string>{"orvid.log"});
    EXPECT_EQ(withoutDate(read(link)), "I\tmsg:after the move\n");
    EXPECT_EQ(withoutDate(read(dir.file("real/moved.log"))), "I\tmsg:after the rotation\n");
    EXPECT_EQ(withoutDate(read(dir.file("real/orvid_1.log"))), "I\tmsg:before the rotation\n");
    EXPECT_NE(read(dir.file("real/orvid_2.log")).find("msg:run two\n"), std::string::npos);
    EXPECT_NE(read(dir.file("real/orvid_3.log")).find("msg:run one\n"), std::string::npos);
    EXPECT_EQ(read(dir.file("real/orvid_4.log")), "before\n");
}

// A full file system: the lines that cannot be written are counted, a line
// cut short is ended, and once there is space again one line says how many
// were lost and why, before the next line.
TEST_F(FileElementTest, LinesLostOnAFullFileSystemAreCountedAndToldOnceThereIsSpace) {
    const smallMount disk(dir.file("small"), "64k");
    if (!disk.mounted())
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (the test needs root and the right to mount)";
    const std::string path = dir.file("small/orvid.log");
    ZEV_logger::fileLogger_element file("orvid", path, 86400000, 5);
    file.runStarted();
    file.log(ZEV_logger::infoMsg("first"));
    {
        // Fill what is left.
        ownedFd filler(::open(dir.file("small/filler").c_str(), O_WRONLY | O_CREAT, 0600));
        const std::string block(4096, 'x');
        while (::write(filler.get(), block.data(), block.size()) > 0) {
        }
    }
    const std::string longText(3000, 'y');
    int thrown = 0;
    for (int n = 0; n < 4; ++n) {
        try {
            file.log(ZEV_logger::infoMsg("lost " + std::to_string(n) + " " + longText));
        } catch (const std::runtime_error &) {
            ++thrown;
        }
    }
    EXPECT_EQ(thrown, 1) << "a failed write is told once, not per line";
    ASSERT_EQ(::unlink(dir.file("small/filler").c_str()), 0);
    file.log(ZEV_logger::infoMsg("back"));
    const std::string content = read(path);
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < content.size();) {
        const std::size_t end = content.find('\n', from);
        ASSERT_NE(end, std::string::npos) << "the file ends inside a line";
        lines.push_back(content.substr(from, end - from));
        from = end + 1;
    }
    ASSERT_GE(lines.size(), 3u) << content;
    EXPECT_EQ(withoutDate(lines.back()), "I\tmsg:back");
    // Each long line is there whole, or cut short and ended, or not at all;
    // those not there whole are the ones counted.
    int whole = 0, cut = 0;
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
        if (lines[i].size() == 20 + std::string("I\tmsg:lost 0 ").size() + longText.size())
            ++whole;
        else
            ++cut;
    }
    EXPECT_LE(cut, 1);
    ASSERT_LT(whole, 4) << "the file system did not fill";
    EXPECT_EQ(withoutDate(lines[lines.size() - 2]), "W\tmsg:[LOGGER] " + std::to_string(4 - whole) +
                                                        " log lines could not be written (No space left on device)");
}

// A move of the archives that fails keeps every archive: the oldest is
// deleted only once the new archive 1 exists. (A mount point cannot be
// renamed.)
TEST_F(FileElementTest, AFailedMoveInTheShiftKeepsEveryArchive) {
    for (int n : {1, 2, 4, 5})
        dir.write("orvid_" + std::to_string(n) + ".log", "archive " + std::to_string(n) + "\n");
    const smallMount busy(archive(3), "16k");
    if (!busy.mounted())
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (the test needs root and the right to mount)";
    dir.write("orvid.log", "the log\n");
    {
        ZEV_logger::fileLogger_element file("orvid", log(), 86400000, 5);
        std::string told;
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                file.rotate();
            } catch (const std::exception &e) {
                told = e.what();
            }
        }
        EXPECT_NE(told.find(archive(3) + " cannot be moved to " + archive(4) + ": Device or resource busy"),
                  std::string::npos)
            << told;
    }
    for (int n : {1, 2, 4, 5})
        EXPECT_EQ(read(archive(n)), "archive " + std::to_string(n) + "\n") << n;
    EXPECT_EQ(read(log()), "the log\n");
    const std::vector<std::string> names = testsupport::namesIn(dir.path());
    EXPECT_EQ(names, (std::vector<std::string>{"orvid.log", "orvid_1.log", "orvid_2.log", "orvid_3.log",
                                               "orvid_4.log", "orvid_5.log"}));
}
