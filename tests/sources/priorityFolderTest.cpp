// Lists dropped into the priority folder: moved, played once, unregistered.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "sources/playlistManager.h"
#include "sources/playlistTestSupport.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

using playlisttest::lines;
using playlisttest::playSongs;
using testsupport::TempDir;

namespace {

class priorityFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        opt.set("shuffle", "1");  // a priority list is never shuffled
        ASSERT_TRUE(testsupport::makeFolder(dir.file("priority")));
        ASSERT_TRUE(testsupport::makeFolder(dir.file("archive")));
        master = playlisttest::makeSongs(dir, {"m1.mp3"});
        dir.write("master.m3u", "m1.mp3\n");
        manager.setup(dir.file("master.m3u"), dir.file("priority"), dir.file("archive"));
    }

    // Writes a list of new songs into the priority folder.
    std::vector<std::string> drop(const std::string &listName, const std::string &prefix, int count)
    {
        std::vector<std::string> songs;
        for (int i = 1; i <= count; ++i) {
            songs.push_back(dir.write(prefix + std::to_string(i) + ".mp3", ""));
        }
        dir.write("priority/" + listName, lines(songs));
        return songs;
    }

    size_t registered()
    {
        playlistManager::registryMap registry;
        uniString::utf8 current, mainName;
        manager.getPlaylists(registry, current, mainName);
        return registry.size();
    }

    TempDir dir;
    playlisttest::options opt;
    playlistManager manager;
    std::vector<std::string> master;
};

TEST_F(priorityFixture, ListIsMovedPlayedOnceInOrderAndUnregistered)
{
    const std::vector<std::string> songs = drop("news.lst", "n", 4);
    testsupport::LogCapture log;
    std::vector<std::string> expected = songs;
    expected.push_back(master[0]);
    EXPECT_EQ(playSongs(manager, 5), expected);
    EXPECT_FALSE(fileExists(dir.file("priority/news.lst")));
    EXPECT_TRUE(fileExists(dir.file("archive/news.lst")));
    EXPECT_EQ(registered(), 1u);  // the master alone again
    log.flush();
    EXPECT_TRUE(log.contains("[PLAYLISTMGR] Deactivating playlist=news_"));
}

TEST_F(priorityFixture, NamesWithShellCharactersAreMovedAsTheyAre)
{
    const std::string name = "it's \"$(touch pwned)\" `touch pwned2`; x.lst";
    const std::vector<std::string> songs = drop(name, "q", 1);
    EXPECT_EQ(playSongs(manager, 1), songs);
    EXPECT_TRUE(fileExists(dir.file("archive/" + name)));
    EXPECT_FALSE(fileExists("pwned") || fileExists("pwned2") || fileExists(dir.file("pwned")));
}

TEST_F(priorityFixture, SecondListWaitsForTheFirstToRunOut)
{
    const std::vector<std::string> first = drop("a.lst", "a", 2);
    playSongs(manager, 1);  // picks up a.lst
    const std::vector<std::string> second = drop("b.lst", "b", 1);
    EXPECT_EQ(playSongs(manager, 3), (std::vector<std::string>{first[1], second[0], master[0]}));
    EXPECT_EQ(registered(), 1u);
}

TEST_F(priorityFixture, HigherCalendarListPlaysFirst)
{
    const std::vector<std::string> calendarSongs = playlisttest::makeSongs(dir, {"c1.mp3", "c2.mp3"});
    dir.write("cal.m3u", lines(calendarSongs));
    manager.registerPlaylist("cal", dir.file("cal.m3u"), false);
    ASSERT_TRUE(manager.activatePlaylist(1, "cal", false, 150, false, 0, 0));
    const std::vector<std::string> songs = drop("p.lst", "p", 1);
    EXPECT_EQ(playSongs(manager, 1), std::vector<std::string>{calendarSongs[0]});
    EXPECT_TRUE(fileExists(dir.file("archive/p.lst")));  // moved at once
    EXPECT_EQ(playSongs(manager, 3), (std::vector<std::string>{calendarSongs[1], songs[0], master[0]}));
}

TEST_F(priorityFixture, FailedMoveIsLoggedOnceAndRegistersNothing)
{
    drop("stuck.lst", "s", 1);
    ASSERT_TRUE(std::filesystem::remove(dir.file("archive")));
    // Neither a folder nor other files are lists.
    ASSERT_TRUE(testsupport::makeFolder(dir.file("priority/dir.lst")));
    dir.write("priority/readme.txt", "x");

    testsupport::LogCapture log;
    EXPECT_EQ(playSongs(manager, 3), (std::vector<std::string>(3, master[0])));
    EXPECT_EQ(registered(), 1u);
    EXPECT_TRUE(fileExists(dir.file("priority/stuck.lst")));
    log.flush();
    int failures = 0;
    for (const std::string &line : log.lines()) {
        failures += line.find("[PLAYLISTMGR] Could not move priority playlist " +
                              ZEV_logger::cleanLogText(dir.file("priority/stuck.lst"))) != std::string::npos;
    }
    EXPECT_EQ(failures, 1);

    // Once the archive exists the list is picked up.
    ASSERT_TRUE(testsupport::makeFolder(dir.file("archive")));
    EXPECT_EQ(playSongs(manager, 1), std::vector<std::string>{dir.file("s1.mp3")});
}

TEST_F(priorityFixture, ListNamesAndFoldersMayHoldAnyCharacter)
{
    // A folder and a list named in UTF-8 beyond ASCII; beside it a saved
    // copy whose name only holds ".lst": a list on POSIX, where ".lst" may
    // stand anywhere in the name, but not on Windows, where a list's name
    // ends in ".lst".
    const std::string folder = dir.file("priorit\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac");
    ASSERT_TRUE(testsupport::makeFolder(folder));
    const std::string name = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.lst";
    const std::vector<std::string> songs = playlisttest::makeSongs(dir, {"u1.mp3"});
    const std::vector<std::string> saved = playlisttest::makeSongs(dir, {"b1.mp3"});
    dir.write("priorit\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac/" + name, lines(songs));
    dir.write("priorit\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac/news.lst.bak", lines(saved));
    playlistManager other;
    other.setup(dir.file("master.m3u"), folder, dir.file("archive"));
    std::vector<std::string> played = playSongs(other, 2);
    EXPECT_TRUE(fileExists(dir.file("archive/" + name)));
    if (testsupport::windowsBuild) {
        EXPECT_EQ(played, (std::vector<std::string>{songs[0], master[0]}));
        EXPECT_TRUE(fileExists(folder + "/news.lst.bak"));
    } else {
        // Either list may come first in listing order.
        std::sort(played.begin(), played.end());
        EXPECT_EQ(played, (std::vector<std::string>{saved[0], songs[0]}));
        EXPECT_TRUE(fileExists(dir.file("archive/news.lst.bak")));
    }
}

TEST_F(priorityFixture, MissingPriorityFolderOnlyLogsInDebug)
{
    opt.set("playlistdebug", "1");
    playlistManager other;
    other.setup(dir.file("master.m3u"), dir.file("nowhere"), dir.file("archive"));
    testsupport::LogCapture log;
    EXPECT_EQ(playSongs(other, 1), master);
    log.flush();
    // The Windows build lists by a pattern, which finds nothing, silently.
    EXPECT_EQ(log.contains("D\tmsg:[PLAYLISTMGR] Playlist Directory (" + dir.file("nowhere/") + ") does not exist"),
              !testsupport::windowsBuild);
}

TEST_F(priorityFixture, ListsPlayWhenTheMasterPathIsAnAudioFile)
{
    // The refused master leaves the folders usable, "/" added included.
    const std::vector<std::string> songs = drop("alone.lst", "a", 2);
    playlistManager other;
    other.setup(dir.file("m1.mp3"), dir.file("priority"), dir.file("archive"));
    EXPECT_EQ(playSongs(other, 2), songs);
    EXPECT_TRUE(fileExists(dir.file("archive/alone.lst")));
}

TEST_F(priorityFixture, EmptyFolderOptionNeverScansTheWorkingFolder)
{
    drop("here.lst", "h", 1);
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.file("priority"));
    playlistManager other;
    other.setup("", "", dir.file("archive"));
    const bool empty = other.nextSong().m_song.path.empty();
    std::filesystem::current_path(previous);
    EXPECT_TRUE(empty);
    EXPECT_TRUE(fileExists(dir.file("priority/here.lst")));
}

} // namespace
