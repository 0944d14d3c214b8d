// The portable part of the file log: held lines, when to rotate and what a
// failed rotation does. The platform bodies open the file and make the new
// one (fileLoggerUnix.cpp, win32/fileLoggerWin32.cpp).

#include "foundation/fileLogger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "foundation/clock.h"
#include "foundation/fileUtils.h"
#include "foundation/functionName.h"
#include "foundation/textUtils.h"

#ifdef _WIN32
#include "foundation/win32/wideText.h"
#endif

namespace ZEV_logger {

namespace {

// The path of a log file: on Windows with its environment variables
// expanded, as the default there is "%temp%\\orvid.log".
uniString::utf8 logFilePath(const uniString::utf8 &path) {
#ifdef _WIN32
    return expandEnvironmentText(path.toStdString());
#else
    return path;
#endif
}

// Renames a file as the system's rename does; on Windows never over another
// file, and the UTF-8 paths go through the wide-character call, so a name
// with a letter outside ASCII is found.
bool renameFile(const std::string &from, const std::string &to) {
#ifdef _WIN32
    return moveFileNoReplace(from, to);
#else
    return moveFile(from, to);
#endif
}

// How many log lines a text holds (a text without a line end counts as one).
std::size_t linesIn(const std::string &text) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
}

} // namespace

fileLogger_element::fileLogger_element(const uniString::utf8 &appName, const uniString::utf8 &path,
                                       int rotationIntervalMs, int archiveCount, whenMissing missing)
    : m_lastRotation(clockReading()), m_rotationIntervalMs(rotationIntervalMs), m_archiveCount(archiveCount),
      m_path(logFilePath(path)), m_appName(appName) {
    if (missing == whenMissing::wait) {
        openMissing();
        return;
    }
    openLocked();
    // Some files open for writing and refuse every write (/proc/version):
    // an empty write finds them out before the first line is lost.
    if (::write(m_fd.get(), "", 0) == -1) {
        m_fd.reset();
        throw std::runtime_error("logger could not write to file " + m_path.toStdString());
    }
}

bool fileLogger_element::openMissing() {
    try {
        openLocked();
        if (::write(m_fd.get(), "", 0) == -1) {
            m_fd.reset();
            m_missing = "logger could not write to file " + m_path.toStdString();
            return false;
        }
    } catch (const std::exception &e) {
        m_fd.reset();
        m_missing = e.what();
        return false;
    }
    m_missing.clear();
    // The interval counts from here: a file opened after a long wait is not
    // moved away by the next line.
    m_lastRotation = clockReading();
    return true;
}

std::string fileLogger_element::foundMissing() const {
    return "[LOGGER] The log file " + cleanLogText(m_path.toStdString()) + " could be opened: the log goes on in it" +
           (m_lostLines == 0 ? std::string()
                             : " (the " + std::to_string(m_lostLines) + " lines logged before are not in it)");
}

fileLogger_element::~fileLogger_element() {
    try {
        writeHeld();
    } catch (...) {
        // Nothing to tell the lines to when the element goes.
    }
}

int32_t fileLogger_element::clockReading() {
    // 64-bit milliseconds, then modulo 2^32: the 32-bit count wraps about
    // every 49.7 days without any signed overflow.
    const int64_t ms = steadyMilliseconds();
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ms)));
}

void fileLogger_element::log(const message &m) {
    std::string warning;
    if (!m_missing.empty()) {
        if (openMissing()) {
            warning = foundMissing();
        } else {
            // Still missing: said where the element was made, and told in
            // the file once it can be written.
            m_lostLines += 1;
            m_lostWhy = m_missing;
            return;
        }
    }
    // The time since the last rotation is the wrapped difference of two
    // 32-bit readings: it stays right when the count changes sign (24.8 days
    // of uptime) or wraps to 0 (49.7 days), so neither moves the log early.
    const uint32_t since = static_cast<uint32_t>(clockReading()) - static_cast<uint32_t>(m_lastRotation);
    if (m_started && since > static_cast<uint32_t>(m_rotationIntervalMs)) {
        warning = rotateHeld(false);
    }
    const std::string line = lineText(m);
    if (!m_started && m_fd && m_held.size() + line.size() <= maxHeldStartBytes) {
        m_held += line;
        if (!warning.empty()) {
            throw logElementWarning(warning);
        }
        return;
    }
    writeHeld();
    const bool firstFailure = m_lostLines == 0;
    if (!writeLine(line) && firstFailure) {
        // Told once; the lines lost until writing works again are counted
        // and said then.
        throw std::runtime_error(
            std::string(failureFunctionName(
                "virtual void ZEV_logger::fileLogger_element::log(const ZEV_logger::message&)",
                "ZEV_logger::fileLogger_element::log")) +
            " Error writing to log file " + m_path.toStdString());
    }
    if (!warning.empty()) {
        throw logElementWarning(warning);
    }
}

bool fileLogger_element::writeText(const std::string &text) {
    if (!m_fd) {
        m_lostWhy = std::strerror(EBADF);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(m_fd.get(), text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            m_cutLine = text[done - 1] != '\n';
            continue;
        }
        if (n == -1 && errno == EINTR) {
            continue;
        }
        m_lostWhy = std::strerror(n == -1 ? errno : ENOSPC);
        return false;
    }
    return true;
}

bool fileLogger_element::writeLine(const std::string &line) {
    if (m_lostLines != 0 || m_cutLine) {
        // A line cut by a failed write is ended first, then the lines lost
        // are told, once writing works again.
        const std::string told = m_lostLines == 0
            ? std::string()
            : lineText(warningMsg("[LOGGER] " + std::to_string(m_lostLines) +
                                  " log lines could not be written (" + m_lostWhy + ")"));
        if (!writeText(m_cutLine ? "\n" + told : told)) {
            m_lostLines += linesIn(line);
            return false;
        }
        m_lostLines = 0;
    }
    if (!writeText(line)) {
        m_lostLines += linesIn(line);
        return false;
    }
    return true;
}

void fileLogger_element::writeHeld() {
    std::string held;
    held.swap(m_held);
    if (!held.empty()) {
        writeLine(held);
    }
}

std::string fileLogger_element::rotateOrOpen(bool heldToNewFile) {
    if (m_missing.empty()) {
        return rotateHeld(heldToNewFile);
    }
    // A file that was missing is not moved away once it opens: it may be
    // the one another run wrote, and the log goes on in it.
    m_started = true;
    return openMissing() ? foundMissing() : std::string();
}

void fileLogger_element::rotate() {
    const std::string warning = rotateOrOpen(false);
    if (!warning.empty()) {
        throw logElementWarning(warning);
    }
}

void fileLogger_element::runStarted() {
    if (m_started) {
        return;
    }
    const std::string warning = rotateOrOpen(true);
    if (!warning.empty()) {
        throw logElementWarning(warning);
    }
}

std::string fileLogger_element::takeHeld() {
    std::string held;
    held.swap(m_held);
    return held;
}

void fileLogger_element::holdAhead(const std::string &lines) {
    m_held.insert(0, lines);
    if (m_started) {
        writeHeld();
    }
}

std::string fileLogger_element::shiftArchivesFrom(const std::string &log, int from, const std::string &aside,
                                                  const std::function<std::string()> &makeFirst) const {
    if (m_archiveCount < 1) {
        return makeFirst ? makeFirst() : std::string();
    }
    const uniString::utf8 path(log);
    const std::string last = archiveName(path, m_archiveCount).toStdString();
    // The oldest archive is set aside, and deleted only once the new
    // archive 1 exists; a folder in its place is never deleted.
    if (isFolder(last)) {
        return cleanLogText(last) + " cannot be deleted: " + std::strerror(EISDIR);
    }
    const bool setAside = renameFile(last, aside);
    if (!setAside && errno != ENOENT) {
        const std::string error = std::strerror(errno);
        return cleanLogText(last) + " cannot be deleted: " + error;
    }
    // Each archive moves to the number its successor left; a number with no
    // archive is skipped. The log itself is never missing here (the caller
    // has just closed it), so not finding it is a failure, not a skip.
    std::vector<int> moved;
    std::string failure;
    for (int n = m_archiveCount; n >= from && failure.empty(); --n) {
        const std::string target = archiveName(path, n).toStdString();
        const std::string source = n == 1 ? log : archiveName(path, n - 1).toStdString();
        if (renameFile(source, target)) {
            moved.push_back(n);
        } else if (errno != ENOENT || n == 1) {
            const std::string error = std::strerror(errno);
            failure = cleanLogText(source) + " cannot be moved to " + cleanLogText(target) + ": " + error;
        }
    }
    if (failure.empty() && makeFirst) {
        failure = makeFirst();
    }
    if (failure.empty()) {
        if (setAside) {
            removeFile(uniString::utf8(aside));
        }
        return failure;
    }
    // Every archive goes back to its number, the last moved first.
    for (auto n = moved.rbegin(); n != moved.rend(); ++n) {
        const std::string source = *n == 1 ? log : archiveName(path, *n - 1).toStdString();
        renameFile(archiveName(path, *n).toStdString(), source);
    }
    if (setAside) {
        renameFile(aside, last);
    }
    return failure;
}

std::string fileLogger_element::rotateHeld(bool heldToNewFile) {
    m_lastRotation = clockReading();
    m_started = true;
    if (!heldToNewFile) {
        writeHeld();
    }
    if (!m_fd) {
        m_held.clear();
        return std::string();
    }
    // A line a failed write cut is ended in the file it is in.
    if (m_cutLine) {
        writeText("\n");
    }
    const std::string why = startNewFile();
    // The lines held go to whichever file the log now is: the new one, or
    // the current one when none could be begun.
    writeHeld();
    if (why.empty()) {
        m_toldKeptFile = false;
        return std::string();
    }
    if (m_toldKeptFile) {
        return std::string();
    }
    m_toldKeptFile = true;
    return "[LOGGER] Could not start a new log file for " + cleanLogText(m_path.toStdString()) + " (" + why +
           "); the log goes on in the current file";
}

uniString::utf8 fileLogger_element::archiveName(const uniString::utf8 &path, int n) {
    const std::string whole = path.toStdString();
    const std::string name = fileNameOfPath(path).toStdString();
    const std::string folder = whole.substr(0, whole.size() - name.size());
    // The extension is the file name's own: a "." in a folder's name, or
    // one that begins the name (".orvid"), is none.
    const std::size_t dot = name.rfind('.');
    const bool extension = dot != std::string::npos && dot > 0;
    std::string archive = folder + name.substr(0, extension ? dot : name.size()) + "_" + toString(n);
    if (extension) {
        archive += name.substr(dot);
    }
    return uniString::utf8(archive);
}

} // namespace ZEV_logger
