// Lists dropped into the priority folder: taken once settled, moved (or kept
// beside themselves), played once, unregistered; lists none of whose songs
// play are dropped.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdlib.h>

#include "foundation/clock.h"
#include "sources/playlistManager.h"
#include "sources/playlistTestSupport.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

using playlisttest::lines;
using playlisttest::playSongs;
using testsupport::TempDir;

namespace {

// Sets a file's time of last change that far from now.
void writtenAgo(const std::string &path, std::chrono::seconds ago)
{
    std::filesystem::last_write_time(std::filesystem::u8path(path),
                                     std::filesystem::file_time_type::clock::now() - ago);
}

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

    // Writes a list of new songs into the priority folder, its writing done
    // a minute ago.
    std::vector<std::string> drop(const std::string &listName, const std::string &prefix, int count)
    {
        std::vector<std::string> songs;
        for (int i = 1; i <= count; ++i) {
            songs.push_back(dir.write(prefix + std::to_string(i) + ".mp3", ""));
        }
        writtenAgo(dir.write("priority/" + listName, lines(songs)), std::chrono::seconds(60));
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

TEST_F(priorityFixture, ListThatCannotBeArchivedPlaysFromBesideItselfWithTheReason)
{
    struct row {
        const char *what;
        std::function<void(TempDir &)> breakArchive;
        const char *reason;
    };
    const std::vector<row> rows = {
        {"missing", [](TempDir &d) { std::filesystem::remove(d.file("archive")); }, "No such file or directory"},
        {"a file",
         [](TempDir &d) {
             std::filesystem::remove(d.file("archive"));
             d.write("archive", "");
         },
         "Not a directory"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        TempDir d;
        ASSERT_TRUE(testsupport::makeFolder(d.file("priority")));
        ASSERT_TRUE(testsupport::makeFolder(d.file("archive")));
        d.write("master.m3u", d.write("m1.mp3", "") + "\n");
        const std::vector<std::string> songs = playlisttest::makeSongs(d, {"s1.mp3", "s2.mp3"});
        writtenAgo(d.write("priority/stuck.lst", lines(songs)), std::chrono::seconds(60));
        // An earlier list kept the same way keeps its name.
        d.write("priority/stuck.lst.unarchived", "old\n");
        r.breakArchive(d);
        playlistManager other;
        other.setup(d.file("master.m3u"), d.file("priority"), d.file("archive"));

        testsupport::LogCapture log;
        EXPECT_EQ(playSongs(other, 4), (std::vector<std::string>{songs[0], songs[1], d.file("m1.mp3"),
                                                                  d.file("m1.mp3")}));
        EXPECT_FALSE(fileExists(d.file("priority/stuck.lst")));
        EXPECT_EQ(testsupport::readFile(d.file("priority/stuck.lst.unarchived")), "old\n");
        EXPECT_EQ(testsupport::readFile(d.file("priority/stuck.lst.unarchived.2")), lines(songs));
        log.flush();
        // The system's own reason (its words differ on Windows).
        const std::string reason = testsupport::windowsBuild ? std::string() : std::string(" because ") + r.reason;
        EXPECT_TRUE(log.contains("E\tmsg:[PLAYLISTMGR] Could not move priority playlist " +
                                 d.file("priority/stuck.lst") + " to " + d.file("archive/stuck.lst") + reason));
        EXPECT_TRUE(log.contains("; it plays from " + d.file("priority/stuck.lst.unarchived.2")));
    }
}

// A list whose entries are relative to the priority folder it was dropped
// into ("rel/x.mp3" beside it) plays those files, whether it was moved into
// the archive (where a file of that name lies too) or, the move failing,
// kept beside itself; its files are measured for replay gain from there too.
TEST_F(priorityFixture, RelativeEntriesCountFromTheFolderTheListWasDroppedInto)
{
    const struct {
        const char *what;
        bool archive;
        bool gain;
        const char *keptAs;
    } rows[] = {
        {"archived", true, false, "archive/news.lst"},
        {"archived, measured", true, true, "archive/news.lst"},
        {"kept beside itself", false, false, "priority/news.lst.unarchived"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        TempDir d;
        playlisttest::options gain;
        gain.set("calculatereplaygain", row.gain ? "1" : "0");
        ASSERT_TRUE(testsupport::makeFolder(d.file("priority")));
        ASSERT_TRUE(testsupport::makeFolder(d.file("priority/rel")));
        const std::string m1 = d.write("m1.mp3", "");
        d.write("master.m3u", m1 + "\n");
        const std::string x = d.write("priority/rel/x.mp3", ""), y = d.write("priority/y.mp3", "");
        if (row.archive) {
            ASSERT_TRUE(testsupport::makeFolder(d.file("archive")));
            ASSERT_TRUE(testsupport::makeFolder(d.file("archive/rel")));
            d.write("archive/rel/x.mp3", "");  // not the file the list means
        }
        writtenAgo(d.write("priority/news.lst", lines({"rel/x.mp3", "y.mp3"})), std::chrono::seconds(60));
        playlistManager other;
        other.setup(d.file("master.m3u"), d.file("priority"), d.file("archive"));
        while (!other.nextReplayGainFile().path.empty()) {
        }

        EXPECT_EQ(playSongs(other, 1), std::vector<std::string>{x});
        EXPECT_TRUE(fileExists(d.file(row.keptAs)));
        std::vector<std::string> measured;
        for (songFile file = other.nextReplayGainFile(); !file.path.empty(); file = other.nextReplayGainFile())
            measured.push_back(file.path.toStdString());
        EXPECT_EQ(measured, row.gain ? (std::vector<std::string>{x, y}) : std::vector<std::string>());
        EXPECT_EQ(playSongs(other, 2), (std::vector<std::string>{y, m1}));
    }
}

// A news service names its list alike every hour: each one is archived, the
// later ones under numbered names, and no archived or kept list is ever
// written over.
TEST_F(priorityFixture, ListsNamedAlikeAreArchivedUnderNumberedNames)
{
    std::vector<std::string> dropped;
    for (const char *prefix : {"a", "b", "c"}) {
        if (std::string(prefix) == "c") {
            dir.write("archive/news.lst.3", "the operator's\n");
        }
        const std::vector<std::string> songs = drop("news.lst", prefix, 1);
        dropped.push_back(lines(songs));
        EXPECT_EQ(playSongs(manager, 2), (std::vector<std::string>{songs[0], master[0]})) << prefix;
    }
    EXPECT_EQ(testsupport::readFile(dir.file("archive/news.lst")), dropped[0]);
    EXPECT_EQ(testsupport::readFile(dir.file("archive/news.lst.2")), dropped[1]);
    EXPECT_EQ(testsupport::readFile(dir.file("archive/news.lst.3")), "the operator's\n");
    EXPECT_EQ(testsupport::readFile(dir.file("archive/news.lst.4")), dropped[2]);

    // Kept beside itself (no archive): past ".unarchived.999" too.
    std::filesystem::remove_all(dir.file("archive"));
    dir.write("priority/news.lst.unarchived", "0\n");
    for (int n = 2; n <= 999; ++n) {
        dir.write("priority/news.lst.unarchived." + std::to_string(n), std::to_string(n) + "\n");
    }
    const std::vector<std::string> songs = drop("news.lst", "d", 1);
    EXPECT_EQ(playSongs(manager, 2), (std::vector<std::string>{songs[0], master[0]}));
    EXPECT_EQ(testsupport::readFile(dir.file("priority/news.lst.unarchived.999")), "999\n");
    EXPECT_EQ(testsupport::readFile(dir.file("priority/news.lst.unarchived.1000")), lines(songs));
}

#ifndef _WIN32
// An archive on another file system (a tmpfs): each list is copied there
// under a free name, and no partial copy is left.
TEST(priorityArchive, ListsNamedAlikeAreCopiedToFreeNamesOnAnotherFileSystem)
{
    char name[] = "/dev/shm/orvid-archive-XXXXXX";
    if (::mkdtemp(name) == nullptr)
        GTEST_SKIP() << "no /dev/shm";
    const std::string archive = std::string(name) + "/";
    struct cleanUp {
        std::string path;
        ~cleanUp() { std::filesystem::remove_all(path); }
    } removeArchive{name};
    TempDir dir;
    if (fileStampOf(dir.path()).volume == fileStampOf(archive).volume)
        GTEST_SKIP() << "/dev/shm is on the same file system as the test folder";
    ASSERT_TRUE(testsupport::makeFolder(dir.file("priority")));
    const std::string m1 = dir.write("m1.mp3", "");
    dir.write("master.m3u", m1 + "\n");
    playlistManager manager;
    manager.setup(dir.file("master.m3u"), dir.file("priority"), archive);
    std::vector<std::string> dropped;
    for (const char *song : {"a.mp3", "b.mp3"}) {
        dropped.push_back(dir.write(song, "") + "\n");
        writtenAgo(dir.write("priority/news.lst", dropped.back()), std::chrono::seconds(60));
        EXPECT_EQ(playSongs(manager, 2), (std::vector<std::string>{dir.file(song), m1})) << song;
    }
    EXPECT_FALSE(fileExists(dir.file("priority/news.lst")));
    EXPECT_EQ(testsupport::readFile(archive + "news.lst"), dropped[0]);
    EXPECT_EQ(testsupport::readFile(archive + "news.lst.2"), dropped[1]);
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(name)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2u);
}
#endif

TEST_F(priorityFixture, OnlyNamesEndingInLstThatAreNotHiddenAreLists)
{
    // The temporary names of copy tools, saved copies and hidden files.
    for (const char *name : {".news.lst.Ab12Cd", "news.lst.part", "news.lst.bak", ".hidden.lst", ".lst", "lst"}) {
        drop(name, "t", 1);
    }
    const std::vector<std::string> songs = drop("news.lst", "n", 1);
    EXPECT_EQ(playSongs(manager, 3), (std::vector<std::string>{songs[0], master[0], master[0]}));
    for (const char *name : {".news.lst.Ab12Cd", "news.lst.part", "news.lst.bak", ".hidden.lst", ".lst", "lst"}) {
        EXPECT_TRUE(fileExists(dir.file(std::string("priority/") + name))) << name;
    }
}

TEST_F(priorityFixture, ListIsTakenOnlyOnceUnchangedForSomeSeconds)
{
    manualClock clock;
    scopedClock useIt(clock);
    const auto settle = std::chrono::milliseconds(playlistManager::priorityListSettleMilliseconds);
    const std::vector<std::string> songs = playlisttest::makeSongs(dir, {"w1.mp3", "w2.mp3", "w3.mp3"});
    const std::string list = dir.file("priority/news.lst");

    // Written just now: left alone however often the folder is looked at.
    dir.write("priority/news.lst", lines({songs[0]}));
    EXPECT_EQ(playSongs(manager, 2), (std::vector<std::string>(2, master[0])));
    // A line more before the settling time has passed starts it afresh;
    // its time stamp is of no help here (in the future, as a share with
    // another clock may give).
    clock.advance(settle.count() - 1);
    dir.write("priority/news.lst", lines({songs[0], songs[1]}));
    writtenAgo(list, std::chrono::seconds(-3600));
    EXPECT_EQ(playSongs(manager, 1), master);
    clock.advance(settle.count() - 1);
    dir.write("priority/news.lst", lines(songs));
    writtenAgo(list, std::chrono::seconds(-3600));
    EXPECT_EQ(playSongs(manager, 1), master);
    EXPECT_TRUE(fileExists(list));
    // Unchanged across scans that far apart: taken whole.
    clock.advance(settle.count());
    EXPECT_EQ(playSongs(manager, 4), (std::vector<std::string>{songs[0], songs[1], songs[2], master[0]}));
    EXPECT_TRUE(fileExists(dir.file("archive/news.lst")));
}

// A list written a moment before a song ends is too fresh at that end: the
// folder is looked at again when it will have settled, and the song chosen
// in its place gives way to it then, not after the whole song. A list still
// growing, or one a higher calendar list goes before, takes nothing away.
TEST_F(priorityFixture, ListSeenTooFreshIsTakenAsSoonAsItHasSettled)
{
    manualClock clock;
    scopedClock useIt(clock);
    const int64_t settle = playlistManager::priorityListSettleMilliseconds;
    const std::vector<std::string> songs = playlisttest::makeSongs(dir, {"w1.mp3", "w2.mp3"});
    const std::string list = dir.file("priority/news.lst");

    EXPECT_FALSE(manager.priorityListSettledMeanwhile());  // nothing seen
    dir.write("priority/news.lst", lines({songs[0]}));
    writtenAgo(list, std::chrono::seconds(-3600));  // no help from its time stamp
    EXPECT_EQ(playSongs(manager, 1), master);       // too fresh: the master's song is chosen
    clock.advance(settle - 1);
    EXPECT_FALSE(manager.priorityListSettledMeanwhile());
    // Written to again: looked at once more when that has settled.
    dir.write("priority/news.lst", lines(songs));
    writtenAgo(list, std::chrono::seconds(-3600));
    clock.advance(1);
    EXPECT_FALSE(manager.priorityListSettledMeanwhile());
    EXPECT_TRUE(fileExists(list));
    clock.advance(settle - 1);
    EXPECT_FALSE(manager.priorityListSettledMeanwhile());
    testsupport::LogCapture log;
    clock.advance(1);
    EXPECT_TRUE(manager.priorityListSettledMeanwhile());
    log.flush();
    // The list's name only: a Windows log shows the folder's separators escaped.
    EXPECT_TRUE(log.contains("I\tmsg:[PLAYLISTMGR] Priority playlist "));
    EXPECT_TRUE(log.contains("news.lst has settled: it plays now"));
    EXPECT_EQ(playSongs(manager, 3), (std::vector<std::string>{songs[0], songs[1], master[0]}));
    EXPECT_FALSE(manager.priorityListSettledMeanwhile());

    // A calendar list above the priority lists keeps its song.
    const std::vector<std::string> calendarSongs = playlisttest::makeSongs(dir, {"c1.mp3", "c2.mp3"});
    dir.write("cal.m3u", lines(calendarSongs));
    manager.registerPlaylist("cal", dir.file("cal.m3u"), false);
    ASSERT_TRUE(manager.activatePlaylist(1, "cal", false, 150, false, 0, 0));
    dir.write("priority/late.lst", lines({songs[0]}));
    writtenAgo(dir.file("priority/late.lst"), std::chrono::seconds(-3600));
    EXPECT_EQ(playSongs(manager, 1), std::vector<std::string>{calendarSongs[0]});
    clock.advance(settle);
    EXPECT_FALSE(manager.priorityListSettledMeanwhile());
}

TEST_F(priorityFixture, ListNoneOfWhoseSongsPlaysIsDroppedAndTheMasterPlaysOn)
{
    // A list of three songs that all fail, then one whose second song plays.
    const std::vector<std::string> bad = drop("bad.lst", "b", 3);
    testsupport::LogCapture log;
    for (const std::string &song : bad) {
        EXPECT_EQ(playSongs(manager, 1), std::vector<std::string>{song});
        EXPECT_FALSE(manager.songFailed()) << "others are left to try";
    }
    EXPECT_EQ(playSongs(manager, 1), master);
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[PLAYLISTMGR] No file of playlist bad_"));
    EXPECT_TRUE(log.contains(" could be played; the playlist is dropped"));
    EXPECT_EQ(registered(), 1u);

    // One song that plays keeps a looping list: only failures in a row count.
    const std::vector<std::string> calendarSongs = playlisttest::makeSongs(dir, {"c1.mp3", "c2.mp3"});
    dir.write("cal.m3u", lines(calendarSongs));
    manager.registerPlaylist("cal", dir.file("cal.m3u"), false);
    ASSERT_TRUE(manager.activatePlaylist(1, "cal", true, 150, false, 0, 0));
    EXPECT_EQ(playSongs(manager, 1), std::vector<std::string>{calendarSongs[0]});
    manager.songFailed();
    // c2 plays, c1 fails again, then c2 too: two failures in a row drop it.
    EXPECT_EQ(playSongs(manager, 2), (std::vector<std::string>{calendarSongs[1], calendarSongs[0]}));
    manager.songFailed();
    EXPECT_EQ(playSongs(manager, 1), std::vector<std::string>{calendarSongs[1]});
    manager.songFailed();
    EXPECT_EQ(playSongs(manager, 1), master);
}

// A long list of failing songs is given up after a bounded number of them,
// not after trying every entry while the air stays silent.
TEST_F(priorityFixture, LongListOfFailingSongsIsDroppedAfterABoundedNumberInARow)
{
    const std::vector<std::string> bad = drop("long.lst", "l", 40);
    testsupport::LogCapture log;
    for (std::size_t i = 0; i < playlistManager::maxFailuresInRowOfAList; ++i) {
        EXPECT_EQ(playSongs(manager, 1), std::vector<std::string>{bad[i]});
        EXPECT_FALSE(manager.songFailed()) << "others are left to try";
    }
    EXPECT_EQ(playSongs(manager, 1), master);
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[PLAYLISTMGR] No file of playlist long_"));
}

TEST_F(priorityFixture, ListRunOutWithEverySongFailedGetsTheLineToo)
{
    // The next list takes the head as soon as the failing one has handed out
    // its last song; the failing one then runs out behind it.
    const std::vector<std::string> bad = drop("bad.lst", "b", 2);
    testsupport::LogCapture log;
    for (const std::string &song : bad) {
        EXPECT_EQ(playSongs(manager, 1), std::vector<std::string>{song});
        manager.songFailed();
    }
    const std::vector<std::string> good = drop("good.lst", "g", 1);
    EXPECT_EQ(playSongs(manager, 2), (std::vector<std::string>{good[0], master[0]}));
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[PLAYLISTMGR] No file of playlist bad_"));
    EXPECT_FALSE(log.contains("W\tmsg:[PLAYLISTMGR] No file of playlist good_"));
}

TEST_F(priorityFixture, MasterIsKeptAndAnswersNothingElseAfterAWholePass)
{
    opt.set("shuffle", "0");
    dir.write("m2.mp3", "");
    dir.write("master.m3u", "m1.mp3\nm2.mp3\n");
    playlistManager other;
    other.setup(dir.file("master.m3u"), dir.file("priority"), dir.file("archive"));
    playSongs(other, 1);
    EXPECT_FALSE(other.songFailed());
    playSongs(other, 1);
    EXPECT_TRUE(other.songFailed());
    EXPECT_EQ(playSongs(other, 1), std::vector<std::string>{dir.file("m1.mp3")});
    EXPECT_TRUE(other.songFailed());
    // A song that plays starts the count afresh.
    playSongs(other, 1);
    playSongs(other, 1);
    EXPECT_FALSE(other.songFailed());
}

// Shuffled, each pass has an order of its own: failures in a row that end
// one pass and begin the next, while the one good song played in each, are
// no failed pass (which would let the station end itself), however many
// entries fail. A pass of which every song fails is still seen.
TEST_F(priorityFixture, AShuffledMasterWhoseOneGoodSongPlaysEveryPassNeverFailsAWholePass)
{
    opt.set("shuffle", "1");
    constexpr std::size_t entries = 21;
    std::string list = "good.mp3\n";
    dir.write("good.mp3", "");
    for (std::size_t i = 1; i < entries; ++i) {
        dir.write("bad" + std::to_string(i) + ".mp3", "");
        list += "bad" + std::to_string(i) + ".mp3\n";
    }
    dir.write("master.m3u", list);
    playlistManager other;
    other.setup(dir.file("master.m3u"), dir.file("priority"), dir.file("archive"));
    std::size_t run = 0;
    std::size_t longestRun = 0;
    for (std::size_t song = 0; song < entries * 40; ++song) {
        const std::vector<std::string> played = playSongs(other, 1);
        ASSERT_EQ(played.size(), 1u);
        if (played[0] == dir.file("good.mp3")) {
            run = 0;
            continue;
        }
        longestRun = std::max(longestRun, ++run);
        ASSERT_FALSE(other.songFailed()) << "a failed pass after " << run << " failures in a row";
    }
    // Runs that crossed from one pass into the next were there to be judged.
    EXPECT_GE(longestRun, entries);
    // Every song fails now: a whole pass of failures is seen within two
    // passes' worth of them.
    std::size_t failures = 0;
    bool failedPass = false;
    while (!failedPass && failures < 2 * entries) {
        ASSERT_EQ(playSongs(other, 1).size(), 1u);
        ++failures;
        failedPass = other.songFailed();
    }
    EXPECT_TRUE(failedPass);
}

TEST_F(priorityFixture, ListNamesAndFoldersMayHoldAnyCharacter)
{
    // A folder and a list named in UTF-8 beyond ASCII; beside it a saved
    // copy, which is no list.
    const std::string folder = dir.file("priorit\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac");
    ASSERT_TRUE(testsupport::makeFolder(folder));
    const std::string name = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.lst";
    const std::vector<std::string> songs = playlisttest::makeSongs(dir, {"u1.mp3"});
    const std::vector<std::string> saved = playlisttest::makeSongs(dir, {"b1.mp3"});
    writtenAgo(dir.write("priorit\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac/" + name, lines(songs)),
               std::chrono::seconds(60));
    writtenAgo(dir.write("priorit\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac/news.lst.bak", lines(saved)),
               std::chrono::seconds(60));
    playlistManager other;
    other.setup(dir.file("master.m3u"), folder, dir.file("archive"));
    EXPECT_EQ(playSongs(other, 2), (std::vector<std::string>{songs[0], master[0]}));
    EXPECT_TRUE(fileExists(dir.file("archive/" + name)));
    EXPECT_TRUE(fileExists(folder + "/news.lst.bak"));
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
