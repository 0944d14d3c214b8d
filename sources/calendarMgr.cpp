/*
 * Keeps the calendar's events by id in a map under one mutex. The public methods take the lock and
 * call the underscore workers, which assume it is held; load calls those workers under its own
 * lock. Adding checks the name, fills the defaults, builds the kind's entry and stores it, with
 * one log line per event or, during a large file load, a count summed up at the end. load rebuilds
 * the entries from the file and applies aborts remembered by each event's file XML; it marks a
 * partly read file so that save will not write over it. timeSlice first applies the end reports
 * queued by deactivateByID, then runs each event's check and erases the events that answer false.
 */
#include "sources/calendarMgr.h"

#include <algorithm>
#include <climits>
#include <list>
#include <stdexcept>

#include "broadcast/relayEvent.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/fileReplacer.h"
#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "foundation/urlCoding.h"
#include "foundation/xmlNode.h"

// A process-wide pointer to a calendar manager; it starts null.
std::atomic<calendarMgr *> processCalendarManager{nullptr};

namespace {

const char *const fileHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n";
const char *const fileTail = "</eventlist>\n";

// A calendar file of more events than this is summed up in one log line.
constexpr std::size_t eventLinesUpTo = 20;

// Whether the text can be written into the calendar file and read back:
// well-formed UTF-8 (no overlong form, surrogate or value above U+10FFFF),
// no byte below 0x20, no 0x7F, and neither U+FFFE nor U+FFFF, none of which
// XML 1.0 can carry.
bool storableText(const uniString::utf8 &text)
{
    // i steps over one whole UTF-8 sequence per turn: one byte for ASCII, follow + 1 bytes
    // otherwise.
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = text[i];
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7F) {
                return false;
            }
            ++i;
            continue;
        }
        // The bytes that follow the lead byte, and the least value that
        // needs that many (a smaller one is an overlong form).
        const int follow = lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2
                           : lead >= 0xF0 && lead <= 0xF4 ? 3 : 0;
        // A continuation byte (0x80 to 0xBF), the overlong leads 0xC0 and 0xC1, and any lead above
        // 0xF4 all give follow 0 and are refused here.
        if (follow == 0) {
            return false;
        }
        // Indexed by follow. For example, E0 80 80 decodes to 0, which is below least[2] = 0x800,
        // so it is an overlong form and is refused.
        static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        // Keeps the lead's payload bits: 0x3F >> 1 = 0x1F keeps five bits for a two-byte lead,
        // 0x0F four for three bytes, and 0x07 three for four bytes.
        uint32_t value = lead & (0x3F >> follow);
        // The last continuation byte sits at i + follow, so that index must be inside the text.
        // With size 3, i = 1 and follow = 2, index 3 is missing and the text is refused.
        if (i + follow >= text.size()) {
            return false;
        }
        for (int k = 1; k <= follow; ++k) {
            const unsigned char c = text[i + k];
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (c & 0x3F);
        }
        // F4 90 80 80 decodes to 0x110000, above 0x10FFFF; ED A0 80 decodes to 0xD800, a
        // surrogate. Both are refused.
        if (value < least[follow] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) || value == 0xFFFE ||
            value == 0xFFFF) {
            return false;
        }
        i += follow + 1;
    }
    return true;
}

// Callers pass "Relay url", "DJ name" or "Playlist name". The empty-name message quotes what as
// given, and the bad-character message is chosen by its first letter.
void checkName(const uniString::utf8 &text, const char *what)
{
    if (text.empty()) {
        throw std::runtime_error(std::string(what) + " cannot be empty");
    }
    if (!storableText(text)) {
        throw std::runtime_error(std::string("Invalid characters in ") +
                                 (what[0] == 'R' ? "relay url" : what[0] == 'D' ? "DJ name" : "playlist name"));
    }
}

// An empty text means the value was not given, so the add operation's default is used.
std::string orDefault(const uniString::utf8 &text, const char *fallback)
{
    return text.empty() ? std::string(fallback) : text.toStdString();
}

// The times with the add operations' defaults: repeat "0", and for a
// playlist event a time offset of "00:00:00".
calendarTimes withDefaults(calendarTimes times, bool playlist)
{
    if (times.repeat.empty()) {
        times.repeat = "0";
    }
    // times is taken by copy, so the caller's texts keep their empty fields.
    if (playlist && times.timeOffset.empty()) {
        times.timeOffset = "00:00:00";
    }
    return times;
}

// The event's debug text with cleanLogText applied before it goes into a log line.
std::string logText(const calendarEntry &entry)
{
    return ZEV_logger::cleanLogText(entry.toString());
}

// An attribute that is absent gives the empty default, which the add workers then treat as a value
// not given.
std::string attribute(const xmlNode *node, const char *name)
{
    return xmlNode::attributeOrDefault(node, name, "");
}

// What names a skipped event of the file in its log line: the type and the
// playlist or DJ name, or the relay url in its log form.
std::string eventName(const xmlNode *event, const std::string &type)
{
    // The relay url goes through urlForLog. For the other kinds the subtag's text is used, empty
    // when the subtag is missing.
    const xmlNode *node = xmlNode::findNode(event, type.c_str());
    if (type == "relay") {
        return "relay " + urlForLog(attribute(node, "url"));
    }
    return type + " " + (node ? xmlNode::textUtf8(node).toStdString() : std::string());
}

// One reading of the clock: now in seconds, and as local time.
std::time_t clockNow(std::tm &local)
{
    // Each pass reads the clock once, so that nowTime and the broken-down local time describe the
    // same instant.
    const std::time_t nowTime = static_cast<std::time_t>(wallSeconds());
    localCalendarTime(nowTime, local);
    return nowTime;
}

} // namespace

// ------------------------------------------------------------ aborts across runs

void calendarAborts::remember(const std::string &form, std::time_t upTo, std::time_t windowEnd, std::time_t nowTime)
{
    // left is the number of seconds until the window ends, 0 once it has passed. With left = 3600,
    // steadyEnd lies 3,600,000 ms ahead on the steady clock. The cap keeps left * 1000 from
    // overflowing.
    const int64_t left = windowEnd > nowTime ? static_cast<int64_t>(windowEnd - nowTime) : 0;
    const int64_t steadyEnd = steadyMilliseconds() + (left > INT64_MAX / 2000 ? INT64_MAX / 2 : left * 1000);
    const auto it = m_held.find(form);
    // A second abort of the same form widens each bound to the larger value, so it never shortens
    // a hold.
    if (it != m_held.end()) {
        held &h = it->second;
        h.upTo = std::max(h.upTo, upTo);
        h.windowEnd = std::max(h.windowEnd, windowEnd);
        h.steadyEnd = std::max(h.steadyEnd, steadyEnd);
        return;
    }
    // When the map is full, holds that are over are pruned first. If it is still full, the hold
    // whose window ends earliest is dropped.
    if (m_held.size() >= maxEntries) {
        prune(nowTime);
    }
    if (m_held.size() >= maxEntries) {
        const auto first = std::min_element(m_held.begin(), m_held.end(), [](const auto &a, const auto &b) {
            return a.second.windowEnd < b.second.windowEnd;
        });
        m_held.erase(first);
    }
    m_held.emplace(form, held{upTo, windowEnd, steadyEnd});
}

// Null when the form was never remembered or has since been pruned or evicted.
const calendarAborts::held *calendarAborts::find(const std::string &form) const
{
    const auto it = m_held.find(form);
    return it == m_held.end() ? nullptr : &it->second;
}

void calendarAborts::prune(std::time_t nowTime)
{
    const int64_t steadyNow = steadyMilliseconds();
    for (auto it = m_held.begin(); it != m_held.end();) {
        // A hold is dropped only when both the wall clock and the steady clock have passed its
        // end. A forward step of the wall clock alone leaves it in place.
        if (nowTime >= it->second.windowEnd && steadyNow >= it->second.steadyEnd) {
            it = m_held.erase(it);
        } else {
            ++it;
        }
    }
}

// ------------------------------------------------------------ adding and removing

int32_t calendarMgr::store(std::unique_ptr<calendarEntry> entry, const char *what)
{
    // The "Adding ... event:" line is written only while m_logEachAdd is set. Otherwise the add is
    // counted for the summary line that endQuietAdds writes.
    const int32_t id = entry->id();
    if (m_logEachAdd) {
        logInfo(std::string("[CALENDARMGR] ") + what + logText(*entry));
    } else {
        ++m_unloggedAdds;
    }
    m_entries[id] = std::move(entry);
    return id;
}

int32_t calendarMgr::_addRelayEvent(const calendarTimes &times, const uniString::utf8 &url,
                                    const uniString::utf8 &priority)
{
    // The defaults are filled, then the url is checked by checkName and by building a relayEvent.
    // Only then is m_nextId++ evaluated, so a url that is refused throws before an id is used up.
    const calendarTimes filled = withDefaults(times, false);
    const std::string priorityText = orDefault(priority, "1");
    checkName(url, "Relay url");
    // The relay reads the url when the event starts: one it cannot use (a
    // login it cannot send, a port out of range) is refused now.
    (void)relayEvent(url.toStdString(), 0);
    return store(std::make_unique<calendarEntry_relay>(m_nextId++, filled, url.toStdString(),
                                                       calendarNumber(priorityText)),
                 "Adding relay event:");
}

int32_t calendarMgr::_addDJEvent(const calendarTimes &times, const uniString::utf8 &archive,
                                 const uniString::utf8 &name)
{
    const calendarTimes filled = withDefaults(times, false);
    // "inherit" is neither "1" nor "0", so the DJ event inherits djcapture.
    const std::string archiveText = orDefault(archive, "inherit");
    checkName(name, "DJ name");
    return store(std::make_unique<calendarEntry_dj>(m_nextId++, filled, archiveText, name), "Adding DJ event:");
}

int32_t calendarMgr::_addPlaylistEvent(const calendarTimes &times, const uniString::utf8 &loopAtEnd,
                                       const uniString::utf8 &shuffle, const uniString::utf8 &priority,
                                       const uniString::utf8 &name)
{
    const calendarTimes filled = withDefaults(times, true);
    // The defaults: loopatend "0" (false), shuffle "inherit", priority "1".
    const std::string loopText = orDefault(loopAtEnd, "0");
    const std::string shuffleText = orDefault(shuffle, "inherit");
    const std::string priorityText = orDefault(priority, "1");
    checkName(name, "Playlist name");
    return store(std::make_unique<calendarEntry_playlist>(m_nextId++, filled, loopText, shuffleText, priorityText,
                                                          name),
                 "Adding playlist event:");
}

int32_t calendarMgr::addRelayEvent(const calendarTimes &times, const uniString::utf8 &url,
                                   const uniString::utf8 &priority)
{
    // The workers run under this lock; load calls them while it holds the same lock itself.
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return _addRelayEvent(times, url, priority);
}

int32_t calendarMgr::addDJEvent(const calendarTimes &times, const uniString::utf8 &archive,
                                const uniString::utf8 &name)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return _addDJEvent(times, archive, name);
}

int32_t calendarMgr::addPlaylistEvent(const calendarTimes &times, const uniString::utf8 &loopAtEnd,
                                      const uniString::utf8 &shuffle, const uniString::utf8 &priority,
                                      const uniString::utf8 &name)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return _addPlaylistEvent(times, loopAtEnd, shuffle, priority, name);
}

calendarMgr::entryMap::iterator calendarMgr::findEvent(int32_t id)
{
    // An id below 1 and an unknown id throw runtime_errors with different texts. The caller sees
    // the text.
    if (id < 1) {
        throw std::runtime_error("id value is out of range");
    }
    const entryMap::iterator it = m_entries.find(id);
    if (it == m_entries.end()) {
        throw std::runtime_error("id not found");
    }
    return it;
}

void calendarMgr::_removeEvent(int32_t id)
{
    // The entry is deactivated first, so the kind's source is switched off if the event is active.
    // The log line is written next, and erasing the entry, which destroys it, comes last.
    const entryMap::iterator it = findEvent(id);
    it->second->deactivate();
    logInfo("[CALENDARMGR] Removing event " + logText(*it->second));
    m_entries.erase(it);
}

void calendarMgr::removeEvent(int32_t id)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    _removeEvent(id);
}

void calendarMgr::removeDJEvents(const uniString::utf8 &name)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    // The ids are collected first, because _removeEvent erases from m_entries and would invalidate
    // this loop's iterator. Each removal that fails is logged, and the others go on.
    std::vector<int32_t> ids;
    for (const auto &e : m_entries) {
        const auto *dj = dynamic_cast<const calendarEntry_dj *>(e.second.get());
        if (dj && dj->djName() == name) {
            ids.push_back(e.first);
        }
    }
    for (int32_t id : ids) {
        try {
            _removeEvent(id);
        } catch (const std::exception &e) {
            logError(std::string("[CALENDARMGR] ") + e.what());
        }
    }
}

void calendarMgr::abortEntry(calendarEntry &entry, const std::tm &now, std::time_t nowTime,
                             std::vector<calendarAbortReport> &reports)
{
    const calendarEntry::abortResult result = entry.abort(now, nowTime);
    // The key is the event's file XML, the same text holdEarlierAbort looks up after a reload. An
    // event reloaded with any field changed gives a different text and is not held.
    if (result.held) {
        // The calendar of the next run (a restart, a come-back) loads the
        // event anew: it holds these windows too.
        m_aborts.remember(entry.toXML(true), result.heldUpTo, result.windowEnd, nowTime);
    }
    // An event the abort did not end makes no report and no log line, although a hold may already
    // have been stored above.
    if (!result.ended) {
        return;
    }
    calendarAbortReport report;
    report.id = entry.id();
    // The stopped text is given only when the event was active; otherwise it stays empty.
    report.stopped = result.stopped ? entry.stoppedText() : std::string();
    report.windowEnd = result.windowEnd;
    logInfo("[CALENDARMGR] Aborted event id=" + std::to_string(report.id) +
            (result.stopped ? ", stopped " + ZEV_logger::cleanLogText(report.stopped) : std::string()) +
            "; its windows open now are not taken up again");
    reports.push_back(std::move(report));
}

std::vector<calendarAbortReport> calendarMgr::abortEvent(int32_t id)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    // An unknown id throws here, before the clock is read. scopedLock releases the lock as the
    // exception leaves.
    calendarEntry &entry = *findEvent(id)->second;
    std::tm now{};
    const std::time_t nowTime = clockNow(now);
    std::vector<calendarAbortReport> reports;
    abortEntry(entry, now, nowTime, reports);
    return reports;
}

std::vector<calendarAbortReport> calendarMgr::abortAllEvents()
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    std::tm now{};
    // One clock reading for all the events, so that each judges its windows at the same instant.
    const std::time_t nowTime = clockNow(now);
    std::vector<calendarAbortReport> reports;
    // Not only the events on the air: one waiting to try a refused start
    // again, or whose window opened since the last pass, would start
    // within moments of the abort.
    for (const auto &e : m_entries) {
        // abortEntry does not add or erase entries, so the map can be iterated directly.
        abortEntry(*e.second, now, nowTime, reports);
    }
    return reports;
}

std::string calendarMgr::eventsXML()
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    std::string out;
    for (const auto &e : m_entries) {
        // The listing form (forFile false) of each event, in the map's id order.
        out += e.second->toXML(false);
    }
    return out;
}

// ------------------------------------------------------------ the file

void calendarMgr::clear()
{
    // Destroys every entry; load calls it before it reads the file anew.
    m_entries.clear();
}

int32_t calendarMgr::addFileEvent(const xmlNode *event, const std::string &type, const calendarTimes &times,
                                  const std::string &entry)
{
    // Returns the new event's id, or 0 after logging why the entry was skipped. Exceptions from
    // the add workers pass on to addFileEvents. The relay url is checked by _addRelayEvent rather
    // than here.
    if (type == "playlist") {
        const xmlNode *node = xmlNode::findNode(event, "playlist");
        if (!node) {
            logError("[CALENDARMGR] Bad entry. Missing playlist subtag for entry number " + entry);
        } else if (xmlNode::textUtf8(node).empty()) {
            logError("[CALENDARMGR] Bad entry. playlist is empty. Entry number " + entry);
        } else {
            return _addPlaylistEvent(times, attribute(node, "loopatend"), attribute(node, "shuffle"),
                                     attribute(node, "priority"), xmlNode::textUtf8(node));
        }
    } else if (type == "relay") {
        const xmlNode *node = xmlNode::findNode(event, "relay");
        if (!node) {
            logError("[CALENDARMGR] Bad entry. Missing relay subtag for entry number " + entry);
        } else {
            return _addRelayEvent(times, attribute(node, "url"), attribute(node, "priority"));
        }
    } else if (type == "dj") {
        const xmlNode *node = xmlNode::findNode(event, "dj");
        if (!node) {
            logError("[CALENDARMGR] Bad entry. Missing dj subtag for entry number " + entry);
        } else if (xmlNode::textUtf8(node).empty()) {
            logError("[CALENDARMGR] Bad entry. dj name is empty for entry number " + entry);
        } else {
            return _addDJEvent(times, attribute(node, "archive"), xmlNode::textUtf8(node));
        }
    } else {
        logError("[CALENDARMGR] Bad entry type (" + ZEV_logger::cleanLogText(type) + ") for entry number " + entry);
    }
    // 0 is an id that findEvent refuses, and addFileEvents reads it as a skipped entry.
    return 0;
}

void calendarMgr::holdEarlierAbort(calendarEntry &entry, std::time_t nowTime)
{
    // The freshly built entry's file XML is the key, so it matches only an abort of an identical
    // event.
    const calendarAborts::held *held = m_aborts.find(entry.toXML(true));
    if (!held) {
        return;
    }
    // The hold always applies. The log line is written only while the held window still lasts and
    // its end converts to local time.
    entry.holdAbort(held->upTo);
    std::tm end{};
    if (nowTime < held->windowEnd && localCalendarTime(held->windowEnd, end)) {
        logInfo("[CALENDARMGR] The event id=" + std::to_string(entry.id()) +
                " was aborted before the restart: it is not taken up again in its windows open then, the last of "
                "which ends " + dateText(end) + " " + timeOfDayText(end));
    }
}

bool calendarMgr::addFileEvents(const std::string &bytes)
{
    // xmlNode::parse takes the length as an int.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::runtime_error("calendar file too large");
    }
    std::unique_ptr<xmlNode> root = xmlNode::parse(bytes.data(), static_cast<int>(bytes.size()));
    if (!root) {
        throw std::runtime_error("xml parse failed");
    }
    bool complete = true;
    // Entries are numbered from 0 in the log lines, matching their order in the file.
    int number = -1;
    std::tm now{};
    const std::time_t nowTime = clockNow(now);
    // Holds that are over are pruned first, so they do not apply to the events about to load.
    m_aborts.prune(nowTime);
    const std::list<const xmlNode *> events = xmlNode::findNodes(root.get(), "/eventlist/event");
    // A large calendar gets one line for all its events (load() writes it),
    // unless calendardebug asks for every one.
    m_logEachAdd = gConfig.calendardebug() || events.size() <= eventLinesUpTo;
    for (const xmlNode *event : events) {
        ++number;
        const std::string entry = std::to_string(number);
        const std::string type = attribute(event, "type");
        const xmlNode *cal = xmlNode::findNode(event, "calendar");
        // An event without a calendar node is skipped and makes the load incomplete.
        if (!cal) {
            logError("[CALENDARMGR] Bad entry. missing calendar node. Entry number " + entry);
            complete = false;
            continue;
        }
        const calendarTimes times{attribute(cal, "startdate"), attribute(cal, "enddate"),
                                  attribute(cal, "starttime"), attribute(cal, "duration"),
                                  attribute(cal, "timeoffset"), attribute(cal, "repeat")};
        // A bad event is skipped alone: the others, the DJs' slots above
        // all, are kept.
        try {
            // A nonzero id means the entry was stored, so m_entries.at(id) finds it. complete
            // stays true only if every entry reaches this continue.
            if (const int32_t id = addFileEvent(event, type, times, entry)) {
                holdEarlierAbort(*m_entries.at(id), nowTime);
                continue;
            }
        } catch (const std::exception &e) {
            logError("[CALENDARMGR] Bad entry. " + ZEV_logger::cleanLogText(e.what()) + " (" +
                     ZEV_logger::cleanLogText(eventName(event, type)) + "). Skipping entry number " + entry);
        }
        // Reached after a logged skip or a caught exception.
        complete = false;
    }
    return complete;
}

bool calendarMgr::load(const uniString::utf8 &fileName)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    const std::string name = fileName.toStdString();
    const regularFileRead read = readRegularFile(fileName, maxFileBytes);
    if (read.result == regularFileRead::outcome::refused) {
        // The events stay, and the file is never replaced by a save: it was
        // not read.
        m_incompleteFile = name;
        logError("[CALENDARMGR] Could not load calendar file (" + ZEV_logger::cleanLogText(name) + ") - the file " +
                 read.why + "; the calendar keeps its " + std::to_string(m_entries.size()) + " events");
        return false;
    }
    // Every outcome except refused replaces the calendar, so the old events are cleared here.
    clear();
    m_incompleteFile.clear();
    try {
        // A read that failed marks the file as incomplete, so save will not write over it, and
        // then goes to the common error line.
        if (read.result == regularFileRead::outcome::failed) {
            m_incompleteFile = name;
            throw std::runtime_error("error reading from file.");
        }
        // A missing file is remembered as read empty, with the event-less calendar text as the
        // text the manager owns for it. The load still answers false.
        if (read.result == regularFileRead::outcome::missing) {
            writeBackGuard &file = rememberFile(name);
            file.readNothing(name);
            m_loadedText = fileText();
            file.ownTextNow(m_loadedText);
            throw std::runtime_error("could not open file.");
        }
        const std::string &bytes = read.bytes;
        writeBackGuard &file = rememberFile(name);
        file.read(name, bytes);
        // From here on a failure leaves events of the file unread; so does
        // a skipped entry.
        m_incompleteFile = name;
        // A file of whitespace only counts as complete with no events. Otherwise the file is
        // complete only if addFileEvents took every entry.
        if (stripWhitespace(bytes).empty() || addFileEvents(bytes)) {
            m_incompleteFile.clear();
        }
        m_loadedText = fileText();
        file.ownTextNow(m_loadedText);
        // Called on both paths, so the summary line is written and per-event logging is restored
        // even after a failed load.
        endQuietAdds(name);
        return true;
    } catch (const std::exception &e) {
        logError("[CALENDARMGR] Could not load calendar file (" + ZEV_logger::cleanLogText(name) + ") " + e.what());
    } catch (...) {
        logError("[CALENDARMGR] Could not load calendar file (" + ZEV_logger::cleanLogText(name) +
                 ") due to an unknown exception");
    }
    endQuietAdds(name);
    return false;
}

void calendarMgr::endQuietAdds(const std::string &fileName)
{
    if (m_unloggedAdds > 0) {
        logInfo("[CALENDARMGR] Added " + std::to_string(m_unloggedAdds) + " events from the calendar file " +
                ZEV_logger::cleanLogText(fileName) + " (one line per event with calendardebug=1)");
    }
    m_unloggedAdds = 0;
    // Adds made later through the admin interface are logged one line each again.
    m_logEachAdd = true;
}

bool calendarMgr::save(const uniString::utf8 &fileName, saveOutcome *outcome)
{
    saveOutcome result;
    bool saved = false;
    {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        // The lock is held only for the save itself. The outcome is copied out afterwards, and
        // only when the save failed.
        saved = saveLocked(fileName.toStdString(), result);
    }
    if (outcome != nullptr && !saved)
        *outcome = std::move(result);
    return saved;
}

bool calendarMgr::saveLocked(const std::string &name, saveOutcome &result)
{
    const auto failed = [&](const std::string &line) {
        logError("[CALENDARMGR] " + line);
        result.said = line;
        result.failed = true;
    };
    // Only the file that was partly read is refused; a save under any other name goes ahead.
    if (!m_incompleteFile.empty() && m_incompleteFile == name) {
        // Its events that were not read would be lost.
        result.said = "The calendar file " + ZEV_logger::cleanLogText(name) +
                      " was not read completely at the start (see the lines on its entries then), so it is not "
                      "written over: the calendar's changes since are not saved. Mend the file and restart, or set "
                      "calendarfile to another file to save the calendar there";
        logError("[CALENDARMGR] " + result.said);
        return false;
    }
    try {
        const writeBackWords words{"[CALENDARMGR]", "calendar file",
                                          "the calendar as the station has it, events added through the admin API "
                                          "included,"};
        const std::string text = fileText();
        // A file loaded or saved before is written back through its remembered guard.
        if (writeBackGuard *file = rememberedFile(name)) {
            return writeBack(*file, name, text, 0600, maxFileBytes, words, result.said);
        }
        // A file the calendar never loaded nor saved: written only where
        // there is none yet, and remembered from then on.
        writeBackGuard fresh;
        fresh.ownTextNow(m_loadedText);
        if (!writeBack(fresh, name, text, 0600, maxFileBytes, words, result.said)) {
            return false;
        }
        // The fresh guard is remembered only after its first write succeeds.
        rememberFile(name) = std::move(fresh);
        return true;
    } catch (const fileReplaceError &e) {
        // The calendar's own texts: the file could not be opened, or not all
        // of it could be written.
        failed(std::string(e.creating() ? "Could not open file." : "I/O error writing to file.") +
               " Not writing the calendar file " + ZEV_logger::cleanLogText(name) +
               ": it stays as it was, and the calendar's changes are not saved there");
    } catch (const std::exception &e) {
        failed(ZEV_logger::cleanLogText(e.what()));
    } catch (...) {
        failed("Unknown exception");
    }
    return false;
}

writeBackGuard *calendarMgr::rememberedFile(const std::string &path)
{
    // The search runs from the newest guard back. A guard that is found is rotated to the back:
    // [A, B, C] with A found becomes [B, C, A]. So the front of m_files holds the guard used
    // longest ago. std::prev(it.base()) is the element the reverse iterator points at.
    for (auto it = m_files.rbegin(); it != m_files.rend(); ++it) {
        if (it->remembers(path)) {
            std::rotate(std::prev(it.base()), it.base(), m_files.end());
            return &m_files.back();
        }
    }
    return nullptr;
}

writeBackGuard &calendarMgr::rememberFile(const std::string &path)
{
    if (writeBackGuard *known = rememberedFile(path)) {
        return *known;
    }
    // When the list is full, the front guard, the one used longest ago, is evicted.
    if (m_files.size() >= maxFilesKept) {
        m_files.erase(m_files.begin());
    }
    m_files.emplace_back();
    return m_files.back();
}

std::string calendarMgr::fileText() const
{
    // The file text is the head, each event's file form in id order, and the tail.
    std::string text = fileHead;
    for (const auto &e : m_entries) {
        text += e.second->toXML(true);
    }
    return text + fileTail;
}

// ------------------------------------------------------------ the time slice

void calendarMgr::deactivateByID(int32_t id, int32_t activation)
{
    // An id below 1 is ignored without a line, and an unknown id is logged. A known id is only
    // queued together with its activation number; the next timeSlice applies it under the lock.
    if (id < 1) {
        return;
    }
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (m_entries.find(id) == m_entries.end()) {
        logError("[CALENDARMGR] deactivateByID id " + std::to_string(id) + " not found");
        return;
    }
    m_deferredIds.emplace_back(id, activation);
}

void calendarMgr::timeSlice()
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    try {
        // calendardebug is read once per pass.
        const bool debug = gConfig.calendardebug();
        if (debug) {
            logDebug("[CALENDARMGR] timeSlice");
        }
        std::tm now{};
        const std::time_t nowTime = clockNow(now);
        m_aborts.prune(nowTime);

        // The end reports are applied before the checks, so this pass's check already finds those
        // events no longer active.
        for (const auto &deferred : m_deferredIds) {
            const int32_t id = deferred.first;
            const entryMap::iterator it = m_entries.find(id);
            // The event was removed after its report was queued; the report is logged and dropped.
            if (it == m_entries.end()) {
                logError("[CALENDARMGR] timeSlice id " + std::to_string(id) + " not found");
                continue;
            }
            // The list has left the playlist manager's queue already: the
            // event ends without asking it to drop what it no longer holds.
            // The report of a list of an earlier window, come after the
            // event started again, leaves the new run alone.
            const bool ended = it->second->sourceEnded(deferred.second);
            if (debug) {
                logDebug("[CALENDARMGR] id=" + std::to_string(id) +
                         (ended ? " Deactivating. deferred deactivate from playlistmgr."
                                : " deferred deactivate from playlistmgr of activation " +
                                      std::to_string(deferred.second) + " ignored: not the event's current run"));
            }
        }
        m_deferredIds.clear();

        // The finished ids are collected first, because erasing inside the range-for loop would
        // invalidate its iterator.
        std::vector<int32_t> finished;
        for (const auto &e : m_entries) {
            // Every event is checked against the same clock reading.
            if (!e.second->check(now, nowTime)) {
                finished.push_back(e.first);
            }
        }
        for (int32_t id : finished) {
            const entryMap::iterator it = m_entries.find(id);
            if (it == m_entries.end()) {
                // An id collected in this pass must still be in the map; if it is not, the throw
                // ends the pass in the catch below.
                throw std::runtime_error("Internal error. Could not find entry " + std::to_string(id) +
                                         " in calendar list");
            }
            logInfo("[CALENDARMGR] Removing event " + logText(*it->second));
            m_entries.erase(it);
        }
    } catch (const std::exception &e) {
        // Any exception ends this pass with a log line, and the next timeSlice starts afresh.
        logError(std::string("[CALENDARMGR] timeSlice ") + e.what());
    } catch (...) {
        logError("[CALENDARMGR] timeSlice Unknown exception");
    }
}
