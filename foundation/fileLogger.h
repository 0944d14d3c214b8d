#pragma once
// The file log: the output element that appends the log's lines to a file,
// holds the file's lock and rotates it into numbered archives.
//
// The portable part (the held lines, when to rotate, what a failed rotation
// does) is in fileLogger.cpp; opening, locking and making the new file have a
// body per platform (fileLoggerUnix.cpp, win32/fileLoggerWin32.cpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "foundation/descriptorOwner.h"
#include "foundation/logger.h"
#include "foundation/uniString.h"

namespace ZEV_logger {

// Raised by fileLogger_element when another process holds its log file's
// lock: another run is writing that log, and this one must neither write,
// move nor delete it.
class logFileInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Appends lines to a log file (created with mode 0660) and rotates it into
// numbered archives: when the run has started (runStarted), when more than
// the interval has passed since the last rotation on the process clock's
// monotonic time (foundation/clock.h; a step of the system time does not
// rotate), when that clock's 32-bit reading is below the last rotation's
// (it changed sign), and on the rotate message.
//
// The file is opened as openRegularFile opens (foundation/fileUtils.h):
// without blocking, and the open file's own status checked, so a pipe,
// device or folder at the path is refused at once with its reason and
// never holds the start.
//
// The element holds an exclusive lock (flock) on its file for as long as it
// writes it, so that a second run on the same log finds it in use: its
// element raises logFileInUse and touches nothing. (On Windows the lock is
// the share mode of the open file: others may read, move or delete it, but
// not open it for writing.)
//
// A rotation keeps the log's name present throughout: the new file is made
// and locked under a name of its own, the archives move up, archive 1 is
// made a second name of the log, and the new file is then renamed over the
// log's name. (On a file system without such second names, and on Windows,
// where a rename never replaces a file, the log is moved to archive 1
// instead, still open and locked.) Every
// step is checked: when one fails the log stays under its name alone, with
// no copy of it left beside it. A log that holds nothing yet is not
// rotated (no empty archive); it goes on as it is.
//
// The log file is the operator's: it may be moved away (as rotation tools
// do before they send SIGHUP) or removed while it is written. A rotation
// that finds the log's name no longer naming the file written (gone, or
// another file) makes no archive: the file written is left where it is now,
// and the element goes on in the file at the log's name, made (mode 0660)
// when there is none, opened, checked and locked as the constructor does,
// except that a symbolic link at the name is refused there ("it is a
// symbolic link") and never followed: one planted at the name would send
// the log into whatever file it names. A log path that is a symbolic link
// when the run starts is the operator's: while that link stays as it was,
// every rotation works on the file it named then, in that file's folder
// (archives, new file and a file made anew there), and the link is left in
// place, so the newest lines are always behind it.
//
// The oldest archive is deleted only once the new archive 1 exists: when a
// move of the archives fails, every archive goes back to its number.
// The file given up is closed, so a removed file's space is given back.
//
// When no new file can be made or given the log's name (a log file the run
// may write in a folder it may not write, a file mounted on its own), the
// element goes on writing the current file and says so once with a warning
// (logElementWarning, so the line reaches the log and the console):
// "[LOGGER] Could not start a new log file for <path> (<reason>); the log goes
// on in the current file". The next rotation is tried at the next interval;
// once one works, a later failure is told again.
//
// Until the run has started, the lines are held (up to maxHeldStartBytes;
// beyond that they are written out): runStarted moves the log to archive 1
// and begins the new log with them, so a successful start begins a fresh
// file as before (a log new or empty at the start stays and begins with
// them). A run that never starts (its ports taken, a value refused)
// moves nothing: its held lines are appended to the log as it is when the
// element goes. A rotation before the start writes the held lines to the
// file being rotated, as every line before a rotation is.
//
// The constructor throws "logger could not open file <path>: <reason>"
// (the reason as openRegularFile gives it: "it is not a regular file",
// "it does not exist", "it cannot be read (<system text>)") when the file
// cannot be opened, unless it is told to wait for the file
// (whenMissing::wait): the element is then made without its file
// (missingFile says why, in the text it would have raised) and writes
// nothing, raising nothing, until the file can be opened. Every line and
// every rotation (the rotate message, the start's) tries the file again, as
// the constructor opens it; the lines logged meanwhile are counted, not
// written. Once it opens, the log goes on in it (appended to, no archive
// made), the count begins the file's lines as a write failure's does, and
// the element says so once with a warning (logElementWarning): "[LOGGER] The
// log file <path> could be opened: the log goes on in it (the N lines
// logged before are not in it)". So a run whose log folder was removed
// keeps its other elements and uses its file again once the folder is back.
//
// Only a failed write is a write failure: the first line
// of a run of lines that cannot be written (a short write is continued; one
// that fails cuts the line) raises
// "virtual void ZEV_logger::fileLogger_element::log(const ZEV_logger::message&) Error writing to log file <path>"
// ("ZEV_logger::fileLogger_element::log Error writing to log file <path>" on
// Windows). The lines of that run are counted, and the next write that works
// first ends a cut line and writes "[LOGGER] N log lines could not be
// written (<system text>)" as a warning line.
class fileLogger_element : public logger_element<message> {
public:
    // The most bytes of lines held until the run has started.
    static constexpr std::size_t maxHeldStartBytes = 1 << 20;

    // What the constructor does when the file cannot be opened: raise, or
    // make the element without its file, waiting for it (see above).
    enum class whenMissing { raise, wait };

    fileLogger_element(const uniString::utf8 &appName, const uniString::utf8 &path, int rotationIntervalMs,
                       int archiveCount, whenMissing missing = whenMissing::raise);
    // Appends the lines still held.
    ~fileLogger_element() override;
    fileLogger_element(const fileLogger_element &) = delete;
    fileLogger_element &operator=(const fileLogger_element &) = delete;

    void emptyHook0() override {}
    void log(const message &m) override;
    void emptyHook3() override {}
    // Writes the lines still held, then shifts the archives up by one (the
    // one numbered archiveCount is deleted, the log becomes number 1) and
    // begins a new file, as said above. Raises logElementWarning when the
    // current file stays (see above).
    void rotate() override;
    // The first call rotates as rotate does, but the lines held begin the
    // new file.
    void runStarted() override;
    // The lines held until the run has started, handed over: the element
    // holds none after. (For an element that replaces this one.)
    std::string takeHeld();
    // Holds lines ahead of those it holds, as if they had been logged to it
    // first (written at once when the run has started).
    void holdAhead(const std::string &lines);

    // Why the element has no file, waiting for it (the text the constructor
    // would have raised); empty while it writes its file. Read it only while
    // the logger thread is not running.
    const std::string &missingFile() const { return m_missing; }

    // The file name's stem, "_", n, then its extension (from its last ".",
    // when that is not the name's first character; a "." in a folder's name
    // is none): "/tmp/orvid.log", 1 gives "/tmp/orvid_1.log";
    // "/srv/radio.example/station", 1 gives "/srv/radio.example/station_1".
    static uniString::utf8 archiveName(const uniString::utf8 &path, int n);

private:
    // The element's millisecond clock: monotonic milliseconds modulo 2^32,
    // read as a signed 32-bit number.
    static int32_t clockReading();
    // Platform: opens the log and takes its lock; see the constructor.
    void openLocked();
    // Platform: makes the new file, moves the archives up and gives the new
    // file the log's name, then writes to it; or, when the log's name no
    // longer names the file written, writes the file at the name; or, when
    // the file written holds nothing, keeps it. Empty when it did; otherwise
    // why not, and the element still writes the current file.
    std::string startNewFile();
    // The rotation: heldToNewFile says where the lines held go. Empty, or
    // the warning to raise once the caller's line is written.
    std::string rotateHeld(bool heldToNewFile);
    // Moves archives from-1 .. archiveCount-1 of the log file at log up by
    // one (archive 0 is the log itself; a missing one is skipped), then
    // calls makeFirst (when given) to make the new archive 1; archive
    // archiveCount, renamed to aside (a free name of the caller's in the
    // same folder) first, is deleted only once all that worked. Empty when
    // it did; otherwise which step failed and why, with every archive back
    // at its number.
    std::string shiftArchivesFrom(const std::string &log, int from, const std::string &aside,
                                  const std::function<std::string()> &makeFirst) const;
    // Platform: the file a rotation moves and makes anew: the file the
    // symbolic link at the log's name named when the run started, while that
    // link is still there as it was; otherwise the log's name.
    std::string rotatedPath() const;
    // Opens the file the element waits for, as the constructor does; false
    // when it is still missing (m_missing says why).
    bool openMissing();
    // The warning that says the log goes on in the file that was missing.
    std::string foundMissing() const;
    // A rotation, or while the file is missing another try at opening it.
    std::string rotateOrOpen(bool heldToNewFile);
    // Writes all of text to the file, through short writes; false when it
    // could not (m_lostWhy says why).
    bool writeText(const std::string &text);
    // Writes a line (or lines), after ending a line a failed write cut and
    // telling the lines lost before; false, counting it lost, when it could
    // not.
    bool writeLine(const std::string &line);
    // Writes the lines held to the file and holds no more.
    void writeHeld();

    ownedFd m_fd;
    int32_t m_lastRotation = 0;
    int m_rotationIntervalMs;
    int m_archiveCount;
    bool m_started = false;       // runStarted or a rotation has come
    bool m_toldKeptFile = false;  // the last rotation's failure was told
    std::string m_held;           // the lines held until then
    std::size_t m_lostLines = 0;  // writes failed since the last that worked
    std::string m_lostWhy;        // why the last one failed
    std::string m_missing;        // why the element has no file yet, waiting
    bool m_cutLine = false;       // the file ends inside a line
    std::string m_linkText;       // the symbolic link at the log's name at the start
    std::string m_linkTarget;     // the file it named then
    uniString::utf8 m_path;
    uniString::utf8 m_appName;
};

} // namespace ZEV_logger
