#include "sources/calendarEntry.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "broadcast/sourceRelay.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "foundation/urlCoding.h"
#include "sources/djMgr.h"
#include "sources/playlistManager.h"

// ------------------------------------------------------------ time texts

namespace {

// 0 for "0", 1 for "1", 2 (inherit) for any other text.
int32_t triState(const std::string &text)
{
    return text == "1" ? 1 : text == "0" ? 0 : 2;
}

const char *triStateText(int32_t value)
{
    return value == 1 ? "1" : value == 0 ? "0" : "inherit";
}

std::tm clearedTm()
{
    std::tm t{};
    return t;
}

// The day daysBack days before now's date, normalised (its weekday set),
// at noon, away from any daylight-saving change-over.
std::tm dayBefore(const std::tm &now, int daysBack)
{
    std::tm day = now;
    day.tm_mday -= daysBack;
    day.tm_hour = 12;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    std::mktime(&day);
    return day;
}

// The day's date at h:m:s in seconds; the daylight-saving flag is left to
// mktime, so a time on the other side of a change-over is not an hour off.
// Negative on failure.
std::time_t dayAt(const std::tm &day, int hour, int minute, int second)
{
    std::tm t = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

int dayBit(const std::tm &day)
{
    return 1 << day.tm_wday;
}

// Seconds of h:m:s, computed in 64 bits.
int64_t secondsOf(const std::tm &t)
{
    return static_cast<int64_t>(t.tm_hour) * 3600 + static_cast<int64_t>(t.tm_min) * 60 + t.tm_sec;
}

} // namespace

void checkEventTimes(const calendarTimes &times)
{
    checkDateText(times.startDate, "start date");
    checkDateText(times.endDate, "end date");
    const int64_t startTime = checkedTimeText(times.startTime, "start time", 23);
    checkedTimeText(times.duration, "duration", INT_MAX);
    checkedTimeText(times.timeOffset, "time offset", 23);
    int32_t repeat = 0;
    if (!times.repeat.empty()) {
        if (times.repeat.size() > 3 || !std::all_of(times.repeat.begin(), times.repeat.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; }) ||
            (repeat = calendarNumber(times.repeat)) > 255) {
            throw std::runtime_error("Invalid repeat " + times.repeat);
        }
    }
    if ((repeat & calendarEntry::timePeriodic) != 0 && startTime <= 0) {
        throw std::runtime_error("A time periodic event needs a start time of at least 00:00:01 as its period");
    }
}

std::string calendarXMLText(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// ------------------------------------------------------------ the base

calendarEntry::calendarEntry(int32_t id, const calendarTimes &times)
    : m_startDate(clearedTm()), m_period(clearedTm()), m_endDate(clearedTm()), m_duration(0),
      m_timeOffset(clearedTm()), m_repeat(calendarNumber(times.repeat)), m_id(id)
{
    m_hasTimeOffset = parseTimeOfDay(times.timeOffset, m_timeOffset);
    m_hasStartDate = parseDate(times.startDate, m_startDate);
    m_hasEndDate = parseDate(times.endDate, m_endDate);
    parseTimeOfDay(times.startTime, timePeriodicEvent() ? m_period : m_startDate);
    std::tm length = clearedTm();
    m_hasDuration = parseTimeOfDay(times.duration, length);
    if (m_hasDuration) {
        const int64_t seconds = secondsOf(length);
        m_duration = seconds > INT32_MAX ? INT32_MAX : seconds < INT32_MIN ? INT32_MIN : static_cast<int32_t>(seconds);
    }
    if (timePeriodicEvent()) {
        m_createdAt = static_cast<std::time_t>(wallSeconds());
        m_takenStart = m_createdAt - std::max(m_duration, 0);
    }
}

std::string calendarEntry::toString() const
{
    // The start date with the time of day the event was given, as the file
    // gives them.
    std::tm start = m_startDate;
    start.tm_hour = givenTimeOfDay().tm_hour;
    start.tm_min = givenTimeOfDay().tm_min;
    start.tm_sec = givenTimeOfDay().tm_sec;
    return " m_id=" + std::to_string(m_id) + " m_startDate=" + tmDebugText(start) +
           " m_endDate=" + tmDebugText(m_endDate) + " m_duration=" + std::to_string(m_duration) +
           " m_timeOffset=" + tmDebugText(m_timeOffset) + " m_hasStartDate=" + (m_hasStartDate ? "1" : "0") +
           " m_hasEndDate=" + (m_hasEndDate ? "1" : "0") + " m_hasDuration=" + (m_hasDuration ? "1" : "0") +
           " m_hasTimeOffset=" + (m_hasTimeOffset ? "1" : "0") + " m_repeat=" + std::to_string(m_repeat);
}

std::string calendarEntry::eventXML(const char *type, const std::string &kindLine, bool forFile) const
{
    std::string out = std::string("<event type=\"") + type + "\">\n" + kindLine + "\n";
    if (!forFile) {
        out += std::string("<active>") + (m_active ? "1" : "0") + "</active>\n";
        out += "<id>" + std::to_string(m_id) + "</id>\n";
    }
    out += "<calendar starttime=\"" + timeOfDayText(givenTimeOfDay()) + "\"";
    if (m_hasStartDate) {
        out += " startdate=\"" + dateText(m_startDate) + "\"";
    }
    if (m_hasEndDate) {
        out += " enddate=\"" + dateText(m_endDate) + "\"";
    }
    if (m_hasDuration) {
        out += " duration=\"" + secondsToHMS(m_duration) + "\"";
    }
    if (m_hasTimeOffset) {
        out += " timeoffset=\"" + timeOfDayText(m_timeOffset) + "\"";
    }
    if (m_repeat != 0) {
        out += " repeat=\"" + std::to_string(m_repeat) + "\"";
    }
    out += "/>\n</event>\n";
    return out;
}

bool calendarEntry::activate(const std::tm &, std::time_t, std::time_t windowStart)
{
    m_active = true;
    m_activatedAt = windowStart;
    m_runsUntil = windowStart + m_duration;
    ++m_activationCount;
    return true;
}

void calendarEntry::deactivate()
{
    if (!m_active) {
        return;
    }
    release();
    m_active = false;
}

calendarEntry::abortResult calendarEntry::abort(const std::tm &now, std::time_t nowTime)
{
    abortResult result;
    std::time_t open = latestOpenWindow(now, nowTime);
    if (m_refusedWindow != noWindow) {
        // A start refused and waiting for its next try: its window is open
        // to the event while it is retried, and the abort ends it.
        result.ended = true;
        open = std::max(open, m_refusedWindow);
        m_refusedWindow = noWindow;
    }
    if (m_active) {
        deactivate();
        result.ended = result.stopped = true;
    }
    if (open != noWindow) {
        // Every window open now starts at or before the latest one: taking
        // that one takes them all, so neither the run-on nor a retry starts
        // the event again in any of them. A window that opens later starts
        // after it and plays.
        if (open > m_takenStart) {
            result.ended = true;
        }
        m_takenStart = std::max(m_takenStart, open);
        result.held = true;
        result.heldUpTo = open;
        result.windowEnd = windowEnd(open);
    }
    return result;
}

void calendarEntry::holdAbort(std::time_t upTo)
{
    m_takenStart = std::max(m_takenStart, upTo);
    if (m_refusedWindow != noWindow && m_refusedWindow <= upTo) {
        m_refusedWindow = noWindow;
    }
}

bool calendarEntry::sourceEnded(int32_t activation)
{
    if (!m_active || activation != m_activationCount) {
        return false;
    }
    m_active = false;
    return true;
}

void calendarEntry::endWindow()
{
    m_windowOver = true;
    try {
        deactivate();
    } catch (...) {
        m_windowOver = false;
        throw;
    }
    m_windowOver = false;
}

bool calendarEntry::tryActivate(const std::tm &now, std::time_t nowTime, std::time_t windowStart)
{
    // A window refused before is tried again quietly, and no sooner than
    // retrySeconds after the last try; its first refusal was logged.
    m_retrying = windowStart == m_refusedWindow;
    bool started = false;
    try {
        started = activate(now, nowTime, windowStart);
    } catch (const std::exception &e) {
        if (!m_retrying) {
            logError(std::string("[CALENDARMGR] ") + e.what());
        }
    }
    m_retrying = false;
    if (started) {
        m_refusedWindow = noWindow;
    } else {
        m_refusedWindow = windowStart;
        m_nextTry = nowTime + retrySeconds;
    }
    return started;
}

bool calendarEntry::retryDue(std::time_t windowStart, std::time_t nowTime) const
{
    return windowStart == m_refusedWindow && nowTime >= m_nextTry;
}

// ------------------------------------------------------------ the activation rule

void calendarEntry::debug(const char *text) const
{
    if (gConfig.calendardebug()) {
        logDebug("[CALENDARMGR] id=" + std::to_string(m_id) + text);
    }
}

bool calendarEntry::check(const std::tm &now, std::time_t nowTime)
{
    try {
        // Without a positive period no next slot can be found once the event
        // has run: such an event is retired before it runs at all.
        if (timePeriodicEvent() && secondsOf(m_period) <= 0) {
            throw std::runtime_error("Time periodic event without a period. id=" + std::to_string(m_id));
        }
        if (m_active) {
            debug(" is active. running deactivation check");
            if (m_hasDuration) {
                if (nowTime > m_activatedAt + m_duration) {
                    // The clock may have stepped into another window of the
                    // event: a DJ on the air there keeps the slot, a show
                    // runs on, rather than being ended and started again.
                    const std::time_t open = openWindowStart(now, nowTime);
                    if (open != noWindow) {
                        debug(" duration exceeded; runs on in the window open now");
                        m_activatedAt = open;
                        m_takenStart = std::max(m_takenStart, open);
                    } else {
                        debug(" Deactivating. duration exceeded");
                        endWindow();
                    }
                }
            } else if (m_hasEndDate && dateAfter(now, m_endDate)) {
                debug(" Deactivating. end date exceeded");
                endWindow();
            }
            if (m_active) {
                followRun();
                return true;
            }
        }
        if (m_repeat != 0 || m_activationCount == 0) {
            const attempt tried = checkActivation(now, nowTime);
            if (m_active) {
                followRun();
                return true;
            }
            if (tried == attempt::refused) {
                logWarning("[CALENDARMGR] The event id=" + std::to_string(m_id) +
                           " could not start in its window; it is tried again every " +
                           std::to_string(retrySeconds) + " seconds while the window lasts");
            }
            if (tried == attempt::none && m_refusedWindow != noWindow) {
                // The refused window has passed.
                m_refusedWindow = noWindow;
                if (m_repeat == 0) {
                    logWarning("[CALENDARMGR] The one-off event id=" + std::to_string(m_id) +
                               " could not start in its window and cannot run again; removing it");
                    return false;
                }
                logWarning("[CALENDARMGR] The event id=" + std::to_string(m_id) +
                           " could not start in its window; it is kept for its next time");
            }
            if (tried == attempt::refused || tried == attempt::waiting) {
                return true;
            }
        }
        debug(" is not active. Checking for removal");
        if (m_hasEndDate && dateAfter(now, m_endDate)) {
            debug(" end date passed. removing");
            return false;
        }
        // A one-off event is done once it ran, or once an abort took its
        // window before it could run.
        if (m_repeat == 0 && (m_activationCount != 0 || m_takenStart != noWindow)) {
            debug(" non-repating event concluded. removing");
            return false;
        }
        return true;
    } catch (const std::exception &e) {
        logError(std::string("[CALENDARMGR] ") + e.what());
        return false;
    }
}

bool calendarEntry::withinDates(const std::tm &day) const
{
    return !(m_hasStartDate && dateAfter(m_startDate, day)) && !(m_hasEndDate && dateAfter(day, m_endDate));
}

std::time_t calendarEntry::latestWindowStart(const std::tm &now, std::time_t nowTime) const
{
    const int hour = m_startDate.tm_hour;
    const int minute = m_startDate.tm_min;
    const int second = m_startDate.tm_sec;
    if (m_repeat == 0 && m_hasStartDate) {
        debug(" is a non-repeating event");
        // Without a duration the window is the rest of its date.
        if (!m_hasDuration && !sameDate(m_startDate, now)) {
            return noWindow;
        }
        const std::time_t start = dayAt(m_startDate, hour, minute, second);
        if (start < 0) {
            throw std::runtime_error("Fatal date/time conversion error. id=" + std::to_string(m_id));
        }
        return start <= nowTime ? start : noWindow;
    }
    debug(m_repeat != 0 ? " is a repeating event" : " is a non-repeating event");
    // A window with a duration may have begun on an earlier day (over
    // midnight, or longer than a day); the latest start at or before now is
    // the only one that can still be open. Within a week every weekday
    // comes once.
    const int64_t daysBack = m_hasDuration ? std::min<int64_t>(7, m_duration / 86400 + 1) : 0;
    for (int back = 0; back <= daysBack; ++back) {
        // A day the event leaves out costs no conversion.
        if (m_repeat != 0 && !((1 << ((now.tm_wday + 7 - back % 7) % 7)) & m_repeat)) {
            continue;
        }
        const std::tm day = dayBefore(now, back);
        const std::time_t start = dayAt(day, hour, minute, second);
        if (start < 0) {
            throw std::runtime_error("Fatal date/time conversion error. id=" + std::to_string(m_id));
        }
        if (start > nowTime || !withinDates(day)) {
            continue;
        }
        return start;
    }
    return noWindow;
}

calendarEntry::attempt calendarEntry::checkActivation(const std::tm &now, std::time_t nowTime)
{
    debug(" is not active. running activation check.");
    if (m_hasStartDate && dateAfter(m_startDate, now)) {
        return attempt::none;
    }
    debug(" start date range is ok");
    if (timePeriodicEvent()) {
        return checkTimePeriodic(now, nowTime);
    }
    const std::time_t start = latestWindowStart(now, nowTime);
    if (start == noWindow || (m_hasDuration && nowTime >= start + m_duration)) {
        return attempt::none;
    }
    debug(" window is open");
    if (start == m_refusedWindow) {
        // Refused before: tried again after a pause while the window lasts.
        if (!retryDue(start, nowTime)) {
            return attempt::waiting;
        }
        return tryActivate(now, nowTime, start) ? attempt::started : attempt::waiting;
    }
    if (start <= m_takenStart) {
        return attempt::none;
    }
    debug(" window not yet tried");
    debug(m_repeat != 0 ? " repeating event activating." : " non-repeating event activating.");
    // A window is taken once (an aborted event is not started again in it);
    // a refused start is tried again after a pause.
    m_takenStart = start;
    return tryActivate(now, nowTime, start) ? attempt::started : attempt::refused;
}

std::time_t calendarEntry::latestSlot(const std::tm &now, std::time_t nowTime, bool &today) const
{
    const std::time_t period = static_cast<std::time_t>(secondsOf(m_period));
    const std::time_t midnight = dayAt(now, 0, 0, 0);
    // Each day's slots run from its time offset every period up to its end.
    // The latest slot at or before now is today's, or else (before today's
    // first slot, or on a day left out) the last one of yesterday, whose
    // duration may reach past midnight.
    for (int back = 0; back <= 1; ++back) {
        const std::tm day = dayBefore(now, back);
        if ((m_repeat != timePeriodic && !(dayBit(day) & m_repeat)) || !withinDates(day)) {
            continue;
        }
        const std::time_t first = m_hasTimeOffset
                                      ? dayAt(day, m_timeOffset.tm_hour, m_timeOffset.tm_min, m_timeOffset.tm_sec)
                                      : dayAt(day, 0, 0, 0);
        if (first < 0 || midnight < 0) {
            throw std::runtime_error("Fatal date/time conversion error (next). id=" + std::to_string(m_id));
        }
        const std::time_t until = back == 0 ? nowTime : std::min(nowTime, midnight - 1);
        if (first > until) {
            continue;
        }
        today = back == 0;
        // Found in one step, so that a clock set back never walks the
        // sequence slot by slot.
        return first + (until - first) / period * period;
    }
    return noWindow;
}

void calendarEntry::followRun()
{
    if (!m_hasDuration) {
        return;
    }
    // A window of the event that is open when the current one ends (one
    // that touches or overlaps it) continues the run: what the event
    // started is told so now, before its own stop time passes, so that it
    // never ends in the moment before the next pass runs the event on.
    const std::time_t end = m_activatedAt + m_duration;
    std::tm endDay{};
    std::time_t until = end;
    if (localCalendarTime(end, endDay)) {
        const std::time_t next = openWindowStart(endDay, end);
        if (next != noWindow && next > m_activatedAt) {
            until = next + m_duration;
        }
    }
    if (until != m_runsUntil) {
        m_runsUntil = until;
        debug(" runs on into the window that follows");
        runsUntil(until);
    }
}

std::time_t calendarEntry::openWindowStart(const std::tm &now, std::time_t nowTime) const
{
    if (m_repeat == 0 || !m_hasDuration || (m_hasStartDate && dateAfter(m_startDate, now))) {
        return noWindow;
    }
    bool today = false;
    const std::time_t start = timePeriodicEvent() ? latestSlot(now, nowTime, today) : latestWindowStart(now, nowTime);
    return start != noWindow && nowTime < start + m_duration ? start : noWindow;
}

std::time_t calendarEntry::latestOpenWindow(const std::tm &now, std::time_t nowTime) const
{
    if (m_hasStartDate && dateAfter(m_startDate, now)) {
        return noWindow;
    }
    if (timePeriodicEvent()) {
        if (secondsOf(m_period) <= 0) {
            return noWindow;
        }
        bool today = false;
        const std::time_t slot = latestSlot(now, nowTime, today);
        return slot != noWindow && nowTime < windowEnd(slot) ? slot : noWindow;
    }
    const std::time_t start = latestWindowStart(now, nowTime);
    return start != noWindow && nowTime < windowEnd(start) ? start : noWindow;
}

std::time_t calendarEntry::windowEnd(std::time_t start) const
{
    if (m_hasDuration) {
        return start + m_duration;
    }
    // A window without a duration can be taken up until its day ends (the
    // next day has a window of its own); a time-periodic event's slot
    // until the next slot.
    std::tm day{};
    if (!localCalendarTime(start, day)) {
        throw std::runtime_error("Fatal date/time conversion error. id=" + std::to_string(m_id));
    }
    ++day.tm_mday;
    const std::time_t midnight = dayAt(day, 0, 0, 0);
    if (midnight < 0) {
        throw std::runtime_error("Fatal date/time conversion error. id=" + std::to_string(m_id));
    }
    return timePeriodicEvent() ? std::min<std::time_t>(midnight, start + secondsOf(m_period)) : midnight;
}

calendarEntry::attempt calendarEntry::checkTimePeriodic(const std::tm &now, std::time_t nowTime)
{
    debug(" is a time periodic event");
    bool today = false;
    const std::time_t slot = latestSlot(now, nowTime, today);
    if (slot == noWindow) {
        return attempt::none;
    }
    // A slot since the event was made runs however late the pass; one of
    // yesterday or from before, only while its duration lasts (a station
    // started inside it).
    const bool open = nowTime < slot + m_duration;
    if (slot <= m_takenStart || !(open || (today && slot > m_createdAt))) {
        return attempt::none;
    }
    const bool again = slot == m_refusedWindow;
    if (again && !retryDue(slot, nowTime)) {
        return attempt::waiting;
    }
    debug(" time periodic event activating.");
    // A refused activation leaves the slot untaken: it is tried again after
    // a pause until the next slot comes.
    if (!tryActivate(now, nowTime, slot)) {
        return again ? attempt::waiting : attempt::refused;
    }
    m_takenStart = slot;
    return attempt::started;
}

// ------------------------------------------------------------ the kinds

namespace {

djMgr &djManager()
{
    djMgr *manager = processDJManager.load();
    if (!manager) {
        throw std::runtime_error("DJ manager is not running");
    }
    return *manager;
}

playlistManager &playlists()
{
    playlistManager *manager = processPlaylistManager.load();
    if (!manager) {
        throw std::runtime_error("Playlist manager is not running");
    }
    return *manager;
}

} // namespace

calendarEntry_relay::calendarEntry_relay(int32_t id, const calendarTimes &times, const std::string &url,
                                         int32_t priority)
    : calendarEntry(id, times), m_url(url), m_priority(priority)
{
}

std::string calendarEntry_relay::toXML(bool forFile) const
{
    return eventXML("relay",
                    "<relay priority=\"" + std::to_string(m_priority) + "\" url=\"" + calendarXMLText(m_url) +
                        "\" />",
                    forFile);
}

std::string calendarEntry_relay::toString() const
{
    // Log lines show the url without its query, which may hold a password.
    return " m_url=" + urlForLog(m_url) + "  m_priority=" + std::to_string(m_priority) + " " + calendarEntry::toString();
}

std::string calendarEntry_relay::stoppedText() const
{
    return "relay " + urlForLog(m_url);
}

bool calendarEntry_relay::activate(const std::tm &now, std::time_t nowTime, std::time_t windowStart)
{
    gSourceRelay.addRelay(m_url, m_priority);
    return calendarEntry::activate(now, nowTime, windowStart);
}

void calendarEntry_relay::release()
{
    gSourceRelay.removeRelay(m_url, m_priority);
}

calendarEntry_dj::calendarEntry_dj(int32_t id, const calendarTimes &times, const std::string &archive,
                                   const uniString::utf8 &djName)
    : calendarEntry(id, times), m_djName(djName), m_archive(triState(archive))
{
}

std::string calendarEntry_dj::toXML(bool forFile) const
{
    return eventXML("dj",
                    std::string("<dj archive=\"") + triStateText(m_archive) + "\">" +
                        calendarXMLText(m_djName.toStdString()) + "</dj>",
                    forFile);
}

std::string calendarEntry_dj::toString() const
{
    return " m_djName=" + m_djName.toStdString() + "  m_archive=" + std::to_string(m_archive) + " " +
           calendarEntry::toString();
}

std::string calendarEntry_dj::stoppedText() const
{
    return "dj " + m_djName.toStdString();
}

bool calendarEntry_dj::activate(const std::tm &now, std::time_t nowTime, std::time_t windowStart)
{
    const bool archive = m_archive == 2 ? gConfig.djcapture() : m_archive == 1;
    if (!djManager().enableDJ(m_djName, archive, !retrying())) {
        return false;
    }
    return calendarEntry::activate(now, nowTime, windowStart);
}

void calendarEntry_dj::release()
{
    djManager().disableDJ(m_djName);
}

calendarEntry_playlist::calendarEntry_playlist(int32_t id, const calendarTimes &times, const std::string &loopAtEnd,
                                               const std::string &shuffle, const std::string &priority,
                                               const uniString::utf8 &playlist)
    : calendarEntry(id, times), m_loopAtEnd(loopAtEnd == "1"),
      m_shuffle(triState(shuffle)), m_priority(priority.empty() ? 1 : calendarNumber(priority)),
      m_playlist(playlist)
{
}

std::string calendarEntry_playlist::toXML(bool forFile) const
{
    return eventXML("playlist",
                    std::string("<playlist loopatend=\"") + (m_loopAtEnd ? "1" : "0") + "\" shuffle=\"" +
                        triStateText(m_shuffle) + "\" priority=\"" + std::to_string(m_priority) + "\" >" +
                        calendarXMLText(m_playlist.toStdString()) + "</playlist>",
                    forFile);
}

std::string calendarEntry_playlist::toString() const
{
    return " m_playlist=" + m_playlist.toStdString() + " m_loopAtEnd=" + (m_loopAtEnd ? "1" : "0") +
           " m_priority=" + std::to_string(m_priority) + " m_shuffle=" + std::to_string(m_shuffle) + " " +
           calendarEntry::toString();
}

std::string calendarEntry_playlist::stoppedText() const
{
    return "playlist " + m_playlist.toStdString();
}

bool calendarEntry_playlist::activate(const std::tm &now, std::time_t nowTime, std::time_t windowStart)
{
    const bool shuffle = m_shuffle == 2 ? gConfig.shuffle() != 0 : m_shuffle == 1;
    // The playlist stops where the window ends, also when the window is
    // taken up after its start (a station started inside it).
    // The list carries the activation's number, so that its end report is
    // never taken for a later activation's.
    if (!playlists().activatePlaylist(id(), m_playlist, m_loopAtEnd, m_priority, shuffle, durationSeconds(),
                                      windowStart, !retrying(), nextActivation())) {
        return false;
    }
    return calendarEntry::activate(now, nowTime, windowStart);
}

void calendarEntry_playlist::release()
{
    playlists().deactivatePlaylist(id(), windowOver());
}

void calendarEntry_playlist::runsUntil(std::time_t until)
{
    // The list's stop moves with the run; a list that has left the queue
    // meanwhile (it ran out) ends the event through the calendar manager.
    if (playlistManager *manager = processPlaylistManager.load()) {
        manager->extendPlaylist(id(), until);
    }
}
