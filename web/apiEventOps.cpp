#include "web/apiEventOps.h"

#include "foundation/clock.h"
#include "sources/calendarMgr.h"
#include "sources/calendarTimeText.h"
#include "web/apiXml.h"

#include <algorithm>
#include <stdexcept>

namespace {

calendarMgr &calendar()
{
    calendarMgr *manager = processCalendarManager.load();
    if (manager == nullptr)
        throw std::runtime_error("The calendar manager is not running");
    return *manager;
}

// The id of deleteevent and abortevent: digits only, so that "1abc" or
// " 5 " never act on another event. An empty id stays 0, which the
// calendar manager refuses as out of range.
int32_t eventId(const std::string &text)
{
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw std::runtime_error("Invalid id " + text);
    return apiIntPrefix(text);
}

// The abort's answer: each event it ended, with what it switched off
// (empty when it ran nothing) and the local end of the last of its windows
// open then (empty when they have no end).
std::string abortAnswer(const std::vector<calendarAbortReport> &reports)
{
    std::string out = "<data>\n<aborted>\n";
    for (const calendarAbortReport &report : reports) {
        std::string windowEnd;
        std::tm end{};
        if (report.windowEnd != 0 && localCalendarTime(report.windowEnd, end))
            windowEnd = dateText(end) + " " + timeOfDayText(end);
        out += "<event>\n" + xmlIntLine("id", report.id) + xmlTextLine("stopped", report.stopped) +
               xmlTextLine("windowend", windowEnd) + "</event>\n";
    }
    return out + "</aborted>\n</data>\n";
}

} // namespace

void API_listevents(apiCall &call)
{
    call.answer(apiGuarded([] { return "<data><eventlist>\n" + calendar().eventsXML() + "</eventlist></data>\n"; }));
}

void API_addevent(apiCall &call)
{
    call.answer(apiGuarded([&] {
        calendarTimes times;
        times.startDate = call.form["startdate"].toStdString();
        times.endDate = call.form["enddate"].toStdString();
        times.startTime = call.form["starttime"].toStdString();
        times.duration = call.form["duration"].toStdString();
        times.timeOffset = call.form["timeoffset"].toStdString();
        times.repeat = call.form["repeat"].toStdString();
        const uniString::utf8 type = call.form["type"];
        if (type != "playlist" && type != "dj" && type != "relay")
            throw std::runtime_error("Event type " + type.toStdString() + " is not supported.");
        checkEventTimes(times);
        int32_t id;
        if (type == "playlist")
            id = calendar().addPlaylistEvent(times, call.form["loopatend"], call.form["shuffle"], call.form["priority"],
                                             call.form["name"]);
        else if (type == "dj")
            id = calendar().addDJEvent(times, call.form["archive"], call.form["name"]);
        else
            id = calendar().addRelayEvent(times, call.form["url"], call.form["priority"]);
        return "<data><id>" + std::to_string(id) + "</id></data>";
    }));
}

void API_deleteevent(apiCall &call)
{
    call.answer(apiGuarded([&] {
        calendar().removeEvent(eventId(call.form["id"].toStdString()));
        return std::string();
    }));
}

void API_abortevent(apiCall &call)
{
    call.answer(apiGuarded([&] {
        return abortAnswer(call.form.count("id") == 0 ? calendar().abortAllEvents()
                                                      : calendar().abortEvent(eventId(call.form["id"].toStdString())));
    }));
}
