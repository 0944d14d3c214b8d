#include "foundation/writeBack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/fileReplacer.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"

void writeBackGuard::read(const std::string &path, const std::string &content)
{
    m_state = state::held;
    m_path = path;
    m_content = content;
    m_ownText.clear();
    m_how = "read it";
}

void writeBackGuard::readNothing(const std::string &path)
{
    m_state = state::absent;
    m_path = path;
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
    m_content = content;
    m_ownText = content;
    m_how = "last wrote it";
}

void writeBackGuard::runsOnOther(const std::string &path, const std::string &why)
{
    m_state = state::other;
    m_path = path;
    m_content.clear();
    m_ownText.clear();
    m_how = why;
}

std::string writeBackGuard::editedSince(const std::string &path, std::uint64_t maxBytes) const
{
    if (m_state == state::nothing || path != m_path)
        return std::string();
    if (m_state == state::other)
        return "holds what the station does not run on (the station runs on " + m_how + ")";
    const regularFileRead now = readRegularFile(uniString::utf8(path), maxBytes);
    switch (now.result) {
    case regularFileRead::outcome::missing:
        // Gone: nothing a person wrote is there to lose.
        return std::string();
    case regularFileRead::outcome::read:
        if (m_state == state::absent)
            return "was made since the station " + m_how;
        return now.bytes == m_content ? std::string() : "was changed since the station " + m_how;
    case regularFileRead::outcome::refused:
    case regularFileRead::outcome::failed:
        break;
    }
    return "cannot be compared with what it held when the station " + m_how + " (the file " + now.why + ")";
}

bool writeBackGuard::ownChanges(const std::string &ownText) const
{
    return m_state == state::other || ownText != m_ownText;
}

bool writeBack(writeBackGuard &guard, const std::string &path, const std::string &text, mode_t newFileMode,
               std::uint64_t maxBytes, const writeBackWords &words)
{
    const std::string edited = guard.editedSince(path, maxBytes);
    if (edited.empty()) {
        replaceFileContent(uniString::utf8(path), text, newFileMode);
        guard.wrote(path, text);
        return true;
    }
    const std::string head = words.tag + " Not writing the " + words.file + " " + ZEV_logger::cleanLogText(path) +
                             ": it " + edited + ", and what it holds is kept for the next start to load; ";
    if (!guard.ownChanges(text)) {
        logWarning(head + "the station had no changes of its own to write");
        return false;
    }
    try {
        const std::string beside = keepBeside(path, text);
        logWarning(head + words.own + " is kept in " + ZEV_logger::cleanLogText(beside));
    } catch (const std::exception &e) {
        logError(head + words.own + " could not be kept beside it either (" + ZEV_logger::cleanLogText(e.what()) +
                 ") and is not saved");
    }
    return false;
}

std::string keepBeside(const std::string &path, const std::string &content)
{
    numberedFile made = createNumberedFile(path + ".unsaved.part-");
    const auto fail = [&](const std::string &what, int error) {
        made.file.reset();
        removeFile(uniString::utf8(made.path));
        return fileReplaceError(what + " " + made.path + ": " + std::strerror(error), false, error);
    };
    errno = 0;
    if (std::fwrite(content.data(), 1, content.size(), made.file.get()) != content.size() ||
        !flushToDisk(made.file.get()))
        throw fail("Could not write", errno != 0 ? errno : EIO);
    made.file.reset();
    for (int n = 1; n <= 1000; ++n) {
        std::string name = path + ".unsaved" + (n == 1 ? std::string() : "-" + std::to_string(n));
        if (moveFileNoReplace(made.path, name))
            return name;
        if (errno != EEXIST)
            throw fail("Could not name", errno);
    }
    throw fail("Could not name", EEXIST);
}
