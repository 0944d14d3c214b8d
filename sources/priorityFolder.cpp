// The priority folder: ".lst" files dropped there play next, once, as soon
// as their writer is done with them.

#include "sources/playlistManager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "foundation/fileReplacer.h"
#include "foundation/fileUtils.h"

void playlistManager::scanPriorityFolder(mainLock &held)
{
    m_priorityLookAt = 0;
    for (const auto &element : m_queue) {
        if (!element->m_remaining.empty() || element->m_loop) {
            if (element->m_id == queuedPlaylist::priorityId) {
                return;
            }
            break;
        }
    }
    const bool debug = gConfig.playlistdebug();
    const std::string folder = m_priorityDir.toStdString();
    const std::string archive = m_archiveDir.toStdString();
    // The folder is listed and the list moved with the main lock released;
    // the list found is installed under it again.
    const std::string moved = unlocked(held, [&] { return takePriorityList(folder, archive, debug); });
    if (!moved.empty()) {
        installPriorityPlaylist(moved, held);
    }
}

namespace {

// A list's name ends in ".lst" and does not start with ".": copy tools write
// under a temporary name (".news.lst.Ab12Cd", "news.lst.part") and rename
// the finished file, and such names are never taken.
bool isPriorityListName(const std::string &name)
{
    return name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".lst") == 0;
}

// The time since the file's content last changed, by its own time stamp
// (zero when it cannot be read or lies in the future).
std::chrono::milliseconds sinceLastWrite(const std::string &path)
{
    std::error_code failed;
    const auto written = std::filesystem::last_write_time(std::filesystem::u8path(path), failed);
    if (failed)
        return std::chrono::milliseconds(0);
    const auto age = std::filesystem::file_time_type::clock::now() - written;
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(age));
}

// Moves a file to the first free name of base, base + ".2", base + ".3" and
// up, replacing nothing: an archived or kept list never takes the place of
// an earlier one. placed names the file then. False with errno set when the
// move fails for another reason than a name taken.
bool moveFileToFreeName(const std::string &from, const std::string &base, std::string &placed)
{
    for (uint64_t n = 1;; ++n) {
        placed = n == 1 ? base : base + "." + std::to_string(n);
        if (moveFileNoReplace(from, placed)) {
            return true;
        }
        const int error = errno;
        if (error == EEXIST) {
            continue;
        }
        // A file system that can neither rename without replacing nor make
        // a second name (no hard links): a plain rename, when nothing has
        // the name just before. Only the station writes into the archive.
        const bool noSafeMove =
            error == EPERM || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS || error == EMLINK;
        std::error_code unknown;
        if (noSafeMove && std::filesystem::symlink_status(std::filesystem::u8path(placed), unknown).type() ==
                              std::filesystem::file_type::not_found) {
            return moveFile(from, placed);
        }
        errno = error;
        return false;
    }
}

#ifdef _WIN32
// The lists in the folder, in listing order: the names the wide-character
// listing gives for <folder>*.lst that really end in ".lst" (the pattern
// also matches a longer ending through a name's short form) and do not start
// with ".". A folder that cannot be listed has none.
bool priorityListNames(const std::string &folder, bool, std::vector<std::string> &names)
{
    if (folder.empty())
        return false;
    for (const std::string &path : expandFilePattern(folder + "*.lst", std::string())) {
        const std::string name = fileNameOfPath(uniString::utf8(path)).toStdString();
        if (isPriorityListName(name))
            names.push_back(name);
    }
    return true;
}
#else
struct dirCloser {
    void operator()(DIR *d) const noexcept { closedir(d); }
};

// The list names in the folder, in listing order; false when the folder
// cannot be opened.
bool priorityListNames(const std::string &folder, bool debug, std::vector<std::string> &names)
{
    std::unique_ptr<DIR, dirCloser> dir(folder.empty() ? nullptr : opendir(folder.c_str()));
    if (!dir) {
        if (debug) {
            logDebug("[PLAYLISTMGR] Playlist Directory (" + ZEV_logger::cleanLogText(folder) + ") does not exist");
        }
        return false;
    }
    // readdir gives no entry both at the end and on a failure; only errno
    // tells them apart. A listing that fails is an error, not an empty folder.
    for (errno = 0;; errno = 0) {
        const dirent *entry = readdir(dir.get());
        if (!entry) {
            if (errno != 0) {
                const std::string why = std::strerror(errno);
                logError("[PLAYLISTMGR] Could not read priority playlist directory (" +
                         ZEV_logger::cleanLogText(folder) + ") because " + why);
            }
            return true;
        }
        const std::string name = entry->d_name;
        if (isPriorityListName(name)) {
            names.push_back(name);
        }
    }
}
#endif

} // namespace

bool playlistManager::priorityListSettled(const std::string &name, const std::string &path, int64_t now,
                                          std::map<std::string, pendingList> &seen)
{
    const fileStamp stamp = fileStampOf(path);
    if (!stamp.known) {
        return false;
    }
    const auto before = m_pendingLists.find(name);
    const bool same = before != m_pendingLists.end() && before->second.stamp == stamp;
    const int64_t since = same ? before->second.since : now;
    seen[name] = pendingList{stamp, since};
    // Unchanged across scans that far apart, or, seen for the first time
    // (lists are looked for at each song's end), last written that long ago.
    return now - since >= priorityListSettleMilliseconds ||
           sinceLastWrite(path).count() >= priorityListSettleMilliseconds;
}

bool playlistManager::settledPriorityLists(const std::string &folder, bool debug, std::vector<std::string> &settled)
{
    // An empty folder option means no priority folder (never the working folder).
    std::vector<std::string> names;
    m_priorityLookAt = 0;
    if (!priorityListNames(folder, debug, names)) {
        m_pendingLists.clear();
        return false;
    }
    // A list is taken once its writer is done with it: a list still growing
    // is left alone until a later look finds it settled, at the moment it
    // will have settled at the latest.
    const int64_t now = steadyMilliseconds();
    std::map<std::string, pendingList> seen;
    int64_t lookAt = 0;
    for (const std::string &name : names) {
        const std::string full = folder + name;
        if (!isPlainFile(full)) {
            continue;
        }
        if (priorityListSettled(name, full, now, seen)) {
            settled.push_back(name);
        } else if (seen.count(name) != 0) {
            // Unchanged that long since first seen, or since last written.
            const int64_t bySight = seen[name].since + priorityListSettleMilliseconds;
            const int64_t byStamp = now + priorityListSettleMilliseconds - sinceLastWrite(full).count();
            const int64_t due = std::max<int64_t>(now + 1, std::min(bySight, byStamp));
            lookAt = lookAt == 0 ? due : std::min(lookAt, due);
        }
    }
    m_pendingLists = std::move(seen);
    m_priorityLookAt = settled.empty() ? lookAt : 0;
    return true;
}

bool playlistManager::priorityListWaitsNoMore()
{
    mainLock lock(m_lock);
    const std::shared_ptr<queuedPlaylist> playing = m_handedFrom.lock();
    bool waiting = false;
    for (const auto &element : m_queue) {
        if (element == playing) {
            break;
        }
        if (element->m_id != queuedPlaylist::priorityId) {
            continue;
        }
        if (element->commandReady()) {
            m_watchCommands = false;
            logInfo("[PLAYLISTMGR] The command of priority playlist " + ZEV_logger::cleanLogText(element->m_name.toStdString()) +
                    " has printed its song: it plays now");
            return true;
        }
        waiting = true;
    }
    m_watchCommands = waiting;
    return false;
}

bool playlistManager::priorityListSettledMeanwhile()
{
    if (m_watchCommands.load() && priorityListWaitsNoMore()) {
        return true;
    }
    const int64_t due = m_priorityLookAt.load();
    if (due == 0 || steadyMilliseconds() < due) {
        return false;
    }
    scopedLock<ZEV_namespace::mutex> oneAtATime(m_nextLock);
    std::string folder;
    {
        mainLock lock(m_lock);
        // Only what a priority list goes before gives way to it.
        for (const auto &element : m_queue) {
            if (!element->m_remaining.empty() || element->m_loop) {
                if (element->m_id == queuedPlaylist::priorityId || element->m_priority > priorityListPriority) {
                    m_priorityLookAt = 0;
                    return false;
                }
                break;
            }
        }
        folder = m_priorityDir.toStdString();
    }
    std::vector<std::string> settled;
    if (!settledPriorityLists(folder, gConfig.playlistdebug(), settled) || settled.empty()) {
        return false;
    }
    // The list is taken now. When its first entry is a command, the song
    // on the air plays on while the command runs, and gives way once the
    // command has printed its song.
    mainLock lock(m_lock);
    scanPriorityFolder(lock);
    const std::shared_ptr<queuedPlaylist> head = m_queue.empty() ? nullptr : m_queue.front();
    if (head && head->m_id == queuedPlaylist::priorityId && !head->m_remaining.empty() &&
        head->m_entries.path(head->m_remaining.front()).toStdString().compare(0, 2, "#!") == 0) {
        head->startAhead(gConfig.nextlookahead());
        if (!head->commandReady()) {
            m_watchCommands = true;
            logInfo("[PLAYLISTMGR] Priority playlist " + ZEV_logger::cleanLogText(head->m_name.toStdString()) +
                    " has settled; it plays once its command has printed its song");
            return false;
        }
    }
    logInfo("[PLAYLISTMGR] Priority playlist " + ZEV_logger::cleanLogText(folder + settled.front()) +
            " has settled: it plays now");
    return true;
}

std::string playlistManager::takePriorityList(const std::string &folder, const std::string &archive, bool debug)
{
    std::vector<std::string> settled;
    if (!settledPriorityLists(folder, debug, settled)) {
        return std::string();
    }
    // The first list in listing order that can be moved is installed; one
    // that cannot is passed over (and reported once), so it never blocks the
    // lists behind it.
    for (const std::string &name : settled) {
        const std::string full = folder + name;
        if (debug) {
            logDebug("[PLAYLISTMGR] Priority playlist found - " + ZEV_logger::cleanLogText(full));
        }
        const std::string target = archive + name;
        std::string placed;
        std::string why;
        const archiveMove moved = moveToArchive(full, target, m_pendingLists[name].stamp, placed, why);
        if (moved == archiveMove::changed) {
            continue;  // written to meanwhile: taken once it settles again
        }
        if (moved == archiveMove::moved) {
            m_moveFailures.erase(name);
            return placed;
        }
        if (!fileStampOf(full).known) {
            continue;  // taken away meanwhile
        }
        // The list plays all the same, from a name beside it that is never
        // taken again: "<name>.unarchived", then ".unarchived.2" and up.
        std::string kept;
        if (moveFileToFreeName(full, full + ".unarchived", kept)) {
            m_moveFailures.erase(name);
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once per list
            logError("[PLAYLISTMGR] Could not move priority playlist " + ZEV_logger::cleanLogText(full) + " to " +
                     ZEV_logger::cleanLogText(target) + " because " + ZEV_logger::cleanLogText(why) +
                     "; it plays from " + ZEV_logger::cleanLogText(kept));
            return kept;
        }
        const std::string keptWhy = std::strerror(errno);
        if (m_moveFailures.insert(name).second) {
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once per list
            logError("[PLAYLISTMGR] Could not move priority playlist " + ZEV_logger::cleanLogText(full) + " to " +
                     ZEV_logger::cleanLogText(target) + " because " + ZEV_logger::cleanLogText(why) +
                     ", nor rename it because " + keptWhy + "; the list is skipped");
        }
    }
    return std::string();
}

playlistManager::archiveMove playlistManager::moveToArchive(const std::string &from, const std::string &to,
                                                            const fileStamp &settled, std::string &placed,
                                                            std::string &why)
{
    if (moveFileToFreeName(from, to, placed)) {
        return archiveMove::moved;
    }
    if (errno != EXDEV) {
        why = std::strerror(errno);
        return archiveMove::failed;
    }
    // Across file systems the list is copied, so it is read whole: within
    // the bound of a list file. The copy is written under a name of its own
    // and then given a free archive name.
    const regularFileRead read = readRegularFile(from, maxListFileBytes);
    if (!read.ok()) {
        why = "the file " + read.why;
        return archiveMove::failed;
    }
    std::string copy;
    try {
        numberedFile written = createNumberedFile(to + ".part-");
        copy = written.path;
        const bool whole = std::fwrite(read.bytes.data(), 1, read.bytes.size(), written.file.get()) ==
                               read.bytes.size() &&
                           flushToDisk(written.file.get());
        const int error = errno;
        written.file.reset();
        if (!whole) {
            why = std::strerror(error);
            unlink(copy.c_str());
            return archiveMove::failed;
        }
        std::error_code ignored;  // readable by all, as a moved list is
        std::filesystem::permissions(std::filesystem::u8path(copy), std::filesystem::perms(0644), ignored);
    } catch (const fileReplaceError &e) {
        why = e.systemError() != 0 ? std::strerror(e.systemError()) : e.what();
        return archiveMove::failed;
    } catch (const std::exception &e) {
        why = e.what();
        if (!copy.empty()) {
            unlink(copy.c_str());
        }
        return archiveMove::failed;
    }
    // The original goes only when it is still the file that settled: one
    // its writer took up again is left to it.
    if (!(fileStampOf(from) == settled)) {
        unlink(copy.c_str());
        return archiveMove::changed;
    }
    if (!moveFileToFreeName(copy, to, placed)) {
        why = std::strerror(errno);
        unlink(copy.c_str());
        return archiveMove::failed;
    }
    if (unlink(from.c_str()) != 0) {
        // The list would be found again; take the copy back out.
        why = std::strerror(errno);
        unlink(placed.c_str());
        return archiveMove::failed;
    }
    return archiveMove::moved;
}

void playlistManager::installPriorityPlaylist(const uniString::utf8 &path, mainLock &held)
{
    if (gConfig.playlistdebug()) {
        logDebug("[PLAYLISTMGR] Installing priority playlist " + ZEV_logger::cleanLogText(path.toStdString()));
    }
    // Named after the list: "news" for news.lst, kept as news.lst.unarchived too.
    std::string stem = fileNameOfPath(path).toStdString();
    stem = stem.substr(0, stem.rfind(".lst"));
    const uniString::utf8 name(stem + "_" + std::to_string(std::rand()));
    // Its relative entries count from the folder it was dropped into, as
    // its writer meant them, wherever it was moved to.
    const std::string droppedInto = m_priorityDir.toStdString();
    try {
        _registerPlaylist(name, path, gConfig.calculatereplaygain(), held, false, droppedInto);
        m_priorityLists.insert(name);
    } catch (const std::exception &e) {
        logError("[PLAYLISTMGR] " + ZEV_logger::cleanLogText(e.what()));
        return;
    }
    _activatePlaylist(queuedPlaylist::priorityId, name, false, priorityListPriority, false, 0,
                      static_cast<std::time_t>(wallSeconds()), held);
}
