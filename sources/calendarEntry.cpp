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

std::tm localTime(std::time_t t)
{
    std::tm out = clearedTm();
    localCalendarTime(t, out);
    return out;
}

// Today (now's date) at h:m:s in seconds; the daylight-saving flag is left
// to mktime, so a time on the other side of a change-over is not an hour
// off. Negative on failure.
std::time_t todayAt(const std::tm &now, int hour, int minute, int second)
{
    std::tm t = now;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

int dayBit(const std::tm &now)
{
    return 1 << now.tm_wday;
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
      m_timeOffset(clearedTm()), m_repeat(calendarNumber(times.repeat)), m_id(id), m_lastRun(clearedTm())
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
        m_lastRun = localTime(static_cast<std::time_t>(wallSeconds()));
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

bool calendarEntry::activate(const std::tm &now, std::time_t, std::time_t windowStart)
{
    m_active = true;
    m_activatedAt = windowStart;
    m_lastRun = now;
    ++m_activationCount;
    return true;
}

void calendarEntry::deactivate()
{
    m_active = false;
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
        bool result = true;
        if (m_active) {
            debug(" is active. running deactivation check");
            if (m_hasDuration) {
                if (nowTime > m_activatedAt + m_duration) {
                    debug(" Deactivating. duration exceeded");
                    deactivate();
                }
            } else if (m_hasEndDate && dateAfter(now, m_endDate)) {
                debug(" Deactivating. end date exceeded");
                deactivate();
            }
            if (m_active) {
                return true;
            }
        }
        if (m_repeat != 0 || m_activationCount == 0) {
            checkActivation(now, nowTime, result);
            if (m_active) {
                return result;
            }
        }
        debug(" is not active. Checking for removal");
        if (m_hasEndDate && dateAfter(now, m_endDate)) {
            debug(" end date passed. removing");
            result = false;
        }
        if (m_repeat == 0 && m_activationCount != 0) {
            debug(" non-repating event concluded. removing");
            return false;
        }
        return result;
    } catch (const std::exception &e) {
        logError(std::string("[CALENDARMGR] ") + e.what());
        return false;
    }
}

bool calendarEntry::checkActivation(const std::tm &now, std::time_t nowTime, bool &result)
{
    debug(" is not active. running activation check.");
    if (m_hasStartDate && dateAfter(m_startDate, now)) {
        return false;
    }
    debug(" start date range is ok");
    if (m_hasEndDate && dateAfter(now, m_endDate)) {
        return false;
    }
    debug(" end date range is ok");

    if (timePeriodicEvent()) {
        return checkTimePeriodic(now, nowTime);
    }
    if (m_repeat != 0) {
        debug(" is a repeating event");
        if (!(dayBit(now) & m_repeat)) {
            return false;
        }
        debug(" repeating event day of week matches");
        if (sameDate(m_lastRun, now)) {
            return false;
        }
        debug(" repeating event not yet run today");
        const std::time_t start = todayAt(now, m_startDate.tm_hour, m_startDate.tm_min, m_startDate.tm_sec);
        if (start < 0) {
            throw std::runtime_error("Fatal date/time conversion error. id=" + std::to_string(m_id));
        }
        return checkWindow(now, nowTime, start, " repeating event activating.", result);
    }

    debug(" is a non-repeating event");
    if (m_hasStartDate && !sameDate(m_startDate, now)) {
        return false;
    }
    debug(" start date is today");
    if (m_activationCount != 0) {
        return false;
    }
    debug(" has not yet run");
    std::time_t start;
    if (m_hasStartDate) {
        std::tm t = m_startDate;
        t.tm_isdst = -1;
        start = std::mktime(&t);
    } else {
        start = todayAt(now, m_startDate.tm_hour, m_startDate.tm_min, m_startDate.tm_sec);
    }
    if (start < 0) {
        throw std::runtime_error("Fatal date/time conversion error");
    }
    return checkWindow(now, nowTime, start, " non-repeating event activating.", result);
}

bool calendarEntry::checkWindow(const std::tm &now, std::time_t nowTime, std::time_t start, const char *activating,
                                bool &result)
{
    const bool open = start <= nowTime && (!m_hasDuration || nowTime < start + m_duration);
    if (!open) {
        return false;
    }
    debug(activating);
    result = activate(now, nowTime, start);
    return result;
}

bool calendarEntry::checkTimePeriodic(const std::tm &now, std::time_t nowTime)
{
    debug(" is a time periodic event");
    if (m_repeat != timePeriodic && !(dayBit(now) & m_repeat)) {
        return false;
    }
    debug(" time periodic event day of week matches");
    std::time_t next = m_hasTimeOffset
                           ? todayAt(now, m_timeOffset.tm_hour, m_timeOffset.tm_min, m_timeOffset.tm_sec)
                           : todayAt(now, 0, 0, 0);
    if (next < 0) {
        throw std::runtime_error("Fatal date/time conversion error (next). id=" + std::to_string(m_id));
    }
    const std::time_t last = std::mktime(&m_lastRun);
    if (last < 0) {
        throw std::runtime_error("Fatal date/time conversion error (last). id=" + std::to_string(m_id));
    }
    // The first slot of today's sequence after the last run, computed in one
    // step, so that a clock set back never walks the sequence slot by slot.
    if (next <= last) {
        const std::time_t period = static_cast<std::time_t>(secondsOf(m_period));
        next += ((last - next) / period + 1) * period;
    }
    if (nowTime < next) {
        return false;
    }
    debug(" time periodic event activating.");
    // A refused activation leaves the last run unchanged: it is tried again
    // at every pass.
    return activate(now, nowTime, next);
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

bool calendarEntry_relay::activate(const std::tm &now, std::time_t nowTime, std::time_t windowStart)
{
    gSourceRelay.addRelay(m_url, m_priority);
    return calendarEntry::activate(now, nowTime, windowStart);
}

void calendarEntry_relay::deactivate()
{
    gSourceRelay.removeRelay(m_url, m_priority);
    calendarEntry::deactivate();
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

bool calendarEntry_dj::activate(const std::tm &now, std::time_t nowTime, std::time_t windowStart)
{
    const bool archive = m_archive == 2 ? gConfig.djcapture() : m_archive == 1;
    if (!djManager().enableDJ(m_djName, archive)) {
        return false;
    }
    return calendarEntry::activate(now, nowTime, windowStart);
}

void calendarEntry_dj::deactivate()
{
    djManager().disableDJ(m_djName);
    calendarEntry::deactivate();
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

bool calendarEntry_playlist::activate(const std::tm &now, std::time_t nowTime, std::time_t windowStart)
{
    const bool shuffle = m_shuffle == 2 ? gConfig.shuffle() != 0 : m_shuffle == 1;
    if (!playlists().activatePlaylist(id(), m_playlist, m_loopAtEnd, m_priority, shuffle, durationSeconds(),
                                      nowTime)) {
        return false;
    }
    return calendarEntry::activate(now, nowTime, windowStart);
}

void calendarEntry_playlist::deactivate()
{
    playlists().deactivatePlaylist(id());
    calendarEntry::deactivate();
}
