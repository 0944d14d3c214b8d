#include "web/apiEventOps.h"

#include "sources/calendarMgr.h"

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

} // namespace

void API_listevents(const refPtr<httpServer_RequestEntry> &entry, apiForm &form)
{
    uniString::utf8 seq;
    if (!beginApiOp(entry, form, "listevents", seq))
        return;
    answerApi(entry, seq,
              apiGuarded([] { return "<data><eventlist>\n" + calendar().eventsXML() + "</eventlist></data>\n"; }));
}

void API_addevent(const refPtr<httpServer_RequestEntry> &entry, apiForm &form)
{
    uniString::utf8 seq;
    if (!beginApiOp(entry, form, "addevent", seq))
        return;
    answerApi(entry, seq, apiGuarded([&] {
                  calendarTimes times;
                  times.startDate = form["startdate"].toStdString();
                  times.endDate = form["enddate"].toStdString();
                  times.startTime = form["starttime"].toStdString();
                  times.duration = form["duration"].toStdString();
                  times.timeOffset = form["timeoffset"].toStdString();
                  times.repeat = form["repeat"].toStdString();
                  const uniString::utf8 type = form["type"];
                  if (type != "playlist" && type != "dj" && type != "relay")
                      throw std::runtime_error("Event type " + type.toStdString() + " is not supported.");
                  checkEventTimes(times);
                  int32_t id;
                  if (type == "playlist")
                      id = calendar().addPlaylistEvent(times, form["loopatend"], form["shuffle"], form["priority"],
                                                       form["name"]);
                  else if (type == "dj")
                      id = calendar().addDJEvent(times, form["archive"], form["name"]);
                  else
                      id = calendar().addRelayEvent(times, form["url"], form["priority"]);
                  return "<data><id>" + std::to_string(id) + "</id></data>";
              }));
}

void API_deleteevent(const refPtr<httpServer_RequestEntry> &entry, apiForm &form)
{
    uniString::utf8 seq;
    if (!beginApiOp(entry, form, "deleteevent", seq))
        return;
    answerApi(entry, seq, apiGuarded([&] {
                  calendar().removeEvent(eventId(form["id"].toStdString()));
                  return std::string();
              }));
}

void API_abortevent(const refPtr<httpServer_RequestEntry> &entry, apiForm &form)
{
    uniString::utf8 seq;
    if (!beginApiOp(entry, form, "abortevent", seq))
        return;
    answerApi(entry, seq, apiGuarded([&] {
                  if (form.count("id") == 0)
                      calendar().abortAllEvents();
                  else
                      calendar().abortEvent(eventId(form["id"].toStdString()));
                  return std::string();
              }));
}
