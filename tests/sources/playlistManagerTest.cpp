// The playlist manager: the queue, look-ahead, shuffle, calendar hand-back,
// replay-gain feed and head start, and the extension XML.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "foundation/clock.h"
#include "foundation/logger.h"
#include "sources/calendarMgr.h"
#include "sources/playlistManager.h"
#include "sources/playlistTestSupport.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

using playlisttest::lines;
using playlisttest::paths;
using playlisttest::playSongs;
using testsupport::TempDir;

namespace {

// A folder of songs and lists, and a manager whose master playlist holds
// the songs m1..m<count> (not shuffled).
class managerFixture : public ::testing::Test {
protected:
    // Shuffle is turned off before each test, so every list plays in its file order and the
    // expected sequences below can be written out in full.
    void SetUp() override { opt.set("shuffle", "0"); }

    // Writes a list of new songs "<prefix>1.mp3".. and returns their paths.
    std::vector<std::string> list(const std::string &name, const std::string &prefix, int count)
    {
        // Each song is created as an empty file, and the list file names the songs relative to the
        // test folder, one per line; a list of count 3 with prefix "a" holds a1.mp3, a2.mp3 and
        // a3.mp3.
        std::vector<std::string> songs;
        std::string text;
        for (int i = 1; i <= count; ++i) {
            songs.push_back(dir.write(prefix + std::to_string(i) + ".mp3", ""));
            text += prefix + std::to_string(i) + ".mp3\n";
        }
        // The list file is written after its songs exist, so a read of it finds every entry.
        dir.write(name, text);
        return songs;
    }

    void setupMaster(int count)
    {
        master = list("master.m3u", "m", count);
        // The two folder paths are never created by this fixture; the tests that use it rely only
        // on the master list.
        manager.setup(dir.file("master.m3u"), dir.file("none"), dir.file("none/archive"));
    }

    void registerList(const std::string &name, const std::string &prefix, int count)
    {
        // The created paths are kept under the list's name so the tests can index the expected
        // songs, for example lists["a"][1] is a2.mp3.
        lists[name] = list(name + ".m3u", prefix, count);
        // Registered with the flag false; the head-start test registers with true so that its
        // lists feed nextReplayGainFile.
        manager.registerPlaylist(name, dir.file(name + ".m3u"), false);
    }

    TempDir dir;
    playlisttest::options opt;
    playlistManager manager;
    std::vector<std::string> master;
    std::map<std::string, std::vector<std::string>> lists;
};

TEST_F(managerFixture, EmptyQueueGivesEmptySetAndStatus)
{
    // With no setup and nothing registered, the manager hands out a set with an empty song and no
    // look-ahead instead of failing.
    const nextSongSet set = manager.nextSong();
    EXPECT_TRUE(set.m_song.path.empty());
    EXPECT_TRUE(set.m_lookAhead.empty());
    // The outputs start as "x" so the check below proves that getStatus clears them rather than
    // leaving them untouched.
    uniString::utf8 name("x"), path("x"), song("x"), next("x");
    manager.getStatus(name, path, song, next);
    EXPECT_TRUE(name.empty() && path.empty() && song.empty() && next.empty());
}

TEST_F(managerFixture, AListThatRunsOutLogsNoPassWithoutASong)
{
    // A list played once to its end hands over to the main list quietly.
    setupMaster(1);
    registerList("a", "a", 2);
    // Here the arguments give id 1, no loop and priority 1; the list plays a single pass.
    ASSERT_TRUE(manager.activatePlaylist(1, "a", false, 1, false, 0, 0));
    testsupport::LogCapture log;
    // Trace: a1 and a2 play, then the list is exhausted and the master's m1 follows on the third
    // call.
    EXPECT_EQ(playSongs(manager, 3), (std::vector<std::string>{lists["a"][0], lists["a"][1], master[0]}));
    log.flush();
    EXPECT_EQ(log.count("gave no song"), 0U);
}

TEST_F(managerFixture, AMainListWhoseFilesAreAllMissingIsAskedAgainWithoutALineEachTime)
{
    // The main list stays when it gives nothing, and the decode thread asks
    // it again after its growing wait: each call is a failed pass of an
    // empty list, the file is read again at each, and a list without
    // entries logs no pass without a song. Its files (or the list file
    // itself) that come later play at the next call, without a reload.
    struct lateCase {
        const char *name;
        bool listFileAtStart;
    };
    // Both a missing song and a missing list file must give an empty failed pass until the missing
    // thing appears.
    for (const lateCase &c : {lateCase{"the songs come later", true}, lateCase{"the list file comes later", false}}) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        playlistManager late;
        if (c.listFileAtStart)
            folder.write("master.m3u", lines({"gone.mp3", "gone too.mp3"}));
        late.setup(folder.file("master.m3u"), folder.file("none"), folder.file("none/archive"));
        testsupport::LogCapture log;
        // Three calls in a row each report a failed pass of an empty list, and none of them may
        // log a line.
        for (int call = 0; call < 3; ++call) {
            const nextSongSet set = late.nextSong();
            EXPECT_TRUE(set.m_song.path.empty());
            EXPECT_TRUE(set.m_failedPass);
            EXPECT_TRUE(set.m_emptyList);
        }
        // The song is written only after the failed calls, so the next call must find it by
        // reading the list file again.
        const std::string song = folder.write("gone.mp3", "");
        if (!c.listFileAtStart)
            folder.write("master.m3u", lines({"gone.mp3"}));
        const nextSongSet set = late.nextSong();
        EXPECT_EQ(set.m_song.path.toStdString(), song);
        EXPECT_FALSE(set.m_failedPass);
        log.flush();
        EXPECT_EQ(log.count("gave no song"), 0U);
        EXPECT_EQ(log.count("Could not activate playlist"), 0U);
        EXPECT_TRUE(log.contains("[PLAYLISTMGR] The playlist file " +
                                 ZEV_logger::cleanLogText(folder.file("master.m3u")) + " has entries now and plays"));
    }
}

TEST_F(managerFixture, EqualPrioritiesPlayNewestFirstAndHigherOnesInterrupt)
{
    setupMaster(3);
    registerList("a", "a", 2);
    registerList("b", "b", 1);
    registerList("c", "c", 1);
    // Both activations use the same start time, so only their order decides which of the two is
    // newer.
    const std::time_t now = static_cast<std::time_t>(wallSeconds());

    // m1 plays first; the later activations then stand before the master, which keeps its place
    // and resumes at m2.
    EXPECT_EQ(playSongs(manager, 1), std::vector<std::string>{master[0]});
    ASSERT_TRUE(manager.activatePlaylist(1, "a", false, 5, false, 0, now));
    ASSERT_TRUE(manager.activatePlaylist(2, "b", false, 5, false, 0, now));
    // b is newer than a at the same priority; the master resumes after both.
    EXPECT_EQ(playSongs(manager, 3), (std::vector<std::string>{lists["b"][0], lists["a"][0], lists["a"][1]}));
    // Priority 0 stands before the master (equal, newer).
    ASSERT_TRUE(manager.activatePlaylist(3, "c", false, 0, false, 0, now));
    // c at priority 0 ties with the master but is newer, so c1 plays once, and then the master
    // continues with m2 and m3.
    EXPECT_EQ(playSongs(manager, 3), (std::vector<std::string>{lists["c"][0], master[1], master[2]}));
}

TEST_F(managerFixture, FinishedCalendarIdsGoToTheCalendarAfterTheLock)
{
    setupMaster(2);
    registerList("a", "a", 1);
    calendarMgr calendar;
    // The manager reaches the calendar through this global; it is reset to null before the local
    // calendar goes out of scope, so that no pointer to it outlives it.
    processCalendarManager = &calendar;
    testsupport::LogCapture log;
    ASSERT_TRUE(manager.activatePlaylist(7, "a", false, 10, false, 0, static_cast<std::time_t>(wallSeconds())));
    // Playing past the end of a hands activation id 7 back to the calendar, which is what the two
    // log lines below check.
    EXPECT_EQ(playSongs(manager, 2), (std::vector<std::string>{lists["a"][0], master[0]}));
    processCalendarManager = nullptr;
    log.flush();
    EXPECT_TRUE(log.contains("[PLAYLISTMGR] Deactivating playlist=a id=7"));
    // The calendar was reached (it runs no events yet, so it knows no id).
    EXPECT_TRUE(log.contains("[CALENDARMGR] deactivateByID id 7 not found"));
}

TEST_F(managerFixture, StopTimeEndsAnActivation)
{
    manualClock clock;
    // While the scoped clock lives, wallSeconds and the stop time follow the manual clock, so the
    // test can advance time without waiting.
    scopedClock use(clock);
    setupMaster(2);
    registerList("a", "a", 3);
    const std::time_t now = static_cast<std::time_t>(wallSeconds());
    // The activation loops and runs for 60 seconds from now, so only the passing of time can end
    // it.
    ASSERT_TRUE(manager.activatePlaylist(4, "a", true, 50, false, 60, now));
    EXPECT_EQ(playSongs(manager, 1), std::vector<std::string>{lists["a"][0]});
    clock.advance(60 * 1000);  // stop time reached, not yet passed
    EXPECT_EQ(playSongs(manager, 1), std::vector<std::string>{lists["a"][1]});
    clock.advance(1000);
    // One more second passes the stop time, so the next song comes from the master even though a
    // still has songs left.
    EXPECT_EQ(playSongs(manager, 1), std::vector<std::string>{master[0]});
}

TEST_F(managerFixture, ActivationAndDeletionErrors)
{
    setupMaster(1);
    testsupport::LogCapture log;
    // An unregistered name is rejected with false and an error log line; no exception is thrown.
    EXPECT_FALSE(manager.activatePlaylist(3, "nope", false, 1, false, 0, 0));
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:[PLAYLISTMGR] Could not activate playlist `nope' because not registered (make "
                             "sure to use the symbolic name for the playlist (playlistfilename_XX for the playlist)"));

    // Each pair is a name to delete and the exact message of the runtime_error it must throw.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"master", "You cannot delete the main playlist"}, {"ghost", "ghost not found"}};
    for (const auto &c : cases) {
        try {
            manager.deletePlaylist(c.first, false);
            // Reached only when deletePlaylist returned normally, which counts as a failure for
            // either name.
            ADD_FAILURE() << c.first;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.second);
        }
    }
    EXPECT_THROW(manager.loadPlaylistEntries("ghost"), std::runtime_error);

    // A deleted calendar playlist plays on.
    registerList("a", "a", 2);
    ASSERT_TRUE(manager.activatePlaylist(1, "a", false, 9, false, 0, 0));
    // The true flag removes the list file from disk, checked below, yet the activation already
    // playing keeps its loaded songs.
    manager.deletePlaylist("a", true);
    EXPECT_FALSE(fileExists(dir.file("a.m3u")));
    EXPECT_EQ(playSongs(manager, 2), lists["a"]);
}

struct lookAheadCase {
    bool loop;
    int count;      // songs in the list
    int lookAhead;  // nextlookahead
    // Songs taken before the set that is checked; with looping this may run past the list's end.
    int calls;      // sets taken before the checked one
    int expectedLookAhead;
    bool expectSoon;
};

// The shared fixture is reused, with one lookAheadCase supplied per instance.
class lookAheadTest : public managerFixture, public ::testing::WithParamInterface<lookAheadCase> {};

TEST_P(lookAheadTest, LookAheadAndSoonAtTheBoundaries)
{
    const lookAheadCase &c = GetParam();
    // The option is set before the list is activated, so the activation already uses this
    // look-ahead.
    opt.set("nextlookahead", std::to_string(c.lookAhead));
    registerList("a", "a", c.count);
    ASSERT_TRUE(manager.activatePlaylist(1, "a", c.loop, 1, false, 0, 0));
    playSongs(manager, c.calls);
    nextSongSet set = manager.nextSong();
    const std::vector<std::string> &songs = lists["a"];
    // The current song's index within the list; for a looping four after six calls, at is 2 and
    // the look-ahead is songs 3, 0 and 1.
    const int at = c.calls % c.count;
    EXPECT_EQ(set.m_song.path.toStdString(), songs[at]);
    // ASSERT rather than EXPECT, so the loop below never indexes past the end of the look-ahead.
    ASSERT_EQ(static_cast<int>(set.m_lookAhead.size()), c.expectedLookAhead);
    for (int i = 0; i < c.expectedLookAhead; ++i) {
        EXPECT_EQ(set.m_lookAhead[i].path.toStdString(), songs[(at + 1 + i) % c.count]);
    }
    // Soon names the song right after the current one, and is empty wherever expectSoon is false.
    EXPECT_EQ(set.m_soon.path.toStdString(), c.expectSoon ? songs[(at + 1) % c.count] : std::string());

    uniString::utf8 name, path, song, next;
    manager.getStatus(name, path, song, next);
    EXPECT_EQ(name, uniString::utf8("a"));
    EXPECT_EQ(song.toStdString(), songs[at]);
    // The status reports the first look-ahead song as next, or an empty string when there is no
    // look-ahead.
    EXPECT_EQ(next.toStdString(), c.expectedLookAhead ? songs[(at + 1) % c.count] : std::string());
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, lookAheadTest,
    ::testing::Values(lookAheadCase{true, 4, 3, 0, 3, true},    // first song of a looping four
                      lookAheadCase{true, 4, 3, 1, 3, true},    // three left: refilled first
                      lookAheadCase{true, 4, 3, 6, 3, true},    // across passes
                      lookAheadCase{false, 4, 3, 1, 2, false},  // near the end of a single pass
                      lookAheadCase{false, 4, 3, 3, 0, false},  // the last song
                      lookAheadCase{true, 4, 0, 2, 0, false},   // no look-ahead at all
                      lookAheadCase{true, 1, 3, 0, 2, false}),  // one song: two refills at most
    [](const ::testing::TestParamInfo<lookAheadCase> &testCase) {
        const lookAheadCase &c = testCase.param;
        // Names the instance by its case, for example loop4_ahead3_after6.
        return std::string(c.loop ? "loop" : "once") + std::to_string(c.count) + "_ahead" +
               std::to_string(c.lookAhead) + "_after" + std::to_string(c.calls);
    });

TEST_F(managerFixture, ExhaustedListMovesOnToTheNextElement)
{
    setupMaster(1);
    registerList("a", "a", 1);
    ASSERT_TRUE(manager.activatePlaylist(1, "a", false, 1, false, 0, 0));
    // After a1 the list is done, and the one-song master repeats m1 on each later call.
    EXPECT_EQ(playSongs(manager, 3), (std::vector<std::string>{lists["a"][0], master[0], master[0]}));
}

TEST_F(managerFixture, ShuffleVisitsEverySongOncePerPass)
{
    opt.set("shuffle", "1");
    // The same seed is set again further down; the test relies on the shuffle order following
    // std::rand.
    std::srand(12345);
    const std::vector<std::string> songs = list("master.m3u", "s", 7);
    // Empty folder paths are passed, since this test plays only the master.
    manager.setup(dir.file("master.m3u"), "", "");
    const std::set<std::string> all(songs.begin(), songs.end());
    std::vector<std::string> passes[3];
    for (auto &pass : passes) {
        pass = playSongs(manager, 7);
        EXPECT_EQ(std::set<std::string>(pass.begin(), pass.end()), all);
    }
    // Three passes in file order would mean no shuffle happened, so at least one pass must differ.
    EXPECT_FALSE(passes[0] == songs && passes[1] == songs && passes[2] == songs) << "never shuffled";

    std::srand(12345);
    playlistManager again;
    again.setup(dir.file("master.m3u"), "", "");
    EXPECT_EQ(playSongs(again, 7), passes[0]) << "the same seed gives the same order";
}

struct headStartCase {
    int runAhead;
    int files;
    int requestThatSets;  // 1-based request after which the event is set
};

class headStartTest : public managerFixture, public ::testing::WithParamInterface<headStartCase> {};

TEST_P(headStartTest, SetAtRequestRunAheadPlusOneOrWhenNoFileIsLeft)
{
    const headStartCase &c = GetParam();
    opt.set("replaygainrunahead", std::to_string(c.runAhead));
    // The files are split between two lists; with 3 files, "one" gets x1 and "two" gets y1 and y2.
    const std::vector<std::string> first = list("one.m3u", "x", c.files / 2);
    const std::vector<std::string> second = list("two.m3u", "y", c.files - c.files / 2);
    manager.registerPlaylist("one", dir.file("one.m3u"), true);
    manager.registerPlaylist("two", dir.file("two.m3u"), true);

    std::vector<std::string> handed;
    // One request beyond the file count is allowed, so a request that finds nothing left is also
    // covered.
    for (int request = 1; request <= c.files + 1; ++request) {
        // Before each request the head-start event must still be unset.
        EXPECT_FALSE(manager.waitForHeadStart(0)) << request;
        const songFile file = manager.nextReplayGainFile();
        handed.push_back(file.path.toStdString());
        // For {2, 4, 3}, requests 1 to 3 hand y1, y2 and x1, and the event is set after the third
        // request, which is runAhead plus one; for {5, 2, 3}, the third request returns an empty
        // path and sets the event because no file is left.
        if (request == c.requestThatSets) {
            EXPECT_TRUE(manager.waitForHeadStart(0)) << request;
            break;
        }
    }
    // The newest registration goes first, each list to its end.
    std::vector<std::string> expected = second;
    expected.insert(expected.end(), first.begin(), first.end());
    expected.push_back("");
    // The expected order is cut to the number of requests actually made, including the trailing
    // empty path when one was handed.
    expected.resize(handed.size());
    EXPECT_EQ(handed, expected);
}

INSTANTIATE_TEST_SUITE_P(Requests, headStartTest,
                         ::testing::Values(headStartCase{2, 4, 3}, headStartCase{0, 4, 1}, headStartCase{1, 3, 2},
                                           headStartCase{5, 2, 3}, headStartCase{2, 0, 1}),
                         [](const ::testing::TestParamInfo<headStartCase> &testCase) {
                             return "runAhead" + std::to_string(testCase.param.runAhead) + "_files" +
                                    std::to_string(testCase.param.files);
                         });

TEST_F(managerFixture, DeletingAListDropsItFromTheReplayGainFeed)
{
    list("one.m3u", "x", 2);
    manager.registerPlaylist("one", dir.file("one.m3u"), true);
    // Once the only list is deleted, its files leave the replay-gain queue, so the next request
    // finds nothing and the event is already set.
    manager.deletePlaylist("one", false);
    EXPECT_TRUE(manager.nextReplayGainFile().path.empty());
    EXPECT_TRUE(manager.waitForHeadStart(0));
}

TEST_F(managerFixture, ExtensionXmlCarriesTitlesLookAheadAndSoon)
{
    opt.set("nextlookahead", "2");
    // The ampersand in the file name makes the title show the XML escaping, &amp;.
    const std::string a = dir.write("Rock & Roll.mp3", "");
    const std::string b = dir.write("b.mp3", "");
    const std::string c = dir.write("c.mp3", "");
    dir.write("a.m3u", lines({"Rock & Roll.mp3", "b.mp3", "c.mp3"}));
    manager.registerPlaylist("a", dir.file("a.m3u"), false);
    ASSERT_TRUE(manager.activatePlaylist(1, "a", true, 1, false, 0, 0));

    testsupport::LogCapture log;
    nextSongSet set = manager.nextSong();
    // The file is removed after the set was taken, so the XML is built from metadata that can no
    // longer be read and falls back to the file name.
    removeFile(b);  // its tags cannot be read any more
    EXPECT_EQ(songExtensionXML(set).toStdString(), "<extension>\n"
                                                   "\t<title seq=\"1\">Rock &amp; Roll</title>\n"
                                                   "\t<title seq=\"2\">b</title>\n"
                                                   "\t<title seq=\"3\">c</title>\n"
                                                   "\t<soon>b</soon>\n"
                                                   "</extension>\n");
    log.flush();
    // One warning, then titles from the file names.
    EXPECT_TRUE(log.contains("W\tmsg:Could not load metadata because could not open file " + ZEV_logger::cleanLogText(b)));

    // With look-ahead 0 the next set holds only its own song, so the XML has a single title and no
    // soon element.
    opt.set("nextlookahead", "0");
    set = manager.nextSong();
    EXPECT_EQ(songExtensionXML(set).toStdString(), "<extension>\n\t<title seq=\"1\">b</title>\n</extension>\n");
}

} // namespace
