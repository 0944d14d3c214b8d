// The calendar manager: ids and failures, the calendar file (load texts,
// round trips, no save over a file not read completely), the deferred
// deactivations, and events running the real playlist manager, DJ manager
// and relay.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "broadcast/sourceRelay.h"
#include "foundation/logger.h"
#include "sources/calendarMgr.h"
#include "sources/calendarTestSupport.h"
#include "sources/djMgr.h"
#include "sources/playlistTestSupport.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

using calendartest::pinnedZone;
using calendartest::setClock;
using testsupport::TempDir;
using testsupport::thrownText;

namespace {

const char *const emptyCalendar = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n</eventlist>\n";

// A file with an event of each kind, as save() writes it.
const char *const savedCalendar =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n"
    "<event type=\"relay\">\n<relay priority=\"1\" url=\"http://h/x?a=1&amp;b=2\" />\n"
    "<calendar starttime=\"08:00:00\" startdate=\"2011/02/03\" repeat=\"62\"/>\n</event>\n"
    "<event type=\"dj\">\n<dj archive=\"inherit\">Ann &amp; Bo</dj>\n"
    "<calendar starttime=\"22:00:00\" enddate=\"2012/01/01\" duration=\"02:00:00\"/>\n</event>\n"
    "<event type=\"playlist\">\n"
    "<playlist loopatend=\"1\" shuffle=\"0\" priority=\"5\" >morning &lt;show&gt;</playlist>\n"
    "<calendar starttime=\"00:15:00\" timeoffset=\"00:05:00\" repeat=\"128\"/>\n</event>\n"
    "</eventlist>\n";

// Paths are logged as outside text (on Windows their backslashes doubled).
std::string loadLog(const std::string &file, const std::string &text)
{
    return "E\tmsg:[CALENDARMGR] Could not load calendar file (" + ZEV_logger::cleanLogText(file) + ") " + text;
}

TEST(calendarMgr, MissingAndEmptyFilesGiveAnEmptyCalendar)
{
    TempDir dir;
    testsupport::LogCapture log;
    calendarMgr calendar;
    EXPECT_FALSE(calendar.load(dir.file("calendar.xml")));
    log.flush();
    EXPECT_TRUE(log.contains(loadLog(dir.file("calendar.xml"), "could not open file.")));

    EXPECT_TRUE(calendar.load(dir.write("empty.xml", "")));
    EXPECT_TRUE(calendar.load(dir.write("none.xml", "<eventlist/>")));
    EXPECT_FALSE(calendar.load(dir.write("bad.xml", "<eventlist>")));

    calendar.save(dir.file("calendar.xml"));
    EXPECT_EQ(testsupport::readFile(dir.file("calendar.xml")), emptyCalendar);
}

TEST(calendarMgr, AFileLoadsAndSavesToTheSameBytes)
{
    TempDir dir;
    // Written differently (attribute order, white space, short forms), the
    // events save in the file form; that form loads and saves unchanged.
    const std::string file = dir.write(
        "calendar.xml",
        "<?xml version=\"1.0\"?>\n<eventlist>\n"
        "<event type=\"relay\"><calendar repeat=\"62\" startdate=\"2011/2/3\" starttime=\"8:0:0\"/>"
        "<relay url=\"http://h/x?a=1&amp;b=2\" /></event>\n"
        "<event type=\"dj\"><dj>  Ann &amp; Bo </dj><calendar starttime=\"22:00:00\" duration=\"2:0:0\" "
        "enddate=\"2012/1/1\" unknown=\"x\"/><other/></event>\n"
        "<event type=\"playlist\"><playlist shuffle=\"0\" loopatend=\"1\" priority=\"5\">morning &lt;show&gt;"
        "</playlist><calendar starttime=\"00:15:00\" timeoffset=\"00:05:00\" repeat=\"128\"/></event>\n"
        "</eventlist>\n");
    calendarMgr calendar;
    ASSERT_TRUE(calendar.load(file));
    const std::string saved = dir.file("saved.xml");
    ASSERT_TRUE(calendar.save(saved));
    EXPECT_EQ(testsupport::readFile(saved), savedCalendar);
    calendarMgr again;
    ASSERT_TRUE(again.load(saved));
    again.save(saved);
    EXPECT_EQ(testsupport::readFile(saved), savedCalendar);
    EXPECT_NE(::access((file + ".bak").c_str(), F_OK), 0);

    // A playlist event without a time offset gets 00:00:00; the others none.
    calendarMgr plain;
    ASSERT_TRUE(plain.load(dir.write("plain.xml",
                                     "<eventlist><event type=\"playlist\"><playlist>p</playlist><calendar/></event>"
                                     "<event type=\"dj\"><dj>d</dj><calendar/></event></eventlist>")));
    const std::string xml = plain.eventsXML();
    EXPECT_NE(xml.find("<calendar starttime=\"00:00:00\" timeoffset=\"00:00:00\"/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<calendar starttime=\"00:00:00\"/>"), std::string::npos) << xml;
}

TEST(calendarMgr, BadEntriesAreLoggedWithTheirNumbersAndSkipped)
{
    TempDir dir;
    const std::string file = dir.write(
        "calendar.xml",
        "<eventlist>"
        "<event type=\"dj\"><dj>a</dj></event>"                                           // 0
        "<event type=\"Relay\"><relay url=\"http://h/\"/><calendar/></event>"             // 1
        "<event type=\"playlist\"><calendar/></event>"                                    // 2
        "<event type=\"playlist\"><playlist> </playlist><calendar/></event>"              // 3
        "<event type=\"dj\"><calendar/></event>"                                          // 4
        "<event type=\"dj\"><dj></dj><calendar/></event>"                                 // 5
        "<event type=\"relay\"><calendar/></event>"                                       // 6
        "<event><calendar/></event>"                                                      // 7
        "<event type=\"dj\"><dj>kept</dj><calendar/></event>"                             // 8
        "<event type=\"relay\"><relay priority=\"3\"/><calendar/></event>"                // 9
        "<event type=\"playlist\"><playlist>a&#10;b</playlist><calendar/></event>"        // 10
        "<event type=\"relay\"><relay url=\"http://u:RELAYPW@h/x?pass=QUERYPW\"/><calendar/></event>"  // 11
        "<event type=\"relay\"><relay url=\"http://h:99999/x?pass=QUERYPW\"/><calendar/></event>"     // 12
        "<event type=\"dj\"><dj>a\tb</dj><calendar/></event>"                               // 13
        "<event type=\"relay\"><relay url=\"http://u:RELAYPW%40127.0.0.1:24100/\"/><calendar/></event>"  // 14
        "<event type=\"relay\"><relay url=\"http://u:RELAYPW/x\"/><calendar/></event>"           // 15
        "<event type=\"dj\"><dj>after</dj><calendar/></event>"
        "</eventlist>");
    testsupport::LogCapture log;
    calendarMgr calendar;
    EXPECT_TRUE(calendar.load(file));
    log.flush();
    for (const std::string line : {
             "[CALENDARMGR] Bad entry. missing calendar node. Entry number 0",
             "[CALENDARMGR] Bad entry type (Relay) for entry number 1",
             "[CALENDARMGR] Bad entry. Missing playlist subtag for entry number 2",
             "[CALENDARMGR] Bad entry. playlist is empty. Entry number 3",
             "[CALENDARMGR] Bad entry. Missing dj subtag for entry number 4",
             "[CALENDARMGR] Bad entry. dj name is empty for entry number 5",
             "[CALENDARMGR] Bad entry. Missing relay subtag for entry number 6",
             "[CALENDARMGR] Bad entry type () for entry number 7",
             // What the calendar refuses skips that event alone, named in
             // the line as log lines show outside text (a relay url without
             // its login and query).
             "[CALENDARMGR] Bad entry. Relay url cannot be empty (relay ). Skipping entry number 9",
             "[CALENDARMGR] Bad entry. Invalid characters in playlist name (playlist a\\nb). Skipping entry number "
             "10",
             "[CALENDARMGR] Bad entry. Url holds an \"@\": the relay cannot log in with a name and password; give "
             "the stream's address without them (an \"@\" in a path or query is written %40) (relay http://h/x). "
             "Skipping entry number 11",
             "[CALENDARMGR] Bad entry. Url port is out of range (relay http://h). Skipping entry number 12",
             "[CALENDARMGR] Bad entry. Invalid characters in DJ name (dj a\\tb). Skipping entry number 13",
             "[CALENDARMGR] Bad entry. Url holds \"%40\" before its path: the relay cannot log in with a name and "
             "password; give the stream's address without them (relay http://127.0.0.1:24100/). Skipping entry "
             "number 14",
             "[CALENDARMGR] Bad entry. Url port is not a number (relay http://u). Skipping entry number 15",
         })
        EXPECT_TRUE(log.contains("E\tmsg:" + line)) << line;
    EXPECT_FALSE(log.contains("PW"));
    const std::string xml = calendar.eventsXML();
    EXPECT_NE(xml.find(">kept</dj>"), std::string::npos) << xml;
    EXPECT_NE(xml.find(">after</dj>"), std::string::npos) << xml;
    EXPECT_EQ(testsupport::occurrences(xml, "<event "), 2u) << xml;
    EXPECT_NE(xml.find("<id>1</id>"), std::string::npos) << xml;

    // Ids go on across loads.
    ASSERT_TRUE(calendar.load(dir.write("one.xml", "<eventlist><event type=\"dj\"><dj>b</dj><calendar/></event>"
                                                   "</eventlist>")));
    EXPECT_NE(calendar.eventsXML().find("<id>3</id>"), std::string::npos);
}

TEST(calendarMgr, IdsAreNeverReusedAndFailuresTakeNone)
{
    calendarMgr calendar;
    EXPECT_EQ(calendar.addRelayEvent({"", "", "", "", "", ""}, "http://h/", ""), 1);
    calendar.removeEvent(1);
    const struct {
        std::function<void()> call;
        const char *text;
    } failures[] = {
        {[&] { calendar.removeEvent(0); }, "id value is out of range"},
        {[&] { calendar.removeEvent(1); }, "id not found"},
        {[&] { calendar.abortEvent(-3); }, "id value is out of range"},
        {[&] { calendar.abortEvent(7); }, "id not found"},
        {[&] { calendar.addRelayEvent({"", "", "", "", "", ""}, "", "1"); }, "Relay url cannot be empty"},
        {[&] { calendar.addDJEvent({"", "", "", "", "", ""}, "1", ""); }, "DJ name cannot be empty"},
        {[&] { calendar.addPlaylistEvent({"", "", "", "", "", ""}, "", "", "", ""); }, "Playlist name cannot be empty"},
    };
    for (const auto &f : failures)
        EXPECT_EQ(thrownText(f.call), f.text);
    EXPECT_EQ(calendar.addPlaylistEvent({"", "", "", "", "", ""}, "", "", "", "p"), 2);
    EXPECT_EQ(calendar.eventsXML(),
              "<event type=\"playlist\">\n<playlist loopatend=\"0\" shuffle=\"inherit\" priority=\"1\" >p</playlist>\n"
              "<active>0</active>\n<id>2</id>\n<calendar starttime=\"00:00:00\" timeoffset=\"00:00:00\"/>\n</event>\n");
}

TEST(calendarMgr, TextTheFileCannotCarryIsRefused)
{
    calendarMgr calendar;
    const char *bad[] = {"a\tb", "a\nb", "x\x7f", "\xC3", "\xC0\xAF", "\xE0\x80\x80", "\xED\xA0\x80",
                         "\xF4\x90\x80\x80", "\xEF\xBF\xBE", "\xFF"};
    for (const char *text : bad) {
        EXPECT_EQ(thrownText([&] { calendar.addRelayEvent({"", "", "", "", "", ""}, text, ""); }),
                  "Invalid characters in relay url")
            << text;
        EXPECT_EQ(thrownText([&] { calendar.addDJEvent({"", "", "", "", "", ""}, "", text); }),
                  "Invalid characters in DJ name");
        EXPECT_EQ(thrownText([&] { calendar.addPlaylistEvent({"", "", "", "", "", ""}, "", "", "", text); }),
                  "Invalid characters in playlist name");
    }
    EXPECT_EQ(calendar.eventsXML(), "");
    // Any other UTF-8 is fine, and the first id is still free.
    EXPECT_EQ(calendar.addDJEvent({"", "", "", "", "", ""}, "", "Caf\xC3\xA9 \xE2\x98\x95 \xF0\x9D\x84\x9E"), 1);
}

TEST(calendarMgr, AFileNotReadCompletelyIsNeverSavedOver)
{
    const char *const good = "<eventlist><event type=\"dj\"><dj>a</dj><calendar/></event></eventlist>";
    const struct {
        const char *name;
        const char *content;  // null: no file
        bool complete;
    } cases[] = {
        {"complete", good, true},
        {"missing", nullptr, true},
        {"skipped entry", "<eventlist><event type=\"x\"><calendar/></event></eventlist>", false},
        {"bad XML", "<eventlist><event type=\"dj\"><dj>a</dj><calendar/></event>", false},
        {"declared entities",
         "<!DOCTYPE eventlist [<!ENTITY e \"<event type='dj'><dj>a</dj><calendar/></event>\">]>"
         "<eventlist>&e;&e;</eventlist>",
         false},
        {"relay without url", "<eventlist><event type=\"relay\"><relay/><calendar/></event></eventlist>", false},
        {"playlist name with a line break",
         "<eventlist><event type=\"dj\"><dj>a</dj><calendar/></event>"
         "<event type=\"playlist\"><playlist>a&#10;b</playlist><calendar/></event></eventlist>",
         false},
    };
    for (const auto &c : cases) {
        TempDir dir;
        const std::string file = dir.file("calendar.xml");
        if (c.content)
            dir.write("calendar.xml", c.content);
        testsupport::LogCapture log;
        calendarMgr calendar;
        calendar.load(file);
        calendar.addDJEvent({"", "", "", "", "", ""}, "", "new");
        EXPECT_EQ(calendar.save(file), c.complete) << c.name;
        log.flush();
        EXPECT_EQ(log.contains("E\tmsg:[CALENDARMGR] The calendar file " + ZEV_logger::cleanLogText(file) +
                               " was not read completely at the start (see the lines on its entries then), so it "
                               "is not written over: the calendar's changes since are not saved. Mend the file and "
                               "restart, or set calendarfile to another file to save the calendar there"),
                  !c.complete)
            << c.name;
        EXPECT_FALSE(std::filesystem::exists(file + ".bak")) << c.name;
        if (c.complete) {
            EXPECT_NE(testsupport::readFile(file).find(">new</dj>"), std::string::npos) << c.name;
            continue;
        }
        // Neither this save nor a later one touches the file; another file
        // takes the calendar.
        EXPECT_EQ(testsupport::readFile(file), c.content) << c.name;
        EXPECT_FALSE(calendar.save(file)) << c.name;
        EXPECT_EQ(testsupport::readFile(file), c.content) << c.name;
        EXPECT_TRUE(calendar.save(dir.file("other.xml"))) << c.name;
        EXPECT_NE(testsupport::readFile(dir.file("other.xml")).find(">new</dj>"), std::string::npos) << c.name;
    }
}

// What a save that left file as it was says (it has logged since the
// capture began): one line giving why (since, e.g. "was changed since the
// station read it") and, when the station added events (added), that the
// calendar went to file.unsaved, which then holds it; otherwise that there
// was nothing of its own to write, and no such copy.
void expectLeftAsEdited(const testsupport::LogCapture &log, const std::string &file, const char *since, bool added,
                        calendarMgr &calendar)
{
    const std::string beside = file + ".unsaved";
    const std::string head = "W\tmsg:[CALENDARMGR] Not writing the calendar file " + ZEV_logger::cleanLogText(file) +
                             ": it " + since + ", and what it holds is kept for the next start to load; ";
    if (added) {
        EXPECT_TRUE(log.contains(head + "the calendar as the station has it, events added through the admin API "
                                        "included, is kept in " + ZEV_logger::cleanLogText(beside)));
        calendarMgr kept;
        ASSERT_TRUE(kept.load(beside));
        EXPECT_EQ(kept.eventsXML(), calendar.eventsXML());
    } else {
        EXPECT_TRUE(log.contains(head + "the station had no changes of its own to write"));
        EXPECT_FALSE(std::filesystem::exists(beside));
    }
}

// A person's edit of the calendar file since the load or the last save is
// kept: the save writes nothing over it and says so in one line, and keeps
// the calendar as the station has it beside the file when it holds changes
// of the station's own. An edit of the same size that leaves the
// modification time as it was counts as an edit; so does a file made where
// the load found none. A file touched but holding what was read is saved.
TEST(calendarMgr, AHandEditSinceTheLoadOrTheLastSaveIsKept)
{
    const std::string loaded = "<eventlist><event type=\"dj\"><dj>a</dj><calendar/></event></eventlist>";
    const struct {
        const char *what;
        bool fileAtLoad;
        bool savedFirst;   // saved once before the edit
        bool addedEvent;   // an event added through the API after the load (or the save)
        const char *edit;  // null: the file is touched only
        const char *since; // empty: the save writes the file
    } cases[] = {
        {"edited since the load, no event added", true, false, false, ">b</dj>", "was changed since the station read it"},
        {"edited since the load, an event added", true, false, true, ">b</dj>", "was changed since the station read it"},
        {"edited since the last save, an event added since", true, true, true, ">b</dj>",
         "was changed since the station last wrote it"},
        {"made where the load found none, an event added", false, false, true, ">b</dj>",
         "was made since the station found no file there"},
        {"touched, an event added", true, false, true, nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = dir.file("calendar.xml");
        if (c.fileAtLoad)
            dir.write("calendar.xml", loaded);
        calendarMgr calendar;
        calendar.load(file);
        if (c.savedFirst) {
            calendar.addDJEvent({"", "", "", "", "", ""}, "", "first");
            ASSERT_TRUE(calendar.save(file));
        }
        if (c.addedEvent)
            calendar.addDJEvent({"", "", "", "", "", ""}, "", "new");
        std::string edited = c.fileAtLoad ? testsupport::readFile(file) : loaded;
        if (c.edit)
            edited.replace(edited.find(">a</dj>"), 7, c.edit);
        if (c.fileAtLoad)
            testsupport::editKeepingTime(file, edited);
        else
            dir.write("calendar.xml", edited);

        testsupport::LogCapture log;
        const bool saved = calendar.save(file);
        log.flush();
        const std::string beside = file + ".unsaved";
        if (*c.since == '\0') {
            EXPECT_TRUE(saved);
            EXPECT_NE(testsupport::readFile(file).find(">new</dj>"), std::string::npos);
            EXPECT_FALSE(std::filesystem::exists(beside));
            EXPECT_EQ(log.count("[CALENDARMGR]"), 0u);
            continue;
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(testsupport::readFile(file), edited);
        expectLeftAsEdited(log, file, c.since, c.addedEvent, calendar);
        log.flush();
        EXPECT_EQ(log.count("W\tmsg:[CALENDARMGR]") + log.count("E\tmsg:[CALENDARMGR]"), 1u);
        calendarMgr next;
        ASSERT_TRUE(next.load(file));
        EXPECT_NE(next.eventsXML().find(">b</dj>"), std::string::npos);
    }
}

// A save goes over the file the load read (or the last save wrote) only,
// however its name is spelled: "./calendar.xml", the path through a folder
// and "..", a link to it are that file, and its edit is kept whatever the
// spelling. A file the calendar never read nor wrote (another calendarfile)
// is never written over: it stays for the next load, and the calendar goes
// beside it. A name with no file yet is written, readable by its owner only.
TEST(calendarMgr, OnlyTheFileReadOrWrittenIsWrittenOverWhateverItsName)
{
    const std::string loaded = "<eventlist><event type=\"dj\"><dj>a</dj><calendar/></event></eventlist>";
    const std::string other = "<eventlist><event type=\"dj\"><dj>other</dj><calendar/></event></eventlist>";
    const struct {
        const char *what;
        const char *saveAs;  // relative to the folder, saved from within it
        bool link;           // saveAs is made a link to calendar.xml
        bool edited;         // calendar.xml edited by hand before the save
        const char *since;   // empty: the save writes calendar.xml (or saveAs when another file)
    } cases[] = {
        {"the same name", "calendar.xml", false, false, ""},
        {"./ before the name", "./calendar.xml", false, false, ""},
        {"through a folder and ..", "sub/../calendar.xml", false, false, ""},
        {"a link to it", "link.xml", true, false, ""},
        {"./ before the name, edited", "./calendar.xml", false, true, "was changed since the station read it"},
        {"through a folder and .., edited", "sub/../calendar.xml", false, true, "was changed since the station read it"},
        {"a link to it, edited", "link.xml", true, true, "was changed since the station read it"},
        {"another file", "other.xml", false, false, "was not read or written by the station"},
        {"a new name", "new.xml", false, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.link && testsupport::windowsBuild)
            continue;
        TempDir dir;
        const std::string file = dir.write("calendar.xml", loaded);
        std::filesystem::create_directory(dir.file("sub"));
        dir.write("other.xml", other);
        if (c.link)
            std::filesystem::create_symlink(file, dir.file(c.saveAs));
        testsupport::WorkingFolder inside(dir.path());
        calendarMgr calendar;
        ASSERT_TRUE(calendar.load(file));
        calendar.addDJEvent({"", "", "", "", "", ""}, "", "new");
        if (c.edited)
            testsupport::editKeepingTime(file, other);
        const std::string target = std::string(c.saveAs) == "other.xml" || std::string(c.saveAs) == "new.xml"
                                       ? dir.file(c.saveAs)
                                       : file;
        const std::string before = testsupport::readFileOrEmpty(target);

        testsupport::LogCapture log;
        const bool saved = calendar.save(c.saveAs);
        log.flush();
        if (*c.since == '\0') {
            EXPECT_TRUE(saved);
            EXPECT_NE(testsupport::readFile(target).find(">new</dj>"), std::string::npos);
            EXPECT_EQ(log.count("[CALENDARMGR]"), 0u);
            if (c.link) {
                EXPECT_TRUE(std::filesystem::is_symlink(dir.file(c.saveAs)));
            }
            struct stat st;
            if (std::string(c.saveAs) == "new.xml" && !testsupport::windowsBuild && ::stat(target.c_str(), &st) == 0) {
                EXPECT_EQ(static_cast<unsigned>(st.st_mode & 0777), 0600u);  // it holds relay URLs and their tokens
            }
            continue;
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(testsupport::readFile(target), before);
        const std::string beside = std::string(c.saveAs) + ".unsaved";
        EXPECT_TRUE(log.contains("W\tmsg:[CALENDARMGR] Not writing the calendar file " + ZEV_logger::cleanLogText(c.saveAs) +
                                 ": it " + c.since +
                                 ", and what it holds is kept for the next start to load; the calendar as the "
                                 "station has it, events added through the admin API included, is kept in " +
                                 ZEV_logger::cleanLogText(beside)));
        EXPECT_EQ(log.count("W\tmsg:[CALENDARMGR]") + log.count("E\tmsg:[CALENDARMGR]"), 1u);
        calendarMgr kept;
        ASSERT_TRUE(kept.load(beside));
        EXPECT_EQ(kept.eventsXML(), calendar.eventsXML());
    }
}

// With no change of its own since the load or the last save, the calendar
// leaves its file as it is, a person's comment and layout with it, at every
// save; a change of its own is written.
TEST(calendarMgr, AFileIsLeftAsItIsWithoutChangesOfTheCalendarsOwn)
{
    TempDir dir;
    const std::string text = "<!-- the morning show moves in May -->\n"
                             "<eventlist><event type=\"dj\"><dj>a</dj><calendar/></event></eventlist>\n";
    const std::string file = dir.write("calendar.xml", text);
    calendarMgr calendar;
    ASSERT_TRUE(calendar.load(file));
    testsupport::LogCapture log;
    for (int save = 0; save < 2; ++save) {
        EXPECT_TRUE(calendar.save(file));
        EXPECT_EQ(testsupport::readFile(file), text);
    }
    calendarMgr next;
    ASSERT_TRUE(next.load(file));
    EXPECT_TRUE(next.save(file));
    EXPECT_EQ(testsupport::readFile(file), text);
    log.flush();
    EXPECT_EQ(log.count("[CALENDARMGR] Not writing"), 0u);
    next.addDJEvent({"", "", "", "", "", ""}, "", "new");
    EXPECT_TRUE(next.save(file));
    EXPECT_NE(testsupport::readFile(file).find(">new</dj>"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file + ".unsaved"));
}

// A calendar saved to another file (calendarfile set through the admin API)
// and then to the file it read (calendarfile set back) knows that file
// still: its changes go there when nobody changed it, it is left as it is
// without any, a person's edit of it is named as such, and what counts as
// the calendar's own changes is judged against what that file held. A
// person's file never read nor written gets the changes made since the load
// beside it, though the file saved between holds them.
TEST(calendarMgr, AFileReadEarlierIsKnownAfterASaveToAnother)
{
    const std::string loaded = "<eventlist><event type=\"dj\"><dj>a</dj><calendar/></event></eventlist>";
    const struct {
        const char *what;
        bool added;        // an event added through the API after the load
        bool edited;       // calendar.xml edited by hand after the save to cal2.xml
        const char *last;  // the file of the last save
        const char *since; // empty: the last save leaves the file holding the calendar
    } cases[] = {
        {"an event added", true, false, "calendar.xml", ""},
        {"nothing added", false, false, "calendar.xml", ""},
        {"an event added, the file edited", true, true, "calendar.xml", "was changed since the station read it"},
        {"nothing added, the file edited", false, true, "calendar.xml", "was changed since the station read it"},
        {"an event added, a person's file", true, false, "other.xml", "was not read or written by the station"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = dir.write("calendar.xml", loaded);
        dir.write("other.xml", loaded);
        calendarMgr calendar;
        ASSERT_TRUE(calendar.load(file));
        if (c.added)
            calendar.addDJEvent({"", "", "", "", "", ""}, "", "new");
        ASSERT_TRUE(calendar.save(dir.file("cal2.xml")));
        std::string edited = loaded;
        if (c.edited) {
            edited.replace(edited.find(">a</dj>"), 7, ">b</dj>");
            testsupport::editKeepingTime(file, edited);
        }
        const std::string last = dir.file(c.last);

        testsupport::LogCapture log;
        const bool saved = calendar.save(last);
        log.flush();
        if (*c.since == '\0') {
            EXPECT_TRUE(saved);
            EXPECT_EQ(log.count("[CALENDARMGR]"), 0u);
            if (c.added) {
                calendarMgr next;
                ASSERT_TRUE(next.load(last));
                EXPECT_EQ(next.eventsXML(), calendar.eventsXML());
            } else {
                EXPECT_EQ(testsupport::readFile(last), loaded);
            }
            continue;
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(testsupport::readFile(last), edited);
        expectLeftAsEdited(log, last, c.since, c.added, calendar);
        EXPECT_EQ(log.count("W\tmsg:[CALENDARMGR]") + log.count("E\tmsg:[CALENDARMGR]"), 1u);
    }
}

// A pipe, a device, a folder or a file over the limit is refused at once
// (the pipe without blocking) with a line naming the file, the limit and the
// calendar kept; a later save leaves that file as it is.
TEST(calendarMgr, OnlyRegularFilesWithinTheLimitAreLoaded)
{
    TempDir dir;
    for (const testsupport::refusedFile &f : testsupport::makeRefusedFiles(dir, calendarMgr::maxFileBytes, "", ".xml")) {
        SCOPED_TRACE(f.label);
        testsupport::LogCapture log;
        calendarMgr calendar;
        calendar.addDJEvent({"", "", "10:00:00", "", "", ""}, "", "ann");
        const std::string before = calendar.eventsXML();
        EXPECT_FALSE(calendar.load(f.path));
        EXPECT_EQ(calendar.eventsXML(), before);
        log.flush();
        EXPECT_TRUE(log.contains(loadLog(f.path, "- the file " + f.why + "; the calendar keeps its 1 events")));
        if (f.path.compare(0, dir.path().size(), dir.path()) != 0)
            continue;  // the device: a save is never tried there
        const std::filesystem::file_type type = std::filesystem::status(f.path).type();
        calendar.save(f.path);
        EXPECT_EQ(std::filesystem::status(f.path).type(), type);
        if (f.label == "over the limit") {
            EXPECT_EQ(std::filesystem::file_size(f.path), calendarMgr::maxFileBytes + 1);
        }
        EXPECT_FALSE(std::filesystem::exists(f.path + ".bak"));
    }
}

TEST(calendarMgr, AFailedSaveKeepsTheCalendar)
{
    TempDir dir;
    testsupport::LogCapture log;
    calendarMgr calendar;
    calendar.addDJEvent({"", "", "10:00:00", "", "", ""}, "", "ann");
    const std::string before = calendar.eventsXML();
    calendar.save(dir.file("no/calendar.xml"));
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:[CALENDARMGR] Could not open file."));
    EXPECT_EQ(calendar.eventsXML(), before);
    calendar.save(dir.file("calendar.xml"));
    EXPECT_NE(testsupport::readFile(dir.file("calendar.xml")).find(">ann</dj>"), std::string::npos);
}

TEST(calendarMgr, ALargeFileIsSummedUpInOneLineUnlessCalendarDebugIsOn)
{
    TempDir dir;
    playlisttest::options opt;
    const auto file = [&](int events) {
        std::string text = "<eventlist>\n";
        for (int i = 0; i < events; ++i)
            text += "<event type=\"relay\"><relay url=\"http://h/" + std::to_string(i) + "\"/><calendar/></event>\n";
        return dir.write("calendar" + std::to_string(events) + ".xml", text + "</eventlist>\n");
    };
    const struct {
        int events;
        const char *debug;
        std::size_t eventLines;
        bool summary;
    } cases[] = {{20, "0", 20, false}, {21, "0", 0, true}, {500, "0", 0, true}, {21, "1", 21, false}};
    for (const auto &c : cases) {
        opt.set("calendardebug", c.debug);
        testsupport::LogCapture log;
        calendarMgr calendar;
        EXPECT_TRUE(calendar.load(file(c.events)));
        log.flush();
        std::size_t eventLines = 0, summaries = 0;
        for (const std::string &line : log.lines()) {
            eventLines += line.find("[CALENDARMGR] Adding relay event:") != std::string::npos;
            summaries += line.find("I\tmsg:[CALENDARMGR] Added " + std::to_string(c.events) +
                                   " events from the calendar file " + ZEV_logger::cleanLogText(file(c.events)) +
                                   " (one line per event with calendardebug=1)") == 0;
        }
        EXPECT_EQ(eventLines, c.eventLines) << c.events << " debug " << c.debug;
        EXPECT_EQ(summaries, c.summary ? 1u : 0u) << c.events << " debug " << c.debug;
        EXPECT_EQ(testsupport::occurrences(calendar.eventsXML(), "<event "), static_cast<std::size_t>(c.events));
        // Events added afterwards log their own line again.
        log.clear();
        calendar.addRelayEvent({}, "http://h/later", "");
        log.flush();
        EXPECT_TRUE(log.contains("[CALENDARMGR] Adding relay event: m_url=http://h/later"));
    }
}

TEST(calendarMgr, DeferredIdsMustStillNameAnEvent)
{
    playlisttest::options opt;
    calendarMgr calendar;
    testsupport::LogCapture log;
    calendar.timeSlice();
    const int32_t id = calendar.addRelayEvent({"2099/1/1", "", "", "", "", ""}, "http://h/deferred", "");
    calendar.deactivateByID(0, 1);  // ignored
    calendar.deactivateByID(5, 1);
    calendar.deactivateByID(id, 1);
    calendar.removeEvent(id);
    opt.set("calendardebug", "1");
    calendar.timeSlice();
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:[CALENDARMGR] deactivateByID id 5 not found"));
    EXPECT_TRUE(log.contains("E\tmsg:[CALENDARMGR] timeSlice id 1 not found"));
    EXPECT_TRUE(log.contains("D\tmsg:[CALENDARMGR] timeSlice"));
    EXPECT_EQ(log.lines()[0].rfind("I\tmsg:[CALENDARMGR] Adding relay event: m_url=http://h/deferred ", 0), 0u);
}

// ------------------------------------------------------------ with the real managers

// A calendar on a manual clock in UTC, with a playlist manager (master
// songs m1..m3, registered list "show" of s1..s2) and a DJ manager (account
// "ann") installed as the process's managers.
class calendarWithManagers : public ::testing::Test {
protected:
    void SetUp() override
    {
        opt.set("shuffle", "0");
        master = songs("master.m3u", "m", 3);
        show = songs("show.m3u", "s", 2);
        playlists.setup(dir.file("master.m3u"), dir.file("none"), dir.file("none/archive"));
        playlists.registerPlaylist("show", dir.file("show.m3u"), false);
        djMgr::accountMap accounts;
        accounts["ann"] = djInfo(1, "ann", "pw");
        djs.setDJs(accounts);
        processPlaylistManager = &playlists;
        processDJManager = &djs;
        processCalendarManager = &calendar;
        setClock(clock, "2011/01/03 10:00:00");
    }
    void TearDown() override
    {
        calendar.abortAllEvents();
        processCalendarManager = nullptr;
        processPlaylistManager = nullptr;
        processDJManager = nullptr;
    }

    std::vector<std::string> songs(const std::string &name, const std::string &prefix, int count)
    {
        std::vector<std::string> paths;
        std::string text;
        for (int i = 1; i <= count; ++i) {
            paths.push_back(dir.write(prefix + std::to_string(i) + ".mp3", ""));
            text += paths.back() + "\n";
        }
        dir.write(name, text);
        return paths;
    }

    std::string nextSong() { return playlists.nextSong().m_song.path.toStdString(); }

    void sliceAt(const std::string &time)
    {
        setClock(clock, time);
        calendar.timeSlice();
    }

    pinnedZone zone{"UTC"};
    TempDir dir;
    playlisttest::options opt;
    manualClock clock;
    scopedClock useClock{clock};
    playlistManager playlists;
    djMgr djs;
    calendarMgr calendar;
    std::vector<std::string> master, show;
};

TEST_F(calendarWithManagers, APlaylistEventQueuesAndDropsItsPlaylist)
{
    calendar.addPlaylistEvent({"", "", "10:00:00", "00:10:00", "", ""}, "1", "0", "5", "show");
    EXPECT_EQ(nextSong(), master[0]);
    sliceAt("2011/01/03 10:00:00");
    EXPECT_EQ(nextSong(), show[0]);
    EXPECT_EQ(nextSong(), show[1]);
    sliceAt("2011/01/03 10:10:01");
    EXPECT_EQ(calendar.eventsXML(), "");
    EXPECT_EQ(nextSong(), master[1]);

    // A weekly event whose playlist is not registered is kept for its next
    // day.
    testsupport::LogCapture log;
    calendar.addPlaylistEvent({"", "", "10:00:00", "", "", "127"}, "", "", "", "nosuch");
    sliceAt("2011/01/04 10:00:00");
    log.flush();
    EXPECT_NE(calendar.eventsXML().find(">nosuch</playlist>"), std::string::npos);
    EXPECT_TRUE(log.contains("E\tmsg:[PLAYLISTMGR] Could not activate playlist `nosuch' because not registered "
                             "(make sure to use the symbolic name for the playlist (playlistfilename_XX for the "
                             "playlist)"));
}

TEST_F(calendarWithManagers, APlaylistThatRunsOutEndsItsEventAtTheNextSlice)
{
    testsupport::LogCapture log;
    calendar.addPlaylistEvent({"", "", "10:00:00", "", "", ""}, "0", "0", "5", "show");
    sliceAt("2011/01/03 10:00:00");
    EXPECT_EQ(nextSong(), show[0]);
    EXPECT_EQ(nextSong(), show[1]);
    EXPECT_EQ(nextSong(), master[0]);  // the show ran out and its id went back to the calendar
    EXPECT_NE(calendar.eventsXML().find("<active>1</active>"), std::string::npos);
    sliceAt("2011/01/03 10:05:00");
    log.flush();
    EXPECT_EQ(calendar.eventsXML(), "");
    EXPECT_TRUE(log.contains("I\tmsg:[CALENDARMGR] Removing event  m_playlist=show "));
}

TEST_F(calendarWithManagers, ADJEventOpensAndClosesTheSlot)
{
    bool archive = true;
    EXPECT_EQ(djs.requestRunPermission("ann", "pw", "127.0.0.1", 1, archive), djMgr::answer::denied);
    calendar.addDJEvent({"", "", "10:00:00", "00:10:00", "", ""}, "0", "ann");
    // Refused, tried in its window, deleted after it.
    calendar.addDJEvent({"", "", "10:00:00", "00:05:00", "", ""}, "1", "nobody");
    sliceAt("2011/01/03 10:00:00");
    EXPECT_EQ(djs.requestRunPermission("ann", "pw", "127.0.0.1", 1, archive), djMgr::answer::granted);
    EXPECT_FALSE(archive);
    EXPECT_EQ(djs.continuePermission("ann", "pw", "mpeg"), 0);
    sliceAt("2011/01/03 10:10:01");
    EXPECT_TRUE(djs.stopRequested());
    EXPECT_EQ(djs.continuePermission("ann", "pw", "mpeg"), 1);
    djs.done("ann");
    EXPECT_EQ(djs.requestRunPermission("ann", "pw", "127.0.0.1", 1, archive), djMgr::answer::denied);
    EXPECT_EQ(calendar.eventsXML(), "");

    // Aborting or removing an event that is not active leaves the DJ as it
    // is (another slot may have enabled it).
    const int32_t id = calendar.addDJEvent({"2099/1/1", "", "", "", "", ""}, "", "ann");
    calendar.addDJEvent({"2099/1/1", "", "", "", "", ""}, "", "ann");
    const int32_t other = calendar.addDJEvent({"2099/1/1", "", "", "", "", ""}, "", "bob");
    djs.enableDJ("ann", false);
    calendar.abortEvent(id);
    EXPECT_EQ(djs.requestRunPermission("ann", "pw", "127.0.0.1", 1, archive), djMgr::answer::granted);
    calendar.removeDJEvents("ann");
    EXPECT_FALSE(djs.stopRequested());
    EXPECT_EQ(calendar.eventsXML().find(">ann</dj>"), std::string::npos);
    EXPECT_NE(calendar.eventsXML().find("<id>" + std::to_string(other) + "</id>"), std::string::npos);
}

TEST_F(calendarWithManagers, ARelayEventAddsAndRemovesItsRequest)
{
    calendar.addRelayEvent({"", "", "10:00:00", "00:10:00", "", ""}, "http://relay.test:8010/live", "7");
    sliceAt("2011/01/03 10:00:00");
    const std::vector<relayEvent> events = gSourceRelay.state().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].url, "http://relay.test:8010/live");
    EXPECT_EQ(events[0].port, 8010);
    EXPECT_EQ(events[0].priority, 7);
    sliceAt("2011/01/03 10:10:01");
    EXPECT_TRUE(gSourceRelay.state().events().empty());
}

// One event's end never switches off what another event runs: overlapping
// slots of one DJ count, and removing or aborting an event that is not
// active changes nothing. Each step is a pass at a time ("at ..."), the DJ
// logging in ("login"), or removing or aborting the n-th event of the case;
// then the DJ's enabled flag, whether the DJ on air was asked to stop, and
// how many requests of the relay url are listed.
TEST_F(calendarWithManagers, AnEventsEndLeavesWhatAnotherRuns)
{
    const std::string url = "http://relay.test:8010/live";
    struct event {
        const char *kind;  // "dj" or "relay"
        calendarTimes times;
    };
    struct step {
        const char *action;
        bool enabled, stopAsked;
        size_t relays;
    };
    const struct {
        const char *name;
        std::vector<event> events;
        std::vector<step> steps;
    } cases[] = {
        {"a daily slot and a one-off slot overlapping",
         {{"dj", {"", "", "20:00:00", "02:00:00", "", "127"}}, {"dj", {"2011/01/03", "", "21:00:00", "02:00:00", "", ""}}},
         {{"at 2011/01/03 20:00:00", true, false, 0},
          {"login", true, false, 0},
          {"at 2011/01/03 21:00:00", true, false, 0},
          {"at 2011/01/03 22:00:01", true, false, 0},
          {"at 2011/01/03 23:00:01", false, true, 0}}},
        {"next week's slot deleted during this one",
         {{"dj", {"", "", "20:00:00", "02:00:00", "", "127"}}, {"dj", {"2011/01/10", "", "20:00:00", "02:00:00", "", ""}}},
         {{"at 2011/01/03 20:00:00", true, false, 0},
          {"login", true, false, 0},
          {"abort 2", true, false, 0},
          {"remove 2", true, false, 0},
          {"at 2011/01/03 22:00:01", false, true, 0}}},
        {"an inactive relay event of the same url deleted",
         {{"relay", {"", "", "10:00:00", "01:00:00", "", "127"}}, {"relay", {"2011/01/10", "", "10:00:00", "01:00:00", "", ""}}},
         {{"at 2011/01/03 10:00:00", false, false, 1},
          {"abort 2", false, false, 1},
          {"remove 2", false, false, 1},
          {"at 2011/01/03 11:00:01", false, false, 0}}},
        {"two relay events of the same url overlapping",
         {{"relay", {"", "", "10:00:00", "01:00:00", "", "127"}}, {"relay", {"", "", "10:30:00", "01:00:00", "", "127"}}},
         {{"at 2011/01/03 10:30:00", false, false, 2},
          {"at 2011/01/03 11:00:01", false, false, 1},
          {"remove 1", false, false, 1},
          {"at 2011/01/03 11:30:01", false, false, 0}}},
    };
    const auto relays = [&] {
        const std::vector<relayEvent> events = gSourceRelay.state().events();
        return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                                 [&](const relayEvent &e) { return e.url == url; }));
    };
    const auto enabled = [&] {
        for (const djInfo &dj : djs.listDJs())
            if (dj.name == "ann")
                return dj.enabled;
        return false;
    };
    for (const auto &c : cases) {
        setClock(clock, "2011/01/03 09:00:00");
        calendarMgr events;
        std::vector<int32_t> ids;
        for (const event &e : c.events)
            ids.push_back(std::string(e.kind) == "dj" ? events.addDJEvent(e.times, "0", "ann")
                                                      : events.addRelayEvent(e.times, url, "1"));
        for (const step &st : c.steps) {
            const std::string action = st.action;
            if (action.rfind("at ", 0) == 0) {
                setClock(clock, action.substr(3));
                events.timeSlice();
            } else if (action == "login") {
                bool archive = false;
                EXPECT_EQ(djs.requestRunPermission("ann", "pw", "127.0.0.1", 1, archive), djMgr::answer::granted)
                    << c.name;
            } else if (action.rfind("abort ", 0) == 0) {
                events.abortEvent(ids[std::stoi(action.substr(6)) - 1]);
            } else {
                events.removeEvent(ids[std::stoi(action.substr(7)) - 1]);
            }
            EXPECT_EQ(enabled(), st.enabled) << c.name << ", " << action;
            EXPECT_EQ(djs.stopRequested(), st.stopAsked) << c.name << ", " << action;
            EXPECT_EQ(relays(), st.relays) << c.name << ", " << action;
        }
        events.abortAllEvents();
        if (djs.isDJActive())
            djs.done("ann");
    }
}

// A step of the system clock into another window of a DJ's event (a day or
// two ahead) keeps the DJ on the air: the slot runs on in that window and
// ends with it; a step out of every window ends it. Each step is a pass at
// a time ("at ...") or the DJ logging in ("login"); then the DJ's enabled
// flag and whether the DJ on air was asked to stop. 2011/01/03 is a Monday.
TEST_F(calendarWithManagers, AClockStepIntoAnotherWindowKeepsTheDJsSlot)
{
    struct step {
        const char *action;
        bool enabled, stopAsked;
    };
    const struct {
        const char *name;
        calendarTimes times;
        std::vector<step> steps;
    } cases[] = {
        {"daily, a day ahead inside the slot",
         {"", "", "10:00:00", "02:00:00", "", "127"},
         {{"at 2011/01/03 10:00:00", true, false},
          {"login", true, false},
          {"at 2011/01/04 10:30:00", true, false},
          {"at 2011/01/04 12:00:00", true, false},
          {"at 2011/01/04 12:00:01", false, true}}},
        {"daily, two days ahead inside the slot",
         {"", "", "10:00:00", "02:00:00", "", "127"},
         {{"at 2011/01/03 11:00:00", true, false}, {"login", true, false}, {"at 2011/01/05 11:59:00", true, false}}},
        {"daily, a day ahead past the slot",
         {"", "", "10:00:00", "02:00:00", "", "127"},
         {{"at 2011/01/03 10:00:00", true, false}, {"login", true, false}, {"at 2011/01/04 12:30:00", false, true}}},
        {"Mondays only, a day ahead",
         {"", "", "10:00:00", "02:00:00", "", "2"},
         {{"at 2011/01/03 10:00:00", true, false}, {"login", true, false}, {"at 2011/01/04 10:30:00", false, true}}},
        {"daily until Monday, a day ahead",
         {"", "2011/01/03", "10:00:00", "02:00:00", "", "127"},
         {{"at 2011/01/03 10:00:00", true, false}, {"login", true, false}, {"at 2011/01/04 10:30:00", false, true}}},
        {"every hour for 30 minutes, a day ahead inside a slot",
         {"", "", "01:00:00", "00:30:00", "", "128"},
         {{"at 2011/01/03 10:00:00", true, false},
          {"login", true, false},
          {"at 2011/01/04 14:10:00", true, false},
          {"at 2011/01/04 14:30:01", false, true}}},
    };
    const auto enabled = [&] {
        for (const djInfo &dj : djs.listDJs())
            if (dj.name == "ann")
                return dj.enabled;
        return false;
    };
    for (const auto &c : cases) {
        setClock(clock, "2011/01/03 09:00:00");
        calendarMgr events;
        events.addDJEvent(c.times, "0", "ann");
        for (const step &st : c.steps) {
            const std::string action = st.action;
            if (action == "login") {
                bool archive = false;
                EXPECT_EQ(djs.requestRunPermission("ann", "pw", "127.0.0.1", 1, archive), djMgr::answer::granted)
                    << c.name;
            } else {
                setClock(clock, action.substr(3));
                events.timeSlice();
            }
            EXPECT_EQ(enabled(), st.enabled) << c.name << ", " << action;
            EXPECT_EQ(djs.stopRequested(), st.stopAsked) << c.name << ", " << action;
        }
        events.abortAllEvents();
        if (djs.isDJActive())
            djs.done("ann");
    }
}

// A playlist event whose window ends while another window of it is open
// (windows that touch or overlap, a step of the system clock into the next
// window) runs on, and so does its list: its stop moves with the run, so a
// song change after the first window's end still plays the show. Each step
// is a pass at a time ("at ..."), the clock set without a pass ("clock
// ..."), or a song change that must play the show or the master list. A
// run ends with one line, and never with a list the playlist manager no
// longer holds; a song change that comes after a clock step before the
// calendar's pass ends the run, and the pass starts the show again in the
// window open then. 2011/01/03 is a Monday.
TEST_F(calendarWithManagers, APlaylistEventRunsOnIntoTheWindowThatFollows)
{
    const struct {
        const char *name;
        calendarTimes times;
        std::vector<std::string> steps;
        std::size_t runs = 1;
    } cases[] = {
        {"every 40 s for 40 s",
         {"", "", "00:00:40", "00:00:40", "", "128"},
         {"at 2011/01/03 10:00:00", "show", "clock 2011/01/03 10:00:41", "show", "at 2011/01/03 10:00:41",
          "clock 2011/01/03 10:01:21", "show", "at 2011/01/03 10:01:21", "show"}},
        {"every 40 s for 60 s",
         {"", "", "00:00:40", "00:01:00", "", "128"},
         {"at 2011/01/03 10:00:00", "show", "clock 2011/01/03 10:01:01", "show", "at 2011/01/03 10:01:01",
          "clock 2011/01/03 10:02:01", "show"}},
        {"every day for 24 hours",
         {"", "", "10:00:00", "24:00:00", "", "127"},
         {"at 2011/01/03 10:00:00", "show", "clock 2011/01/04 10:00:01", "show", "at 2011/01/04 10:00:01",
          "clock 2011/01/05 10:00:05", "show"}},
        {"Mondays and Tuesdays for 24 hours",
         {"", "", "12:00:00", "24:00:00", "", "6"},
         {"at 2011/01/03 12:00:00", "show", "clock 2011/01/04 12:00:01", "show", "at 2011/01/04 12:00:01", "show",
          "clock 2011/01/05 12:00:01", "master", "at 2011/01/05 12:00:01", "master"}},
        {"Mondays and Tuesdays for 30 hours",
         {"", "", "12:00:00", "30:00:00", "", "6"},
         {"at 2011/01/03 12:00:00", "show", "clock 2011/01/04 18:00:01", "show", "at 2011/01/04 18:00:01",
          "clock 2011/01/05 18:00:01", "master", "at 2011/01/05 18:00:02", "master"}},
        {"every day for 2 hours, the clock a day ahead",
         {"", "", "10:00:00", "02:00:00", "", "127"},
         {"at 2011/01/03 10:00:00", "show", "at 2011/01/04 10:30:00", "show", "at 2011/01/04 11:59:59", "show",
          "at 2011/01/04 12:00:01", "master"}},
        {"every day for 2 hours, the clock a day ahead before a song change",
         {"", "", "10:00:00", "02:00:00", "", "127"},
         {"at 2011/01/03 10:00:00", "show", "clock 2011/01/04 10:30:00", "master", "at 2011/01/04 10:30:00", "show",
          "at 2011/01/04 12:00:01", "master"},
         2},
    };
    const auto in = [](const std::vector<std::string> &list, const std::string &song) {
        return std::find(list.begin(), list.end(), song) != list.end();
    };
    for (const auto &c : cases) {
        testsupport::LogCapture log;
        setClock(clock, "2011/01/03 09:59:50");
        calendarMgr events;
        processCalendarManager = &events;
        events.addPlaylistEvent(c.times, "1", "0", "5", "show");
        for (const std::string &st : c.steps) {
            if (st.compare(0, 3, "at ") == 0) {
                setClock(clock, st.substr(3));
                events.timeSlice();
            } else if (st.compare(0, 6, "clock ") == 0) {
                setClock(clock, st.substr(6));
            } else {
                const std::string song = nextSong();
                EXPECT_TRUE(in(st == "show" ? show : master, song)) << c.name << ": " << song << " after " << st;
            }
        }
        events.abortAllEvents();
        processCalendarManager = &calendar;
        nextSong();
        log.flush();
        EXPECT_EQ(log.count("msg:[PLAYLISTMGR] Deactivating playlist=show id=1"), c.runs) << c.name;
        EXPECT_FALSE(log.contains("Could not deactivate playlist")) << c.name;
    }
}

// A DJ's slot and a relay request run on with their events into a window
// that touches or overlaps the one that ends, and end with the last: the DJ
// on the air is never asked to stop at the border, the relay's request is
// never dropped there. Each step is a pass at a time; then whether the DJ
// is enabled (and on the air, not asked to stop) and the relay requested.
// 2011/01/03 is a Monday.
TEST_F(calendarWithManagers, DJAndRelayEventsRunOnIntoTheWindowThatFollows)
{
    struct step {
        const char *at;
        bool running;
    };
    const struct {
        const char *name;
        calendarTimes times;
        std::vector<step> steps;
    } cases[] = {
        {"every 40 s for 40 s",
         {"", "", "00:00:40", "00:00:40", "", "128"},
         {{"2011/01/03 10:00:00", true}, {"2011/01/03 10:00:41", true}, {"2011/01/03 10:01:21", true}}},
        {"every 40 s for 60 s",
         {"", "", "00:00:40", "00:01:00", "", "128"},
         {{"2011/01/03 10:00:00", true}, {"2011/01/03 10:01:01", true}, {"2011/01/03 10:02:01", true}}},
        {"Mondays and Tuesdays for 24 hours",
         {"", "", "12:00:00", "24:00:00", "", "6"},
         {{"2011/01/03 12:00:00", true}, {"2011/01/04 12:00:01", true}, {"2011/01/05 12:00:01", false}}},
        {"Mondays and Tuesdays for 30 hours, the clock a day ahead",
         {"", "", "12:00:00", "30:00:00", "", "6"},
         {{"2011/01/03 12:00:00", true}, {"2011/01/04 17:00:00", true}, {"2011/01/05 18:00:01", false}}},
    };
    const auto enabled = [&] {
        for (const djInfo &dj : djs.listDJs())
            if (dj.name == "ann")
                return dj.enabled;
        return false;
    };
    for (const auto &c : cases) {
        setClock(clock, "2011/01/03 09:59:50");
        calendarMgr events;
        events.addDJEvent(c.times, "0", "ann");
        events.addRelayEvent(c.times, "http://relay.test:8010/live", "7");
        for (const step &st : c.steps) {
            setClock(clock, st.at);
            events.timeSlice();
            if (st.at == c.steps.front().at) {
                bool archive = false;
                EXPECT_EQ(djs.requestRunPermission("ann", "pw", "127.0.0.1", 1, archive), djMgr::answer::granted)
                    << c.name;
            }
            EXPECT_EQ(enabled(), st.running) << c.name << ", at " << st.at;
            EXPECT_EQ(djs.stopRequested(), !st.running) << c.name << ", at " << st.at;
            EXPECT_EQ(gSourceRelay.state().events().size(), st.running ? 1u : 0u) << c.name << ", at " << st.at;
        }
        events.abortAllEvents();
        if (djs.isDJActive())
            djs.done("ann");
    }
}

// A playlist event takes the air at a song change in its window: a window
// that passes before any of its songs began says so once, whether the
// calendar ends it or a song change after it finds its stop passed; one
// whose song began, or that was aborted, says nothing.
TEST_F(calendarWithManagers, AWindowThatPassesBeforeAnySongBeganSaysSo)
{
    const struct {
        const char *name;
        std::vector<std::string> steps;
        bool said;
    } cases[] = {
        {"ended by the calendar", {"at 2011/01/03 10:00:00", "at 2011/01/03 10:00:02"}, true},
        {"ended at a song change", {"at 2011/01/03 10:00:00", "clock 2011/01/03 10:00:02", "song"}, true},
        {"a song began", {"at 2011/01/03 10:00:00", "song", "at 2011/01/03 10:00:02"}, false},
        {"aborted in its window", {"at 2011/01/03 10:00:00"}, false},
    };
    for (const auto &c : cases) {
        testsupport::LogCapture log;
        setClock(clock, "2011/01/03 09:59:50");
        calendarMgr events;
        processCalendarManager = &events;
        const int32_t id = events.addPlaylistEvent({"", "", "10:00:00", "00:00:01", "", ""}, "1", "0", "5", "show");
        for (const std::string &st : c.steps) {
            if (st == "song") {
                nextSong();
            } else {
                setClock(clock, st.substr(st.find(' ') + 1));
                if (st.compare(0, 3, "at ") == 0)
                    events.timeSlice();
            }
        }
        events.abortAllEvents();
        processCalendarManager = &calendar;
        log.flush();
        EXPECT_EQ(log.count("W\tmsg:[PLAYLISTMGR] The window of calendar event id=" + std::to_string(id) +
                            " passed before any song of playlist `show' began: a playlist event takes the air "
                            "only at a song change in its window"),
                  c.said ? 1u : 0u)
            << c.name;
    }
}

// A station started after midnight inside a DJ slot and a playlist slot
// that began the evening before: the DJ may log in, the playlist plays.
TEST_F(calendarWithManagers, SlotsBegunYesterdayAreTakenUpAfterMidnight)
{
    setClock(clock, "2011/01/04 00:30:00");
    calendarMgr events;
    events.addDJEvent({"", "", "22:00:00", "04:00:00", "", "127"}, "0", "ann");
    events.addPlaylistEvent({"", "", "22:00:00", "04:00:00", "", "127"}, "1", "0", "5", "show");
    events.timeSlice();
    bool archive = true;
    std::string why;
    EXPECT_EQ(djs.requestRunPermission("ann", "pw", "127.0.0.1", 1, archive, &why), djMgr::answer::granted) << why;
    EXPECT_EQ(nextSong(), show[0]);
    setClock(clock, "2011/01/04 02:00:01");
    events.timeSlice();
    EXPECT_TRUE(djs.stopRequested());
    EXPECT_EQ(nextSong(), master[0]);
    djs.done("ann");
}

// A failed activation (the list file missing for a while) is tried again a
// minute later in its window, for every kind of event; the saved calendar
// keeps the event meanwhile.
TEST_F(calendarWithManagers, AFailedStartIsTriedAgainInItsWindow)
{
    const std::string late = dir.file("late.m3u");
    playlists.registerPlaylist("late", late, false);
    const struct {
        const char *name;
        calendarTimes times;
        const char *nextDay;  // a pass the next day at 10:00
    } cases[] = {
        {"weekly", {"", "", "10:00:00", "00:10:00", "", "127"}, "on"},
        {"time-periodic", {"", "", "01:00:00", "00:10:00", "", "128"}, "on"},
        {"one-off", {"", "", "10:00:00", "00:10:00", "", "0"}, "gone"},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(late);
        setClock(clock, "2011/01/03 09:30:00");
        calendarMgr events;
        const int32_t id = events.addPlaylistEvent(c.times, "1", "0", "5", "late");
        const auto state = [&] {
            const std::string xml = events.eventsXML();
            return xml.empty() ? "gone" : xml.find("<active>1</active>") != std::string::npos ? "on" : "off";
        };
        testsupport::LogCapture log;
        setClock(clock, "2011/01/03 10:00:00");
        events.timeSlice();
        log.flush();
        EXPECT_STREQ(state(), "off") << c.name;
        const std::string saved = dir.file("saved.xml");
        std::filesystem::remove(saved);  // a file this calendar did not read is not written over
        ASSERT_TRUE(events.save(saved));
        EXPECT_NE(testsupport::readFile(saved).find(">late</playlist>"), std::string::npos) << c.name;
        EXPECT_TRUE(log.contains("W\tmsg:[CALENDARMGR] The event id=" + std::to_string(id) +
                                 " could not start in its window; it is tried again every 60 seconds while the "
                                 "window lasts"))
            << c.name;
        dir.write("late.m3u", show[0] + "\n");
        setClock(clock, "2011/01/03 10:00:59");
        events.timeSlice();
        EXPECT_STREQ(state(), "off") << c.name << ": tried again before the pause is over";
        setClock(clock, "2011/01/03 10:01:00");
        events.timeSlice();
        EXPECT_STREQ(state(), "on") << c.name;
        setClock(clock, "2011/01/04 10:00:00");
        events.timeSlice();
        EXPECT_STREQ(state(), c.nextDay) << c.name;
        events.abortAllEvents();
    }
}

// A start refused for a whole window (a DJ without an account, a list not
// registered) is tried once a minute and logged once per window; an
// account made meanwhile opens the slot at the next try.
TEST_F(calendarWithManagers, ARefusedStartIsLoggedOncePerWindow)
{
    const struct {
        const char *name;
        const char *kind;
        calendarTimes times;
        const char *refusal;     // the target's line
        const char *afterwards;  // the window's end: the one-off's last line, or the kept event's
    } cases[] = {
        {"daily DJ slot", "dj", {"", "", "10:00:00", "00:10:00", "", "127"},
         "[DJMGR] Enable request for DJ `cal' failed because the DJ is not registered with the system.",
         "could not start in its window; it is kept for its next time"},
        {"one-off DJ slot", "dj", {"", "", "10:00:00", "00:10:00", "", "0"},
         "[DJMGR] Enable request for DJ `cal' failed because the DJ is not registered with the system.",
         "could not start in its window and cannot run again; removing it"},
        {"hourly list", "playlist", {"", "", "01:00:00", "00:10:00", "", "128"},
         "[PLAYLISTMGR] Could not activate playlist `cal' because not registered", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setClock(clock, "2011/01/03 09:59:00");
        calendarMgr events;
        const int32_t id = std::string(c.kind) == "dj" ? events.addDJEvent(c.times, "0", "cal")
                                                       : events.addPlaylistEvent(c.times, "1", "0", "5", "cal");
        const std::string idText = "id=" + std::to_string(id);
        testsupport::LogCapture log;
        const std::time_t at = calendartest::localAt("2011/01/03 10:00:00");
        for (int second = 0; second < 600; ++second) {
            clock.setWallMicroseconds(static_cast<int64_t>(at + second) * 1000000);
            events.timeSlice();
        }
        log.flush();
        EXPECT_EQ(log.count(c.refusal), 1u);
        EXPECT_EQ(log.count("[CALENDARMGR] The event " + idText + " could not start in its window; it is tried "
                            "again"),
                  1u);
        if (c.afterwards) {
            clock.setWallMicroseconds(static_cast<int64_t>(at + 601) * 1000000);
            events.timeSlice();
            log.flush();
            EXPECT_EQ(log.count(idText + " " + c.afterwards), 1u);
        }
        events.abortAllEvents();
    }

    // The account made during the window: the slot opens at the next try.
    setClock(clock, "2011/01/03 09:59:00");
    calendarMgr events;
    events.addDJEvent({"", "", "10:00:00", "00:10:00", "", "127"}, "0", "cal");
    setClock(clock, "2011/01/03 10:00:00");
    events.timeSlice();
    djMgr::accountMap accounts;
    accounts["ann"] = djInfo(1, "ann", "pw");
    accounts["cal"] = djInfo(1, "cal", "pw");
    djs.setDJs(accounts);
    bool archive = false;
    setClock(clock, "2011/01/03 10:00:30");
    events.timeSlice();
    EXPECT_EQ(djs.requestRunPermission("cal", "pw", "127.0.0.1", 1, archive), djMgr::answer::denied);
    setClock(clock, "2011/01/03 10:01:00");
    events.timeSlice();
    EXPECT_EQ(djs.requestRunPermission("cal", "pw", "127.0.0.1", 1, archive), djMgr::answer::granted);
    djs.done("cal");
    events.abortAllEvents();
}

// An abort ends the event in every window of it open at that moment: with
// windows that overlap, neither the run-on into the next open window nor
// the next pass starts it again; a window that opens after the abort plays
// as usual. The same for each kind of event. Each step is a pass at a time
// ("at ...") or the abort ("abort"); then whether what the event starts is
// running (the list at the head of the queue, the DJ enabled, the relay
// requested). 2011/01/03 is a Monday.
TEST_F(calendarWithManagers, AnAbortEndsTheEventInEveryWindowOpenThen)
{
    struct step {
        const char *action;
        bool running;
    };
    const struct {
        const char *name;
        calendarTimes times;
        const char *windowEnd;  // of the last window open at the abort
        std::vector<step> steps;
    } timings[] = {
        {"every 20 s for 30 s, aborted while two windows are open",
         {"", "", "00:00:20", "00:00:30", "", "128"},
         "2011/01/03 10:00:50",
         {{"at 2011/01/03 10:00:00", true},
          {"at 2011/01/03 10:00:25", true},
          {"abort", false},
          {"at 2011/01/03 10:00:26", false},
          {"at 2011/01/03 10:00:31", false},
          {"at 2011/01/03 10:00:39", false},
          {"at 2011/01/03 10:00:40", true}}},
        {"every day for 30 hours, aborted while two windows are open",
         {"", "", "12:00:00", "30:00:00", "", "127"},
         "2011/01/05 18:00:00",
         {{"at 2011/01/03 12:00:00", true},
          {"at 2011/01/04 13:00:00", true},
          {"abort", false},
          {"at 2011/01/04 13:00:01", false},
          {"at 2011/01/04 18:00:01", false},
          {"at 2011/01/05 11:59:59", false},
          {"at 2011/01/05 12:00:00", true}}},
    };
    const char *const relayUrl = "http://relay.test:8010/live?key=Secret9";
    const auto enabled = [&] {
        for (const djInfo &dj : djs.listDJs())
            if (dj.name == "ann")
                return dj.enabled;
        return false;
    };
    const struct {
        const char *kind;
        const char *stopped;
        std::function<bool()> running;
    } kinds[] = {
        {"playlist", "playlist show",
         [&] {
             uniString::utf8 name, path, song, next;
             playlists.getStatus(name, path, song, next);
             return name == "show";
         }},
        {"dj", "dj ann", enabled},
        {"relay", "relay http://relay.test:8010/live", [] { return !gSourceRelay.state().events().empty(); }},
    };
    for (const auto &k : kinds) {
        for (const auto &t : timings) {
            SCOPED_TRACE(std::string(k.kind) + ", " + t.name);
            setClock(clock, "2011/01/03 09:59:50");
            calendarMgr events;
            processCalendarManager = &events;
            const std::string kind = k.kind;
            const int32_t id = kind == "playlist" ? events.addPlaylistEvent(t.times, "1", "0", "5", "show")
                               : kind == "dj"     ? events.addDJEvent(t.times, "0", "ann")
                                                  : events.addRelayEvent(t.times, relayUrl, "7");
            for (const step &st : t.steps) {
                const std::string action = st.action;
                if (action == "abort") {
                    const std::vector<calendarAbortReport> reports = events.abortEvent(id);
                    ASSERT_EQ(reports.size(), 1u);
                    EXPECT_EQ(reports[0].id, id);
                    EXPECT_EQ(reports[0].stopped, k.stopped);
                    EXPECT_EQ(reports[0].windowEnd, calendartest::localAt(t.windowEnd));
                    // Nothing is left to end.
                    EXPECT_TRUE(events.abortEvent(id).empty());
                } else {
                    setClock(clock, action.substr(3));
                    events.timeSlice();
                }
                EXPECT_EQ(k.running(), st.running) << action;
            }
            events.abortAllEvents();
            processCalendarManager = &calendar;
        }
    }
}

// An abort in a window whose start was refused ends the window too, with
// the event's id or without one (every event): the start is not tried
// again in it, a repeating event starts in its next window, and a one-off
// event is done. A time-periodic event without a duration retries a refused
// slot until its next slot: that is its window.
TEST_F(calendarWithManagers, AnAbortEndsTheRetriesOfARefusedStart)
{
    const struct {
        const char *name;
        calendarTimes times;
        bool withId;
        const char *windowEnd;
        const char *next;  // when the event starts again; empty: it is gone
    } cases[] = {
        {"every day, by id", {"", "", "10:00:00", "00:10:00", "", "127"}, true, "2011/01/03 10:10:00",
         "2011/01/04 10:00:00"},
        {"every day, without an id", {"", "", "10:00:00", "00:10:00", "", "127"}, false, "2011/01/03 10:10:00",
         "2011/01/04 10:00:00"},
        {"one-off, by id", {"", "", "10:00:00", "00:10:00", "", "0"}, true, "2011/01/03 10:10:00", ""},
        {"one-off, without an id", {"", "", "10:00:00", "00:10:00", "", "0"}, false, "2011/01/03 10:10:00", ""},
        {"every 10 minutes without a duration, by id", {"", "", "00:10:00", "", "", "128"}, true,
         "2011/01/03 10:10:00", "2011/01/03 10:10:00"},
        {"every 10 minutes without a duration, without an id", {"", "", "00:10:00", "", "", "128"}, false,
         "2011/01/03 10:10:00", "2011/01/03 10:10:00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        djMgr::accountMap accounts;
        accounts["ann"] = djInfo(1, "ann", "pw");
        djs.setDJs(accounts);
        setClock(clock, "2011/01/03 09:59:00");
        calendarMgr events;
        const int32_t id = events.addDJEvent(c.times, "0", "cal");
        setClock(clock, "2011/01/03 10:00:00");
        events.timeSlice();
        setClock(clock, "2011/01/03 10:00:30");
        const std::vector<calendarAbortReport> reports = c.withId ? events.abortEvent(id) : events.abortAllEvents();
        EXPECT_EQ(reports.size(), 1u);
        for (const calendarAbortReport &report : reports) {
            EXPECT_EQ(report.id, id);
            EXPECT_EQ(report.stopped, "");
            EXPECT_EQ(report.windowEnd, calendartest::localAt(c.windowEnd));
        }
        accounts["cal"] = djInfo(1, "cal", "pw");
        djs.setDJs(accounts);
        bool archive = false;
        for (const char *at : {"2011/01/03 10:01:00", "2011/01/03 10:05:00", "2011/01/03 10:09:59"}) {
            setClock(clock, at);
            events.timeSlice();
            EXPECT_EQ(djs.requestRunPermission("cal", "pw", "127.0.0.1", 1, archive), djMgr::answer::denied) << at;
        }
        const std::string next = c.next;
        setClock(clock, next.empty() ? "2011/01/04 10:00:00" : next);
        events.timeSlice();
        EXPECT_EQ(djs.requestRunPermission("cal", "pw", "127.0.0.1", 1, archive),
                  next.empty() ? djMgr::answer::denied : djMgr::answer::granted);
        EXPECT_EQ(events.eventsXML().empty(), next.empty());
        if (djs.isDJActive())
            djs.done("cal");
        events.abortAllEvents();
    }
}

// An abort holds in the calendar of every later run of the program: a
// restart (or the come-back after a failed one) makes a new calendar with
// the same kept aborts and loads the calendar file again, and the event
// stays off (the lower list plays) in every window the abort ended until
// it closes; a window that opens later plays. Each step is a pass at a time
// ("at ..."), the abort ("abort") or a restart ("restart"), then whether
// the event's list is at the head of the queue. 2011/01/03 is a Monday.
TEST_F(calendarWithManagers, AnAbortHoldsAcrossRestartsUntilItsWindowsClose)
{
    struct step {
        const char *action;
        bool running;
    };
    const struct {
        const char *name;
        const char *calendarAttributes;
        const char *created;
        std::vector<step> steps;
    } cases[] = {
        {"every day for 30 minutes",
         "starttime=\"10:00:00\" duration=\"00:30:00\" repeat=\"127\"",
         "2011/01/03 09:59:00",
         {{"at 2011/01/03 10:05:00", true},
          {"abort", false},
          {"restart", false},
          {"at 2011/01/03 10:05:01", false},
          {"restart", false},
          {"at 2011/01/03 10:29:59", false},
          {"at 2011/01/04 10:00:00", true}}},
        {"one-off on its date",
         "starttime=\"10:00:00\" startdate=\"2011/01/03\" duration=\"00:30:00\"",
         "2011/01/03 09:59:00",
         {{"at 2011/01/03 10:05:00", true},
          {"abort", false},
          {"restart", false},
          {"at 2011/01/03 10:05:01", false},
          {"at 2011/01/03 10:20:00", false}}},
        {"every 20 s for 30 s, aborted while two windows are open",
         "starttime=\"00:00:20\" duration=\"00:00:30\" repeat=\"128\"",
         "2011/01/03 09:59:50",
         {{"at 2011/01/03 10:00:00", true},
          {"at 2011/01/03 10:00:25", true},
          {"abort", false},
          {"restart", false},
          {"at 2011/01/03 10:00:26", false},
          {"at 2011/01/03 10:00:39", false},
          {"at 2011/01/03 10:00:40", true}}},
        {"every day from 10:00 without a duration",
         "starttime=\"10:00:00\" repeat=\"127\"",
         "2011/01/03 14:59:00",
         {{"at 2011/01/03 15:00:00", true},
          {"abort", false},
          {"restart", false},
          {"at 2011/01/03 15:00:01", false},
          {"at 2011/01/03 23:59:59", false},
          {"at 2011/01/04 10:00:00", true}}},
    };
    const auto head = [&] {
        uniString::utf8 name, path, song, next;
        playlists.getStatus(name, path, song, next);
        return name.toStdString();
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.write(
            "restart.xml", std::string("<eventlist><event type=\"playlist\"><playlist loopatend=\"1\" "
                                       "priority=\"5\">show</playlist><calendar ") +
                               c.calendarAttributes + "/></event></eventlist>");
        // Outlives the runs, as the program keeps it.
        calendarAborts aborts;
        std::unique_ptr<calendarMgr> run;
        // A run ends without deactivating its events; the new one loads
        // the file.
        const auto start = [&] {
            processCalendarManager = nullptr;
            run = std::make_unique<calendarMgr>(aborts);
            processCalendarManager = run.get();
            ASSERT_TRUE(run->load(file));
        };
        setClock(clock, c.created);
        start();
        for (const step &st : c.steps) {
            const std::string action = st.action;
            if (action == "abort") {
                EXPECT_EQ(run->abortEvent(1).size(), 1u);
                run->timeSlice();
            } else if (action == "restart") {
                start();
                run->timeSlice();
            } else {
                setClock(clock, action.substr(3));
                run->timeSlice();
            }
            EXPECT_EQ(head() == "show", st.running) << action;
        }
        run->abortAllEvents();
        processCalendarManager = &calendar;
    }
}

// The kept aborts go once their windows have closed by the calendar and by
// the time passed since the abort: a step of the system clock neither drops
// one while its windows are open nor keeps it for good. Past the bound the
// one whose windows close first goes.
TEST(calendarAborts, EntriesGoOnceTheirWindowsHaveClosed)
{
    manualClock clock(int64_t{1294048800} * 1000000);  // 2011/01/03 10:00:00 UTC
    scopedClock useClock(clock);
    const std::time_t now = 1294048800;
    calendarAborts aborts;
    aborts.remember("a", now - 60, now + 600, now);
    aborts.remember("b", now - 60, now + 60, now);
    // A later abort of the same event widens what is kept.
    aborts.remember("b", now + 30, now + 120, now + 30);
    ASSERT_NE(aborts.find("b"), nullptr);
    EXPECT_EQ(aborts.find("b")->upTo, now + 30);
    EXPECT_EQ(aborts.find("b")->windowEnd, now + 120);
    EXPECT_EQ(aborts.find("c"), nullptr);

    // The wall clock stepped a day ahead: the windows have not closed.
    clock.setWallMicroseconds((int64_t{1294048800} + 86400) * 1000000);
    aborts.prune(now + 86400);
    EXPECT_EQ(aborts.size(), 2u);
    // Stepped back into the windows, two minutes later: "b" has closed by
    // the time passed, not by the calendar.
    clock.advance(150 * 1000);
    aborts.prune(now);
    EXPECT_EQ(aborts.size(), 2u);
    aborts.prune(now + 150);
    EXPECT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts.find("b"), nullptr);
    clock.advance(600 * 1000);
    aborts.prune(now + 750);
    EXPECT_EQ(aborts.size(), 0u);

    for (std::size_t i = 0; i <= calendarAborts::maxEntries; ++i)
        aborts.remember("e" + std::to_string(i), now, now + 1000 + static_cast<std::time_t>(i), now);
    EXPECT_EQ(aborts.size(), calendarAborts::maxEntries);
    EXPECT_EQ(aborts.find("e0"), nullptr);
    EXPECT_NE(aborts.find("e1"), nullptr);
}

// The playlist manager's report that a list left its queue belongs to the
// activation that queued it: one that arrives after the event's next window
// opened (the decode thread handed it over while the main thread ended the
// old window and started the new one) leaves the new run active, and an
// abort still stops its list. The report of the running activation ends it.
TEST_F(calendarWithManagers, AListEndReportOfAnEarlierWindowLeavesTheNextRunAlone)
{
    setClock(clock, "2011/01/03 09:59:50");
    calendarMgr events;
    processCalendarManager = &events;
    const int32_t id = events.addPlaylistEvent({"", "", "00:00:20", "00:00:10", "", "128"}, "0", "0", "5", "show");
    const auto head = [&] {
        uniString::utf8 name, path, song, next;
        playlists.getStatus(name, path, song, next);
        return name.toStdString();
    };
    const auto active = [&] { return events.eventsXML().find("<active>1</active>") != std::string::npos; };
    setClock(clock, "2011/01/03 10:00:00");
    events.timeSlice();
    ASSERT_EQ(head(), "show");
    setClock(clock, "2011/01/03 10:00:11");
    events.timeSlice();
    ASSERT_EQ(head(), "master");
    setClock(clock, "2011/01/03 10:00:20");
    events.timeSlice();
    ASSERT_EQ(head(), "show");
    // The first window's list reported late.
    events.deactivateByID(id, 1);
    setClock(clock, "2011/01/03 10:00:21");
    events.timeSlice();
    EXPECT_TRUE(active());
    EXPECT_EQ(head(), "show");
    const std::vector<calendarAbortReport> reports = events.abortEvent(id);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].stopped, "playlist show");
    EXPECT_EQ(head(), "master");

    // The next window's list runs out (no loop at its end): its own report
    // ends the event.
    setClock(clock, "2011/01/03 10:00:40");
    events.timeSlice();
    ASSERT_EQ(head(), "show");
    EXPECT_EQ(nextSong(), show[0]);
    EXPECT_EQ(nextSong(), show[1]);
    EXPECT_EQ(nextSong(), master[0]);
    events.timeSlice();
    EXPECT_FALSE(active());
    events.abortAllEvents();
    processCalendarManager = &calendar;
}

TEST_F(calendarWithManagers, DeferredIdsFromAnotherThreadDuringSlices)
{
    // A one-second slot and a one-song playlist: the decode side hands the
    // id back while the main side runs its slices, each taking its own lock
    // first.
    const int32_t id = calendar.addPlaylistEvent({"", "", "00:00:01", "", "", "128"}, "0", "0", "5", "show");
    std::atomic<bool> done{false};
    std::thread decodeSide([&] {
        for (int i = 0; i < 300 && !done; ++i) {
            playlists.nextSong();
            calendar.deactivateByID(id, 1);
        }
    });
    for (int i = 0; i < 300; ++i) {
        clock.advance(1000);
        calendar.timeSlice();
    }
    done = true;
    decodeSide.join();
    EXPECT_NE(calendar.eventsXML().find("<id>1</id>"), std::string::npos);
}

} // namespace
