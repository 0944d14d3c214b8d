// Calendar events: how their texts parse, their XML and debug forms, and the
// activation rule run day by day under a manual clock in a pinned zone.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "broadcast/sourceRelay.h"
#include "sources/calendarEntry.h"
#include "sources/calendarMgr.h"
#include "sources/calendarTestSupport.h"
#include "sources/playlistTestSupport.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

using calendartest::localAt;
using calendartest::pinnedZone;
using calendartest::setClock;

namespace {

TEST(calendarEntry, TimeAndDateTextsParseAsWritten)
{
    // Each row is parsed into a zeroed std::tm and then written back out. A failed parse therefore
    // shows what the parser left behind. For example, "10:30" has only two fields, fails, and
    // writes "00:00:00". " 7:x:9" still parses, with the unreadable minute read as 0. "25:99:0" is
    // kept as given, with no carry into the next field.
    const struct {
        const char *text;
        bool parses;
        const char *written;  // timeOfDayText after parsing into a cleared record
    } times[] = {
        {"8:5:0", true, "08:05:00"},
        {"10::30:00", true, "10:30:00"},
        {"10:30", false, "00:00:00"},
        {"", false, "00:00:00"},
        {"1:2:3:4", false, "00:00:00"},
        {" 7:x:9", true, "07:00:09"},
        {"25:99:0", true, "25:99:00"},
        {"99999999999:0:0", true, "2147483647:00:00"},  // clamped, not wrapped
    };
    for (const auto &c : times) {
        // Value-initialising the record zeroes every field, and the failing rows' written texts
        // rely on that.
        std::tm t{};
        EXPECT_EQ(parseTimeOfDay(c.text, t), c.parses) << c.text;
        EXPECT_EQ(timeOfDayText(t), c.written) << c.text;
    }

    // A failed date writes "1900/01/00", which shows that dateText adds 1900 to tm_year and 1 to
    // the zero-based tm_mon. A doubled separator such as "2011//2/3" is skipped like the doubled
    // colon in the times.
    const struct {
        const char *text;
        bool parses;
        const char *written;
    } dates[] = {
        {"2011/2/3", true, "2011/02/03"},
        {"2011//2/3", true, "2011/02/03"},
        {"2011/2", false, "1900/01/00"},
        {"x", false, "1900/01/00"},
    };
    for (const auto &c : dates) {
        std::tm t{};
        // The hour is set before the call so the test can show that parseDate zeroes the time of
        // day even when it returns false. tm_isdst becomes -1 only on success, which asks mktime
        // to work out daylight saving itself. On failure it stays at the 0 the record started
        // with.
        t.tm_hour = 5;  // cleared whether or not the text parses
        EXPECT_EQ(parseDate(c.text, t), c.parses) << c.text;
        EXPECT_EQ(dateText(t), c.written) << c.text;
        EXPECT_EQ(t.tm_hour, 0);
        EXPECT_EQ(t.tm_isdst, c.parses ? -1 : 0);
    }

    // 5400 seconds is 1 hour (3600) plus 30 minutes (1800), giving "01:30:00". 360000 is 100 whole
    // hours: the hour field widens to three digits rather than wrapping at 24.
    EXPECT_EQ(secondsToHMS(5400), "01:30:00");
    EXPECT_EQ(secondsToHMS(360000), "100:00:00");
    // calendarNumber skips leading blanks, reads an optional sign and digits, and stops at the
    // first other character, so "  -12abc" gives -12. Text with no digits gives 0. A value below
    // the 32-bit range is clamped to INT32_MIN.
    EXPECT_EQ(calendarNumber("  -12abc"), -12);
    EXPECT_EQ(calendarNumber("abc"), 0);
    EXPECT_EQ(calendarNumber("-99999999999"), INT32_MIN);
}

TEST(calendarEntry, XMLFormsFollowTheFileFormat)
{
    playlisttest::options opt;
    // The six texts go in the order start date, end date, start time, duration, time offset,
    // repeat, the same order runRuleCases passes from a ruleCase. Here 3 is the id, the last
    // argument is the priority, and the '&' in the url must come out escaped as "&amp;".
    calendarEntry_relay relay(3, {"2011/2/3", "", "8:5:0", "100:00:00", "", "62"}, "http://h/x?a=1&b=2", 1);
    const std::string relayLines = "<relay priority=\"1\" url=\"http://h/x?a=1&amp;b=2\" />\n";
    const std::string relayCalendar =
        "<calendar starttime=\"08:05:00\" startdate=\"2011/02/03\" duration=\"100:00:00\" repeat=\"62\"/>\n";
    // The file form (true) leaves out the active flag and the id, and the calendar line holds only
    // the fields that were given. The empty end date and time offset are therefore missing from
    // it.
    EXPECT_EQ(relay.toXML(true), "<event type=\"relay\">\n" + relayLines + relayCalendar + "</event>\n");
    std::tm now{};
    // Asserted because the non-file form with <active>1</active> and the empty relay list after
    // deactivate() both depend on this activation having happened.
    ASSERT_TRUE(relay.activate(now, 0, 0));
    EXPECT_EQ(relay.toXML(false),
              "<event type=\"relay\">\n" + relayLines + "<active>1</active>\n<id>3</id>\n" + relayCalendar +
                  "</event>\n");
    relay.deactivate();
    // Deactivating the relay event must take its request back out of the global relay's list.
    // Without that, later tests would see a stale request for the same url.
    EXPECT_TRUE(gSourceRelay.state().events().empty());

    // Worked cases for the writing rules. A DJ archive value of "yes" is written as "inherit",
    // while "0" is kept. An unparseable start date ("2011/2") and a zero repeat are left out of
    // the line. Start time "10:30" fails, so it writes 00:00:00. For playlists the arguments are
    // loop-at-end, shuffle, priority, then name. An empty priority writes 1, "abc" writes 0, and
    // "maybe" as shuffle writes "inherit". '<', '>', '&' and '"' are escaped in names.
    const struct {
        std::string xml;
        std::string expected;
    } cases[] = {
        {calendarEntry_dj(1, {"", "2011/2", "", "", "", "0"}, "yes", "a<b").toXML(true),
         "<event type=\"dj\">\n<dj archive=\"inherit\">a&lt;b</dj>\n<calendar starttime=\"00:00:00\"/>\n</event>\n"},
        {calendarEntry_dj(2, {"", "2012/12/31", "10:30", "1:30:00", "", ""}, "0", "d\"j").toXML(true),
         "<event type=\"dj\">\n<dj archive=\"0\">d&quot;j</dj>\n"
         "<calendar starttime=\"00:00:00\" enddate=\"2012/12/31\" duration=\"01:30:00\"/>\n</event>\n"},
        {calendarEntry_playlist(4, {"", "", "0:15:0", "", "0:5:0", "130"}, "1", "0", "", "jingles").toXML(true),
         "<event type=\"playlist\">\n<playlist loopatend=\"1\" shuffle=\"0\" priority=\"1\" >jingles</playlist>\n"
         "<calendar starttime=\"00:15:00\" timeoffset=\"00:05:00\" repeat=\"130\"/>\n</event>\n"},
        {calendarEntry_playlist(5, {"", "", "", "", "", "0"}, "yes", "maybe", "abc", "a&b>c").toXML(true),
         "<event type=\"playlist\">\n<playlist loopatend=\"0\" shuffle=\"inherit\" priority=\"0\" >a&amp;b&gt;c"
         "</playlist>\n<calendar starttime=\"00:00:00\"/>\n</event>\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.xml, c.expected);
}

TEST(calendarEntry, DebugTextNamesEveryField)
{
    // The start date 2011/1/5 shows as year:111 (years since 1900) and mon:0 (zero-based), and the
    // 10:0:0 start time is merged into its hour. wday and yday stay 0, so the record is not
    // normalised. The duration text "0:0:30" is held as 30 seconds, and the absent end date and
    // offset stay zeroed with their has-flags at 0.
    calendarEntry_playlist p(7, {"2011/1/5", "", "10:0:0", "0:0:30", "", "0"}, "0", "1", "3", "news");
    EXPECT_EQ(p.toString(),
              " m_playlist=news m_loopAtEnd=0 m_priority=3 m_shuffle=1  m_id=7"
              " m_startDate=year:111,mon:0,mday:5,hour:10,min:0,sec:0,isdst:-1,wday:0,yday:0"
              " m_endDate=year:0,mon:0,mday:0,hour:0,min:0,sec:0,isdst:0,wday:0,yday:0 m_duration=30"
              " m_timeOffset=year:0,mon:0,mday:0,hour:0,min:0,sec:0,isdst:0,wday:0,yday:0"
              " m_hasStartDate=1 m_hasEndDate=0 m_hasDuration=1 m_hasTimeOffset=0 m_repeat=0");
    // A time-periodic event keeps its period apart from its start date and
    // shows it as the start date's time of day, as the file gives it.
    calendarEntry_playlist periodic(8, {"2011/1/5", "", "0:15:0", "", "", "128"}, "0", "1", "3", "news");
    // Only the start-date prefix up to isdst is matched: the period 0:15:0 must sit in the start
    // date's hour and minute rather than replacing the date.
    EXPECT_NE(periodic.toString().find(" m_startDate=year:111,mon:0,mday:5,hour:0,min:15,sec:0,isdst:-1,"),
              std::string::npos);
    EXPECT_NE(
        periodic.toXML(true).find("<calendar starttime=\"00:15:00\" startdate=\"2011/01/05\" repeat=\"128\"/>"),
        std::string::npos);
    calendarEntry_relay r(1, {"", "", "", "", "", ""}, "http://h/", 2);
    // The prefix length stops inside the id field, so this pins the field order and the double
    // blank that follows each kind's own fields without fixing the rest.
    EXPECT_EQ(r.toString().substr(0, 35), " m_url=http://h/  m_priority=2  m_i");
    calendarEntry_dj d(1, {"", "", "", "", "", ""}, "1", "Ann");
    EXPECT_EQ(d.toString().substr(0, 34), " m_djName=Ann  m_archive=1  m_id=1");
}

// ------------------------------------------------------------ the rule

// One pass of the time slice at a local time, and what the event is then:
// "on", "off" or "gone". The time "abort" aborts the event instead.
struct pass {
    // time is a local "YYYY/MM/DD HH:MM:SS" text for setClock.
    const char *time;
    // state is "on", "off" or "gone", as stateOf reports it.
    const char *state;
};

struct ruleCase {
    const char *name;
    // created is the clock setting when the event is added. Some cases show that passes earlier
    // than this time never start it.
    const char *created;
    const char *startDate, *endDate, *startTime, *duration, *timeOffset, *repeat;
    std::vector<pass> passes;
};

// This reads the calendar's whole event list, so it only describes a calendar holding a single
// event, which each rule case ensures. An empty list means the event was removed.
std::string stateOf(calendarMgr &calendar)
{
    const std::string xml = calendar.eventsXML();
    if (xml.empty())
        return "gone";
    return xml.find("<active>1</active>") != std::string::npos ? "on" : "off";
}

bool relayListed(const std::string &url)
{
    // The relay's list is copied out and matched on the exact url text.
    const std::vector<relayEvent> events = gSourceRelay.state().events();
    return std::any_of(events.begin(), events.end(), [&](const relayEvent &e) { return e.url == url; });
}

// Runs each case with a relay event in a fresh calendar; the relay's list
// shows the event's effect.
void runRuleCases(const std::vector<ruleCase> &cases)
{
    manualClock clock;
    // The manual clock stays installed for the whole run, so every time the calendar reads comes
    // from setClock.
    scopedClock useClock(clock);
    const std::string url = "http://relay.test/stream";
    for (const ruleCase &c : cases) {
        setClock(clock, c.created);
        // A fresh calendar per case means no case inherits another's events, activations or
        // aborts.
        calendarMgr calendar;
        const int32_t id = calendar.addRelayEvent(
            {c.startDate, c.endDate, c.startTime, c.duration, c.timeOffset, c.repeat}, url, "1");
        for (const pass &p : c.passes) {
            // An abort neither moves the clock nor runs a slice. The next pass then shows whether
            // the event is taken up again.
            if (std::string(p.time) == "abort") {
                calendar.abortEvent(id);
                continue;
            }
            setClock(clock, p.time);
            calendar.timeSlice();
            EXPECT_EQ(stateOf(calendar), p.state) << c.name << " at " << p.time;
            // The relay's request must exist exactly when the calendar reports the event active.
            // That ties the calendar's flag to the relay it drives.
            EXPECT_EQ(relayListed(url), std::string(p.state) == "on") << c.name << " at " << p.time;
        }
        // Every case uses the same url, so any request left over would make the next case's
        // relayListed checks pass or fail wrongly.
        calendar.abortAllEvents();
    }
}

// 2011/01/03 is a Monday.
TEST(calendarRule, EventsRunInTheirWindows)
{
    pinnedZone zone("UTC");
    // Repeat is a bit set: 2 is Monday, 4 Tuesday, 127 every day. Per its cases, 62 runs Monday
    // and Tuesday but not Saturday or Sunday. Adding 128 makes the start time a period: "periodic"
    // with 00:15:00 and a 5-minute duration is on at 10:15 and 10:30 and off at 10:20:01. With
    // offset 23:00 the slots start at 23:00, 23:15 and so on, and none run after midnight until
    // 23:00 again. A window's end second itself is still on: 10:00 plus one hour is on at 11:00:00
    // and gone at 11:00:01.
    runRuleCases({
        {"one-off", "2011/01/03 09:00:00", "2011/01/03", "", "10:00:00", "01:00:00", "", "0",
         {{"2011/01/03 09:59:59", "off"},
          {"2011/01/03 10:00:00", "on"},
          {"2011/01/03 10:59:59", "on"},
          {"2011/01/03 11:00:00", "on"},
          {"2011/01/03 11:00:01", "gone"}}},
        {"program started late", "2011/01/03 11:30:00", "2011/01/03", "", "10:00:00", "01:00:00", "", "0",
         {{"2011/01/03 11:30:00", "off"}, {"2011/01/04 10:00:00", "off"}, {"2011/02/04 10:00:00", "off"}}},
        {"no start date, no duration", "2011/01/03 15:00:00", "", "", "10:00:00", "", "", "0",
         {{"2011/01/03 15:00:00", "on"}, {"2011/01/05 15:00:00", "on"}, {"abort", ""},
          {"2011/01/05 15:00:01", "gone"}}},
        {"no start date, a duration", "2011/01/03 15:00:00", "", "", "10:00:00", "00:30:00", "", "0",
         {{"2011/01/03 15:00:00", "off"},
          {"2011/01/04 09:59:59", "off"},
          {"2011/01/04 10:00:00", "on"},
          {"2011/01/04 10:30:00", "on"},
          {"2011/01/04 10:30:01", "gone"}}},
        {"weekly 62", "2011/01/02 12:00:00", "", "", "09:00:00", "00:30:00", "", "62",
         {{"2011/01/02 09:10:00", "off"},  // Sunday
          {"2011/01/03 09:00:00", "on"},
          {"2011/01/03 09:30:01", "off"},
          {"2011/01/03 09:31:00", "off"},  // once a day
          {"2011/01/04 08:59:59", "off"},
          {"2011/01/04 09:00:00", "on"},
          {"2011/01/04 09:40:00", "off"},
          {"2011/01/08 09:00:00", "off"}}},  // Saturday
        {"across midnight", "2011/01/03 12:00:00", "", "", "23:00:00", "02:00:00", "", "2",
         {{"2011/01/03 23:00:00", "on"},
          {"2011/01/04 00:30:00", "on"},
          {"2011/01/04 01:00:00", "on"},
          {"2011/01/04 01:00:01", "off"}}},
        {"periodic", "2011/01/03 10:07:00", "", "", "00:15:00", "00:05:00", "", "128",
         {{"2011/01/03 10:14:59", "off"},
          {"2011/01/03 10:15:00", "on"},
          {"2011/01/03 10:20:01", "off"},
          {"2011/01/03 10:29:59", "off"},
          {"2011/01/03 10:30:00", "on"}}},
        {"periodic with an offset", "2011/01/03 10:07:00", "", "", "00:15:00", "00:05:00", "00:05:00", "128",
         {{"2011/01/03 10:15:00", "off"}, {"2011/01/03 10:19:59", "off"}, {"2011/01/03 10:20:00", "on"}}},
        {"periodic from 23:00", "2011/01/03 10:07:00", "", "", "00:15:00", "00:01:00", "23:00:00", "128",
         {{"2011/01/03 10:15:00", "off"},
          {"2011/01/03 22:59:59", "off"},
          {"2011/01/03 23:00:00", "on"},
          {"2011/01/03 23:01:01", "off"},
          {"2011/01/03 23:45:00", "on"},
          {"2011/01/03 23:46:01", "off"},
          {"2011/01/04 00:00:00", "off"},
          {"2011/01/04 00:15:00", "off"},
          {"2011/01/04 23:00:00", "on"}}},
        {"periodic on Mondays only", "2011/01/03 10:07:00", "", "", "01:00:00", "00:10:00", "", "130",
         {{"2011/01/03 11:00:00", "on"}, {"2011/01/03 12:00:00", "on"}, {"2011/01/04 11:00:00", "off"}}},
        {"late pass with a duration", "2011/01/03 09:30:00", "", "", "01:00:00", "00:10:00", "", "128",
         {{"2011/01/03 10:20:00", "on"},  // 20 minutes late: still activated
          {"2011/01/03 10:20:01", "off"},  // its duration counts from 10:00
          {"2011/01/03 10:59:59", "off"},
          {"2011/01/03 11:00:00", "on"}}},
        {"end date today", "2011/01/03 09:00:00", "", "2011/01/03", "10:00:00", "", "", "0",
         {{"2011/01/03 10:00:00", "on"}, {"2011/01/03 23:59:59", "on"}, {"2011/01/04 00:00:00", "gone"}}},
        {"end date today, active past midnight", "2011/01/03 09:00:00", "", "2011/01/03", "23:00:00", "02:00:00",
         "", "127",
         {{"2011/01/03 23:00:00", "on"}, {"2011/01/04 00:30:00", "on"}, {"2011/01/04 01:00:01", "gone"}}},
        {"start date tomorrow", "2011/01/03 09:00:00", "2011/01/04", "", "10:00:00", "", "", "0",
         {{"2011/01/03 10:00:00", "off"}, {"2011/01/03 23:59:59", "off"}, {"2011/01/04 10:00:00", "on"}}},
        {"clock set back a day", "2011/01/04 10:00:00", "", "", "00:00:01", "", "", "128",
         {{"2011/01/03 10:00:00", "off"}, {"2011/01/04 09:59:59", "off"}, {"2011/01/04 10:00:01", "on"}}},
    });
}

// A station started (or restarted) inside a window that began before, on
// the day before above all, takes the window up; one that began on a day
// the event does not run, or closed before the start, is not taken.
// 2011/01/03 is a Monday.
TEST(calendarRule, AStartInsideAWindowBegunBeforeTakesItUp)
{
    pinnedZone zone("UTC");
    // A start inside a window opened earlier takes it up. For example, Monday 22:00 plus 4 hours
    // ends Tuesday 02:00, so a start at 00:30 is on and one at 02:30 is off. In "longer than a
    // day", a Monday-only 48-hour window from 10:00 ends Wednesday 10:00, so Wednesday 09:00 is on
    // and 10:00:01 is off.
    runRuleCases({
        {"daily over midnight", "2011/01/04 00:30:00", "", "", "22:00:00", "04:00:00", "", "127",
         {{"2011/01/04 00:30:00", "on"},
          {"2011/01/04 02:00:00", "on"},
          {"2011/01/04 02:00:01", "off"},
          {"2011/01/04 21:59:59", "off"},
          {"2011/01/04 22:00:00", "on"}}},
        {"aborted, not taken again", "2011/01/04 00:30:00", "", "", "22:00:00", "04:00:00", "", "127",
         {{"2011/01/04 00:30:00", "on"}, {"abort", ""}, {"2011/01/04 00:30:01", "off"}}},
        {"Monday's window on Tuesday", "2011/01/04 00:30:00", "", "", "22:00:00", "04:00:00", "", "2",
         {{"2011/01/04 00:30:00", "on"}, {"2011/01/04 02:00:01", "off"}}},
        {"not on a day left out", "2011/01/05 00:30:00", "", "", "22:00:00", "04:00:00", "", "2",
         {{"2011/01/05 00:30:00", "off"}}},
        {"closed before the start", "2011/01/04 02:30:00", "", "", "22:00:00", "04:00:00", "", "127",
         {{"2011/01/04 02:30:00", "off"}}},
        {"longer than a day", "2011/01/05 09:00:00", "", "", "10:00:00", "48:00:00", "", "2",
         {{"2011/01/05 09:00:00", "on"}, {"2011/01/05 10:00:01", "off"}}},
        {"last day of its dates", "2011/01/04 00:30:00", "", "2011/01/03", "22:00:00", "04:00:00", "", "127",
         {{"2011/01/04 00:30:00", "on"}, {"2011/01/04 02:00:01", "gone"}}},
        {"before its first date", "2011/01/04 00:30:00", "2011/01/04", "", "22:00:00", "04:00:00", "", "127",
         {{"2011/01/04 00:30:00", "off"}, {"2011/01/04 22:00:00", "on"}}},
        {"one-off on its date", "2011/01/04 00:30:00", "2011/01/03", "", "22:00:00", "04:00:00", "", "0",
         {{"2011/01/04 00:30:00", "on"}, {"2011/01/04 02:00:01", "gone"}}},
        {"one-off at its time of day", "2011/01/04 00:30:00", "", "", "22:00:00", "04:00:00", "", "0",
         {{"2011/01/04 00:30:00", "on"}, {"2011/01/04 02:00:01", "gone"}}},
        {"periodic slot open at the start", "2011/01/03 10:10:00", "", "", "01:00:00", "00:30:00", "", "128",
         {{"2011/01/03 10:10:00", "on"}, {"2011/01/03 10:30:01", "off"}, {"2011/01/03 11:00:00", "on"}}},
        {"periodic slot of yesterday evening", "2011/01/04 00:30:00", "", "", "06:00:00", "02:00:00",
         "23:00:00", "128",
         {{"2011/01/04 00:30:00", "on"}, {"2011/01/04 01:00:01", "off"}, {"2011/01/04 05:00:00", "off"}}},
        {"periodic of Mondays on Tuesday", "2011/01/04 00:30:00", "", "", "06:00:00", "02:00:00", "23:00:00",
         "130",
         {{"2011/01/04 00:30:00", "on"}, {"2011/01/04 01:00:01", "off"}}},
        {"periodic slot closed at the start", "2011/01/04 01:30:00", "", "", "06:00:00", "02:00:00",
         "23:00:00", "128",
         {{"2011/01/04 01:30:00", "off"}, {"2011/01/04 23:00:00", "on"}}},
    });
}

// The event is created in 2100, so its last slot is far after the 2011 pass. That pass must return
// "off" quickly, and the 2100 pass one second after creation is the next slot and turns it on.
TEST(calendarRule, AClockSetBackYearsDoesNotWalkTheSlots)
{
    pinnedZone zone("UTC");
    // A period of one second, last run in 2100: walking the slots one by one
    // would take billions of steps.
    runRuleCases({{"back from 2100", "2100/06/01 12:00:00", "", "", "00:00:01", "00:00:01", "", "128",
                   {{"2011/01/03 10:00:00", "off"}, {"2100/06/01 12:00:01", "on"}}}});
}

TEST(calendarRule, DaylightSavingChangeOverDaysKeepLocalTimes)
{
    // In the first case, 01:30 CET is 00:30 UTC, and one hour later is 01:30 UTC, shown as 03:30
    // CEST. That is why 03:15 is on and 03:30:01 is gone.
    pinnedZone zone("Europe/Berlin");
    // 2011/03/27: 02:00 CET becomes 03:00 CEST. Today at 01:30 is CET even
    // when the pass comes after the change, and the slots from 01:00 every
    // two hours are 01:00 CET (00:00 UTC) and 04:00 CEST (02:00 UTC).
    runRuleCases({
        {"window from before the change", "2011/03/27 00:00:00", "", "", "01:30:00", "01:00:00", "", "0",
         {{"2011/03/27 03:15:00", "on"}, {"2011/03/27 03:30:01", "gone"}}},
        {"slots across the change", "2011/03/27 00:00:00", "", "", "02:00:00", "00:10:00", "01:00:00", "128",
         {{"2011/03/27 00:59:59", "off"},
          {"2011/03/27 01:00:00", "on"},
          {"2011/03/27 01:10:01", "off"},
          {"2011/03/27 03:59:59", "off"},
          {"2011/03/27 04:00:00", "on"}}},
    });
    // 2011/10/30: 03:00 CEST becomes 02:00 CET. Today at 00:30 is CEST
    // (22:30 UTC), so a thirteen-hour window ends at 12:30 CET.
    runRuleCases({{"open before its end", "2011/10/30 12:00:00", "", "", "00:30:00", "13:00:00", "", "0",
                   {{"2011/10/30 12:29:59", "on"}}},
                  {"closed after its end", "2011/10/30 12:31:00", "", "", "00:30:00", "13:00:00", "", "0",
                   {{"2011/10/30 12:31:00", "off"}}}});
}

// Failures found at a slice remove the event and log its id. Failures found when adding throw,
// which takes no event into the calendar.
TEST(calendarRule, FailuresRetireTheEventWithTheirText)
{
    pinnedZone zone("UTC");
    manualClock clock;
    scopedClock useClock(clock);
    setClock(clock, "2011/01/03 10:00:00");
    testsupport::LogCapture log;
    calendarMgr calendar;
    // Repeat 128 with no start time leaves the periodic event a zero period. The first slice logs
    // it against id 1.
    calendar.addRelayEvent({"", "", "", "", "", "128"}, "http://h/periodless", "");
    // A start-hour count this far below zero cannot be turned into a date. The same slice removes
    // this event as id 2.
    calendar.addRelayEvent({"", "", "-99999999:0:0", "", "", "127"}, "http://h/far", "");
    // A url the relay cannot use is refused when the event is added.
    EXPECT_EQ(testsupport::thrownText([&] { calendar.addRelayEvent({"", "", "", "", "", "0"}, " ", ""); }),
              "Url is empty");
    // A single slice retires both events, leaving the calendar empty and no relay request behind.
    calendar.timeSlice();
    log.flush();
    EXPECT_EQ(calendar.eventsXML(), "");
    EXPECT_TRUE(log.contains("E\tmsg:[CALENDARMGR] Time periodic event without a period. id=1"));
    EXPECT_TRUE(log.contains("E\tmsg:[CALENDARMGR] Fatal date/time conversion error. id=2"));
    EXPECT_TRUE(gSourceRelay.state().events().empty());
}

TEST(calendarRule, DebugLinesTellEachStage)
{
    pinnedZone zone("UTC");
    playlisttest::options opt;
    // calendardebug=1 turns on the "D" lines that record each stage of the rule for an event.
    opt.set("calendardebug", "1");
    manualClock clock;
    scopedClock useClock(clock);
    setClock(clock, "2011/01/03 10:00:00");
    calendarMgr calendar;
    calendar.addRelayEvent({"", "", "10:00:00", "00:00:10", "", "0"}, "http://h/debug", "");
    // Capture starts after the add, so only the two slices' lines are seen.
    testsupport::LogCapture log;
    calendar.timeSlice();
    // The window is 10:00:00 plus 10 seconds, so at 10:00:11 it is past its inclusive end of
    // 10:00:10. The second slice ends the one-off event and removes it in the same pass.
    setClock(clock, "2011/01/03 10:00:11");
    calendar.timeSlice();
    log.flush();
    std::vector<std::string> lines;
    for (const std::string &line : log.lines())
        if (line.rfind("D\tmsg:[CALENDARMGR] id=1", 0) == 0)
            lines.push_back(line.substr(std::string("D\tmsg:[CALENDARMGR] id=1").size()));
    // The first slice's stages come in the order the activation check takes them. The second slice
    // runs the deactivation check and then the removal check, and the texts are matched exactly as
    // logged.
    const std::vector<std::string> expected{
        " is not active. running activation check.",
        " start date range is ok",
        " is a non-repeating event",
        " window is open",
        " window not yet tried",
        " non-repeating event activating.",
        " is active. running deactivation check",
        " Deactivating. duration exceeded",
        " is not active. Checking for removal",
        " non-repating event concluded. removing",
    };
    EXPECT_EQ(lines, expected);
}

} // namespace
