// The priority folder: ".lst" files dropped there play next, once.

#include "sources/playlistManager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

#ifdef _WIN32
// The lists in the folder, in listing order: the names the wide-character
// listing gives for <folder>*.lst that really end in ".lst" (the pattern
// also matches a longer ending through a name's short form). A folder that
// cannot be listed has none.
bool priorityListNames(const std::string &folder, bool, std::vector<std::string> &names)
{
    if (folder.empty())
        return false;
    for (const std::string &path : expandFilePattern(folder + "*.lst", std::string())) {
        const std::string name = fileNameOfPath(uniString::utf8(path)).toStdString();
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".lst") == 0)
            names.push_back(name);
    }
    return true;
}
#else
struct dirCloser {
    void operator()(DIR *d) const noexcept { closedir(d); }
};

// The names in the folder that hold ".lst" anywhere, in listing order; false
// when the folder cannot be opened.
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
        if (name.find(".lst") != std::string::npos) {
            names.push_back(name);
        }
    }
}
#endif

} // namespace

std::string playlistManager::takePriorityList(const std::string &folder, const std::string &archive, bool debug)
{
    // An empty folder option means no priority folder (never the working folder).
    std::vector<std::string> names;
    if (!priorityListNames(folder, debug, names)) {
        return std::string();
    }
    // The first list in listing order that can be moved is installed; one
    // that cannot is passed over (and reported once), so it never blocks the
    // lists behind it.
    for (const std::string &name : names) {
        const std::string full = folder + name;
        if (!isPlainFile(full)) {
            continue;
        }
        if (debug) {
            logDebug("[PLAYLISTMGR] Priority playlist found - " + ZEV_logger::cleanLogText(full));
        }
        std::string target = archive + name;
        std::string why;
        if (!moveToArchive(full, target, why)) {
            if (m_moveFailures.insert(name).second) {
                // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once per list
                logError("[PLAYLISTMGR] Could not move priority playlist " + ZEV_logger::cleanLogText(full) + " to " +
                         ZEV_logger::cleanLogText(target) + " because " + ZEV_logger::cleanLogText(why));
            }
            continue;
        }
        m_moveFailures.erase(name);
        return target;
    }
    return std::string();
}

bool playlistManager::moveToArchive(const std::string &from, const std::string &to, std::string &why)
{
    if (moveFile(from, to)) {
        return true;
    }
    if (errno != EXDEV) {
        why = std::strerror(errno);
        return false;
    }
    // Across file systems the list is copied, so it is read whole: within
    // the bound of a list file.
    const regularFileRead read = readRegularFile(from, maxListFileBytes);
    if (!read.ok()) {
        why = "the file " + read.why + "; the list is skipped";
        return false;
    }
    try {
        replaceFileContent(to, read.bytes, 0644);
    } catch (const std::exception &) {
        why = std::strerror(EIO);
        return false;
    }
    if (unlink(from.c_str()) != 0) {
        // The list would be found again; take the copy back out.
        why = std::strerror(errno);
        unlink(to.c_str());
        return false;
    }
    return true;
}

void playlistManager::installPriorityPlaylist(const uniString::utf8 &path, mainLock &held)
{
    if (gConfig.playlistdebug()) {
        logDebug("[PLAYLISTMGR] Installing priority playlist " + ZEV_logger::cleanLogText(path.toStdString()));
    }
    const uniString::utf8 name =
        stripFileExtension(fileNameOfPath(path)) + uniString::utf8("_" + std::to_string(std::rand()));
    try {
        _registerPlaylist(name, path, gConfig.calculatereplaygain(), held);
    } catch (const std::exception &e) {
        logError("[PLAYLISTMGR] " + ZEV_logger::cleanLogText(e.what()));
        return;
    }
    _activatePlaylist(queuedPlaylist::priorityId, name, false, priorityListPriority, false, 0,
                      static_cast<std::time_t>(wallSeconds()), held);
}
