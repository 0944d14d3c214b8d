// Reading playlists again: the files a reload or an activation adds go to
// the replay-gain calculator, a reload that finds the list file empty keeps
// the playing list, files of the main list that come after its read play
// from the next pass (also where its entries named folders or files that
// cannot be read), what a read finds is said once, and a stop ends a long
// read.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "foundation/serviceMain.h"
#include "foundation/stopFlag.h"
#include "sources/playlistManager.h"
#include "sources/playlistTestSupport.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

using playlisttest::lines;
using testsupport::TempDir;

namespace {

class reloadFixture : public ::testing::Test {
protected:
    void SetUp() override { opt.set("shuffle", "0"); }

    // Every file the replay-gain calculator is handed now, in order.
    std::vector<std::string> measuring()
    {
        std::vector<std::string> files;
        for (songFile file = manager.nextReplayGainFile(); !file.path.empty(); file = manager.nextReplayGainFile())
            files.push_back(file.path.toStdString());
        return files;
    }

    std::string song(const std::string &name) { return dir.write(name, ""); }

    TempDir dir;
    playlisttest::options opt;
    std::atomic<bool> reload{false};
    playlistManager manager{&reload};
};

TEST_F(reloadFixture, EveryReadHandsTheFilesItAddsToTheCalculatorOnce)
{
    opt.set("calculatereplaygain", "1");
    const std::string a = song("a.mp3"), b = song("b.mp3"), c = song("c.mp3"), d = song("d.mp3");
    const std::string master = dir.write("master.lst", lines({"a.mp3", "b.mp3"}));
    manager.setup(master, dir.file("prio"), dir.file("arch"));
    EXPECT_EQ(measuring(), (std::vector<std::string>{a, b}));

    // Appended songs and a command entry, then the reload.
    dir.write("master.lst", lines({"a.mp3", "b.mp3", "#!true", "c.mp3"}));
    reload = true;
    EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), a);
    EXPECT_EQ(measuring(), std::vector<std::string>{c});
    reload = true;
    manager.nextSong();
    EXPECT_TRUE(measuring().empty()) << "a reload without new songs measures nothing again";

    // A playlist that a calendar event activates, registered without the
    // replay-gain flag: its files at the first activation, none later.
    dir.write("show.lst", lines({"d.mp3", "a.mp3"}));
    manager.registerPlaylist("show", dir.file("show.lst"), false);
    EXPECT_TRUE(measuring().empty());
    ASSERT_TRUE(manager.activatePlaylist(7, "show", true, 5, false, 0, 0));
    EXPECT_EQ(measuring(), (std::vector<std::string>{d, a}));
    ASSERT_TRUE(manager.activatePlaylist(8, "show", true, 5, false, 0, 0));
    EXPECT_TRUE(measuring().empty());
    // The admin API points the name at another file, to be measured.
    const std::string f = song("f.mp3");
    manager.registerPlaylist("show", dir.write("show2.lst", lines({"a.mp3", "f.mp3", "d.mp3"})), true);
    EXPECT_EQ(measuring(), std::vector<std::string>{f});

    // Without calculatereplaygain a reload hands nothing.
    opt.set("calculatereplaygain", "0");
    dir.write("master.lst", lines({"a.mp3", "b.mp3", "c.mp3", "d.mp3", dir.write("e.mp3", "")}));
    reload = true;
    manager.nextSong();
    EXPECT_TRUE(measuring().empty());
}

TEST_F(reloadFixture, AListFileFoundEmptyAtAReloadKeepsThePlayingListUntilItHasEntries)
{
    const std::string a = song("a.mp3"), b = song("b.mp3"), c = song("c.mp3");
    const std::string master = dir.write("master.lst", lines({"a.mp3", "b.mp3"}));
    manager.setup(master, dir.file("prio"), dir.file("arch"));
    EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), a);

    testsupport::LogCapture log;
    for (const std::string &empty : {std::string(), std::string("# being rewritten\n\n")}) {
        dir.write("master.lst", empty);
        reload = true;
        EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), b) << "the playing list plays on";
        EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), a) << "and is read again at each song";
        log.flush();
        EXPECT_EQ(log.count("W\tmsg:[PLAYLISTMGR] The reloaded playlist file " + master + " has no entries"), 1u);

        dir.write("master.lst", lines({"c.mp3"}));
        EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), c) << "the file is whole again";
        log.flush();
        EXPECT_TRUE(log.contains("I\tmsg:[PLAYLISTMGR] The playlist file " + master + " has entries again"));
        EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), c);
        log.clear();
        dir.write("master.lst", lines({"a.mp3", "b.mp3"}));
        reload = true;
        EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), a);
        EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), b);
        EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), a);
    }
}

// The two songs of the main list are both missing at the start and copied
// in one at a time: the second plays too, from the pass after it came, and
// is measured for replay gain, without a reload.
TEST_F(reloadFixture, MainListFilesThatComeOneAtATimeAllPlay)
{
    opt.set("calculatereplaygain", "1");
    const std::string master = dir.write("master.lst", lines({"a.mp3", "b.mp3"}));
    manager.setup(master, dir.file("prio"), dir.file("arch"));
    EXPECT_TRUE(manager.nextSong().m_emptyList);

    const std::string a = song("a.mp3");
    EXPECT_EQ(playlisttest::playSongs(manager, 3), (std::vector<std::string>{a, a, a}));
    EXPECT_EQ(measuring(), std::vector<std::string>{a});

    testsupport::LogCapture log;
    const std::string b = song("b.mp3");
    EXPECT_EQ(playlisttest::playSongs(manager, 4), (std::vector<std::string>{a, b, a, b}));
    EXPECT_EQ(measuring(), std::vector<std::string>{b});
    log.flush();
    EXPECT_EQ(log.count("I\tmsg:[PLAYLISTMGR] The playlist entry " + dir.file("b.mp3") + " generated 1 entry now"), 1u);
}

// Missing entries among present ones, coming in another order than the
// list's: each pass after one came holds its files at the entry's place,
// the pass on the air when it came plays on as it was, and the list file is
// not read again for it.
TEST_F(reloadFixture, FilesThatComeLaterTakeTheirEntrysPlaceFromTheNextPass)
{
    const std::string p = song("p.mp3"), q = song("q.mp3");
    const std::string master = dir.write("master.lst", lines({"a.mp3", "p.mp3", "b*.mp3", "q.mp3", "c.mp3"}));
    testsupport::LogCapture log;
    manager.setup(master, dir.file("prio"), dir.file("arch"));
    EXPECT_EQ(playlisttest::playSongs(manager, 1), std::vector<std::string>{p});

    const std::string a = dir.file("a.mp3"), b1 = dir.file("b1.mp3"), b2 = dir.file("b2.mp3"), c = dir.file("c.mp3");
    const struct {
        std::vector<std::string> come;
        std::vector<std::string> next;  // the songs after they came
        const char *line;
    } steps[] = {
        {{"a.mp3"}, {q, a, p, q, a, p, q}, "a.mp3 generated 1 entry now"},
        {{"c.mp3"}, {a, p, q, c}, "c.mp3 generated 1 entry now"},
        {{"b2.mp3", "b1.mp3"}, {a, p, b1, b2, q, c}, "b*.mp3 generated 2 entries now"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.line);
        for (const std::string &name : step.come)
            song(name);
        EXPECT_EQ(playlisttest::playSongs(manager, static_cast<int>(step.next.size())), step.next);
        log.flush();
        EXPECT_EQ(log.count(std::string("I\tmsg:[PLAYLISTMGR] The playlist entry ") + dir.path() + "/" + step.line),
                  1u);
    }
    EXPECT_EQ(playlisttest::playSongs(manager, 6), (std::vector<std::string>{a, p, b1, b2, q, c}));
    log.flush();
    EXPECT_EQ(log.count("I\tmsg:[PLAYLISTMGR] Caching playlist " + master), 1u);
}

#ifndef _WIN32
// Entries of the main list that name a folder, a link to nothing, a pipe, or
// a pattern one of whose matches is a folder: none is handed out, each is
// said once however many passes play, and each is looked at again after
// every pass, without a word, until a file to play takes its place; then it
// plays there, as a file that came late does.
TEST_F(reloadFixture, EntriesThatNameNoFileToPlayAreSaidOnceAndPlayOnceAFileTakesTheirPlace)
{
    namespace fs = std::filesystem;
    const std::string a = song("a.mp3"), q2 = song("q2.mp3");
    ASSERT_TRUE(testsupport::makeFolder(dir.file("late.mp3")));
    ASSERT_TRUE(testsupport::makeFolder(dir.file("box")));
    ASSERT_TRUE(testsupport::makeFolder(dir.file("q1.mp3")));
    fs::create_symlink(dir.file("target.mp3"), dir.file("gone.mp3"));
    ASSERT_EQ(::mkfifo(dir.file("pipe.mp3").c_str(), 0600), 0);
    const std::string master =
        dir.write("master.lst", lines({"late.mp3", "a.mp3", "gone.mp3", "pipe.mp3", "box", "q*.mp3"}));

    testsupport::LogCapture log;
    manager.setup(master, dir.file("prio"), dir.file("arch"));
    EXPECT_EQ(playlisttest::playSongs(manager, 8), (std::vector<std::string>{a, q2, a, q2, a, q2, a, q2}));
    log.flush();
    const std::string said = "W\tmsg:[PLAYLISTMGR] The playlist entry " + dir.path() + "/";
    for (const std::string &line : {
             said + "late.mp3 generated no entries: what it names is a folder, not a file",
             said + "gone.mp3 generated no entries: what it names is a link to nothing",
             said + "pipe.mp3 generated no entries: what it names is not a regular file",
             said + "box generated no entries: what it names is a folder, not a file",
             said + "q*.mp3 generated 1 entry; 1 file it names cannot be played and is left out (the first is a "
                    "folder, not a file)",
         }) {
        EXPECT_EQ(log.count(line), 1u) << line;
    }

    // Files take the places of the folder, the link's target and the pipe.
    fs::remove(dir.file("late.mp3"));
    const std::string late = song("late.mp3");
    song("target.mp3");
    fs::remove(dir.file("pipe.mp3"));
    const std::string gone = dir.file("gone.mp3"), pipe = song("pipe.mp3");
    log.clear();
    EXPECT_EQ(playlisttest::playSongs(manager, 10),
              (std::vector<std::string>{late, a, gone, pipe, q2, late, a, gone, pipe, q2}));
    log.flush();
    for (const char *entry : {"late.mp3", "gone.mp3", "pipe.mp3"}) {
        EXPECT_EQ(log.count(std::string("I\tmsg:[PLAYLISTMGR] The playlist entry ") + dir.path() + "/" + entry +
                            " generated 1 entry now"),
                  1u)
            << entry;
    }
    EXPECT_EQ(log.count("W\tmsg:"), 0u);
}
#endif

// A main list file that is not there, then has no file to play, then is gone
// again, is read again at each attempt: what the read finds is said when the
// file changes, not at each attempt, and its songs play once they are there.
TEST_F(reloadFixture, AMainListWithoutSongsIsSaidOnceAndAgainWhenItChanges)
{
    const std::string master = dir.file("master.lst");
    testsupport::LogCapture log;
    manager.setup(master, dir.file("prio"), dir.file("arch"));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(manager.nextSong().m_emptyList);
    log.flush();
    EXPECT_EQ(log.count("I\tmsg:[PLAYLISTMGR] Playlist load from file " + master), 1u);
    EXPECT_EQ(log.count("E\tmsg:[PLAYLISTMGR] Could not activate playlist `master' because no playlist file found " +
                        master),
              1u);

    // The file comes, with songs that are not there yet.
    dir.write("master.lst", lines({"a.mp3", "b.mp3"}));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(manager.nextSong().m_emptyList);
    log.flush();
    EXPECT_EQ(log.count("I\tmsg:[PLAYLISTMGR] Playlist load from file " + master), 2u);
    EXPECT_EQ(log.count("W\tmsg:[PLAYLISTMGR] The playlist entry " + dir.file("a.mp3") + " generated no entries"), 1u);

    // It goes again for a while: said once more.
    std::filesystem::remove(master);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(manager.nextSong().m_emptyList);
    log.flush();
    EXPECT_EQ(log.count("E\tmsg:[PLAYLISTMGR] Could not activate playlist `master' because no playlist file found " +
                        master),
              2u);

    dir.write("master.lst", lines({"a.mp3", "b.mp3"}));
    const std::string b = song("b.mp3");
    EXPECT_EQ(playlisttest::playSongs(manager, 2), (std::vector<std::string>{b, b}));
    log.flush();
    EXPECT_EQ(log.count("I\tmsg:[PLAYLISTMGR] The playlist file " + master + " has entries now and plays"), 1u);
    EXPECT_EQ(log.count("W\tmsg:[PLAYLISTMGR] The playlist entry " + dir.file("a.mp3") + " generated no entries"), 2u);
}

// A stop (the flag, or a stop asked for from outside while the main thread
// reads a list itself) ends the read of a long list: nothing of it is used.
TEST_F(reloadFixture, AStopEndsTheReadOfALongList)
{
    song("s.mp3");
    const int entries = 300000;
    std::string text;
    for (int i = 0; i < entries; ++i)
        text += "s.mp3\n";
    const std::string path = dir.write("long.lst", text);

    for (const bool flag : {true, false}) {
        testsupport::LogCapture log;
        std::string error;
        std::size_t read = 0;
        std::thread loader([&] {
            try {
                read = manager.loadPlaylist(path).size();
            } catch (const playlistLoadStopped &e) {
                error = e.what();
            } catch (const std::exception &e) {
                error = std::string("not a stop: ") + e.what();
            }
        });
        EXPECT_TRUE(log.waitFor("I\tmsg:[PLAYLISTMGR] Playlist load from file " + path));
        if (flag)
            setStopFlag(true);
        else
            serviceStopEvent.setEvent();
        loader.join();
        setStopFlag(false);
        serviceStopEvent.resetEvent();
        EXPECT_EQ(read, 0u) << flag;
        EXPECT_EQ(error.rfind("the load of the playlist file " + path + " was stopped after ", 0), 0u) << error;
        EXPECT_LT(std::atoi(error.c_str() + error.rfind("after ") + 6), entries) << error;
    }
}

} // namespace
