// The calendar file as another XML reader sees it: what the manager writes,
// texts that need escaping and text beyond ASCII included, passes xmllint.

#include <gtest/gtest.h>

#include "sources/calendarMgr.h"
#include "support/testSupport.h"

TEST(calendarFile, SavedFilesPassXmllint)
{
    if (!testsupport::haveTool("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    testsupport::TempDir dir;
    const std::string file = dir.file("calendar.xml");
    calendarMgr calendar;
    calendar.save(file);
    EXPECT_EQ(testsupport::runCommand("xmllint --noout '" + file + "'", true).exitCode, 0);

    calendar.addRelayEvent({"2011/2/3", "2011/3/4", "8:5:0", "100:00:00", "0:0:1", "62"},
                           "http://h:8000/x?a=1&b=<2>&c=\"3\"", "7");
    calendar.addDJEvent({"", "", "23:00:00", "2:0:0", "", "2"}, "yes", "Ren\xC3\xA9 & <Bo> \"DJ\"");
    calendar.addPlaylistEvent({"", "", "0:15:0", "0:0:20", "", "128"}, "1", "0", "abc",
                              "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5 ]]> &amp;");
    calendar.save(file);
    const testsupport::CommandResult lint = testsupport::runCommand("xmllint --noout '" + file + "'", true);
    EXPECT_EQ(lint.exitCode, 0) << lint.output << testsupport::readFile(file);

    // What xmllint reads back is what the manager keeps.
    const testsupport::CommandResult names =
        testsupport::runCommand("xmllint --xpath 'string(//dj)' '" + file + "'", true);
    EXPECT_EQ(names.output, "Ren\xC3\xA9 & <Bo> \"DJ\"\n");
    const testsupport::CommandResult url =
        testsupport::runCommand("xmllint --xpath 'string(//relay/@url)' '" + file + "'", true);
    EXPECT_EQ(url.output, "http://h:8000/x?a=1&b=<2>&c=\"3\"\n");
}
