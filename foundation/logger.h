#pragma once
// The logger: log messages from every thread go through one queue to a
// dedicated logger thread, which hands each of them, in posting order, to
// every output element in turn. No producer ever waits for a console or file.
//
// How a component logs a line (the "[COMPONENT] " prefix is part of the text):
//
//   logInfo("[DECODE] Opening " + path);                 // 'I'
//   logWarning("[CONFIG] Unknown option " + name);       // 'W'
//   logError(std::string("[RELAY] ") + e.what());        // 'E'
//   logDebug("[DJ] state " + toString(state));            // 'D'
//   logMessage(ZEV_logger::infoMsg("[MAIN] text"));      // any built message
//
// Text that came from outside (titles, names, request lines) goes through
// ZEV_logger::cleanLogText first, so that nobody can forge a log line.
//
// A log line: the date "%Y-%m-%d %H:%M:%S", TAB, the type letter, then for
// every field with a non-empty key (in byte order of the keys) TAB, key, ":"
// and the value, then "\n". Whatever slipped past cleanLogText, a line is
// always valid UTF-8 with no control byte but TAB and LF: in keys and values
// a byte that is not part of well-formed UTF-8 and a control character other
// than TAB and LF is written "\xNN"; every other byte (the program's own
// texts) is written unchanged.
//
// Tests capture lines with ZEV_logger::memoryLogger_element
// (foundation/memoryLogger.h) or the ready-made tests/support/logCapture.h.

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/descriptorOwner.h"
#include "foundation/syncObjects.h"
#include "foundation/threads.h"
#include "foundation/uniString.h"

namespace ZEV_logger {

// The stored types of a message: the two control messages and the letters
// that the log lines carry.
namespace messageType {
constexpr int32_t stop = 0;       // ends the logger thread
constexpr int32_t rotate = 1;     // every element rotates
constexpr int32_t wake = 2;       // the thread looks for due summaries
constexpr int32_t started = 3;    // the run has started (logger_element::runStarted)
constexpr int32_t error = 'E';
constexpr int32_t warning = 'W';
constexpr int32_t info = 'I';
constexpr int32_t debug = 'D';
constexpr int32_t oldError = 'M';  // read as an error
} // namespace messageType

// One log message, copied by value.
class message {
public:
    // Fields keyed by name, ordered by unsigned byte comparison of the keys.
    typedef std::map<uniString::utf8, uniString::utf8> fields_t;

    // Stores the type, dates the message with dateNow() and copies fields.
    message(int32_t type, const fields_t &fields);

    // The local time of the process clock, "%Y-%m-%d %H:%M:%S".
    static uniString::utf8 dateNow();

    // The type letter: 'E', 'W', 'I' or 'D' (a stored 'M' reads as 'E');
    // 0 for the stop message, 1 for the rotate message, 2 for the wake
    // message, 3 for the started message.
    char type() const { return static_cast<char>(m_type == messageType::oldError ? messageType::error : m_type); }
    // The type as stored.
    int32_t storedType() const { return m_type; }
    const uniString::utf8 &date() const { return m_date; }
    const fields_t &fields() const { return m_fields; }

private:
    int32_t m_type;
    uniString::utf8 m_date;
    fields_t m_fields;
};

// Builders: each returns a new message dated now with one field "msg".
message errorMsg(const uniString::utf8 &text);
message warningMsg(const uniString::utf8 &text);
message infoMsg(const uniString::utf8 &text);
message debugMsg(const uniString::utf8 &text);
// Type 0: ends the logger thread; no element ever sees it.
message makeStopMessage();
// Type 1: every element rotates; never written.
message makeRotateMessage();
// Type 2: wakes the logger thread to write the rate limiter's summaries
// when they are due; never written.
message makeWakeMessage();
// Type 3: the run has started; every element's runStarted is called; never
// written.
message makeStartedMessage();

// The text of the log line of m, line end included.
std::string lineText(const message &m);

// The most bytes of one outside text that a log line shows: longer than any
// name, title, address or header line a reader needs to see, short enough
// that a peer flooding a rate-limited kind of line writes little.
constexpr std::size_t maxLogTextBytes = 512;

// Outside text made safe for one log line. Well-formed UTF-8 is kept; CR, LF
// and TAB become "\r", "\n" and "\t", every other control character (C0,
// DEL, C1) and every byte that is not part of well-formed UTF-8 becomes
// "\xNN" (one per byte), and a backslash becomes "\\". A text longer than
// maxLogTextBytes is cut before the first character that would pass the
// limit, and "…[+N bytes]" tells how many bytes were left out.
std::string cleanLogText(const std::string &text);

// The limit on lines caused by outside input (requests, logins, policy
// requests, remote titles), so that no peer can fill the disk through the
// log. Lines are counted per kind (a fixed text chosen by the caller, such as
// "[TITLEUPDATE]") in windows of one second on the process clock: the first
// linesPerWindow lines of a window are written, the rest only counted, and
// once the window is over one warning "<kind> … <n> similar lines
// suppressed" tells how many were dropped.
//
// Thread-safe: one lock guards the windows.
class rateLimiter {
public:
    static constexpr int defaultLinesPerWindow = 5;
    static constexpr int64_t windowMilliseconds = 1000;

    explicit rateLimiter(int linesPerWindow = defaultLinesPerWindow);
    rateLimiter(const rateLimiter &) = delete;
    rateLimiter &operator=(const rateLimiter &) = delete;

    // True when a line of kind may be written at nowMs; counts it either way.
    // When firstDrop is given it is set to whether this call dropped the
    // first line since the kind's last summary (a summary is now pending).
    bool admit(const std::string &kind, int64_t nowMs, bool *firstDrop = nullptr);
    // The summaries of the kinds whose window ended by nowMs with lines
    // dropped; each window's summary is handed out once.
    std::vector<message> due(int64_t nowMs);
    // Milliseconds from nowMs until the first pending summary is due (0 when
    // one is due now); -1 when no line was dropped since the last summaries.
    int64_t msUntilDue(int64_t nowMs);

private:
    struct window {
        int64_t start = 0;
        int lines = 0;
        uint64_t suppressed = 0;
    };
    int m_linesPerWindow;
    ZEV_namespace::mutex m_lock;              // guards m_windows
    std::map<std::string, window> m_windows;  // by kind
};

// The process's limiter, used by logLimited and flushed by the logger thread.
rateLimiter &processRateLimiter();

// Raised by an element for a failure that leaves its output working (a log
// file that could not be rotated and goes on): the logger reports it as a
// warning line rather than an error.
class logElementWarning : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An output element. Elements run only on the logger thread, one message at
// a time.
template <typename T>
class logger_element {
public:
    virtual void emptyHook0() = 0;
    // Writes one message; failures raise a standard exception.
    virtual void log(const T &m) = 0;
    // log() with every exception swallowed.
    virtual void logNoThrow(const T &m) noexcept {
        try {
            log(m);
        } catch (...) {
        }
    }
    // Called by the logger on each element just before deleting it.
    virtual void emptyHook3() = 0;
    // Starts a new output file. Failures raise as log() does.
    virtual void rotate() {}
    // The run has started: its configuration is checked and its listeners
    // are open, so it will not give way to another run. Failures raise as
    // log() does.
    virtual void runStarted() {}
    virtual ~logger_element() = default;
};

// Writes 'E' lines to standard error and every other line to standard
// output, one write() per line. A failing write raises
// "virtual void ZEV_logger::consoleLogger_element::log(const ZEV_logger::message&) Error writing to console"
// ("ZEV_logger::consoleLogger_element::log Error writing to console" on
// Windows).
// On Windows the element allocates a console when the process has none and
// its standard output leads nowhere (a console it allocated is freed with
// the element), sets the console's input and output code pages to UTF-8, so
// UTF-8 titles show as they are, and writes through the standard-output and
// standard-error handles with Windows line ends; the constructor raises
// "logger could not open console" when either handle is unavailable.
class consoleLogger_element : public logger_element<message> {
public:
    explicit consoleLogger_element(const uniString::utf8 &appName);
    ~consoleLogger_element() override;
    consoleLogger_element(const consoleLogger_element &) = delete;
    consoleLogger_element &operator=(const consoleLogger_element &) = delete;
    void emptyHook0() override {}
    void log(const message &m) override;
    void emptyHook3() override {}

private:
#ifdef _WIN32
    void *m_stdout = nullptr; // the handles, as the system gives them
    void *m_stderr = nullptr;
    bool m_allocatedConsole = false;
#else
    int m_stdout = 1;
    int m_stderr = 2;
#endif
    uniString::utf8 m_appName;
};

// The log distributor, run as Tthread<ZEV_logger::logger>.
class logger {
public:
    logger() = default;
    // Drops any message still queued, calls emptyHook3 on every element and
    // deletes the elements in list order. The thread must have been joined.
    ~logger();
    logger(const logger &) = delete;
    logger &operator=(const logger &) = delete;

    // Posts a copy of m; callable from any thread; never waits for output.
    void log(const message &m);

    // The thread body: pops and dispatches until the stop message; 0 then,
    // -1 when anything raised. At least once a second it also writes the
    // summaries of the process's rate limiter that are due, so the count of
    // dropped lines appears soon after a flood ends.
    int operator()();

    // Hands m to the elements (the rotate and started messages through their
    // rotate and runStarted); false for the stop message. An element's
    // failure becomes an error message (a logElementWarning a warning
    // message) given to every element's logNoThrow.
    bool dispatch(const message &m) noexcept;

    // Owned by the logger and deleted with it. Change only while the thread
    // is not running.
    std::vector<logger_element<message> *> elements;

private:
    blockingQueue<message> m_queue;
};

} // namespace ZEV_logger

// The process's one logger, or null. Set and cleared by the service frame
// only, while no other thread of the application runs; producers read it
// without a lock.
extern Tthread<ZEV_logger::logger> *processLogger;

// Posts m through processLogger. Without a logger the line is written to
// standard error at once, so nothing logged is lost silently.
void logMessage(const ZEV_logger::message &m);

// Posts m as logMessage does, unless lines of kind went over the rate
// limit in the current second (ZEV_logger::rateLimiter). For lines caused by
// outside input; their outside text must be cleaned (cleanLogText) too.
void logLimited(const std::string &kind, const ZEV_logger::message &m);

void logError(const uniString::utf8 &text);
void logWarning(const uniString::utf8 &text);
void logInfo(const uniString::utf8 &text);
void logDebug(const uniString::utf8 &text);
