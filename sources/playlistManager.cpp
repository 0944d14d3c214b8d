#include "sources/playlistManager.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "sources/calendarMgr.h"
#include "sources/remoteApp.h"

std::atomic<bool> reloadPlaylistFlag{false};
std::atomic<playlistManager *> processPlaylistManager{nullptr};

namespace {

const char *flagText(bool flag)
{
    return flag ? "1" : "0";
}

std::string str(const uniString::utf8 &text)
{
    return text.toStdString();
}

// A playlist name or path as a log line shows it: names come from list
// files, folders and admin requests, and may hold any byte.
std::string shownText(const uniString::utf8 &text) { return ZEV_logger::cleanLogText(text.toStdString()); }

// Inserts before the first element of lower or equal priority.
template <class PTR>
void insertByPriority(std::list<PTR> &queue, PTR element)
{
    auto it = queue.begin();
    while (it != queue.end() && (*it)->m_priority > element->m_priority) {
        ++it;
    }
    queue.insert(it, std::move(element));
}

// The folder part of a path ("." for a bare name).
std::string folderOf(const std::string &path)
{
    const std::string::size_type slash = path.find_last_of(playlistFolderSeparators);
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// "/", or a drive's root such as "C:\", as realPath gives them.
bool isFileSystemRoot(const std::string &resolved)
{
    return resolved.size() == 1 || (resolved.size() <= 3 && resolved.size() >= 2 && resolved[1] == ':');
}

} // namespace

bool playlistManager::namesAudioFile(const uniString::utf8 &path)
{
    static const char *const audioExtensions[] = {"mp3", "mpeg", "wav", "flac", "ogg", "aac", "aacp"};
    const uniString::utf8 extension = toLower(fileExtension(path));
    for (const char *audio : audioExtensions) {
        if (extension == audio)
            return true;
    }
    return false;
}

playlistManager::playlistManager(std::atomic<bool> *reloadFlag)
    : m_reloadFlag(reloadFlag ? reloadFlag : &reloadPlaylistFlag)
{
}

playlistManager::~playlistManager() = default;

void playlistManager::setup(const uniString::utf8 &mainPath, const uniString::utf8 &priorityDir,
                            const uniString::utf8 &archiveDir)
{
    mainLock lock(m_lock);
    m_mainPath = mainPath;
    m_priorityDir = priorityDir;
    m_archiveDir = archiveDir;
    {
        scopedLock<ZEV_namespace::mutex> cl(m_cacheLock);
        m_stationFolders.push_back(priorityDir.toStdString());
        m_stationFolders.push_back(archiveDir.toStdString());
        if (!mainPath.empty())
            m_stationFolders.push_back(folderOf(mainPath.toStdString()));
    }

    // The folders get their separator ("/", on Windows a backslash) first:
    // without a master playlist the priority folder still works.
    for (uniString::utf8 *folder : {&m_priorityDir, &m_archiveDir}) {
        if (!folder->empty() && folder->back() != '/' && folder->back() != folderSeparator) {
            *folder += folderSeparator;
        }
    }
    if (namesAudioFile(mainPath)) {
        logError("[PLAYLISTMGR] Playlist file's extension matches supported source media files - aborting "
                 "playlist loading");
        return;
    }
    if (mainPath.empty()) {
        // No master playlist configured: the station runs on calendar and
        // priority lists (or live sources) alone.
        logInfo("[PLAYLISTMGR] No main playlist file set");
        return;
    }
    m_mainName = stripFileExtension(fileNameOfPath(mainPath));
    const uniString::utf8 mainName = m_mainName;
    (void)mainFileUnchanged(lock);  // what the read below says is said
    try {
        _registerPlaylist(mainName, mainPath, gConfig.calculatereplaygain(), lock);
    } catch (const playlistLoadStopped &e) {
        // The run ends before it began: no failed start.
        logInfo("[PLAYLISTMGR] " + ZEV_logger::cleanLogText(e.what()));
        return;
    }
    _activatePlaylist(queuedPlaylist::masterId, mainName, true, 0, gConfig.shuffle() != 0, 0,
                      static_cast<std::time_t>(wallSeconds()), lock);
}

void playlistManager::registerPlaylists(const registryMap &playlists, const std::set<uniString::utf8> &fromApi)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    scopedLock<ZEV_namespace::mutex> cl(m_cacheLock);
    for (const auto &pair : playlists) {
        const bool added = m_registry.insert(pair).second;
        if (fromApi.count(pair.first) == 0) {
            m_stationFolders.push_back(folderOf(pair.second.toStdString()));
        } else if (added) {
            m_apiLists.insert(pair.first);
        }
    }
}

bool playlistManager::inStationFolders(const std::string &path)
{
    std::vector<std::string> folders;
    {
        scopedLock<ZEV_namespace::mutex> cl(m_cacheLock);
        folders = m_stationFolders;
    }
    // Resolved without the lock: the paths may lie on a slow disk.
    const std::string file = realPath(path);
    if (file.empty())
        return false;
    folders.push_back(".");  // the working folder
    for (const std::string &folder : folders) {
        const std::string resolved = folder.empty() ? std::string() : realPath(folder);
        if (resolved.empty() || isFileSystemRoot(resolved))
            continue;
        if (file.compare(0, resolved.size() + 1, resolved + folderSeparator) == 0)
            return true;
    }
    return false;
}

void playlistManager::registerPlaylist(const uniString::utf8 &name, const uniString::utf8 &path, bool replayGain,
                                       bool throughApi)
{
    mainLock lock(m_lock);
    _registerPlaylist(name, path, replayGain, lock, throughApi);
}

void playlistManager::_registerPlaylist(const uniString::utf8 &name, const uniString::utf8 &path, bool replayGain,
                                        mainLock &held, bool throughApi, const std::string &entryFolder)
{
    const bool debug = gConfig.playlistdebug();
    if (debug) {
        logDebug("[PLAYLISTMGR] Registering playlist " + shownText(name) + ":" + shownText(path) + " : " +
                 flagText(replayGain));
    }
    if (replayGain) {
        const songList files = unlocked(held, [&] { return readPlaylist(path, entryFolder, false); });
        measureNewFiles(name, files, held);
    }
    m_registry[name] = path;
    m_priorityLists.erase(name);
    if (entryFolder.empty()) {
        m_entryFolders.erase(name);
    } else {
        m_entryFolders[name] = entryFolder;
    }
    if (throughApi) {
        m_apiLists.insert(name);
    } else {
        m_apiLists.erase(name);
    }
    if (debug) {
        logDebug("[PLAYLISTMGR] " + registryText());
    }
}

void playlistManager::deletePlaylist(const uniString::utf8 &name, bool deleteFile)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    _deletePlaylist(name, deleteFile);
}

void playlistManager::_deletePlaylist(const uniString::utf8 &name, bool deleteFile)
{
    if (name == m_mainName) {
        throw std::runtime_error("You cannot delete the main playlist");
    }
    const auto found = m_registry.find(name);
    if (found == m_registry.end()) {
        throw std::runtime_error(str(name) + " not found");
    }
    const bool debug = gConfig.playlistdebug();
    if (debug) {
        logDebug("[PLAYLISTMGR] Deleting playlist " + shownText(name) + " : " + flagText(deleteFile));
    }
    const uniString::utf8 path = found->second;
    m_registry.erase(found);
    m_apiLists.erase(name);
    m_priorityLists.erase(name);
    m_entryFolders.erase(name);
    if (deleteFile) {
        removeFile(path);
    }
    m_measured.erase(name);
    bool dropped = false;
    for (auto it = m_replayGainQueue.begin(); it != m_replayGainQueue.end();) {
        if ((*it)->m_name == name) {
            it = m_replayGainQueue.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    if (dropped) {
        logInfo("[PLAYLISTMGR] Deactivating playlist for replay gain " + shownText(name));
    } else {
        logInfo("[PLAYLISTMGR] Could not deactivate playlist for replay gain with name " + shownText(name) +
                ". It was not found.");
    }
    if (debug) {
        logDebug("[PLAYLISTMGR] " + registryText());
    }
}

songList playlistManager::loadPlaylistEntries(const uniString::utf8 &name)
{
    uniString::utf8 path;
    std::string entryFolder;
    {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        const auto found = m_registry.find(name);
        if (found == m_registry.end()) {
            throw std::runtime_error(str(name) + " not found");
        }
        path = found->second;
        const auto folder = m_entryFolders.find(name);
        if (folder != m_entryFolders.end()) {
            entryFolder = folder->second;
        }
    }
    // A file moved out of the station's folders since it was registered
    // (a link put in its place) is not read into a reply.
    if (fileExists(path) && !inStationFolders(path.toStdString())) {
        throw std::runtime_error("playlist file " + str(path) + " lies outside the station's folders");
    }
    return readPlaylist(path, entryFolder, false);
}

songList playlistManager::readRegistered(const uniString::utf8 &name, const uniString::utf8 &path, mainLock &held,
                                         bool quiet)
{
    const auto folder = m_entryFolders.find(name);
    const std::string entryFolder = folder == m_entryFolders.end() ? std::string() : folder->second;
    return unlocked(held, [&] { return readPlaylist(path, entryFolder, quiet); });
}

void playlistManager::getPlaylists(registryMap &registry, uniString::utf8 &current, uniString::utf8 &mainName)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    registry = m_registry;
    current = m_queue.empty() ? uniString::utf8() : m_queue.front()->m_name;
    mainName = m_mainName;
}

std::set<uniString::utf8> playlistManager::apiPlaylists()
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_apiLists;
}

std::set<uniString::utf8> playlistManager::priorityPlaylists()
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_priorityLists;
}

void playlistManager::getStatus(uniString::utf8 &name, uniString::utf8 &path, uniString::utf8 &song,
                                uniString::utf8 &nextSong)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    name.clear();
    path.clear();
    if (!m_queue.empty()) {
        name = m_queue.front()->m_name;
        const auto found = m_registry.find(name);
        if (found != m_registry.end()) {
            path = found->second;
        }
    }
    song = m_current.m_song.path;
    nextSong = m_current.m_lookAhead.empty() ? uniString::utf8() : m_current.m_lookAhead.front().path;
}

bool playlistManager::activatePlaylist(int32_t id, const uniString::utf8 &name, bool loop, int32_t priority,
                                       bool shuffle, int32_t duration, std::time_t now, bool reportRefusal,
                                       int32_t activation)
{
    mainLock lock(m_lock);
    return _activatePlaylist(id, name, loop, priority, shuffle, duration, now, lock, false, reportRefusal,
                             activation);
}

bool playlistManager::_activatePlaylist(int32_t id, const uniString::utf8 &name, bool loop, int32_t priority,
                                        bool shuffle, int32_t duration, std::time_t now, mainLock &held,
                                        bool keepWhenEmpty, bool reportRefusal, int32_t activation, bool quiet)
{
    const bool debug = gConfig.playlistdebug();
    if (debug) {
        logDebug("[PLAYLISTMGR] Activating playlist=" + shownText(name) + " id=" + std::to_string(id) +
                 " loop=" + flagText(loop) + " prior=" + std::to_string(priority) + " shuffle=" + flagText(shuffle) +
                 " dur=" + std::to_string(duration) + " curt=" + std::to_string(static_cast<int64_t>(now)));
    }
    bool result = false;
    try {
        const auto found = m_registry.find(name);
        if (found == m_registry.end()) {
            throw std::runtime_error("not registered (make sure to use the symbolic name for the playlist "
                                     "(playlistfilename_XX for the playlist)");
        }
        const uniString::utf8 path = found->second;
        songList entries = readRegistered(name, path, held, quiet);
        if (m_apiLists.count(name) != 0) {
            std::size_t commands = 0;
            entries = entries.withoutCommands(commands);
            if (commands > 0) {
                logWarning("[PLAYLISTMGR] Playlist " + shownText(name) + " came through the admin API: its " +
                           std::to_string(commands) + " command entries (#!) are skipped");
            }
        }
        if (keepWhenEmpty && entries.empty()) {
            // A script that rewrites the list leaves it empty for a moment:
            // the station plays on from the list it has (and a list that
            // had no entries either stays as it was).
            const auto playing = std::find_if(m_queue.begin(), m_queue.end(),
                                              [id](const auto &element) { return element->m_id == id; });
            if (playing != m_queue.end()) {
                m_reloadRetry = !(*playing)->m_entries.empty();
                return false;
            }
        }
        if (gConfig.calculatereplaygain()) {
            measureNewFiles(name, entries, held);
        }
        const std::time_t stop = duration != 0 ? now + duration : 0;
        auto element = std::make_shared<queuedPlaylist>(name, priority, loop, shuffle, id, stop, entries);
        element->m_activation = activation;
        if (id == queuedPlaylist::masterId) {
            for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
                if ((*it)->m_id == queuedPlaylist::masterId) {
                    (*it)->abortCommands();         // they end now, on their own threads,
                    m_retiredLists.push_back(*it);  // and are reaped by the next nextSong(), unlocked
                    m_queue.erase(it);
                    break;
                }
            }
        }
        insertByPriority(m_queue, std::move(element));
        result = true;
        notifyChange();
    } catch (const playlistLoadStopped &e) {
        logInfo("[PLAYLISTMGR] " + ZEV_logger::cleanLogText(e.what()));
    } catch (const std::exception &e) {
        if (reportRefusal) {
            logError("[PLAYLISTMGR] Could not activate playlist `" + shownText(name) + "' because " +
                     ZEV_logger::cleanLogText(e.what()));
        }
    } catch (...) {
        if (reportRefusal) {
            logError("[PLAYLISTMGR] Could not activate playlist `" + shownText(name) +
                     "' because of an unknown exception");
        }
    }
    if (debug) {
        logDebug("[PLAYLISTMGR] Playlist queue: " + queueText());
    }
    return result;
}

void playlistManager::measureNewFiles(const uniString::utf8 &name, const songList &entries, mainLock &held)
{
    const auto known = m_measured.find(name);
    const songList before = known == m_measured.end() ? songList() : known->second;
    const songList fresh = unlocked(held, [&] { return entries.filesNotIn(before); });
    m_measured[name] = entries;
    if (fresh.empty()) {
        return;
    }
    insertByPriority(m_replayGainQueue, std::make_unique<replayGainPlaylist>(name, fresh));
    notifyChange();
}

void playlistManager::reloadMaster(mainLock &held)
{
    const bool retry = m_reloadRetry;
    m_reloadRetry = false;
    invalidateMainCache();
    if (m_mainName.empty()) {
        return;
    }
    const uniString::utf8 mainName = m_mainName;
    // A reload asked for says what it reads; one tried again at each song
    // (the file was found empty) says it only when the file has changed.
    const bool quiet = mainFileUnchanged(held) && retry;
    const bool replaced = _activatePlaylist(queuedPlaylist::masterId, mainName, true, 0, gConfig.shuffle() != 0, 0,
                                            static_cast<std::time_t>(wallSeconds()), held, true, true, 0, quiet);
    if (m_reloadRetry && !retry) {
        logWarning("[PLAYLISTMGR] The reloaded playlist file " + shownText(m_mainPath) +
                   " has no entries; the playing list plays on and the file is read again at the next song");
    } else if (replaced && retry) {
        logInfo("[PLAYLISTMGR] The playlist file " + shownText(m_mainPath) + " has entries again and plays");
    }
}

bool playlistManager::mainListWithoutEntries() const
{
    if (m_mainName.empty()) {
        return false;
    }
    const auto master = std::find_if(m_queue.begin(), m_queue.end(), [](const auto &element) {
        return element->m_id == queuedPlaylist::masterId;
    });
    return master == m_queue.end() || (*master)->m_entries.empty();
}

void playlistManager::readMainListAgain(mainLock &held)
{
    invalidateMainCache();
    const uniString::utf8 mainName = m_mainName;
    // Its refusal was logged when the station started; it is tried again
    // at each attempt, quietly: what the read finds (a refusal, entries
    // that name no file to play) is said again only when the file has
    // changed (it was written, or came or went).
    const bool quiet = mainFileUnchanged(held);
    if (_activatePlaylist(queuedPlaylist::masterId, mainName, true, 0, gConfig.shuffle() != 0, 0,
                          static_cast<std::time_t>(wallSeconds()), held, true, !quiet, 0, quiet) &&
        !mainListWithoutEntries()) {
        logInfo("[PLAYLISTMGR] The playlist file " + shownText(m_mainPath) + " has entries now and plays");
    }
}

bool playlistManager::mainFileUnchanged(mainLock &held)
{
    const std::string path = m_mainPath.toStdString();
    const fileStamp now = unlocked(held, [&] { return fileStampOf(path); });
    const bool same = now.known ? now == m_mainStamp : !m_mainStamp.known;
    m_mainStamp = now;
    return same;
}

void playlistManager::takeArrivedFiles(mainLock &held)
{
    const auto master = std::find_if(m_queue.begin(), m_queue.end(), [](const auto &element) {
        return element->m_id == queuedPlaylist::masterId;
    });
    if (master == m_queue.end() || !(*master)->m_passDone) {
        return;
    }
    (*master)->m_passDone = false;
    songList list;
    std::shared_ptr<const missingEntries> missing;
    uint64_t generation = 0;
    {
        scopedLock<ZEV_namespace::mutex> cl(m_cacheLock);
        if (!m_mainCacheValid || !m_mainMissing) {
            return;
        }
        list = m_mainCache;
        missing = m_mainMissing;
        generation = m_mainCacheGeneration;
    }
    missingEntries still;
    if (!unlocked(held, [&] { return placeArrivedFiles(list, *missing, still); })) {
        return;
    }
    {
        scopedLock<ZEV_namespace::mutex> cl(m_cacheLock);
        // A reload asked for meanwhile reads the file anew instead.
        if (!m_mainCacheValid || generation != m_mainCacheGeneration) {
            return;
        }
        m_mainCache = list;
        m_mainMissing = still.places.empty() ? nullptr : std::make_shared<const missingEntries>(std::move(still));
    }
    const uniString::utf8 mainName = m_mainName;
    _activatePlaylist(queuedPlaylist::masterId, mainName, true, 0, gConfig.shuffle() != 0, 0,
                      static_cast<std::time_t>(wallSeconds()), held);
}

void playlistManager::invalidateMainCache()
{
    scopedLock<ZEV_namespace::mutex> cl(m_cacheLock);
    m_mainCacheValid = false;
    ++m_mainCacheGeneration;
}

void playlistManager::notifyChange()
{
    ++m_changes;
    m_changed.notify();
}

void playlistManager::deactivatePlaylist(int32_t id, bool windowOver)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    bool found = false;
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        if ((*it)->m_id == id) {
            logInfo("[PLAYLISTMGR] Deactivating playlist=" + shownText((*it)->m_name) + " id=" + std::to_string(id));
            if (windowOver) {
                noteWindowMissed(**it);
            }
            (*it)->abortCommands();         // they end now, on their own threads,
            m_retiredLists.push_back(*it);  // and are reaped by the next nextSong(), unlocked
            m_queue.erase(it);
            found = true;
            break;
        }
    }
    if (!found) {
        logInfo("[PLAYLISTMGR] Could not deactivate playlist with calendar id " + std::to_string(id) +
                ". It was not found.");
    }
    if (gConfig.playlistdebug()) {
        logDebug("[PLAYLISTMGR] \n" + queueText());
    }
}

bool playlistManager::extendPlaylist(int32_t id, std::time_t stop)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    for (const std::shared_ptr<queuedPlaylist> &element : m_queue) {
        if (element->m_id == id) {
            element->m_stop = stop;
            return true;
        }
    }
    return false;
}

void playlistManager::noteWindowMissed(const queuedPlaylist &list)
{
    if (list.m_id >= 1 && !list.m_handedOut) {
        logWarning("[PLAYLISTMGR] The window of calendar event id=" + std::to_string(list.m_id) +
                   " passed before any song of playlist `" + shownText(list.m_name) +
                   "' began: a playlist event takes the air only at a song change in its window");
    }
}

nextSongSet playlistManager::nextSong()
{
    nextSongSet set;
    std::vector<std::pair<int32_t, int32_t>> finishedIds;  // the id and the activation
    // Activations and commands dropped here or since the last call: they
    // go after the main lock is released, as ending a command waits for its
    // process (one stuck in a hung read holds no lock of the manager).
    std::vector<std::shared_ptr<queuedPlaylist>> retiredLists;
    std::vector<std::unique_ptr<remoteCommand>> retiredCommands;
    {
        scopedLock<ZEV_namespace::mutex> oneAtATime(m_nextLock);
        mainLock lock(m_lock);
        // Cleared before the read: a reload asked for meanwhile reads again.
        if (m_reloadFlag->exchange(false) || m_reloadRetry) {
            reloadMaster(lock);
        } else if (mainListWithoutEntries()) {
            readMainListAgain(lock);
        } else {
            takeArrivedFiles(lock);
        }
        scanPriorityFolder(lock);
        // A song handed out and not reported failed has played.
        if (const std::shared_ptr<queuedPlaylist> from = m_handedFrom.lock()) {
            if (!m_lastSongFailed) {
                from->m_failuresInRow = 0;
                from->m_played = true;
            }
        }
        m_lastSongFailed = false;

        const std::time_t now = static_cast<std::time_t>(wallSeconds());
        const int32_t lookAhead = gConfig.nextlookahead();
        const queuedPlaylist::commandWait wait = [&lock](const std::function<std::string()> &work) {
            return unlocked(lock, work);
        };
        std::vector<uniString::utf8> finishedPriority;
        // The main list is never dropped: when it gives no song, the lists
        // below it are asked, and it is asked again at the next call. A list
        // whose commands are still running when it has nothing else to give
        // is passed over too (deferred), so that the lists below it play
        // meanwhile; only when no list gives a song is the first of them
        // waited for.
        std::shared_ptr<queuedPlaylist> passedMaster;
        std::vector<std::shared_ptr<queuedPlaylist>> deferred;
        bool mayDefer = true;
        for (;;) {
            const auto first = std::find_if(m_queue.begin(), m_queue.end(), [&](const auto &element) {
                return element != passedMaster && std::find(deferred.begin(), deferred.end(), element) == deferred.end();
            });
            if (first == m_queue.end()) {
                if (mayDefer && !deferred.empty() && !stopFlag()) {
                    mayDefer = false;
                    deferred.clear();
                    continue;
                }
                break;
            }
            // Held here too: a command runs unlocked, and meanwhile the
            // activation may leave the queue or others may come before it.
            const std::shared_ptr<queuedPlaylist> head = *first;
            const bool failedPass = head->m_id != queuedPlaylist::masterId && givenUp(*head);
            if (!failedPass && (head->m_stop == 0 || head->m_stop >= now)) {
                set = head->next(lookAhead, wait, mayDefer);
                for (std::unique_ptr<remoteCommand> &command : head->takeRetired()) {
                    retiredCommands.push_back(std::move(command));
                }
                if (!set.m_song.path.empty()) {
                    head->m_handedOut = true;
                    m_handedFrom = head;
                    break;
                }
                if (head->m_commandsPending) {
                    deferred.push_back(head);
                    continue;
                }
            }
            set.clear();
            if (head->m_id == queuedPlaylist::masterId) {
                passedMaster = head;
                continue;
            }
            const auto queued = std::find(m_queue.begin(), m_queue.end(), head);
            if (queued == m_queue.end()) {
                continue; // taken off the queue by another caller meanwhile
            }
            if (head->m_id == queuedPlaylist::priorityId) {
                finishedPriority.push_back(head->m_name);
            }
            // Dropped after a whole pass of failures, or run out (or taken
            // over by another list) with every song it handed out failed.
            if (failedPass || (!head->m_played && head->m_failuresInRow > 0)) {
                logWarning("[PLAYLISTMGR] No file of playlist " + shownText(head->m_name) +
                           " could be played; the playlist is dropped");
            }
            finishedIds.emplace_back(head->m_id, head->m_activation);
            logInfo("[PLAYLISTMGR] Deactivating playlist=" + shownText(head->m_name) +
                    " id=" + std::to_string(head->m_id));
            if (head->m_stop != 0 && head->m_stop < now) {
                noteWindowMissed(*head);
            }
            head->abortCommands();
            retiredLists.push_back(head);
            m_queue.erase(queued);
        }
        // A priority list that waits for its command's song, above the list
        // that plays: the song gives way to it once it is ready.
        m_watchCommands = false;
        for (const std::shared_ptr<queuedPlaylist> &waiting : deferred) {
            if (waiting->m_id == queuedPlaylist::priorityId) {
                m_watchCommands = true;
            }
        }
        retiredLists.insert(retiredLists.end(), m_retiredLists.begin(), m_retiredLists.end());
        m_retiredLists.clear();
        for (const uniString::utf8 &name : finishedPriority) {
            try {
                _deletePlaylist(name, false);
            } catch (const std::exception &e) {
                logError("[PLAYLISTMGR] Error unregistering priority playlist " + shownText(name) + " because " +
                         ZEV_logger::cleanLogText(e.what()));
            }
        }
        // A main list that gave no song (none of its entries did, or it has
        // none): the decode thread counts the pass as a failure and asks
        // again after its wait, and the list is read again then.
        set.m_failedPass = set.m_song.path.empty() && !m_mainName.empty() && !stopFlag();
        set.m_emptyList = set.m_failedPass && mainListWithoutEntries();
        m_current = set;
    }
    calendarMgr *calendar = processCalendarManager.load();
    if (calendar) {
        for (const auto &finished : finishedIds) {
            calendar->deactivateByID(finished.first, finished.second);
        }
    }
    return set;
}

bool playlistManager::failedWholePass(const queuedPlaylist &list)
{
    // In list order, as many failures in a row as there are entries hold
    // each entry once. Shuffled, each pass has an order of its own: a run of
    // failures may end one pass and begin the next while a song of each
    // played, so only a run one short of two passes surely holds a whole one.
    const std::size_t entries = std::max<std::size_t>(1, list.m_entries.size());
    return list.m_failuresInRow >= (list.m_shuffle ? 2 * entries - 1 : entries);
}

bool playlistManager::givenUp(const queuedPlaylist &list)
{
    return failedWholePass(list) || list.m_failuresInRow >= maxFailuresInRowOfAList;
}

bool playlistManager::songFailed()
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_lastSongFailed = true;
    const std::shared_ptr<queuedPlaylist> from = m_handedFrom.lock();
    if (!from) {
        return false;  // its list is gone: the next song comes from another
    }
    ++from->m_failuresInRow;
    // Only the master is kept when none of its songs plays: every other list
    // is dropped and hands over to the lists below it, at the latest after
    // maxFailuresInRowOfAList failures, so that a long list of files that
    // fail never keeps the air silent while it is tried entry by entry.
    return from->m_id == queuedPlaylist::masterId && failedWholePass(*from);
}

songFile playlistManager::nextReplayGainFile()
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    songFile file;
    bool found = false;
    while (!m_replayGainQueue.empty()) {
        replayGainPlaylist &head = *m_replayGainQueue.front();
        if (head.m_next < head.m_files.size()) {
            file = head.m_files[head.m_next++];
            found = true;
            break;
        }
        logInfo("[PLAYLISTMGR] Deactivating playlist for replay gain " + shownText(head.m_name));
        m_replayGainQueue.pop_front();
    }
    if (!found) {
        m_headStart.setEvent();
        return file;
    }
    const uint64_t previous = m_replayGainCount++;
    const int32_t runAhead = gConfig.replaygainrunahead();
    if (runAhead <= 0 || previous >= static_cast<uint64_t>(runAhead)) {
        m_headStart.setEvent();
    }
    return file;
}

void playlistManager::headStartDone()
{
    m_headStart.setEvent();
}

void playlistManager::waitForHeadStart()
{
    m_headStart.wait();
}

bool playlistManager::waitForHeadStart(int ms)
{
    return waitForObjectOrStop(m_headStart, ms);
}

std::string playlistManager::registryText() const
{
    std::string text = "Playlist registry: ";
    for (const auto &pair : m_registry) {
        text += "name:" + shownText(pair.first) + " path:" + shownText(pair.second) + "\n";
    }
    return text;
}

std::string playlistManager::queueText() const
{
    std::string text;
    for (const auto &element : m_queue) {
        text += element->debugInfo() + "\n";
    }
    return stripWhitespace(text);
}
