// The calendar manager's file handling and time slice.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "sources/calendarMgr.h"
#include "sources/playlistTestSupport.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

using testsupport::TempDir;

namespace {

const char *const emptyCalendar = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n</eventlist>\n";

TEST(calendarMgr, MissingAndEmptyFilesGiveAnEmptyCalendar)
{
    TempDir dir;
    testsupport::LogCapture log;
    calendarMgr calendar;
    EXPECT_FALSE(calendar.load(dir.file("calendar.xml")));
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:[CALENDARMGR] Could not load calendar file (" + dir.file("calendar.xml") +
                             ") could not open file."));

    EXPECT_TRUE(calendar.load(dir.write("empty.xml", "")));
    EXPECT_TRUE(calendar.load(dir.write("none.xml", "<eventlist/>")));
    EXPECT_FALSE(calendar.load(dir.write("bad.xml", "<eventlist>")));

    calendar.save(dir.file("calendar.xml"));
    EXPECT_EQ(testsupport::readFile(dir.file("calendar.xml")), emptyCalendar);
}

TEST(calendarMgr, EventsOfTheFileSurviveASave)
{
    TempDir dir;
    const std::string file = dir.write("calendar.xml",
                                       "<?xml version=\"1.0\"?>\n<eventlist>\n"
                                       "<event type=\"relay\"><relay priority=\"1\" url=\"http://h/x?a=1&amp;b=2\" />"
                                       "<calendar starttime=\"08:00:00\"/></event>\n"
                                       "<event type=\"playlist\"><playlist loopatend=\"1\" shuffle=\"inherit\" "
                                       "priority=\"5\">morning &lt;show&gt;</playlist><calendar starttime=\"06:00:00\" "
                                       "timeoffset=\"00:00:00\"/></event>\n</eventlist>\n");
    chmod(file.c_str(), 0640);
    calendarMgr calendar;
    ASSERT_TRUE(calendar.load(file));
    calendar.save(file);
    const std::string saved = testsupport::readFile(file);
    EXPECT_NE(saved.find("url=\"http://h/x?a=1&amp;b=2\""), std::string::npos) << saved;
    EXPECT_NE(saved.find(">morning &lt;show&gt;</playlist>"), std::string::npos) << saved;

    // What was saved loads again into the same file.
    calendarMgr again;
    ASSERT_TRUE(again.load(file));
    again.save(file);
    EXPECT_EQ(testsupport::readFile(file), saved);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(calendarMgr, SaveIntoAMissingFolderIsLogged)
{
    TempDir dir;
    testsupport::LogCapture log;
    calendarMgr calendar;
    calendar.save(dir.file("no/calendar.xml"));
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:[CALENDARMGR] Could not open file."));
}

TEST(calendarMgr, TimeSliceLogsInDebugOnly)
{
    playlisttest::options opt;
    calendarMgr calendar;
    testsupport::LogCapture log;
    calendar.timeSlice();
    opt.set("calendardebug", "1");
    calendar.deactivateByID(0);  // ignored
    calendar.timeSlice();
    log.flush();
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "D\tmsg:[CALENDARMGR] timeSlice");
}

} // namespace
