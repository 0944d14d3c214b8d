#include "foundation/stdService.h"

#include "foundation/fileUtils.h"
#include "foundation/logger.h"

#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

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

// In a run in the foreground whose lines reach no console (the console log
// is off, or the log is switched off with the log file): keeps the warnings
// and errors of the start, and writes them to standard error when the start
// ends with an error before the run has started, so that a refused start
// always says why. Once the run has started it keeps nothing. Bounded: a
// start with more lines shows the first ones and how many were left out.
class heldStartLinesElement : public ZEV_logger::logger_element<ZEV_logger::message> {
public:
    ~heldStartLinesElement() override { show(); }
    void emptyHook0() override {}
    void emptyHook3() override { show(); }
    void log(const ZEV_logger::message &m) override
    {
        if (m_started)
            return;
        const bool error = m.type() == ZEV_logger::messageType::error;
        if (!error && m.type() != ZEV_logger::messageType::warning)
            return;
        m_sawError = m_sawError || error;
        std::string line = ZEV_logger::lineText(m);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (m_lines.size() >= maxLines || m_bytes + line.size() > maxBytes) {
            ++m_leftOut;
            return;
        }
        m_bytes += line.size();
        m_lines.push_back(std::move(line));
    }
    void runStarted() override
    {
        m_started = true;
        m_lines.clear();
        m_leftOut = 0;
    }

private:
    static constexpr std::size_t maxLines = 200;
    static constexpr std::size_t maxBytes = 256 * 1024;

    // Called when the logger is done with the element: after its thread
    // has ended, so nothing logs into it any more.
    void show() noexcept
    {
        if (m_started || !m_sawError || m_shown)
            return;
        m_shown = true;
        try {
            for (const std::string &line : m_lines)
                std::cerr << line << '\n';
            if (m_leftOut != 0)
                std::cerr << "(" << m_leftOut << " more lines of the start left out)\n";
            std::cerr.flush();
        } catch (...) {
            // Nothing else can show them.
        }
    }

    std::vector<std::string> m_lines;
    std::size_t m_bytes = 0;
    std::size_t m_leftOut = 0;
    bool m_started = false;
    bool m_sawError = false;
    bool m_shown = false;
};

// Appends the start report's element to processLogger while the report is
// pending; otherwise, when no console element shows the lines, the element
// that keeps the start's lines for standard error.
void addStartReportElement()
{
    if (startReportPending()) {
        processLogger->elements.push_back(new startReportElement());
        return;
    }
    for (const auto *e : processLogger->elements)
        if (dynamic_cast<const ZEV_logger::consoleLogger_element *>(e) != nullptr)
            return;
    processLogger->elements.push_back(new heldStartLinesElement());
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
