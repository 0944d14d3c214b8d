#pragma once
// The playlist manager: decides which file the decode thread plays next.
//
// It keeps a registry of named playlist files, a queue of active playlists
// ordered by priority (the master playlist, calendar activations, priority
// lists dropped into the priority folder), and for the playlist at the head
// of the queue hands out one nextSongSet at a time. It feeds the replay-gain
// calculator with files ahead of playback and owns the head-start event on
// which the audio threads wait before the first song.
//
// Thread-safe. The main lock guards everything but the master playlist's
// cache, which has a cache lock of its own, always taken after the main
// lock. The manager never calls the calendar manager while it holds the main
// lock (the calendar lock comes first). No file is read and no command run
// under either lock: every operation that reads playlist files (setup,
// registration with replay gain, activation, nextSong) reads them with the
// main lock released and takes it again to commit what it read, and the
// cache lock is held only to look into the cache and to fill it, so a slow
// disk or a list on a pipe never holds up the decode thread's nextSong()
// behind a calendar event or an admin route. nextSong() calls run one at a
// time (under a lock of their own, taken before the main lock) and do their
// slow work unlocked too: reading playlist files, looking into and moving
// lists out of the priority folder, running the remote commands of "#!"
// entries.
//
// An activation is queued, and a registration entered, once its file has
// been read: among activations of one priority, the one whose read ended
// last plays first.
//
// Ordering of both queues: a new element goes before the first element of
// lower or equal priority, so the highest priority comes first and, among
// equal priorities, the newest.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/playlistSource.h"
#include "audio/songFile.h"
#include "foundation/fileUtils.h"
#include "foundation/syncObjects.h"
#include "foundation/uniString.h"
#include "foundation/wakeSignal.h"
#include "sources/queuedPlaylist.h"

// The characters that separate folders in a playlist's path.
#ifdef _WIN32
inline constexpr char playlistFolderSeparators[] = "/\\";  // either slash in a Windows path
#else
inline constexpr char playlistFolderSeparators[] = "/";
#endif

// Thrown by playlistManager::loadPlaylist when a stop ends a read.
class playlistLoadStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class playlistManager : public playlistSource {
public:
    typedef std::map<uniString::utf8, uniString::utf8> registryMap;

    // The queue's priority of a list dropped into the priority folder.
    static constexpr int32_t priorityListPriority = 101;
    // How long a list in the priority folder must stay unchanged (in size
    // and time of last change) before it is taken: seen so by two scans
    // that far apart, or last written that long ago when first seen.
    static constexpr int64_t priorityListSettleMilliseconds = 5000;
    // Songs in a row that fail before a list other than the master is
    // dropped (a shorter list: all of its songs).
    static constexpr std::size_t maxFailuresInRowOfAList = 10;
    // The longest playlist line read; longer lines are skipped with a warning.
    static constexpr std::size_t maxLineBytes = 4096;
    // The largest playlist file read (a list file, a list of the priority
    // folder): 256 MiB, a million entries of some 250 bytes. A larger file,
    // or one that is no regular file, is refused and the list skipped.
    static constexpr std::uint64_t maxListFileBytes = 256u << 20;

    // Empty registry and queues, cache not valid, head start clear.
    // reloadFlag is the process-wide reload request (reloadPlaylistFlag by
    // default), read and cleared by nextSong(); finished calendar
    // activations are handed to processCalendarManager (when set).
    explicit playlistManager(std::atomic<bool> *reloadFlag = nullptr);

    // Whether a main playlist file's name ends in an audio file's extension:
    // such a file is a song, not a list, and no list is loaded from it.
    static bool namesAudioFile(const uniString::utf8 &path);
    ~playlistManager() override;
    playlistManager(const playlistManager &) = delete;
    playlistManager &operator=(const playlistManager &) = delete;

    // Stores the master playlist path and the two folders (each given a
    // trailing "/"), registers the master playlist (with the
    // `calculatereplaygain` flag) and queues it: id -1, loop on, priority 0,
    // shuffle from the `shuffle` option. A master path with an audio-file
    // extension is refused with a logged error and leaves no master playlist.
    // A failure to read the master file (only with the replay-gain flag) is
    // thrown; a stop during that read leaves no master playlist.
    void setup(const uniString::utf8 &mainPath, const uniString::utf8 &priorityDir,
               const uniString::utf8 &archiveDir);

    // Adds every pair whose name is not registered yet; reads nothing. These
    // are the configured playlists, whose folders are station folders; those
    // named in fromApi came through the admin API in an earlier run and are
    // registered as such (see registerPlaylist), their folders left out.
    void registerPlaylists(const registryMap &playlists,
                           const std::set<uniString::utf8> &fromApi = std::set<uniString::utf8>());
    // Whether path names an existing file that, with every link and "." or
    // ".." resolved, lies inside one of the station's own folders: the
    // working folder, the priority and archive folders, and the folders of
    // the master playlist and of the configured playlists. A folder that
    // resolves to the root of a file system counts for none. Only the text
    // of a playlist in these folders is ever quoted in a log line.
    bool inStationFolders(const std::string &path);

    // Registers (or re-points) a name. With replayGain the file is read at
    // once, with the main lock released (its errors are thrown and nothing
    // is registered), and its files are queued for the replay-gain
    // calculator. With `calculatereplaygain` on, every later read of a
    // playlist for playing (an activation, a reload of the master) queues
    // the files that the name's last queued read did not hold. A list that
    // came throughApi (the admin API) never runs commands: its "#!" entries
    // are skipped at each activation, with a warning, as the file may
    // change after it was checked; any other registration of the name
    // (the configuration, the priority folder) lifts that.
    void registerPlaylist(const uniString::utf8 &name, const uniString::utf8 &path, bool replayGain,
                          bool throughApi = false);

    // Unregisters a name, removing the file too when deleteFile is set, and
    // drops its files from the replay-gain queue (every queued read of it). Throws "You cannot delete
    // the main playlist" and "<name> not found". Queued activations of the
    // name play on.
    void deletePlaylist(const uniString::utf8 &name, bool deleteFile);

    // Reads the named playlist's file (the main lock is released first), for
    // the admin API. Throws "<name> not found", "playlist file <path> lies
    // outside the station's folders" (see inStationFolders) and the reader's
    // errors.
    songList loadPlaylistEntries(const uniString::utf8 &name);

    // The whole registry, the name of the playlist at the head of the queue
    // (empty when none) and the master playlist's name.
    void getPlaylists(registryMap &registry, uniString::utf8 &current, uniString::utf8 &mainName);
    // The names in the registry that came through the admin API.
    std::set<uniString::utf8> apiPlaylists();
    // The names in the registry of lists taken from the priority folder:
    // they play once and belong to no configuration.
    std::set<uniString::utf8> priorityPlaylists();

    // The head playlist's name and registered path (empty when none), the
    // path of the song last handed out and of its first look-ahead entry.
    void getStatus(uniString::utf8 &name, uniString::utf8 &path, uniString::utf8 &song,
                   uniString::utf8 &nextSong);

    // Queues an activation of a registered playlist; stop = now + duration
    // when duration is not 0. The master's id (-1) replaces the previous
    // master activation. False (with the error logged) when the name is not
    // registered or its file cannot be read; with reportRefusal false that
    // error is not logged (told before). The file is read with the main
    // lock released. A calendar event gives the number of its activation,
    // which the calendar is handed back with the id when the list leaves
    // the queue (calendarMgr::deactivateByID).
    bool activatePlaylist(int32_t id, const uniString::utf8 &name, bool loop, int32_t priority, bool shuffle,
                          int32_t duration, std::time_t now, bool reportRefusal = true, int32_t activation = 0);

    // Drops the first queued activation that carries the calendar id.
    // windowOver tells that its event's time is over: an activation that
    // leaves the queue so, or at a song change after its stop time, before
    // any of its songs was handed out says so in one line.
    void deactivatePlaylist(int32_t id, bool windowOver = false);

    // Moves the stop time of the first queued activation that carries the
    // calendar id (its event runs on into a window that follows on); false
    // when none is queued.
    bool extendPlaylist(int32_t id, std::time_t stop);

    // The next set for the decode thread: reloads the master when the
    // reload flag is set (a read that gives no entry while the master list
    // has entries keeps that list, with one warning, and the file is read
    // again at each next song until it has entries), looks into the priority folder, takes the set from
    // the head of the queue (dropping expired and exhausted activations;
    // the master is never dropped: when it gives no song the lists below it
    // are asked, and it is asked again at the next call), unregisters
    // finished priority lists and, after the main lock is released, hands
    // the ids of finished activations to the calendar. An empty song means
    // nothing is playable; m_failedPass tells that a master playlist is
    // configured and gave no song: none in a whole pass over its entries,
    // or it has none (its files, or its file, were not there when it was
    // read; m_emptyList then). Such a master is read again at each call
    // until it has entries; one that has entries has those of its entries
    // whose files were missing looked at again after each whole pass, and
    // the files that came since play from the next pass on, at their
    // places in the list (see takeArrivedFiles). A list that has nothing
    // to give but commands still running is passed over for this call (the
    // lists below it play; a priority list's song then gives way once its
    // command has printed, see priorityListSettledMeanwhile); only when no
    // list gives a song is the first such list waited for. Activations
    // that leave the queue have their commands told to end at once and are
    // destroyed (their processes reaped) with the main lock released.
    nextSongSet nextSong() override;

    // The song last handed out could not be played. Counted against the
    // activation that gave it, until a song of it plays: a list other than
    // the master that fails as many songs in a row as it has entries is
    // dropped at the next nextSong() with a warning, and the lists below it
    // play on; a list that leaves the queue with every song it handed out
    // failed gets the same warning. True only when the master has failed a
    // whole pass (nothing else is left to try).
    bool songFailed() override;

    // A list the last look at the priority folder found still being written
    // is looked at again at the moment it will have settled: true when it
    // has, and what plays comes after a priority list (so the song that was
    // chosen in its place gives way to it at once). A settled list whose
    // first entry is a command is taken then and its command started; the
    // song plays on until that command has printed its song, and then gives
    // way (true). So does a song that a priority list waiting for its
    // command let play.
    bool priorityListSettledMeanwhile() override;

    // The next file for the replay-gain calculator (empty when none is
    // left). Sets the head start when none is left, or when this is request
    // number `replaygainrunahead` + 1 or later.
    songFile nextReplayGainFile() override;

    // Sets the head-start event; it stays set. Takes no lock.
    void headStartDone() override;
    // Blocks until the head start is set. Takes no lock.
    void waitForHeadStart();
    // Waits at most ms milliseconds (-1: no limit), ending early when the
    // stop flag is set; true when the head start is set.
    bool waitForHeadStart(int ms) override;

    // Counted and notified when a playlist is queued, registered for replay
    // gain or a reload is asked for (notifyChange()).
    uint64_t changeCount() const override { return m_changes.load(); }
    wakeSignal *changeSignal() override { return &m_changed; }
    // Wakes the audio threads that sleep on an empty answer, so that they ask
    // again at once (the reload request calls it after setting its flag).
    void notifyChange();

    // Reads a playlist file into entries (plain lists, PLS, comments,
    // "###!EOF", "#!" remote entries, relative paths, wildcard patterns).
    // An entry gives the files it names that can be played: a folder, a
    // pipe or device, a link to nothing or a file that cannot be read is
    // left out with one line, as a file that is not there. The master file
    // comes from the cache once it has been read, and its entries that
    // named no such file are kept beside it. Throws
    // "no playlist file found <path>", and playlistLoadStopped "the load of
    // the playlist file <path> was stopped after <n> lines" when the stop
    // flag is set or a stop is asked for from outside while it reads. Takes no lock but the cache lock,
    // and that only to look into the cache and to fill it: two reads may
    // run at once. The caller must not hold the main lock.
    songList loadPlaylist(const uniString::utf8 &path);

    // Writes entries as a new list file "<archive folder><name>_<random>.lst"
    // (one entry and "\r\n" a line, created exclusively) and registers it
    // under name as a list that came through the admin API. Throws "Invalid
    // playlist name <name>" for a name that is empty or holds "/", "\\",
    // ".." or NUL, "Invalid playlist entry" for an entry holding CR, LF or
    // NUL, "could not open file <path> for writing", "error writing to
    // file <path>", the reader's errors, and "Entries starting with #! are
    // not accepted" when the file, read back, holds a command entry; nothing
    // is registered and the file is removed then.
    void createPlaylistFile(const uniString::utf8 &name, const std::vector<uniString::utf8> &entries,
                            bool replayGain);

private:
    typedef std::unique_lock<ZEV_namespace::mutex> mainLock;

    // Runs work with the main lock released and takes it again afterwards,
    // also when work throws.
    template <class WORK>
    static auto unlocked(mainLock &held, WORK work) -> decltype(work());

    // loadPlaylist with the folder its relative entries count from (the
    // list's own when empty), and, when quiet, without a line: no progress
    // and no entry that cannot be played (a read that repeats one whose
    // lines were said).
    songList readPlaylist(const uniString::utf8 &path, const std::string &entryFolder, bool quiet);
    // readPlaylist of a registered name: its relative entries count from
    // the folder it was registered with (see _registerPlaylist). Takes no
    // lock; the caller holds m_lock through held and the read runs with it
    // released.
    songList readRegistered(const uniString::utf8 &name, const uniString::utf8 &path, mainLock &held,
                            bool quiet = false);

    // The unlocked cores; the caller holds m_lock through held. Registration
    // and activation read playlist files with the lock released. A list
    // registered with an entryFolder has its relative entries counted from
    // there (a priority list from the folder it was dropped into, wherever
    // it was moved to), at each read, until the name is registered again
    // or deleted.
    void _registerPlaylist(const uniString::utf8 &name, const uniString::utf8 &path, bool replayGain,
                           mainLock &held, bool throughApi = false, const std::string &entryFolder = std::string());
    void _deletePlaylist(const uniString::utf8 &name, bool deleteFile);
    // keepWhenEmpty (a reload of the master): a read that gives no entry
    // leaves a master activation that has entries in place and sets
    // m_reloadRetry instead. quiet reads the file without a line (see
    // readPlaylist).
    bool _activatePlaylist(int32_t id, const uniString::utf8 &name, bool loop, int32_t priority, bool shuffle,
                           int32_t duration, std::time_t now, mainLock &held, bool keepWhenEmpty = false,
                           bool reportRefusal = true, int32_t activation = 0, bool quiet = false);
    // Queues for the replay-gain calculator the files of entries that the
    // last read of the named playlist handed to it did not hold (all of
    // them at its first read); the comparison runs with the lock released.
    void measureNewFiles(const uniString::utf8 &name, const songList &entries, mainLock &held);
    // The reload of the master playlist that nextSong() does when asked.
    void reloadMaster(mainLock &held);
    // Whether a master playlist is configured whose activation has no
    // entries (its files were not there) or could not be queued (its file
    // was not there).
    bool mainListWithoutEntries() const;
    // Reads the master playlist file again for such an activation; a read
    // that gives entries replaces it, one that gives none leaves it.
    void readMainListAgain(mainLock &held);
    // Whether the master file has the stamp it had at the last look (both
    // missing counts as the same), and records the stamp it has now: a read
    // that is tried again on a file that did not change is quiet, so a
    // missing list file or one without a playable entry is said once, and
    // again when it changes. Stats the file with the lock released.
    bool mainFileUnchanged(mainLock &held);
    // Marks the master cache out of date (a reload); takes the cache lock.
    void invalidateMainCache();
    // The entries of the master playlist file that named no file when the
    // file was read, in file order: each entry (its path made whole, or its
    // pattern) and the place its files take in the list (the number of
    // entries before them). Kept as compact as the list itself: a library
    // on a disk that is not mounted may leave most of a long list missing.
    struct missingEntries {
        songList entries;
        std::vector<std::size_t> places;
        // What the log shows in place of an entry of a list whose lines are
        // never quoted; empty when they are.
        std::string hidden;
    };
    // Once the master activation has played a whole pass, looks again at
    // the entries of the master file whose files were missing (only those:
    // the file is not read again) with the main lock released; when files
    // of some are there now, they take their places in the list, each such
    // entry says so in one line, and the master activation is replaced by
    // one of the grown list, from the start of a new pass.
    void takeArrivedFiles(mainLock &held);
    // Puts into list, at their places, the files that entries of missing
    // name now, and gives still the entries that name none yet (their
    // places moved past the files put in before them); one line for each
    // entry that came. True when any did. Takes no lock.
    static bool placeArrivedFiles(songList &list, const missingEntries &missing, missingEntries &still);
    // The caller holds m_nextLock and m_lock through held; the folder is
    // listed and the list moved with m_lock released.
    void scanPriorityFolder(mainLock &held);
    // Moves the first settled list of the priority folder into the archive
    // folder and returns its new path (empty when none). A list that cannot
    // go there is renamed beside itself to "<name>.unarchived" (a name never
    // taken again; numbered like archived names on a clash) and that path returned, the reason logged. Takes no lock
    // but needs m_nextLock held for m_moveFailures and m_pendingLists.
    std::string takePriorityList(const std::string &folder, const std::string &archive, bool debug);
    // Whether a priority list that waits for its command's song above the
    // playing list has it now; clears m_watchCommands when none waits.
    bool priorityListWaitsNoMore();
    void installPriorityPlaylist(const uniString::utf8 &path, mainLock &held);
    // A list in the priority folder as last seen: its stamp and the steady
    // time since which it has had that stamp.
    struct pendingList {
        fileStamp stamp;
        int64_t since = 0;
    };
    // Whether the list has stayed unchanged for priorityListSettleMilliseconds;
    // records it in seen, which becomes m_pendingLists after the scan.
    bool priorityListSettled(const std::string &name, const std::string &path, int64_t now,
                             std::map<std::string, pendingList> &seen);
    // The settled lists of the folder in listing order (false when it cannot
    // be listed); updates m_pendingLists and m_priorityLookAt. Needs
    // m_nextLock held.
    bool settledPriorityLists(const std::string &folder, bool debug, std::vector<std::string> &settled);
    enum class archiveMove { moved, changed, failed };
    // Moves a list from the priority folder into the archive folder without
    // a shell: rename, or across file systems copy and unlink (a list of at
    // most maxListFileBytes), the original only while it still has the
    // settled stamp (changed otherwise, nothing moved). The list goes to
    // `to`, or when that name is taken to `to` + ".2", ".3" and up (never
    // over an archived list); placed names it. failed with why, the
    // system's reason, otherwise.
    archiveMove moveToArchive(const std::string &from, const std::string &to, const fileStamp &settled,
                              std::string &placed, std::string &why);
    // Whether the activation has failed a whole pass of songs in a row: as
    // many as it has entries (at least one), or, shuffled, one short of
    // two passes' worth.
    static bool failedWholePass(const queuedPlaylist &list);
    // Whether a list other than the master is given up: it failed a whole
    // pass, or maxFailuresInRowOfAList songs in a row.
    static bool givenUp(const queuedPlaylist &list);
    // Logs that a calendar activation leaves the queue before any of its
    // songs was handed out, when that is so.
    static void noteWindowMissed(const queuedPlaylist &list);
    std::string registryText() const;
    std::string queueText() const;

    ZEV_namespace::mutex m_lock;  // the main lock: guards every field below but the cache
    registryMap m_registry;
    std::set<uniString::utf8> m_apiLists;  // names registered through the admin API: their "#!" entries never run
    std::set<uniString::utf8> m_priorityLists;  // names of lists taken from the priority folder
    // The folders that registered names count their relative entries from,
    // where that is not the list file's own (priority lists).
    std::map<uniString::utf8, std::string> m_entryFolders;
    // The master file's stamp at the last look of mainFileUnchanged().
    fileStamp m_mainStamp;
    songList m_mainCache;         // guarded by m_cacheLock
    bool m_mainCacheValid = false;  // guarded by m_cacheLock
    // Counts invalidations, so that a read begun before a reload never
    // fills the cache after it; guarded by m_cacheLock.
    uint64_t m_mainCacheGeneration = 0;
    uniString::utf8 m_mainPath;
    uniString::utf8 m_mainName;
    // The entries of the cached master file that named no file (null when
    // none did); guarded by m_cacheLock.
    std::shared_ptr<const missingEntries> m_mainMissing;
    // guards m_mainCache, m_mainCacheValid, m_mainCacheGeneration, m_mainMissing and m_stationFolders
    ZEV_namespace::mutex m_cacheLock;
    std::vector<std::string> m_stationFolders;  // as configured (unresolved), the working folder not included
    // Shared so that an activation taken off the queue while nextSong()
    // runs one of its commands unlocked lives on until that call is done.
    std::list<std::shared_ptr<queuedPlaylist>> m_queue;
    // Activations taken off the queue outside nextSong(), destroyed by the
    // next nextSong() with the main lock released (ending their commands
    // waits for the commands' processes).
    std::vector<std::shared_ptr<queuedPlaylist>> m_retiredLists;
    // A priority list above the playing one waits for its command's song:
    // priorityListSettledMeanwhile() looks whether it is ready.
    std::atomic<bool> m_watchCommands{false};
    std::list<std::unique_ptr<replayGainPlaylist>> m_replayGainQueue;
    // Per playlist name, the entries of its last read that were handed to
    // the replay-gain calculator (the text is shared with the list's other
    // copies).
    std::map<uniString::utf8, songList> m_measured;
    // A reload found the master file without entries and kept the playing
    // list: the file is read again at the next song.
    bool m_reloadRetry = false;
    uniString::utf8 m_priorityDir;
    uniString::utf8 m_archiveDir;
    nextSongSet m_current;
    event m_headStart{true};
    uint64_t m_replayGainCount = 0;
    ZEV_namespace::mutex m_nextLock;  // one nextSong() at a time; taken before m_lock
    std::set<std::string> m_moveFailures;  // priority lists whose move was logged as failed; guarded by m_nextLock
    std::map<std::string, pendingList> m_pendingLists;  // the lists of the last scan, by name; guarded by m_nextLock
    // The steady time at which a list the last scan found too fresh will
    // have settled; 0 when none waits.
    std::atomic<int64_t> m_priorityLookAt{0};
    // The activation that gave the last song; its reports are counted there.
    std::weak_ptr<queuedPlaylist> m_handedFrom;
    bool m_lastSongFailed = false;  // songFailed() since the last nextSong()
    std::atomic<bool> *const m_reloadFlag;
    std::atomic<uint64_t> m_changes{0};  // count of notifyChange() calls
    wakeSignal m_changed;                // notified by notifyChange()
};

template <class WORK>
auto playlistManager::unlocked(mainLock &held, WORK work) -> decltype(work())
{
    struct relock {
        mainLock &lock;
        ~relock() { lock.lock(); }
    };
    held.unlock();
    const relock again{held};
    return work();
}

// The reload-playlist request: set by the main thread (SIGUSR1, the
// "/loadplaylist" route), cleared at each run start and by the playlist
// manager when it reloads.
extern std::atomic<bool> reloadPlaylistFlag;

// The run's playlist manager; null outside a run.
extern std::atomic<playlistManager *> processPlaylistManager;
