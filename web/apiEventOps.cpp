#include "web/apiEventOps.h"

#include "sources/calendarMgr.h"

#include <stdexcept>

namespace {

calendarMgr &calendar()
{
    calendarMgr *manager = processCalendarManager.load();
    if (manager == nullptr)
        throw std::runtime_error("The calendar manager is not running");
    return *manager;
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
                  int32_t id;
                  if (type == "playlist")
                      id = calendar().addPlaylistEvent(times, form["loopatend"], form["shuffle"], form["priority"],
                                                       form["name"]);
                  else if (type == "dj")
                      id = calendar().addDJEvent(times, form["archive"], form["name"]);
                  else if (type == "relay")
                      id = calendar().addRelayEvent(times, form["url"], form["priority"]);
                  else
                      throw std::runtime_error("Event type " + type.toStdString() + " is not supported.");
                  return "<data><id>" + std::to_string(id) + "</id></data>";
              }));
}

void API_deleteevent(const refPtr<httpServer_RequestEntry> &entry, apiForm &form)
{
    uniString::utf8 seq;
    if (!beginApiOp(entry, form, "deleteevent", seq))
        return;
    answerApi(entry, seq, apiGuarded([&] {
                  calendar().removeEvent(apiIntPrefix(form["id"].toStdString()));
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
                      calendar().abortEvent(apiIntPrefix(form["id"].toStdString()));
                  return std::string();
              }));
}
