/*
 * Keeps, per file, what the program last read or wrote there, and decides from it whether a
 * write-back may replace the file. The guard's read, readNothing, wrote and runsOnOther each
 * overwrite all of its memory; ownTextNow follows read to record the program's own text. writeBack
 * asks check for a verdict, then either writes with replaceFileContent and calls wrote, or hands
 * the refusal to refuseWriteBack, which logs one line and, when the text holds changes of the
 * program's own, saves it through keepBeside under a numbered ".unsaved" name. keepBeside writes a
 * temporary part file first and then moves it to the first free number.
 */
#include "foundation/writeBack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/fileReplacer.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"

namespace {

// The name of the file at path with every link resolved: that of its folder
// and its own name when there is no file yet; path itself when even the
// folder cannot be resolved.
std::string whereIs(const std::string &path)
{
    // A path whose file exists resolves whole; otherwise the folder is resolved and the name
    // appended, so a file made later at that name compares equal. Example: "conf/a.xml" with no
    // file and conf resolving to "/srv/conf" gives "/srv/conf/a.xml"; "/a.xml" cuts at 0 and
    // resolves "/".
    std::string resolved = realPath(path);
    if (!resolved.empty())
        return resolved;
    // Where the separator is a backslash, forward slashes split the path too.
    const std::string::size_type cut = path.find_last_of(folderSeparator == '/' ? "/" : "/\\");
    const std::string folder = realPath(cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut));
    if (folder.empty())
        return path;
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    // A folder that already ends in the separator, like "/", takes the name without doubling it.
    return folder.back() == folderSeparator ? folder + name : folder + folderSeparator + name;
}

} // namespace

void writeBackGuard::read(const std::string &path, const std::string &content)
{
    // read resets the own text: until ownTextNow records it, any non-empty text counts as a change
    // of the program's own.
    m_state = state::held;
    m_path = path;
    m_where = whereIs(path);
    m_stamp = fileStampOf(path);
    m_content = content;
    m_ownText.clear();
    m_how = "read it";
}

void writeBackGuard::readNothing(const std::string &path)
{
    m_state = state::absent;
    m_path = path;
    m_where = whereIs(path);
    // An empty stamp has no known identity, so remembers can match this file only by its resolved
    // name.
    m_stamp = fileStamp();
    m_content.clear();
    m_ownText.clear();
    m_how = "found no file there";
}

void writeBackGuard::ownTextNow(const std::string &text)
{
    m_ownText = text;
}

void writeBackGuard::wrote(const std::string &path, const std::string &content)
{
    m_state = state::held;
    m_path = path;
    m_where = whereIs(path);
    m_stamp = fileStampOf(path);
    m_content = content;
    // What was written is the program's own text, so writing the same text again holds no own
    // changes.
    m_ownText = content;
    m_how = "last wrote it";
}

void writeBackGuard::runsOnOther(const std::string &path, const std::string &why)
{
    // No content is kept: check refuses this file whatever it holds, and ownChanges reports
    // changes in this state, so a refusal keeps the text beside it.
    m_state = state::other;
    m_path = path;
    m_where = whereIs(path);
    m_stamp = fileStampOf(path);
    m_content.clear();
    m_ownText.clear();
    m_how = why;
}

writeBackGuard::verdict writeBackGuard::check(const std::string &path, std::uint64_t maxBytes) const
{
    using action = verdict::action;
    const regularFileRead now = readRegularFile(uniString::utf8(path), maxBytes);
    const std::string elsewhere = "holds what the station does not run on (the station runs on " + m_how + ")";
    // A missing file is decided first, so a file removed since can be written even when the guard
    // does not remember it.
    if (now.result == regularFileRead::outcome::missing)
        // No file yet, or gone: nothing a person wrote is there to lose. A
        // station that runs on other settings writes none over its file.
        return m_state == state::other ? verdict{action::keep, elsewhere} : verdict{action::write, std::string()};
    // Identity is checked before content, so a different file holding the remembered bytes still
    // is not written over.
    if (!remembers(path))
        return {action::keep, "was not read or written by the station"};
    if (m_state == state::other)
        return {action::keep, elsewhere};
    switch (now.result) {
    case regularFileRead::outcome::missing:
    case regularFileRead::outcome::read:
        // The guard remembered no file here, so any file now present was made since.
        if (m_state == state::absent)
            return {action::keep, "was made since the station " + m_how};
        // Equal bytes give unchanged, leaving writeBack to decide from ownChanges whether to
        // write.
        if (now.bytes == m_content)
            return {action::unchanged, std::string()};
        return {action::keep, "was changed since the station " + m_how};
    // A file that cannot be read gives nothing to compare and is kept, with the reader's reason in
    // the text.
    case regularFileRead::outcome::refused:
    case regularFileRead::outcome::failed:
        break;
    }
    return {action::keep,
            "cannot be compared with what it held when the station " + m_how + " (the file " + now.why + ")"};
}

bool writeBackGuard::remembers(const std::string &path) const
{
    if (m_state == state::nothing)
        return false;
    const fileStamp stamp = fileStampOf(path);
    return (stamp.known && m_stamp.known && stamp.volume == m_stamp.volume && stamp.file == m_stamp.file) ||
           whereIs(path) == m_where;
}

std::string writeBackGuard::editedSince(const std::string &path, std::uint64_t maxBytes) const
{
    const verdict v = check(path, maxBytes);
    return v.what == verdict::action::keep ? v.why : std::string();
}

bool writeBackGuard::ownChanges(const std::string &ownText) const
{
    return m_state == state::other || ownText != m_ownText;
}

bool writeBack(writeBackGuard &guard, const std::string &path, const std::string &text, mode_t newFileMode,
               std::uint64_t maxBytes, const writeBackWords &words)
{
    std::string said;
    return writeBack(guard, path, text, newFileMode, maxBytes, words, said);
}

bool writeBack(writeBackGuard &guard, const std::string &path, const std::string &text, mode_t newFileMode,
               std::uint64_t maxBytes, const writeBackWords &words, std::string &said)
{
    const writeBackGuard::verdict found = guard.check(path, maxBytes);
    // Unchanged and nothing new of the program's own: the file is left untouched and this still
    // counts as success.
    if (found.what == writeBackGuard::verdict::action::unchanged && !guard.ownChanges(text))
        // It holds the settings the station runs on, in the person's words.
        return true;
    // Reached with write, or with unchanged plus own changes: the file is replaced.
    if (found.what != writeBackGuard::verdict::action::keep) {
        // A false result only means owner and group could not be kept; a failed write throws out
        // of here before wrote, so the guard keeps its earlier memory.
        if (!replaceFileContent(uniString::utf8(path), text, newFileMode))
            logWarning(words.tag + " The " + words.file + " " + ZEV_logger::cleanLogText(path) +
                       " was written, but could not keep its owner and group: it now belongs to the station's "
                       "user (its mode is kept)");
        guard.wrote(path, text);
        return true;
    }
    refuseWriteBack(guard, path, text,
                    words.tag + " Not writing the " + words.file + " " + ZEV_logger::cleanLogText(path) + ": it " +
                        found.why + ", and what it holds is kept for the next start to load; ",
                    words, said);
    return false;
}

void refuseWriteBack(const writeBackGuard &guard, const std::string &path, const std::string &text,
                     const std::string &head, const writeBackWords &words)
{
    std::string said;
    refuseWriteBack(guard, path, text, head, words, said);
}

void refuseWriteBack(const writeBackGuard &guard, const std::string &path, const std::string &text,
                     const std::string &head, const writeBackWords &words, std::string &said)
{
    std::string line;
    bool error = false;
    // Nothing of the program's own would be lost, so no copy is made.
    if (!guard.ownChanges(text)) {
        line = head + "the station had no changes of its own to write";
    } else {
        try {
            // A failure to keep the copy is caught and turned into an error line, so the refusal
            // still logs and returns normally.
            const keptCopy beside = keepBeside(path, text);
            line = head + words.own + (beside.made ? " is kept in " : " is already kept, the same, in ") +
                   ZEV_logger::cleanLogText(beside.name);
        } catch (const std::exception &e) {
            line = head + words.own + " could not be kept beside it either (" + ZEV_logger::cleanLogText(e.what()) +
                   ") and is not saved";
            error = true;
        }
    }
    if (error)
        logError(line);
    else
        logWarning(line);
    // Example: tag "[CONFIG]" and line "[CONFIG] Not writing ..." give said "Not writing ..."; a
    // line not starting with the tag and a space is given whole.
    said = line.compare(0, words.tag.size() + 1, words.tag + " ") == 0 ? line.substr(words.tag.size() + 1) : line;
}

namespace {

// The name of the n-th copy kept beside path.
std::string copyName(const std::string &path, int n)
{
    // Example: "a.xml" gives "a.xml.unsaved" for 1 and "a.xml.unsaved-2" for 2.
    return path + ".unsaved" + (n == 1 ? std::string() : "-" + std::to_string(n));
}

constexpr int mostCopies = 1000;

// The newest copy kept beside path (by modification time; of two as new the
// higher number), or "" when there is none.
std::string newestCopy(const std::string &path)
{
    std::string newest;
    std::int64_t newestTime = 0;
    // Every one of the 1000 names is probed, gaps included; >= lets the higher number win a tie in
    // modification time.
    for (int n = 1; n <= mostCopies; ++n) {
        const std::string name = copyName(path, n);
        const fileStamp stamp = fileStampOf(name);
        if (stamp.known && (newest.empty() || stamp.modifiedNs >= newestTime)) {
            newest = name;
            newestTime = stamp.modifiedNs;
        }
    }
    return newest;
}

} // namespace

keptCopy keepBeside(const std::string &path, const std::string &content)
{
    const std::string newest = newestCopy(path);
    if (!newest.empty()) {
        // The read is bounded by the content's size, and only an exact byte match reuses the copy.
        const regularFileRead held = readRegularFile(uniString::utf8(newest), content.size());
        if (held.ok() && held.bytes == content)
            return {newest, false};
    }
    // The text goes to a uniquely numbered part file first, so a copy name only appears once its
    // full content is flushed.
    numberedFile made = createNumberedFile(path + ".unsaved.part-");
    // fail closes and removes the part file and returns the error for the caller to throw.
    const auto fail = [&](const std::string &what, int error) {
        made.file.reset();
        removeFile(uniString::utf8(made.path));
        return fileReplaceError(what + " " + made.path + ": " + std::strerror(error), false, error);
    };
    // errno is cleared so a short write or flush failure that sets none is reported as EIO.
    errno = 0;
    if (std::fwrite(content.data(), 1, content.size(), made.file.get()) != content.size() ||
        !flushToDisk(made.file.get()))
        throw fail("Could not write", errno != 0 ? errno : EIO);
    // The part file is closed before it is moved to its name.
    made.file.reset();
    for (int n = 1; n <= mostCopies; ++n) {
        std::string name = copyName(path, n);
        // A taken name fails with EEXIST and the next number is tried; any other error ends the
        // attempt.
        if (moveFileNoReplace(made.path, name))
            return {name, true};
        if (errno != EEXIST)
            throw fail("Could not name", errno);
    }
    // All 1000 names are taken: the part file is removed and EEXIST is reported.
    throw fail("Could not name", EEXIST);
}
