// The service frame: run with its panic paths, and the life of the process
// logger through start-up, reopen and shutdown.

#include "foundation/logger.h"
#include "foundation/serviceMain.h"
#include "foundation/stdService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Keeps the text of every message it is given; the list outlives the
// element, which the logger deletes.
class captureElement : public ZEV_logger::logger_element<ZEV_logger::message> {
public:
    // The list is shared rather than owned: the test reads it after the logger has deleted this
    // element, and after a reopen two elements write into the same list.
    explicit captureElement(std::shared_ptr<std::vector<std::string>> lines) : m_lines(std::move(lines)) {}
    void emptyHook0() override {}
    void emptyHook3() override {}
    // Each entry is the message's type letter, a space and its msg field, or nothing after the
    // space when that field is absent; a warning with msg "first" gives "W first".
    void log(const ZEV_logger::message &m) override
    {
        const auto it = m.fields().find("msg");
        m_lines->push_back(std::string(1, m.type()) + " " +
                           (it == m.fields().end() ? std::string() : it->second.toStdString()));
    }

private:
    std::shared_ptr<std::vector<std::string>> m_lines;
};

// A type of its own, so EXPECT_THROW can tell the failure from setupLogElements apart from any
// other runtime_error; its text is what the panic path must print on standard error.
class failingElementError : public std::runtime_error {
public:
    failingElementError() : std::runtime_error("logger could not open file /nowhere/x.log") {}
};

// A service whose slots do what each test asks.
class testService : public stdServiceUnixgeneric {
public:
    // Every captureElement this service adds writes into this one list, so after a reopen each
    // message logged from then on appears twice.
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::function<int(testService &)> body = [](testService &) { return 0; };
    bool failSetup = false;
    bool stopLoggerOnReopen = true;
    // Names of the overridden slots in the order they ran; a plain run is expected to call only
    // initialise and then main.
    std::vector<std::string> calls;

    void addConsoleLogger() override
    {
        calls.push_back("addConsoleLogger");
        processLogger->elements.push_back(new ZEV_logger::consoleLogger_element("test"));
    }
    void setupLogElements(bool reopen) override
    {
        calls.push_back(reopen ? "setupLogElements(reopen)" : "setupLogElements");
        // The throw comes before anything else, so on a reopen the logger thread is still running
        // when the failure leaves setupLogElements.
        if (failSetup)
            throw failingElementError();
        // A reopen first ends the running logger thread with a stop message and a join, so the new
        // element is added while no logger thread runs.
        if (reopen && stopLoggerOnReopen) {
            processLogger->log(ZEV_logger::makeStopMessage());
            processLogger->join();
        }
        processLogger->elements.push_back(new captureElement(lines));
    }
    void initialise() override
    {
        calls.push_back("initialise");
        threadInit();
        setWorkingDirectory();
    }
    // The service itself goes to the body, so a body can start the logger or set failSetup from
    // inside the run.
    int main(const argumentList &) override
    {
        calls.push_back("main");
        return body(*this);
    }
};

struct panicCase {
    const char *name;
    std::function<int(testService &)> body;
    std::string errLine; // the end of the error line on standard error
};

} // namespace

TEST(stdService, runReturnsMainsResultAndAlwaysStops)
{
    // The stop event is process-wide and manual-reset, so a set left over from another test would
    // make the check below pass on its own.
    ResetEvent(&serviceStopEvent);
    testService s;
    s.body = [](testService &) { return 45; };
    EXPECT_EQ(s.run({}), 45);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"initialise", "main"}));
    EXPECT_EQ(WaitForSingleObject(&serviceStopEvent, 0), 1);
    // Run leaves no logger behind even though this body never started one.
    EXPECT_EQ(processLogger, nullptr);
    EXPECT_FALSE(workingDirectory.empty());
    EXPECT_EQ(workingDirectory.back(), '/');
    ResetEvent(&serviceStopEvent);
}

TEST(stdService, failuresAreReportedOnTheConsoleWhateverTheLogElements)
{
    const panicCase cases[] = {
        {"standard exception",
         [](testService &) -> int { throw std::runtime_error("Bad cmd line parameters x.conf"); },
         "\tE\tmsg:<***> Bad cmd line parameters x.conf\n"},
        {"other exception", [](testService &) -> int { throw 42; }, "\tE\tmsg:<***> Unknown exception\n"},
        {"logger start-up failure",
         [](testService &t) -> int {
             // The logger start fails inside main, so run sees failingElementError and reports its
             // text.
             t.failSetup = true;
             t.loggerStartup(false);
             return 0;
         },
         "\tE\tmsg:<***> logger could not open file /nowhere/x.log\n"},
        {"failure inside a running log",
         [](testService &t) -> int {
             // Here the logger is already running when main throws; the error must still reach
             // standard error as a single line.
             t.loggerStartup(false);
             throw std::runtime_error("[MAIN] worker gone");
         },
         "\tE\tmsg:<***> [MAIN] worker gone\n"},
    };
    for (const auto &c : cases) {
        ResetEvent(&serviceStopEvent);
        testService s;
        s.body = c.body;
        // The error line goes to standard error and the shutdown notice to standard output, so
        // both streams are captured for each case.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int r = s.run({});
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, -1) << c.name;
        // The date, then the line; one line only.
        ASSERT_GE(err.size(), c.errLine.size()) << c.name;
        // Only the tail is compared, because the line begins with a date.
        EXPECT_EQ(err.substr(err.size() - c.errLine.size()), c.errLine) << c.name;
        // The first newline is the last character, so exactly one line was written.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << c.name << err;
        EXPECT_NE(out.find("\tI\tmsg:<***> Logger shutdown\n"), std::string::npos) << c.name << out;
        EXPECT_EQ(processLogger, nullptr) << c.name;
        EXPECT_EQ(WaitForSingleObject(&serviceStopEvent, 0), 1) << c.name;
    }
    ResetEvent(&serviceStopEvent);
}

TEST(stdService, loggerStartupReopenAndShutdown)
{
    testService s;
    s.loggerStartup(false);
    ASSERT_NE(processLogger, nullptr);
    processLogger->log(ZEV_logger::warningMsg("first"));

    // A reopen keeps the logger and its elements and adds the new ones.
    Tthread<ZEV_logger::logger> *const before = processLogger;
    s.loggerStartup(true);
    EXPECT_EQ(processLogger, before);
    processLogger->log(ZEV_logger::debugMsg("second"));
    s.loggerShutdown();
    EXPECT_EQ(processLogger, nullptr);
    // processLogger is now null, and a second shutdown must simply return.
    s.loggerShutdown(); // nothing left to shut down

    // The first element saw everything; the one added by the reopen saw what
    // came after it.
    const std::vector<std::string> first = {"I <***> Logger startup", "W first",
                                            "I [MAIN] Logger updating log file to use", "D second",
                                            "I <***> Logger shutdown"};
    // Five lines from the first element plus three from the one added by the reopen: 8 in all.
    ASSERT_EQ(s.lines->size(), first.size() + 3) << ::testing::PrintToString(*s.lines);
    std::vector<std::string> a, b;
    for (const auto &l : *s.lines)
        (std::count(a.begin(), a.end(), l) ? b : a).push_back(l);
    EXPECT_EQ(a, first);
    EXPECT_EQ(b, (std::vector<std::string>{"I [MAIN] Logger updating log file to use", "D second",
                                           "I <***> Logger shutdown"}));
}

TEST(stdService, aFailedStartupLeavesNoLoggerAndRaisesTheSameFailure)
{
    testService s;
    s.loggerStartup(false);
    s.failSetup = true;
    // A failed start over a running logger removes that logger too, and the failure comes out as
    // the same exception type.
    EXPECT_THROW(s.loggerStartup(false), failingElementError);
    EXPECT_EQ(processLogger, nullptr);

    // Also on a reopen, whose logger thread still runs when the failure
    // comes: it is stopped before the logger goes.
    s.failSetup = false;
    s.loggerStartup(false);
    s.failSetup = true;
    EXPECT_THROW(s.loggerStartup(true), failingElementError);
    EXPECT_EQ(processLogger, nullptr);
}
