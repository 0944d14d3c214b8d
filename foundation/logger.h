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
    // Starts a new output file; raises nothing.
    virtual void rotate() {}
    // The run has started: its configuration is checked and its listeners
    // are open, so it will not give way to another run. Raises nothing.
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

// Raised by fileLogger_element when another process holds its log file's
// lock: another run is writing that log, and this one must neither write,
// move nor delete it.
class logFileInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Appends lines to a log file (created with mode 0660) and rotates it into
// numbered archives: when the run has started (runStarted), when more than
// the interval has passed since the last rotation on the process clock
// (foundation/clock.h), when that clock reads earlier than the last
// rotation, and on the rotate message.
//
// The element holds an exclusive lock (flock) on its file for as long as it
// writes it, so that a second run on the same log finds it in use: its
// element raises logFileInUse and touches nothing. (Not on Windows, where an
// open file cannot be renamed anyway.)
//
// Until the run has started, the lines are held (up to maxHeldStartBytes;
// beyond that they are written out): runStarted moves the log to archive 1
// and begins the new log with them, so a successful start begins a fresh
// file as before. A run that never starts (its ports taken, a value refused)
// moves nothing: its held lines are appended to the log as it is when the
// element goes. A rotation before the start writes the held lines to the
// file being rotated, as every line before a rotation is.
//
// Throws "logger could not open file <path>" when the file cannot be
// opened; once a new file after a rotation cannot be made the element stays
// closed and every line raises
// "virtual void ZEV_logger::fileLogger_element::log(const ZEV_logger::message&) Error writing to log file <path>"
// ("ZEV_logger::fileLogger_element::log Error writing to log file <path>" on
// Windows).
class fileLogger_element : public logger_element<message> {
public:
    // The most bytes of lines held until the run has started.
    static constexpr std::size_t maxHeldStartBytes = 1 << 20;

    fileLogger_element(const uniString::utf8 &appName, const uniString::utf8 &path, int rotationIntervalMs,
                       int archiveCount);
    // Appends the lines still held.
    ~fileLogger_element() override;
    fileLogger_element(const fileLogger_element &) = delete;
    fileLogger_element &operator=(const fileLogger_element &) = delete;

    void emptyHook0() override {}
    void log(const message &m) override;
    void emptyHook3() override {}
    // Writes the lines still held, then shifts the archives up by one (the
    // one numbered archiveCount is deleted, the log becomes number 1) and
    // opens a new file.
    void rotate() override;
    // The first call rotates as rotate does, but the lines held begin the
    // new file.
    void runStarted() override;

    // path without its extension, "_", n, ".", the extension (the last "."
    // of the whole path decides): "/tmp/orvid.log", 1 gives "/tmp/orvid_1.log".
    static uniString::utf8 archiveName(const uniString::utf8 &path, int n);

private:
    // The element's millisecond clock: wall-clock milliseconds modulo 2^32,
    // read as a signed 32-bit number.
    static int32_t clockReading();
    int openLog() const;
    // Opens the log and takes its lock; see the constructor.
    void openLocked();
    // The rotation: heldToNewFile says where the lines held go.
    void startNewFile(bool heldToNewFile);
    // Moves the log and its archives up by one.
    void shiftArchives() const;
    // Writes text to the file; false when it could not.
    bool writeText(const std::string &text) const;
    // Writes the lines held to the file and holds no more.
    void writeHeld();

    ownedFd m_fd;
    int32_t m_lastRotation = 0;
    int m_rotationIntervalMs;
    int m_archiveCount;
    bool m_started = false;  // runStarted or a rotation has come
    std::string m_held;      // the lines held until then
    uniString::utf8 m_path;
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

    // Hands m to the elements; false for the stop message. An element's
    // failure becomes an error message given to every element's logNoThrow.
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
