// The texts of a calendar event, one a piece between lines "--": start
// date, end date, start time, duration, time offset, repeat and a DJ name.
// What the admin interface's check lets through parses within its ranges.
// Each time text that parses is written and parsed again to the same value;
// the event goes through the calendar file and back to the same bytes; and
// its activation rule runs over eight days of passes. Failures are logged,
// nothing is raised; a broken round trip aborts.
#include "fuzz/support/fuzzSupport.h"
#include "foundation/fileReplacer.h"
#include "foundation/textUtils.h"
#include "sources/calendarEntry.h"
#include "sources/calendarMgr.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void timeOfDayRoundTrip(const std::string &text)
{
    std::tm first{};
    if (!parseTimeOfDay(text, first))
        return;
    std::tm second{};
    if (!parseTimeOfDay(timeOfDayText(first), second) || second.tm_hour != first.tm_hour ||
        second.tm_min != first.tm_min || second.tm_sec != first.tm_sec)
        std::abort();
}

void dateRoundTrip(const std::string &text)
{
    std::tm first{};
    if (!parseDate(text, first))
        return;
    std::tm second{};
    if (!parseDate(dateText(first), second) || !sameDate(first, second))
        std::abort();
}

// The admin interface's check of the same texts: what it lets through is
// what the event parses, inside the ranges it promises.
void checkedTimesParse(const calendarTimes &times)
{
    try {
        checkEventTimes(times);
    } catch (const std::runtime_error &) {
        return;
    }
    for (const std::string *text : {&times.startTime, &times.timeOffset}) {
        std::tm t{};
        if (!text->empty() && (!parseTimeOfDay(*text, t) || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 59))
            std::abort();
    }
    for (const std::string *text : {&times.startDate, &times.endDate}) {
        std::tm t{};
        if (!text->empty() && (!parseDate(*text, t) || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31))
            std::abort();
    }
    std::tm length{};
    if (!times.duration.empty() && (!parseTimeOfDay(times.duration, length) || length.tm_hour < 0))
        std::abort();
    if (!times.repeat.empty() && (calendarNumber(times.repeat) < 0 || calendarNumber(times.repeat) > 255))
        std::abort();
}

std::string saved(calendarMgr &calendar, const std::string &name)
{
    // A new file each time: a file this calendar did not read is never
    // written over.
    const std::string path = fuzzSupport::scratchFolder() + "/" + name;
    std::remove(path.c_str());
    calendar.save(path);
    return readRegularFile(path, calendarMgr::maxFileBytes).bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    std::vector<std::string> f = fuzzSupport::splitInput(data, size, "--");
    f.resize(7);
    for (const std::string &text : {f[2], f[3], f[4]})
        timeOfDayRoundTrip(text);
    for (const std::string &text : {f[0], f[1]})
        dateRoundTrip(text);
    const calendarTimes times{f[0], f[1], f[2], f[3], f[4], f[5]};
    // The pieces keep their line ends; the check sees the bare texts.
    calendarTimes bare = times;
    for (std::string *text : {&bare.startDate, &bare.endDate, &bare.startTime, &bare.duration, &bare.timeOffset,
                              &bare.repeat})
        while (!text->empty() && (text->back() == '\n' || text->back() == '\r'))
            text->pop_back();
    checkedTimesParse(bare);

    calendarMgr calendar;
    try {
        // The file form keeps no white space around a name.
        calendar.addDJEvent(times, "", stripWhitespace(f[6]));
    } catch (const std::runtime_error &) {
        calendar.addDJEvent(times, "", "dj");  // an empty name or one the file cannot carry
    }
    const std::string first = saved(calendar, "first.xml");
    calendarMgr again;
    if (!again.load(fuzzSupport::scratchFolder() + "/first.xml") || saved(again, "second.xml") != first)
        std::abort();

    // A relay event needs no manager: the rule runs every three hours from
    // a Monday for eight days, or until it retires the event.
    calendarEntry_relay event(1, times, "http://127.0.0.1:9/fuzz", 1);
    for (std::time_t t = 1294012800; t < 1294012800 + 8 * 86400; t += 3 * 3600) {
        std::tm now{};
        localtime_r(&t, &now);
        if (!event.check(now, t))
            break;
    }
    if (event.isActive())
        event.deactivate();
    return 0;
}
