// Reading playlist files and writing list files.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "sources/playlistManager.h"
#include "sources/playlistTestSupport.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

using playlisttest::lines;
using playlisttest::paths;
using testsupport::TempDir;

namespace {

// One line form of a list file: an optional byte-order mark written before the first line, and the
// end used to join every line.
struct lineFormCase {
    const char *label;   // the case's name
    std::string prefix;  // before the first line
    std::string end;     // line end
};

// Runs ReadsTheSameEntries once for each lineFormCase given to INSTANTIATE_TEST_SUITE_P below.
class playlistFileForms : public ::testing::TestWithParam<lineFormCase> {};

// The same list in every line form reads the same: relative and absolute
// entries, comments, blank lines, the end marker and a remote entry.
TEST_P(playlistFileForms, ReadsTheSameEntries)
{
    const lineFormCase &c = GetParam();
    TempDir dir;
    const std::string a = dir.write("a.mp3", "");
    const std::string b = dir.write("b.flac", "");
    const std::string after = dir.write("after.mp3", "");
    // "# a comment", the blank line and the bare "#" are skipped, "#!echo x" is kept as it is as a
    // remote entry, the relative a.mp3 resolves to the list's folder, and "###!EOF" stops reading.
    const std::string list = dir.write(
        "list.m3u", c.prefix + lines({"# a comment", "a.mp3", "", "#", "#!echo x", b, "###!EOF", "after.mp3"}, c.end));

    playlistManager manager;
    const std::vector<std::string> got = paths(manager.loadPlaylist(list));
    EXPECT_EQ(got, (std::vector<std::string>{a, "#!echo x", b})) << c.label;
    (void)after;
}

// The name generator uses each label, so a failing case reads as, for example,
// Forms/playlistFileForms.ReadsTheSameEntries/crlf.
INSTANTIATE_TEST_SUITE_P(Forms, playlistFileForms,
                         ::testing::Values(lineFormCase{"lf", "", "\n"},
                                           lineFormCase{"crlf", "", "\r\n"},
                                           lineFormCase{"bom_lf", "\xEF\xBB\xBF", "\n"},
                                           lineFormCase{"bom_crlf", "\xEF\xBB\xBF", "\r\n"}),
                         [](const ::testing::TestParamInfo<lineFormCase> &testCase) { return testCase.param.label; });

TEST(playlistFile, PlsIndexesOutOfOrderAreReportedAndKept)
{
    TempDir dir;
    const std::vector<std::string> songs = playlisttest::makeSongs(dir, {"one.mp3", "two.mp3", "four.mp3"});
    // File3 is absent: the jump from index 2 to 4 is logged, yet four.mp3 is still loaded, so all
    // three songs come back in order.
    const std::string list = dir.write("radio.pls", lines({"[playlist]", "NumberOfEntries=3", "File1=one.mp3",
                                                            "Title1=One", "File2=two.mp3", "File4=four.mp3",
                                                            "Version=2"}));
    testsupport::LogCapture log;
    playlistManager manager;
    EXPECT_EQ(paths(manager.loadPlaylist(list)), songs);
    log.flush();
    EXPECT_TRUE(log.contains("[PLAYLISTMGR] Inconsistency parsing playlist file. Expected file index 3 but found 4"));
}

TEST(playlistFile, PatternsExtensionsAndMissingFiles)
{
    TempDir dir;
    const std::string x = dir.write("x1.mp3", "");
    const std::string y = dir.write("x2.mp3", "");
    dir.write("x3.aac", "");
    ASSERT_TRUE(testsupport::makeFolder(dir.file("sub")));
    // Two lines match files and three match nothing: x*.mp3 matches two files, gone.mp3 is
    // missing, nothing*.ogg matches nothing, x3.aac has an unsupported extension and the last line
    // uses backslashes.
    const std::string list =
        dir.write("list.txt", lines({"x*.mp3", "gone.mp3", "nothing*.ogg", "x3.aac", "sub\\..\\x1.mp3"}));

    testsupport::LogCapture log;
    playlistManager manager;
    manager.registerPlaylists({{"list", list}});  // a configured list: its folder is the station's
    std::vector<std::string> got = paths(manager.loadPlaylist(list));
    ASSERT_EQ(got.size(), 3u);
    // The order of glob results is not fixed, so the first two entries are compared as a multiset.
    const std::multiset<std::string> globbed(got.begin(), got.begin() + 2);
    EXPECT_EQ(globbed, (std::multiset<std::string>{x, y}));
    // The backslashes become slashes and the ".." is kept, not resolved.
    EXPECT_EQ(got[2], dir.file("sub/../x1.mp3"));
    log.flush();
    // A line that matched nothing is logged as a warning ("W"), while an unsupported extension is
    // logged as an error ("E").
    EXPECT_TRUE(log.contains("W\tmsg:[PLAYLISTMGR] The playlist entry " + ZEV_logger::cleanLogText(dir.file("gone.mp3")) +
                             " generated no entries"));
    EXPECT_TRUE(log.contains("[PLAYLISTMGR] The playlist entry " + ZEV_logger::cleanLogText(dir.file("nothing*.ogg")) +
                             " generated no entries"));
    EXPECT_TRUE(log.contains("E\tmsg:[PLAYLISTMGR] Playlist entry [x3.aac] is not supported."));
}

TEST(playlistFile, TheLinesOfAFileOutsideTheStationsFoldersAreNeverLogged)
{
    TempDir station, elsewhere;
    const std::string configured = station.write("main.lst", "a.mp3\n");
    const std::string inside = station.write("inside.lst", "secret-inside*.mp3\nsecret-inside.aac\n");
    const std::string outside = elsewhere.write("outside.lst", "secret-outside*.mp3\nsecret-outside.aac\n");
    playlistManager manager;
    manager.registerPlaylists({{"main", configured}});
    // inside.lst shares the configured list's folder, so it counts as one of the station's folders
    // even though it is not registered.
    EXPECT_TRUE(manager.inStationFolders(inside));
    EXPECT_FALSE(manager.inStationFolders(outside));
    const std::string elsewhereName = elsewhere.path().substr(elsewhere.path().find_last_of('/') + 1);
    // This path climbs out of the station folder with ".." into the sibling folder, and it must
    // still count as outside.
    EXPECT_FALSE(manager.inStationFolders(station.path() + "/../" + elsewhereName + "/outside.lst"));
    // A file that does not exist is never inside, even within the station's folder.
    EXPECT_FALSE(manager.inStationFolders(station.file("missing.lst")));

    testsupport::LogCapture log;
    // Both lists give nothing: their patterns match no file and their .aac lines are unsupported.
    EXPECT_TRUE(manager.loadPlaylist(inside).empty());
    EXPECT_TRUE(manager.loadPlaylist(outside).empty());
    log.flush();
    EXPECT_TRUE(log.contains("secret-inside*.mp3 generated no entries"));
    EXPECT_TRUE(log.contains("secret-inside.aac"));
    // For a list outside, the log names only the list file, in place of the entry text.
    EXPECT_TRUE(log.contains("The playlist entry <not shown: " + ZEV_logger::cleanLogText(outside) +
                             " lies outside the station's folders> generated no entries"));
    // No line of the log may carry any text taken from the outside list.
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.find("secret-outside"), std::string::npos) << line;
}

TEST(playlistFile, ANameWithPatternCharactersNamesItself)
{
    TempDir dir;
    const std::string live = dir.write("Song [Live].mp3", "");
    const std::string plain = dir.write("Song L.mp3", "");
    const std::string star = dir.write("x*y.mp3", "");
    dir.write("xzy.mp3", "");
    // "Song [Live].mp3" exists and is taken literally; no file is named "Song [LX].mp3", so that
    // line is a pattern whose bracket set matches "Song L.mp3"; "x*y.mp3" exists, so xzy.mp3 is
    // not added.
    const std::string list = dir.write("list.txt", lines({"Song [Live].mp3", "Song [LX].mp3", "x*y.mp3"}));

    playlistManager manager;
    // An existing file is taken as it is; a name that no file has is still
    // a pattern.
    EXPECT_EQ(paths(manager.loadPlaylist(list)), (std::vector<std::string>{live, plain, star}));
}

TEST(playlistFile, OverlongLinesAreSkippedWhole)
{
    TempDir dir;
    const std::string a = dir.write("a.mp3", "");
    const std::string b = dir.write("b.mp3", "");
    // A long line ending in a valid name must not turn into an entry, and
    // the text after 4096 bytes must not become a line of its own.
    const std::string longLine = std::string(5000, 'z') + "/../b.mp3";
    // A line of exactly the limit is still read: here a remote entry.
    const std::string exactLine = "#!" + std::string(playlistManager::maxLineBytes - 2, 'e');
    const std::string list =
        dir.write("list.txt", lines({longLine, "b.mp3", exactLine + "e", exactLine, "a.mp3"}, "\r\n"));

    testsupport::LogCapture log;
    playlistManager manager;
    EXPECT_EQ(paths(manager.loadPlaylist(list)), (std::vector<std::string>{b, exactLine, a}));
    log.flush();
    EXPECT_TRUE(log.contains("[PLAYLISTMGR] Line 1 of " + ZEV_logger::cleanLogText(list) + " is longer than 4096 bytes and was skipped"));
    EXPECT_TRUE(log.contains("[PLAYLISTMGR] Line 3 of " + ZEV_logger::cleanLogText(list) + " is longer than 4096 bytes and was skipped"));
}

TEST(playlistFile, MissingFileFails)
{
    TempDir dir;
    playlistManager manager;
    try {
        manager.loadPlaylist(dir.file("none.m3u"));
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        // A missing list throws runtime_error, and its message names the path.
        EXPECT_EQ(std::string(e.what()), "no playlist file found " + dir.file("none.m3u"));
    }
}

TEST(playlistFile, ListWithoutFolderIsReadFromTheWorkingFolder)
{
    TempDir dir;
    const std::string song = dir.write("song.wav", "");
    dir.write("here.lst", "song.wav\n");
    char previous[4096];
    // The working folder is saved, and it is restored before any assertion that could end the test
    // early.
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    playlistManager manager;
    const std::vector<std::string> got = paths(manager.loadPlaylist("here.lst"));
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_EQ(got.size(), 1u);
    // A list named without a folder gives entries prefixed with the current-folder marker for the
    // platform.
    EXPECT_EQ(got[0], testsupport::onPlatform("./song.wav", ".\\song.wav"));
}

TEST(playlistFile, MasterListIsReadOnceUntilReload)
{
    TempDir dir;
    const std::string a = dir.write("a.mp3", "");
    const std::string b = dir.write("b.mp3", "");
    const std::string master = dir.write("master.m3u", "a.mp3\n");
    playlisttest::options opt;
    // Shuffle is off, so nextSong returns entries in list order.
    opt.set("shuffle", "0");

    std::atomic<bool> reload{false};
    playlistManager manager(&reload);
    manager.setup(master, dir.file("prio"), dir.file("arch"));
    // The master list is rewritten after setup has read it. Until a reload, both loadPlaylist and
    // nextSong keep returning the cached a.mp3.
    dir.write("master.m3u", "b.mp3\n");
    EXPECT_EQ(paths(manager.loadPlaylist(master)), std::vector<std::string>{a});
    EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), a);

    // Once the flag is raised, the next nextSong rereads the master list, plays b.mp3 and clears
    // the flag.
    reload = true;
    EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), b);
    EXPECT_FALSE(reload.load());
    EXPECT_EQ(paths(manager.loadPlaylist(master)), std::vector<std::string>{b});
}

// A list on a pipe no one writes (which would block the read), a device
// that never ends, a folder or a file over the limit is refused at once,
// without a read: loading it throws, activating it is refused with a line
// naming the file and the limit, and the master playlist plays on.
TEST(playlistFile, OnlyRegularListFilesWithinTheLimitAreRead)
{
    TempDir dir;
    const std::string a = dir.write("a.mp3", "");
    const std::string master = dir.write("master.m3u", "a.mp3\n");
    playlisttest::options opt;
    opt.set("shuffle", "0");
    playlistManager manager;
    manager.setup(master, dir.file("prio"), dir.file("arch"));
    for (const testsupport::refusedFile &f :
         testsupport::makeRefusedFiles(dir, playlistManager::maxListFileBytes, "list-", ".m3u")) {
        SCOPED_TRACE(f.label);
        // The same text is expected in the thrown error and, after the prefix, in the activation
        // log line.
        const std::string why = "the playlist file " + f.path + " " + f.why + "; the list is skipped";
        EXPECT_EQ(testsupport::thrownText([&] { manager.loadPlaylist(f.path); }), why);
        testsupport::LogCapture log;
        manager.registerPlaylist("other", f.path, false);
        // Activating the registered list must fail, and the log must give the same reason as the
        // throw.
        EXPECT_FALSE(manager.activatePlaylist(5, "other", false, 10, false, 0, 0));
        log.flush();
        EXPECT_TRUE(log.contains("[PLAYLISTMGR] Could not activate playlist `other' because " + ZEV_logger::cleanLogText(why)));
        // After each refusal, the master list still supplies the next song.
        EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), a);
    }
}

TEST(playlistFile, WrittenListReadsBackAndIsRegistered)
{
    TempDir dir;
    const std::string a = dir.write("a.mp3", "");
    const std::string b = dir.write("b.mp3", "");
    ASSERT_TRUE(testsupport::makeFolder(dir.file("archive")));
    playlistManager manager;
    manager.setup("", dir.file("priority"), dir.file("archive"));

    // Seeding the generator with 3 before both calls makes the second call draw the same random
    // number as the first. The second file must still get a name of its own, so the first one is
    // not overwritten.
    std::srand(3);
    manager.createPlaylistFile("news", {a, b}, false);
    std::srand(3);  // the same number again: a new one must be drawn
    manager.createPlaylistFile("news", {b}, false);

    playlistManager::registryMap registry;
    uniString::utf8 current, mainName;
    manager.getPlaylists(registry, current, mainName);
    ASSERT_EQ(registry.count("news"), 1u);
    // The registry points to the newest file, which holds only b.
    const std::string path = registry["news"].toStdString();
    EXPECT_EQ(path.compare(0, dir.file("archive/news_").size(), dir.file("archive/news_")), 0) << path;
    // Entries are written with CRLF line ends.
    EXPECT_EQ(testsupport::readFile(path), b + "\r\n");
    EXPECT_EQ(paths(manager.loadPlaylistEntries("news")), std::vector<std::string>{b});

    // Both written files stay in the archive folder.
    EXPECT_EQ(testsupport::namesIn(dir.file("archive")).size(), 2u);
}

TEST(playlistFile, WrittenListRefusesUnsafeNamesAndEntries)
{
    TempDir dir;
    ASSERT_TRUE(testsupport::makeFolder(dir.file("archive")));
    playlistManager manager;
    manager.setup("", dir.file("priority"), dir.file("archive"));
    const std::string nul("a\0b", 3);
    // Each of these names throws: empty, containing a path separator of either kind, "..", or
    // holding a NUL byte.
    for (const std::string &name : {std::string(), std::string("../x"), std::string("a/b"), std::string("a\\b"),
                                    std::string(".."), nul}) {
        EXPECT_THROW(manager.createPlaylistFile(name, {"x.mp3"}, false), std::runtime_error) << name;
    }
    // An entry with a line break is refused, so it cannot add a line of its own such as a "#!"
    // remote entry.
    EXPECT_THROW(manager.createPlaylistFile("ok", {"x.mp3\r\n#!rm -rf /"}, false), std::runtime_error);
    // No refused call leaves a file behind.
    EXPECT_EQ(testsupport::namesIn(dir.file("archive")), std::vector<std::string>());

    try {
        manager.setup("", dir.file("priority"), dir.file("missing"));
        manager.createPlaylistFile("ok", {"x.mp3"}, false);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        // When the archive folder is missing, opening fails, and the message begins with the path
        // up to the random part of the name.
        EXPECT_EQ(std::string(e.what()).rfind("could not open file " + dir.file("missing/ok_"), 0), 0u) << e.what();
    }
}

} // namespace
