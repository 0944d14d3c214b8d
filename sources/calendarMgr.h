#pragma once
// The calendar manager: the timed events that switch playlists, DJ slots
// and relays on and off, kept in the calendar file.
//
// It reads the calendar file at start-up, keeps the events by id (ids start
// at 1 and are never reused), lets the admin interface list, add, remove and
// abort events, writes the file back on request, and runs the time slice in
// which each event is activated, deactivated or retired by its activation
// rule (calendarEntry::check).
//
// Nothing in the calendar file is lost: saves replace the file atomically,
// a file the last load did not read completely (a skipped entry, bad XML, a
// refused or failed read) is never written over, and neither is a file
// changed on disk since it was loaded or last saved (a person's edit), nor
// one the calendar never loaded nor saved.
//
// Thread-safe: one lock guards all state. Lock order: the calendar lock
// before the locks of the relay, the DJ manager and the playlist manager;
// deactivateByID only records the id and never calls another manager, so
// the playlist manager may call it from the decode thread.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/syncObjects.h"
#include "foundation/uniString.h"
#include "foundation/writeBack.h"
#include "sources/calendarEntry.h"

class xmlNode;

// What an operator's abort ended in one event.
struct calendarAbortReport {
    int32_t id = 0;
    // What the event had started and the abort switched off ("playlist
    // show", "dj ann", "relay <url as the log shows it>"); empty when the
    // event ran nothing (its open window was not taken up yet, or its start
    // was refused and waited for its next try).
    std::string stopped;
    // The end of the last of its windows open at the abort, none of which
    // the event takes up again; 0 when those windows have no end.
    std::time_t windowEnd = 0;
};

// The windows that the operator's aborts ended, kept across the runs of
// the program (a restart, the come-back after a restart that failed), so
// that the calendar a run loads does not take them up again. The events of
// a run are known by their file form: ids are given anew by every load.
// Events of the same form are one here. An entry goes once its windows
// have closed, both by the calendar (the wall clock) and by the time
// passed since the abort (the monotonic clock), so that a step of the
// system clock neither drops it while its windows are open nor keeps it
// for good; and at most maxEntries are kept, the one whose windows close
// first going first. Not kept past the end of the process.
//
// Not thread-safe: used by the one calendar manager that holds it, under
// that manager's lock.
class calendarAborts {
public:
    struct held {
        std::time_t upTo = 0;       // every window that starts at or before it was ended
        std::time_t windowEnd = 0;  // the wall-clock time the last of them closes
        int64_t steadyEnd = 0;      // the same on the monotonic clock (milliseconds)
    };

    // An abort at nowTime ended every window of the event of this file form
    // that starts at or before upTo, the last closing at windowEnd. Added
    // to what was kept for that form.
    void remember(const std::string &form, std::time_t upTo, std::time_t windowEnd, std::time_t nowTime);

    // What is kept for the file form; null when nothing is.
    const held *find(const std::string &form) const;

    // Forgets the entries whose windows have closed by nowTime.
    void prune(std::time_t nowTime);

    std::size_t size() const { return m_held.size(); }

    // As many as the largest calendar file holds events, and more.
    static constexpr std::size_t maxEntries = 20000;

private:
    std::map<std::string, held> m_held;
};

class calendarMgr {
public:
    // A calendar that keeps its aborts to itself.
    calendarMgr() : m_aborts(m_ownAborts) {}
    // A calendar whose aborts are kept in aborts, which outlives it: the
    // calendar of a later run made with the same aborts does not take up
    // the windows this one's aborts ended.
    explicit calendarMgr(calendarAborts &aborts) : m_aborts(aborts) {}
    ~calendarMgr() = default;
    calendarMgr(const calendarMgr &) = delete;
    calendarMgr &operator=(const calendarMgr &) = delete;

    // Empties the calendar (the next id stays), then reads the calendar file
    // (an "eventlist" of "event" elements) and adds its events. Each added
    // event logs its line, unless the file has more than 20 events and
    // `calendardebug` is off: then one line gives their number. A malformed
    // event (a missing part, a name or url the calendar refuses) is logged
    // with its zero-based entry number and skipped alone. True
    // when every event node was processed; false after a logged failure
    // ("[CALENDARMGR] Could not load calendar file (<name>) <text>"), for
    // example "could not open file." for a missing file; the events added
    // before the failure stay. A file of white space only reads as an empty
    // calendar. Only a regular file of at most maxFileBytes is read; any
    // other is refused ("... (<name>) - the file is larger than 4194304
    // bytes; the calendar keeps its <n> events") without emptying the
    // calendar, and a later save leaves that file alone.
    bool load(const uniString::utf8 &fileName);

    // The largest calendar file read (4 MiB: some ten thousand events).
    static constexpr std::uint64_t maxFileBytes = 4u << 20;

    // Writes the calendar file: the XML declaration, "<eventlist>", the
    // events in id order, "</eventlist>", one element per line. Written to a
    // temporary file in the same folder and renamed over the old one
    // (keeping its mode). Never throws; a failure is logged as
    // "[CALENDARMGR] <text>" ("Could not open file." when the folder is
    // missing) and leaves the old file and the events in memory unchanged.
    // A file the last load did not read completely is not written: an error
    // line says so. Every file the calendar loaded or saved is remembered
    // with what it held then, however many calendarfile names came between:
    // such a file is written only when it holds that still (compared byte
    // for byte; a removed file is written again), and left as it is when
    // the calendar has no changes since that load or save of it. A file
    // changed on disk since (also one made where the load found none), or
    // one the calendar never loaded nor saved, is not written: the edit
    // stays for the next load, and one warning names the file and where the
    // calendar is kept instead, beside it (foundation/writeBack.h), when it
    // holds changes of the calendar's own (for a file never loaded nor
    // saved: since the last load). True when the file holds the calendar
    // (written, or left as it is).
    // outcome, when given, gets the line logged when the file is not
    // written (without its tag), and whether that was a failure (an error)
    // rather than a file left as it is.
    struct saveOutcome {
        std::string said;
        bool failed = false;
    };
    bool save(const uniString::utf8 &fileName, saveOutcome *outcome = nullptr);

    // The listing form of every event in id order, concatenated.
    std::string eventsXML();

    // Add an event of the times and return its id. Defaults: an empty repeat is "0", an
    // empty priority "1", archive and shuffle "inherit", loop at end "0", and
    // a playlist event's empty time offset "00:00:00". Throw
    // std::runtime_error, taking no id, for an empty url or name ("Relay url
    // cannot be empty", "DJ name cannot be empty", "Playlist name cannot be
    // empty") and for text the calendar file could not carry: bytes below
    // 0x20, 0x7F or invalid UTF-8 ("Invalid characters in relay url", "... in
    // DJ name", "... in playlist name").
    int32_t addRelayEvent(const calendarTimes &times, const uniString::utf8 &url, const uniString::utf8 &priority);
    int32_t addDJEvent(const calendarTimes &times, const uniString::utf8 &archive, const uniString::utf8 &name);
    int32_t addPlaylistEvent(const calendarTimes &times, const uniString::utf8 &loopAtEnd,
                             const uniString::utf8 &shuffle, const uniString::utf8 &priority,
                             const uniString::utf8 &name);

    // Deactivates the event when it is active, logs "[CALENDARMGR] Removing
    // event <debug text>" and deletes it. Throws "id value is out of range"
    // for an id below 1 and "id not found" for an unknown one.
    void removeEvent(int32_t id);

    // Removes every DJ event of that name (byte for byte); a failed removal
    // is logged and the next one tried.
    void removeDJEvents(const uniString::utf8 &name);

    // Ends the event now in every window of it open at this moment
    // (calendarEntry::abort) and keeps it: what it started is switched off,
    // and neither its run-on into an overlapping window nor a retry starts
    // it again in any of those windows, nor does the calendar of a later
    // run that shares this one's aborts (calendarAborts); a window that
    // opens later plays as usual. Answers what it ended: one report, or
    // none when the event ran nothing and had no open window it had not
    // taken. Logs "[CALENDARMGR] Aborted event id=<id>..." for an event it
    // ended. The same failures as removeEvent.
    std::vector<calendarAbortReport> abortEvent(int32_t id);

    // The abort of every event, in id order: those running, those whose
    // refused start waits for its next try, and those whose window has
    // opened since the last pass; the events are kept. Answers the reports
    // of the events it ended.
    std::vector<calendarAbortReport> abortAllEvents();

    // Records that the calendar activation `activation` of the event id
    // (calendarEntry::activation) has left the playlist manager's queue, to
    // be ended in the next time slice. A report of an earlier activation
    // than the event's current one (it arrived after the next window
    // opened) is ignored there. Ids below 1 are ignored; an id that names
    // no event is logged as "[CALENDARMGR] deactivateByID id <id> not
    // found".
    void deactivateByID(int32_t id, int32_t activation);

    // The periodic pass, run by the main loop after every wake-up: reads the
    // clock once, ends the events of the deferred ids (their lists have left
    // the queue already, so nothing is asked to drop them), runs the activation rule of
    // every event in id order and deletes the events it retires. A failure
    // ends the pass ("[CALENDARMGR] timeSlice <text>"); the next pass picks
    // up what was left.
    void timeSlice();

private:
    typedef std::map<int32_t, std::unique_ptr<calendarEntry>> entryMap;

    // The unlocked cores; the caller holds m_lock.
    int32_t _addRelayEvent(const calendarTimes &times, const uniString::utf8 &url, const uniString::utf8 &priority);
    int32_t _addDJEvent(const calendarTimes &times, const uniString::utf8 &archive, const uniString::utf8 &name);
    int32_t _addPlaylistEvent(const calendarTimes &times, const uniString::utf8 &loopAtEnd,
                              const uniString::utf8 &shuffle, const uniString::utf8 &priority,
                              const uniString::utf8 &name);
    void _removeEvent(int32_t id);
    // Aborts the event at the clock reading and adds a report when it ended
    // anything.
    void abortEntry(calendarEntry &entry, const std::tm &now, std::time_t nowTime,
                    std::vector<calendarAbortReport> &reports);
    // Stores the event under the next id and logs "<what><debug text>".
    int32_t store(std::unique_ptr<calendarEntry> entry, const char *what);
    // The event of a valid id; throws the id failures.
    entryMap::iterator findEvent(int32_t id);
    // Adds the events of a parsed file; false when an entry was skipped.
    bool addFileEvents(const std::string &bytes);
    // Adds one event node of the file of the given type and times and
    // answers its id; 0 (logged) for a node that lacks a part, and throws
    // what the add throws.
    int32_t addFileEvent(const xmlNode *event, const std::string &type, const calendarTimes &times,
                         const std::string &entry);
    // Holds the windows that an abort of an earlier run ended in the event
    // loaded from the file, and says so while one of them is open.
    void holdEarlierAbort(calendarEntry &entry, std::time_t nowTime);
    // Forgets every event without deactivating it; the next id and the
    // deferred ids stay. Caller holds m_lock.
    void clear();
    // Ends a load's quiet adds: one line for the events it added without a
    // line of their own. Caller holds m_lock.
    void endQuietAdds(const std::string &fileName);
    // save's work: the lines it logs go into result too. Caller holds
    // m_lock.
    bool saveLocked(const std::string &name, saveOutcome &result);
    // The text save writes. Caller holds m_lock.
    std::string fileText() const;

    calendarAborts m_ownAborts;   // the aborts of a calendar made without any
    calendarAborts &m_aborts;     // where the aborts are kept
    ZEV_namespace::mutex m_lock;  // guards every field below, and m_aborts
    entryMap m_entries;           // by id, iterated in ascending order
    int32_t m_nextId = 1;         // the id the next added event gets
    // The ended activations reported by the playlist manager (the id and
    // the activation's number), in order of arrival.
    std::vector<std::pair<int32_t, int32_t>> m_deferredIds;
    // The file of the last load when that load did not read all of it; it
    // is never saved over. Empty otherwise.
    std::string m_incompleteFile;
    // Each calendar file loaded or saved (what it held then, and the
    // calendar's own text at that moment), the one used last at the end; at
    // most maxFilesKept, the one used longest ago going first. A calendar
    // switched to another file and back still knows the first.
    std::vector<writeBackGuard> m_files;
    static constexpr std::size_t maxFilesKept = 16;
    // The calendar's own text as the last load left it: a save to a file
    // never loaded nor saved judges its changes against it.
    std::string m_loadedText;
    // The entry of m_files that remembers the file at path (its name in any
    // spelling, a link, the same file), moved to the end; null when none
    // does. Caller holds m_lock.
    writeBackGuard *rememberedFile(const std::string &path);
    // The same, or a new entry at the end when none remembers it.
    writeBackGuard &rememberFile(const std::string &path);
    // Whether an add logs its own line (false while a large file loads),
    // and the adds of this load that did not.
    bool m_logEachAdd = true;
    int32_t m_unloggedAdds = 0;
};

// The run's calendar manager; null outside a run.
extern std::atomic<calendarMgr *> processCalendarManager;
