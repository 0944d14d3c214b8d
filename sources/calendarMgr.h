#pragma once
// The calendar manager: the timed events that switch playlists, DJ slots
// and relays on and off, kept in the calendar file.
//
// This is the manager's first form: it is created by the run, loads and
// writes the calendar file, takes the playlist manager's deferred
// deactivations and runs the periodic time slice. The events themselves
// (calendarEntry and its kinds) are not run yet: the events of a loaded file
// are kept as the file held them and written back unchanged, so a save never
// loses them.
//
// Thread-safe: one lock guards all state. Lock order: the calendar lock
// before the locks of the relay, the DJ manager and the playlist manager;
// deactivateByID only records the id and never calls another manager.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/syncObjects.h"
#include "foundation/uniString.h"

class calendarMgr {
public:
    calendarMgr() = default;
    ~calendarMgr() = default;
    calendarMgr(const calendarMgr &) = delete;
    calendarMgr &operator=(const calendarMgr &) = delete;

    // Empties the calendar, then reads the calendar file (an "eventlist" of
    // "event" elements). True when the file was read; false after a logged
    // failure ("[CALENDARMGR] Could not load calendar file (<name>) <text>"),
    // for example "could not open file." for a missing file, which leaves
    // the calendar empty. A file of zero bytes reads as an empty calendar.
    bool load(const uniString::utf8 &fileName);

    // Writes the calendar file: the XML declaration, "<eventlist>", the
    // events, "</eventlist>", one per line. Written to a temporary file in
    // the same folder and renamed over the old one (keeping its mode).
    // Never throws; a failure is logged as "[CALENDARMGR] <text>" ("Could not
    // open file." when the folder is missing) and leaves the old file.
    void save(const uniString::utf8 &fileName);

    // Records a finished calendar activation of the playlist manager, to be
    // deactivated in the next time slice. Ids below 1 are ignored; an id that
    // names no event is logged as "[CALENDARMGR] deactivateByID id <id> not
    // found".
    void deactivateByID(int32_t id);

    // The periodic pass, run by the main loop after every wake-up.
    void timeSlice();

private:
    // Forgets every event; the next id and the deferred ids stay. Caller
    // holds m_lock.
    void clear();

    ZEV_namespace::mutex m_lock;  // guards every field below
    int32_t m_nextId = 1;         // the id the next added event gets
    std::vector<int32_t> m_deferredIds;  // in order of arrival
    // The "event" elements of the loaded file, as bytes, until events are
    // run by the manager; written back by save().
    std::vector<std::string> m_keptEvents;
};

// The run's calendar manager; null outside a run.
extern std::atomic<calendarMgr *> processCalendarManager;
