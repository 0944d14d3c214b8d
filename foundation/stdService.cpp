#include "foundation/stdService.h"

#include "foundation/fileUtils.h"
#include "foundation/logger.h"

#include <exception>
#include <iostream>

namespace {

// Stops the logger thread after every message posted before is written.
void stopLoggerThread(Tthread<ZEV_logger::logger> &l)
{
    if (l.started()) {
        l.log(ZEV_logger::makeStopMessage());
        l.join();
    }
}

// Passes the warnings and errors of a daemon's start to its waiting parent,
// which shows them on standard error, and tells it that the run has started
// once the logger has handed on every line posted before: the report is
// closed on the logger thread, after the lines it passes on. As the last
// element it also passes on what the other elements say when they take the
// start (a log file that could not begin a new file).
class startReportElement : public ZEV_logger::logger_element<ZEV_logger::message> {
public:
    void emptyHook0() override {}
    void emptyHook3() override {}
    void log(const ZEV_logger::message &m) override
    {
        if (m.type() == ZEV_logger::messageType::error || m.type() == ZEV_logger::messageType::warning)
            reportStartLine(ZEV_logger::lineText(m));
    }
    void runStarted() override { reportRunStarted(); }
};

// Appends the start report's element to processLogger while the report is
// pending.
void addStartReportElement()
{
    if (startReportPending())
        processLogger->elements.push_back(new startReportElement());
}

// True when processLogger passes the start report on. Read on the main
// thread: the list changes only while the logger thread is not running.
bool loggerReportsStart()
{
    if (!processLogger)
        return false;
    for (const auto *e : processLogger->elements)
        if (dynamic_cast<const startReportElement *>(e) != nullptr)
            return true;
    return false;
}

} // namespace

int stdServiceBase::run(const argumentList &args)
{
    int r = -1;
    try {
        initialise();
        r = main(args);
    } catch (const std::exception &e) {
        panic(e.what());
        r = -1;
    } catch (...) {
        panic("Unknown exception");
        r = -1;
    }
    stop();
    return r;
}

void stdServiceBase::stop() noexcept
{
    try {
        threadEnd();
    } catch (...) {
        // stop raises nothing; the stop event below matters more.
    }
    SetEvent(&serviceStopEvent);
}

void stdServiceBase::loggerShutdown() noexcept
{
    if (!processLogger)
        return;
    try {
        processLogger->log(ZEV_logger::infoMsg("<***> Logger shutdown"));
        stopLoggerThread(*processLogger);
    } catch (...) {
        // Shutdown goes on: the logger is deleted below either way.
    }
    delete processLogger;
    processLogger = nullptr;
}

void stdServiceBase::loggerStartup(bool reopen)
{
    try {
        const bool fresh = !reopen || !processLogger;
        if (fresh) {
            loggerShutdown();
            processLogger = new Tthread<ZEV_logger::logger>();
        }
        setupLogElements(reopen);
        // Last, so that it passes on what the others say at the start.
        if (fresh)
            addStartReportElement();
        processLogger->start();
        processLogger->log(ZEV_logger::infoMsg(reopen ? "[MAIN] Logger updating log file to use"
                                                      : "<***> Logger startup"));
    } catch (...) {
        if (processLogger) {
            // A logger thread that did start must end before its object goes.
            try {
                stopLoggerThread(*processLogger);
            } catch (...) {
            }
            delete processLogger;
            processLogger = nullptr;
        }
        throw;
    }
}

void stdServiceBase::consoleLoggerStartup() noexcept
{
    loggerShutdown();
    try {
        processLogger = new Tthread<ZEV_logger::logger>();
        if (startReportPending())
            addStartReportElement();
        else
            addConsoleLogger();
        processLogger->start();
    } catch (...) {
        // A panic must not fail; without a console element it shows nothing.
    }
}

void stdServiceBase::runStarted()
{
    if (processLogger)
        processLogger->log(ZEV_logger::makeStartedMessage());
    // Without the report's element the report is closed here; with it, the
    // logger closes it once the lines before are handed on.
    if (!loggerReportsStart())
        reportRunStarted();
}

#ifndef _WIN32
void stdServiceUnixgeneric::panic(const uniString::utf8 &text) noexcept
{
    setWorkingDirectory();
    consoleLoggerStartup();
    const uniString::utf8 line = "<***> " + text;
    if (!processLogger) {
        // No logger could be made at all: the console still gets the line.
        std::cerr << line << std::endl;
        return;
    }
    try {
        processLogger->log(ZEV_logger::errorMsg(line));
    } catch (...) {
        return;
    }
    loggerShutdown();
}

void stdServiceUnixgeneric::setWorkingDirectory() noexcept
{
    try {
        workingDirectory = currentWorkingDirectory();
    } catch (...) {
        // Nothing on POSIX reads it; keep the last value rather than end the
        // process.
    }
}
#endif
