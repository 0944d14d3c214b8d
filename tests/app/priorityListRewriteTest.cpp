// What the station writes back of its running lists: a list taken from the
// priority folder is none of the station's settings. (The playlist manager
// starts threads to play a priority list, so these cases are kept apart from
// the thread-free ones beside them.)

#include "app/processServices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "config/config.h"
#include "config/configRewriteSources.h"
#include "sources/playlistManager.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

TEST(ProcessServicesLists, APriorityListPlayingIsNoSettingOfTheStation)
{
    installProcessServices();
    testsupport::TempDir dir;
    const std::string main = "configrewrite=2\nplaylistfilename_1=rock\nplaylistfilepath_1=/p/rock.lst\n";
    const std::string path = dir.write("main.conf", main);
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    ASSERT_TRUE(testsupport::makeFolder(dir.file("priority")));
    ASSERT_TRUE(testsupport::makeFolder(dir.file("archive")));
    const std::string song = dir.write("song.mp3", "");
    const std::string list = dir.write("priority/news.lst", song + "\n" + song + "\n");
    std::filesystem::last_write_time(std::filesystem::u8path(list),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(60));
    playlistManager playlists;
    playlists.setup(dir.write("main.lst", song + "\n"), dir.file("priority"), dir.file("archive"));
    playlists.registerPlaylists(cfg.getPlaylists());
    // The first of its two songs plays: the list is on the air.
    playlists.nextSong();
    ASSERT_EQ(playlists.priorityPlaylists().size(), 1u);
    processPlaylistManager = &playlists;

    config::playlistNames fromApi;
    const config::playlistMap registered = rewriteSources::registeredPlaylists(cfg, fromApi);
    // The main file edited by hand: the station has nothing of its own to keep.
    testsupport::editKeepingTime(path, main + "xfade=3\n");
    testsupport::LogCapture log;
    const bool refused = !cfg.rewrite();
    dir.write("main.conf", main);
    config again;
    ASSERT_TRUE(again.loadMainFile(path));
    const bool written = again.rewrite();
    processPlaylistManager = nullptr;

    // (Windows gives the path back with its own separators.)
    EXPECT_EQ(registered,
              (config::playlistMap{{"rock", testsupport::windowsBuild ? "\\p\\rock.lst" : "/p/rock.lst"}}));
    EXPECT_TRUE(refused);
    log.flush();
    EXPECT_TRUE(log.contains("the station had no changes of its own to write"));
    EXPECT_FALSE(std::filesystem::exists(path + ".unsaved"));
    ASSERT_TRUE(written);
    EXPECT_EQ(testsupport::readFile(path), main);
}

} // namespace
