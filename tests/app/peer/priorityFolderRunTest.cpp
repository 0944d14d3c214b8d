// The priority folder in the running program: a list that was still being
// written when a song ended plays as soon as it has settled, not after the
// whole of the next song.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <filesystem>
#include <string>

#include "support/orvidRun.h"
#include "support/testSupport.h"

using testsupport::runCommand;

namespace {

// The file system of the folders: an ordinary one, or one that can neither
// rename without replacing nor make hard links (a preloaded library stands
// for it), where the list is moved by a plain rename.
struct folderCase {
    const char *name;
    bool noHardLinks;
};

void PrintTo(const folderCase &c, std::ostream *out) { *out << c.name; }

class priorityFolderRun : public ::testing::TestWithParam<folderCase> {};

// Sets LD_PRELOAD (and lets a sanitizer runtime come second) for as long as
// it lives: for the start of one program.
class preloaded {
public:
    explicit preloaded(const std::string &library)
    {
        if (library.empty())
            return;
        setenv("LD_PRELOAD", library.c_str(), 1);
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
        m_set = true;
    }
    ~preloaded()
    {
        if (m_set)
            unsetenv("LD_PRELOAD");
    }
    preloaded(const preloaded &) = delete;
    preloaded &operator=(const preloaded &) = delete;

private:
    bool m_set = false;
};

TEST_P(priorityFolderRun, AListTooFreshAtASongsEndStartsOnceItHasSettled)
{
    std::string shim;
    if (GetParam().noHardLinks) {
#ifdef ORVID_NO_HARD_LINKS
        shim = ORVID_NO_HARD_LINKS;
#else
        GTEST_SKIP() << "no preloaded file system library on this platform";
#endif
    }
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
    std::unique_ptr<testsupport::orvidRun> started;
    {
        const preloaded withShim(shim);
        started = std::make_unique<testsupport::orvidRun>(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    }
    testsupport::orvidRun &run = *started;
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
    EXPECT_FALSE(std::filesystem::exists(list));
    EXPECT_EQ(run.stop(std::chrono::seconds(60)), 0);
}

// A news list whose entry is relative to the priority folder ("rel/news.wav"
// beside it) airs that song, whether the list was moved into the archive or,
// the archive folder missing, kept beside itself.
TEST(priorityFolderRelativeRun, ARelativeEntryAirsWhetherOrNotTheListWasArchived)
{
    if (runCommand("command -v sox >/dev/null").exitCode != 0)
        GTEST_SKIP() << "sox is not installed";
    for (const bool archive : {true, false}) {
        SCOPED_TRACE(archive ? "archived" : "no archive folder");
        testsupport::TempDir dir;
        const std::string song = dir.file("song.wav");
        ASSERT_EQ(runCommand("sox -q -n -r 8000 -b 16 -c 1 '" + song + "' synth 1 sine 440 gain -9").exitCode, 0);
        ASSERT_TRUE(testsupport::makeFolder(dir.file("priority")));
        ASSERT_TRUE(testsupport::makeFolder(dir.file("priority/rel")));
        const std::string news = dir.file("priority/rel/news.wav");
        ASSERT_EQ(runCommand("sox -q -n -r 8000 -b 16 -c 1 '" + news + "' synth 1 sine 660 gain -9").exitCode, 0);
        if (archive) {
            ASSERT_TRUE(testsupport::makeFolder(dir.file("archived")));
        }
        // Written a minute ago: taken at the first song's end.
        const std::string list = dir.write("priority/news.lst", "rel/news.wav\n");
        std::filesystem::last_write_time(list, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
        const std::string config = dir.write(
            "orvid.conf", "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" +
                              dir.write("master.lst", song + "\n") + "\nshuffle=0\nplaylists=" +
                              dir.file("priority/") + "\narchive=" + dir.file("archived/") +
                              "\ncalendarfile=" + dir.file("calendar.xml") +
                              "\ncalendarrewrite=0\nconfigrewrite=0\nadminport=0\ndjport=0\ndjport2=0\n"
                              "flashpolicyserverport=0\n");
        testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
        const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return programLog().find("[DECODE] Next file is " + news) != std::string::npos; },
            std::chrono::seconds(60)))
            << programLog();
        EXPECT_TRUE(std::filesystem::exists(archive ? dir.file("archived/news.lst")
                                                    : dir.file("priority/news.lst.unarchived")));
        EXPECT_EQ(run.stop(std::chrono::seconds(60)), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(fileSystems, priorityFolderRun,
                         ::testing::Values(folderCase{"Ordinary", false}, folderCase{"WithoutHardLinks", true}),
                         [](const ::testing::TestParamInfo<folderCase> &row) { return std::string(row.param.name); });

} // namespace
