#include "foundation/logger.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <stdexcept>

#include <unistd.h>

#include "foundation/clock.h"
#include "foundation/functionName.h"
#include "foundation/textUtils.h"

#ifdef _WIN32
#include <windows.h>
#endif

Tthread<ZEV_logger::logger> *processLogger = nullptr;

namespace ZEV_logger {

namespace {

message textMessage(int32_t type, const uniString::utf8 &text) {
    message::fields_t fields;
    fields[uniString::utf8("msg")] = text;
    return message(type, fields);
}

void appendHexByte(std::string &out, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0x0f];
}

// How logSafeText writes the characters of a text.
enum class logTextForm {
    outsideText,  // one line: CR, LF, TAB and backslash escaped, cut at the limit
    wholeLine,    // TAB, LF and backslash kept as they are, never cut
};

// The one cleaning step for log lines: a copy of text that is well-formed
// UTF-8 with no control character but, in the wholeLine form, TAB and LF.
std::string logSafeText(const std::string &text, logTextForm form) {
    const bool outside = form == logTextForm::outsideText;
    const std::size_t limit = outside ? maxLogTextBytes : text.size();
    std::string out;
    out.reserve(std::min(text.size(), limit) + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = utf8CharLength(text, i);
        if (i + std::max<std::size_t>(length, 1) > limit) {
            break;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (length == 0) {
            appendHexByte(out, c);
            ++i;
            continue;
        }
        if (outside && c == '\r') {
            out += "\\r";
        } else if (outside && c == '\n') {
            out += "\\n";
        } else if (outside && c == '\t') {
            out += "\\t";
        } else if (outside && c == '\\') {
            out += "\\\\";
        } else if (isControlChar(text, i, length) && !(c == '\t' || c == '\n')) {
            for (std::size_t k = 0; k < length; ++k) {
                appendHexByte(out, static_cast<unsigned char>(text[i + k]));
            }
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    if (i < text.size()) {
        out += "\xE2\x80\xA6[+" + std::to_string(text.size() - i) + " bytes]";
    }
    return out;
}

} // namespace

message::message(int32_t type, const fields_t &fields) : m_type(type), m_date(dateNow()), m_fields(fields) {}

uniString::utf8 message::dateNow() {
    const time_t now = static_cast<time_t>(wallSeconds());
    tm local{};
    localCalendarTime(now, local);
    char buffer[255];
    const size_t n = strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return uniString::utf8(buffer, n);
}

message errorMsg(const uniString::utf8 &text) { return textMessage(messageType::error, text); }
message warningMsg(const uniString::utf8 &text) { return textMessage(messageType::warning, text); }
message infoMsg(const uniString::utf8 &text) { return textMessage(messageType::info, text); }
message debugMsg(const uniString::utf8 &text) { return textMessage(messageType::debug, text); }
message makeStopMessage() { return message(messageType::stop, message::fields_t()); }
message makeRotateMessage() { return message(messageType::rotate, message::fields_t()); }
message makeWakeMessage() { return message(messageType::wake, message::fields_t()); }
message makeStartedMessage() { return message(messageType::started, message::fields_t()); }

std::string lineText(const message &m) {
    std::string line = m.date().toStdString();
    line += '\t';
    line += m.type();
    for (const auto &field : m.fields()) {
        if (field.first.empty()) {
            continue;
        }
        line += '\t';
        line += logSafeText(field.first.toStdString(), logTextForm::wholeLine);
        line += ':';
        line += logSafeText(field.second.toStdString(), logTextForm::wholeLine);
    }
    line += eol();
    return line;
}

std::string cleanLogText(const std::string &text) { return logSafeText(text, logTextForm::outsideText); }

// ---------------------------------------------------------------- limit

rateLimiter::rateLimiter(int linesPerWindow) : m_linesPerWindow(linesPerWindow) {}

bool rateLimiter::admit(const std::string &kind, int64_t nowMs, bool *firstDrop) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    window &w = m_windows[kind];
    if (w.lines == 0 || nowMs - w.start >= windowMilliseconds || nowMs < w.start) {
        // A new window; the old one's count was handed out by due(), or is
        // carried into this one when nobody asked yet.
        w.start = nowMs;
        w.lines = 0;
    }
    if (firstDrop != nullptr) {
        *firstDrop = false;
    }
    if (++w.lines <= m_linesPerWindow) {
        return true;
    }
    if (w.suppressed++ == 0 && firstDrop != nullptr) {
        *firstDrop = true;
    }
    return false;
}

std::vector<message> rateLimiter::due(int64_t nowMs) {
    std::vector<message> out;
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    for (auto &entry : m_windows) {
        window &w = entry.second;
        if (w.suppressed == 0 || (nowMs - w.start < windowMilliseconds && nowMs >= w.start)) {
            continue;
        }
        out.push_back(warningMsg(entry.first + " \xE2\x80\xA6 " + toString(static_cast<unsigned long long>(w.suppressed)) +
                                 " similar lines suppressed"));
        w.suppressed = 0;
        w.lines = 0;
    }
    return out;
}

int64_t rateLimiter::msUntilDue(int64_t nowMs) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    int64_t soonest = -1;
    for (const auto &entry : m_windows) {
        const window &w = entry.second;
        if (w.suppressed == 0) {
            continue;
        }
        // A clock that went back makes the window due at once, as due() does.
        const int64_t left = nowMs < w.start ? 0 : std::max<int64_t>(0, w.start + windowMilliseconds - nowMs);
        if (soonest < 0 || left < soonest) {
            soonest = left;
        }
    }
    return soonest;
}

rateLimiter &processRateLimiter() {
    // Never destroyed: a logger thread that is still running while the
    // process exits (one that was never shut down) keeps using it.
    static rateLimiter *const limiter = new rateLimiter();
    return *limiter;
}

// ---------------------------------------------------------------- console

namespace {

const char *const consoleWriteFailure =
    failureFunctionName("virtual void ZEV_logger::consoleLogger_element::log(const ZEV_logger::message&)",
                        "ZEV_logger::consoleLogger_element::log");

} // namespace

#ifdef _WIN32

namespace {

bool usableHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

} // namespace

consoleLogger_element::consoleLogger_element(const uniString::utf8 &appName) : m_appName(appName) {
    // A process whose output goes to a console, a file or a pipe keeps it;
    // one started with nowhere to write gets a console of its own.
    if (!usableHandle(::GetStdHandle(STD_OUTPUT_HANDLE)))
        m_allocatedConsole = ::AllocConsole() != 0;
    ::SetConsoleCP(CP_UTF8);
    ::SetConsoleOutputCP(CP_UTF8);
    m_stdout = ::GetStdHandle(STD_OUTPUT_HANDLE);
    m_stderr = ::GetStdHandle(STD_ERROR_HANDLE);
    if (!usableHandle(m_stdout) || !usableHandle(m_stderr)) {
        if (m_allocatedConsole)
            ::FreeConsole();
        throw std::runtime_error("logger could not open console");
    }
}

consoleLogger_element::~consoleLogger_element() {
    if (m_allocatedConsole)
        ::FreeConsole();
}

void consoleLogger_element::log(const message &m) {
    std::string line = lineText(m);
    line.insert(line.size() - eol().size(), "\r");
    HANDLE h = m.storedType() == messageType::error ? m_stderr : m_stdout;
    DWORD written = 0;
    if (!::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
        throw std::runtime_error(std::string(consoleWriteFailure) + " Error writing to console");
    }
}

#else

consoleLogger_element::consoleLogger_element(const uniString::utf8 &appName) : m_appName(appName) {}

consoleLogger_element::~consoleLogger_element() = default;

void consoleLogger_element::log(const message &m) {
    const std::string line = lineText(m);
    const int fd = m.storedType() == messageType::error ? m_stderr : m_stdout;
    if (::write(fd, line.data(), line.size()) == -1) {
        throw std::runtime_error(std::string(consoleWriteFailure) + " Error writing to console");
    }
}

#endif

// ---------------------------------------------------------------- logger

logger::~logger() {
    for (logger_element<message> *e : elements) {
        e->emptyHook3();
    }
    for (logger_element<message> *e : elements) {
        delete e;
    }
    elements.clear();
}

void logger::log(const message &m) { m_queue.push(m); }

int logger::operator()() {
    try {
        message m = makeStopMessage();
        rateLimiter &limiter = processRateLimiter();
        for (;;) {
            // With no summary pending the thread sleeps until a message
            // comes (a first dropped line posts a wake message); otherwise
            // until the first summary is due, a window's length at most.
            const int64_t dueIn = limiter.msUntilDue(steadyMilliseconds());
            bool popped = true;
            if (dueIn < 0) {
                m = m_queue.pop();
            } else {
                popped = m_queue.pop(m, static_cast<int>(std::min(std::max<int64_t>(dueIn, 1),
                                                                  rateLimiter::windowMilliseconds)));
            }
            for (const message &summary : processRateLimiter().due(steadyMilliseconds())) {
                dispatch(summary);
            }
            if (popped && !dispatch(m)) {
                return 0;
            }
        }
    } catch (...) {
        return -1;
    }
}

namespace {

// Tells every element of failure (an element's failure), the failing one too.
void reportFailure(std::vector<logger_element<message> *> &elements, const message &failure) noexcept {
    for (logger_element<message> *e : elements) {
        e->logNoThrow(failure);
    }
}

} // namespace

bool logger::dispatch(const message &m) noexcept {
    const int32_t type = m.storedType();
    if (type == messageType::stop) {
        return false;
    }
    if (type == messageType::wake) {
        return true;
    }
    for (logger_element<message> *e : elements) {
        try {
            if (type == messageType::rotate) {
                e->rotate();
            } else if (type == messageType::started) {
                e->runStarted();
            } else {
                e->log(m);
            }
        } catch (const logElementWarning &ex) {
            try {
                reportFailure(elements, warningMsg(ex.what()));
            } catch (...) {
                // Building the report failed (no memory): nothing left to tell.
            }
        } catch (const std::exception &ex) {
            try {
                reportFailure(elements, errorMsg(ex.what()));
            } catch (...) {
            }
        } catch (...) {
            // Elements raise only standard exceptions; anything else is dropped.
        }
    }
    return true;
}

} // namespace ZEV_logger

void logMessage(const ZEV_logger::message &m) {
    Tthread<ZEV_logger::logger> *l = processLogger;
    if (l != nullptr) {
        l->log(m);
        return;
    }
    if (m.storedType() > ZEV_logger::messageType::started) {
        const std::string line = ZEV_logger::lineText(m);
        const ssize_t written = ::write(2, line.data(), line.size());
        (void)written;
    }
}

void logLimited(const std::string &kind, const ZEV_logger::message &m) {
    ZEV_logger::rateLimiter &limiter = ZEV_logger::processRateLimiter();
    const int64_t now = steadyMilliseconds();
    // An ended window's summary goes before the first line of the next.
    for (const ZEV_logger::message &summary : limiter.due(now)) {
        logMessage(summary);
    }
    bool firstDrop = false;
    if (limiter.admit(kind, now, &firstDrop)) {
        logMessage(m);
    } else if (firstDrop) {
        // The logger thread may sleep without a limit; it now has a summary
        // to write once the window is over.
        logMessage(ZEV_logger::makeWakeMessage());
    }
}

void logError(const uniString::utf8 &text) { logMessage(ZEV_logger::errorMsg(text)); }
void logWarning(const uniString::utf8 &text) { logMessage(ZEV_logger::warningMsg(text)); }
void logInfo(const uniString::utf8 &text) { logMessage(ZEV_logger::infoMsg(text)); }
void logDebug(const uniString::utf8 &text) { logMessage(ZEV_logger::debugMsg(text)); }
