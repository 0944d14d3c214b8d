// The priority folder in the running program: a list that was still being
// written when a song ended plays as soon as it has settled, not after the
// whole of the next song.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/orvidRun.h"
#include "support/testSupport.h"

using testsupport::runCommand;

namespace {

TEST(priorityFolderRun, AListTooFreshAtASongsEndStartsOnceItHasSettled)
{
    for (const char *tool : {"sox"}) {
        if (runCommand(std::string("command -v ") + tool + " >/dev/null").exitCode != 0)
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    // A short song, then one of ten minutes; the news song.
    const std::string first = dir.file("first.wav");
    const std::string longSong = dir.file("long.wav");
    const std::string news = dir.file("news.wav");
    ASSERT_EQ(runCommand("sox -q -n -r 8000 -b 16 -c 1 '" + first + "' synth 2 sine 440 gain -9").exitCode, 0);
    ASSERT_EQ(runCommand("sox -q -n -r 8000 -b 16 -c 1 '" + longSong + "' synth 600 sine 550 gain -9").exitCode, 0);
    ASSERT_EQ(runCommand("sox -q -n -r 8000 -b 16 -c 1 '" + news + "' synth 2 sine 660 gain -9").exitCode, 0);
    const std::string master = dir.write("master.lst", first + "\n" + longSong + "\n");
    ASSERT_TRUE(testsupport::makeFolder(dir.file("priority")));
    ASSERT_TRUE(testsupport::makeFolder(dir.file("archived")));
    // A list whose time stamp tells nothing (in the future, as a share with
    // another clock may give): it counts as written when the station first
    // sees it, at its start, and is still too fresh when the short song ends.
    const std::string list = dir.write("priority/news.lst", news + "\n");
    std::filesystem::last_write_time(list, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    const std::string config = dir.write(
        "orvid.conf", "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
                          "\nshuffle=0\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("archived/") +
                          "\ncalendarfile=" + dir.file("calendar.xml") +
                          "\ncalendarrewrite=0\nconfigrewrite=0\nadminport=0\ndjport=0\ndjport2=0\n"
                          "flashpolicyserverport=0\n");
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find("[DECODE] Next file is " + news) != std::string::npos; },
        std::chrono::seconds(120)))
        << programLog();
    const std::string log = programLog();
    const std::size_t longStarted = log.find("[DECODE] Next file is " + longSong);
    const std::size_t settled = log.find("[PLAYLISTMGR] Priority playlist " + list + " has settled: it plays now");
    EXPECT_NE(longStarted, std::string::npos) << log;
    EXPECT_NE(settled, std::string::npos) << log;
    EXPECT_LT(longStarted, settled) << log;
    EXPECT_TRUE(std::filesystem::exists(dir.file("archived/news.lst")));
    EXPECT_EQ(run.stop(std::chrono::seconds(60)), 0);
}

} // namespace
