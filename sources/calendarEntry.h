#pragma once
// Calendar events: one programme source switched on at a set time and off
// again. A relay event asks the stream relay to pull a network stream, a DJ
// event enables a DJ account for its slot, a playlist event queues a
// registered playlist on the playlist manager.
//
// All times are local wall-clock times. Broken-down times are the C
// library's struct tm; mktime normalises out-of-range fields. Times in
// seconds are time_t (64 bits wherever the platform offers them).
//
// Not thread-safe: events are used only by the calendar manager, under its
// lock. The kinds call into the relay, the DJ manager and the playlist
// manager, which take their own locks.

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include "foundation/uniString.h"
#include "sources/calendarTimeText.h"

// The text escaped for the calendar file: &, <, > and " become entities.
std::string calendarXMLText(const std::string &text);

// The time texts of an event, as the calendar file or the admin interface
// gives them: "y/m/d" dates, "h:m:s" times of day and duration, and the
// repeat value.
struct calendarTimes {
    std::string startDate;
    std::string endDate;
    std::string startTime;
    std::string duration;
    std::string timeOffset;
    std::string repeat;
};

// Refuses, with std::runtime_error, event times from outside (the admin
// interface) that are not real: a date must be "y/m/d" of a day that exists
// (years 1900 to 9999), a start time or time offset "h:m:s" of a time of day,
// a duration "h:m:s" with minutes and seconds below 60 and at most 2^31-1
// seconds in all, the repeat 0 to 255, and a time-periodic event needs a
// period of at least one second. Every field is digits only, none empty.
// An empty text is a value not given and passes (the defaults apply).
// The calendar file is read as it always was: its texts are not checked.
void checkEventTimes(const calendarTimes &times);

class calendarEntry {
public:
    // Bit 7 of the repeat value: a time-periodic event.
    static constexpr int32_t timePeriodic = 128;

    // The texts as the calendar manager passes them (its defaults applied).
    // A text that does not parse leaves its flag false; a start time that
    // does not parse leaves 00:00:00. A time-periodic event's start time is
    // its period. A time-periodic event takes the local
    // time of its construction as its last run.
    calendarEntry(int32_t id, const calendarTimes &times);
    virtual ~calendarEntry() = default;
    calendarEntry(const calendarEntry &) = delete;
    calendarEntry &operator=(const calendarEntry &) = delete;

    // The event's XML, one element per line, each ending in "\n". With
    // forFile false (the listing) the "active" and "id" elements come after
    // the kind's element.
    virtual std::string toXML(bool forFile) const = 0;

    // The one-line debug text of the manager's log lines.
    virtual std::string toString() const;

    // Switches the kind's source on; true when the event is now active,
    // false (nothing changed) when the target refused. Failures of the
    // relay, the DJ manager or the playlist manager are thrown through.
    // This base part records the run: active, activated at windowStart,
    // one more activation.
    virtual bool activate(const std::tm &now, std::time_t nowTime, std::time_t windowStart);

    // Switches the kind's source off when the event is active and clears
    // the active flag; an event that is not active changes nothing, so that
    // it never switches off what another event runs.
    void deactivate();

    // What an abort ended: whether the event was active (what it started,
    // as stoppedText names it, was switched off), and the windows it ended:
    // every window of the event that starts at or before heldUpTo, the last
    // of which closes at windowEnd (both 0 when none was open).
    struct abortResult {
        bool ended = false;    // the event ran, retried a refused start, or had an open window it had not taken
        bool stopped = false;  // the event was active
        bool held = false;     // a window of the event was open
        std::time_t heldUpTo = 0;
        std::time_t windowEnd = 0;
    };

    // The operator's abort: ends the event now in every window of it that
    // is open at now. What it started is switched off (when it is active),
    // and none of those windows is taken up again, not by running on into
    // one that overlaps the current window, nor by a start refused before
    // and tried again (the window of a refused start counts as open while
    // its retries last); a window that opens later plays as usual. A
    // one-off event aborted in its window is finished. A window without a
    // duration is open until the end of the day it began on, a
    // time-periodic event's until its next slot if that comes first.
    abortResult abort(const std::tm &now, std::time_t nowTime);

    // An abort in an earlier run of the program ended every window of this
    // event that starts at or before upTo: the event takes none of them up
    // (as after abort()); a window that opens later plays as usual.
    void holdAbort(std::time_t upTo);

    // What the event started, for the abort's answer: "playlist <name>",
    // "dj <name>" or "relay <url>" (the url as the log shows it).
    virtual std::string stoppedText() const = 0;

    // What the activation numbered `activation` started has ended on its
    // own (its playlist ran out and left the queue): when that is the
    // event's current activation, the event is no longer active, and
    // nothing is switched off. A report of an earlier activation (it
    // arrived after the next window opened) changes nothing: the event's
    // current run goes on, and abort or removal still end it. True when
    // the report ended the event.
    bool sourceEnded(int32_t activation);

    // The activation rule, run once per time slice with one reading of the
    // clock: deactivates the event when its time is over (an active
    // repeating event whose window has passed while another of its windows
    // is open now, as after a step of the system clock, runs on in that
    // window without a break, and so does what it started: while active,
    // what it started is told the end of its run, a window that opens by
    // the end of the current one included), activates it when
    // one of its windows is open (start <= now < start + duration, a window
    // begun the day before or earlier included), and answers false when the
    // event is finished and should be deleted. A failed activation (the
    // target refused, or threw) is logged once per window and tried again
    // every retrySeconds while the window lasts, without more lines; a
    // repeating event whose window passes so is kept for its next one, a
    // one-off event is then deleted with a line that says so. A failure of the rule itself with a text is logged as
    // "[CALENDARMGR] <text>" and answered with false; any other exception
    // passes on.
    bool check(const std::tm &now, std::time_t nowTime);

    bool isActive() const { return m_active; }
    int32_t id() const { return m_id; }
    // The number of the event's current (or last) activation; activations
    // are numbered from 1 in the order they start.
    int32_t activation() const { return m_activationCount; }

    // The pause before a refused start is tried again in its window.
    static constexpr std::time_t retrySeconds = 60;

protected:
    // Whether the activation under way tries again a start its window
    // refused before: the target then logs no refusal (one was logged).
    bool retrying() const { return m_retrying; }
    // The number the activation under way gets when it starts: what it
    // starts carries it back in its end report (see sourceEnded).
    int32_t nextActivation() const { return m_activationCount + 1; }
    // The event element around the kind's line, in the form toXML gives.
    std::string eventXML(const char *type, const std::string &kindLine, bool forFile) const;
    // The duration in seconds; 0 without one.
    int32_t durationSeconds() const { return m_duration; }
    // Switches the kind's source off; called only for an active event.
    virtual void release() = 0;
    // Whether the release under way ends the event because its time is over
    // (not an abort, a removal or the station's stop).
    bool windowOver() const { return m_windowOver; }
    // The active event now runs until then (its window, or a window of it
    // that opens by the end of that one, ends then). Only a source that
    // keeps its own stop time needs to know.
    virtual void runsUntil(std::time_t until) { (void)until; }

private:
    // What an activation check did: nothing was due, the event started, the
    // window's first try was refused, or a refused window waits for its
    // next try.
    enum class attempt { none, started, refused, waiting };
    // No window: a time before every window start.
    static constexpr std::time_t noWindow = std::numeric_limits<std::time_t>::min();

    attempt checkActivation(const std::tm &now, std::time_t nowTime);
    attempt checkTimePeriodic(const std::tm &now, std::time_t nowTime);
    // The start of the latest window at or before now of an event that is
    // not time-periodic, or noWindow.
    std::time_t latestWindowStart(const std::tm &now, std::time_t nowTime) const;
    // The latest slot at or before now of a time-periodic event, or
    // noWindow; today tells whether it is one of now's day.
    std::time_t latestSlot(const std::tm &now, std::time_t nowTime, bool &today) const;
    // The start of a window of a repeating event with a duration that is
    // open now, or noWindow.
    std::time_t openWindowStart(const std::tm &now, std::time_t nowTime) const;
    // The start of the latest window of the event open now, of any event,
    // or noWindow.
    std::time_t latestOpenWindow(const std::tm &now, std::time_t nowTime) const;
    // When the window that starts then closes: after the duration; without
    // one at the end of its day, and a time-periodic event's slot at the
    // next slot when that comes first.
    std::time_t windowEnd(std::time_t start) const;
    // Whether the day (a normalised local date) lies within the start and
    // end dates.
    bool withinDates(const std::tm &day) const;
    // Tells the kind the end of the active event's run when it has moved:
    // the end of its window, or of the window that opens by then.
    void followRun();
    // deactivate(), because the event's time is over.
    void endWindow();
    // activate(), with a thrown failure logged and answered false; a
    // refusal records the window for a later, quiet, try.
    bool tryActivate(const std::tm &now, std::time_t nowTime, std::time_t windowStart);
    // Whether a window refused before is due to be tried again.
    bool retryDue(std::time_t windowStart, std::time_t nowTime) const;
    void debug(const char *text) const;

    bool timePeriodicEvent() const { return (m_repeat & timePeriodic) != 0; }
    // The time of day the event was given: its start time, or the period of
    // a time-periodic event.
    const std::tm &givenTimeOfDay() const { return timePeriodicEvent() ? m_period : m_startDate; }

    std::tm m_startDate;   // the date, and the start time of day (00:00:00 for a time-periodic event)
    std::tm m_period;      // a time-periodic event's period as hours, minutes and seconds
    std::tm m_endDate;
    int32_t m_duration;    // seconds, capped to the 32-bit range; 0 without one
    std::tm m_timeOffset;  // the phase of a time-periodic event's slots from midnight
    bool m_hasStartDate;
    bool m_hasEndDate;
    bool m_hasDuration;
    bool m_hasTimeOffset;
    int32_t m_repeat;      // 0; day bits (Sunday 1 ... Saturday 64); bit 7 time-periodic
    int32_t m_id;
    int32_t m_activationCount = 0;
    // The start of the last window tried; a window is tried once. A
    // time-periodic event begins with its construction time less its
    // duration: a slot that began before may still be open then.
    std::time_t m_takenStart = noWindow;
    // A time-periodic event's construction time: a slot after it runs
    // however late the pass, one before it only while it is open.
    std::time_t m_createdAt = 0;
    std::time_t m_activatedAt = 0;  // the window start (or slot) of the last activation
    std::time_t m_runsUntil = 0;    // the end of the run the kind was last told
    bool m_active = false;
    bool m_windowOver = false;  // set while endWindow() releases
    // The window (or slot) whose start was refused and is tried again,
    // noWindow when none; the time of its next try; and whether the try
    // under way is such a retry.
    std::time_t m_refusedWindow = noWindow;
    std::time_t m_nextTry = 0;
    bool m_retrying = false;
};

// Relays m_url at m_priority while active (sourceRelay::addRelay/removeRelay).
class calendarEntry_relay : public calendarEntry {
public:
    calendarEntry_relay(int32_t id, const calendarTimes &times, const std::string &url, int32_t priority);

    std::string toXML(bool forFile) const override;
    std::string toString() const override;
    std::string stoppedText() const override;
    bool activate(const std::tm &now, std::time_t nowTime, std::time_t windowStart) override;

protected:
    void release() override;

private:
    std::string m_url;  // stored unchanged
    int32_t m_priority;
};

// Keeps a DJ account enabled while active (djMgr::enableDJ/disableDJ).
class calendarEntry_dj : public calendarEntry {
public:
    // archive: "1" records, "0" does not, any other text inherits `djcapture`.
    calendarEntry_dj(int32_t id, const calendarTimes &times, const std::string &archive,
                     const uniString::utf8 &djName);

    std::string toXML(bool forFile) const override;
    std::string toString() const override;
    std::string stoppedText() const override;
    bool activate(const std::tm &now, std::time_t nowTime, std::time_t windowStart) override;

    const uniString::utf8 &djName() const { return m_djName; }

protected:
    void release() override;

private:
    uniString::utf8 m_djName;
    int32_t m_archive;  // 0 no, 1 yes, 2 inherit
};

// Keeps an activation of a registered playlist queued while active
// (playlistManager::activatePlaylist/deactivatePlaylist, by the event's id).
class calendarEntry_playlist : public calendarEntry {
public:
    // loopAtEnd "1" is true; shuffle maps as the DJ event's archive; priority
    // is read like atoi, an empty text giving 1.
    calendarEntry_playlist(int32_t id, const calendarTimes &times, const std::string &loopAtEnd,
                           const std::string &shuffle, const std::string &priority, const uniString::utf8 &playlist);

    std::string toXML(bool forFile) const override;
    std::string toString() const override;
    std::string stoppedText() const override;
    bool activate(const std::tm &now, std::time_t nowTime, std::time_t windowStart) override;

protected:
    void release() override;
    void runsUntil(std::time_t until) override;

private:
    bool m_loopAtEnd;
    int32_t m_shuffle;  // 0 off, 1 on, 2 inherit
    int32_t m_priority;
    uniString::utf8 m_playlist;  // the symbolic name registered with the playlist manager
};
