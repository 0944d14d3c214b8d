// The real orvid binary reloading its playlist (SIGUSR1): the songs added to
// the list get their replay gain, a list file found empty for a moment never
// silences the station, songs of the list copied in after the start play
// without a reload, and an entry that names a folder is said once and plays
// once a song takes its place.

#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/toneTrack.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using testsupport::orvidRun;
using testsupport::readFileOrEmpty;
using testsupport::runCommand;

// One station on the list file, without outputs (it plays in real time all
// the same), in its own folder.
class reloadRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"sox", "flac", "metaflac"})
            if (!testsupport::haveTool(tool))
                GTEST_SKIP() << tool << " missing";
    }

    void start(const std::string &extraConfig)
    {
        folder.write("calendar.xml", "");
        const std::string config = folder.write(
            "orvid.conf", "logfile=" + folder.file("orvid.log") + "\ncalendarfile=" + folder.file("calendar.xml") +
                              "\nadminport=0\nplaylists=" + folder.path() + "/priority/\narchive=" + folder.path() +
                              "/archived/\nshuffle=0\nplaylistfile=" + list + "\n" + extraConfig);
        run = std::make_unique<orvidRun>(testsupport::orvidBinary(ORVID_BINARY), folder.path(), config);
    }

    // A FLAC file of a tone of the given seconds.
    std::string tone(const std::string &name, int frequency, double seconds)
    {
        const std::string path = media.file(name);
        EXPECT_EQ(runCommand("sox -R -n -r 44100 -c 2 -b 16 " + path + " synth " + std::to_string(seconds) +
                             " sine " + std::to_string(frequency) + " vol 0.5")
                      .exitCode,
                  0);
        return path;
    }

    std::string log() const { return readFileOrEmpty(folder.file("orvid.log")); }
    // Waits for text in the log after its first from characters.
    bool waitForLog(const std::string &text, std::size_t from = 0, int seconds = 60) const
    {
        return testsupport::waitUntil([&] { return log().find(text, from) != std::string::npos; },
                                      std::chrono::seconds(seconds));
    }
    void reload() { ASSERT_EQ(::kill(run->pid(), SIGUSR1), 0); }

    testsupport::TempDir folder;
    testsupport::TempDir media;
    const std::string list = media.file("list.lst");
    std::unique_ptr<orvidRun> run;
};

TEST_F(reloadRun, SongsAddedAtAReloadGetTheirGain)
{
    const std::string a = tone("a.flac", 440, 2);
    media.write("list.lst", a + "\n");
    start("calculatereplaygain=1\napplyreplaygain=1\nreplaygainrunahead=1\nreplaygaintmpdir=" + media.path() + "/\n");
    ASSERT_TRUE(waitForLog("[RGCALC] Calculating replay gain for " + a)) << log();
    ASSERT_TRUE(waitForLog("[DECODE] Next file is " + a)) << log();

    const std::string b = tone("b.flac", 880, 2);
    media.write("list.lst", a + "\n" + b + "\n");
    const std::size_t before = log().size();
    reload();
    EXPECT_TRUE(waitForLog("[RGCALC] Calculating replay gain for " + b, before)) << log();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return runCommand("metaflac --show-tag=REPLAYGAIN_TRACK_GAIN " + b).output.find("REPLAYGAIN_TRACK_GAIN=") !=
               std::string::npos;
    })) << log();
    EXPECT_EQ(run->stop(), 0);
}

// A main list whose song is not there when the station starts: the list is
// read again at each attempt after the growing wait, and the song plays once
// it is copied in, without a reload.
TEST_F(reloadRun, ASongCopiedInAfterTheStartPlaysWithoutAReload)
{
    const std::string song = media.file("late.flac");
    media.write("list.lst", song + "\n");
    start("");
    ASSERT_TRUE(waitForLog("[DECODE] No audio from any source; next attempt in 2 s")) << log();
    // Made beside it and moved in whole, as a copy tool does.
    const std::string made = tone("made.flac", 440, 2);
    ASSERT_EQ(std::rename(made.c_str(), song.c_str()), 0);
    EXPECT_TRUE(waitForLog("[DECODE] Next file is " + song)) << log();
    EXPECT_EQ(testsupport::occurrences(log(), "[DECODE] Playlist is empty"), 1u) << log();
    EXPECT_EQ(run->stop(), 0);
}

// Both songs of the main list are missing at the start and copied in one at
// a time, the second once the first has played twice: the server gets the
// titles of both, without a reload.
TEST_F(reloadRun, MainListSongsCopiedInOneAtATimeAllGoOnTheAir)
{
    if (!testsupport::haveTool("lame"))
        GTEST_SKIP() << "lame missing";
    testsupport::ranzelPeerOptions options;
    options.password = "pw";
    testsupport::ranzelPeer server(options);
    const std::string a = media.file("a.mp3"), b = media.file("b.mp3");
    media.write("list.lst", a + "\n" + b + "\n");
    start(testsupport::mp3OutputLines(server.port()));
    ASSERT_TRUE(waitForLog("[DECODE] No audio from any source; next attempt in 2 s")) << log();
    // Made beside it and moved in whole, as a copy tool does.
    const auto copyIn = [&](const std::string &title, int frequency, const std::string &to) {
        ASSERT_TRUE(testsupport::makeToneMp3(media, "made", frequency, 3, "--tt " + title));
        ASSERT_EQ(std::rename(media.file("made.mp3").c_str(), to.c_str()), 0);
    };
    const auto onTheAir = [&](const std::string &title) {
        return server.waitFor(
            [&] {
                for (const testsupport::ranzelTitleUpdate &update : server.titles())
                    if (update.song.find(title) != std::string::npos)
                        return true;
                return false;
            },
            std::chrono::seconds(90));
    };
    copyIn("First", 440, a);
    ASSERT_TRUE(onTheAir("First")) << log();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::occurrences(log(), "[DECODE] Next file is " + a) >= 2; }, std::chrono::seconds(60)))
        << log();
    copyIn("Second", 880, b);
    EXPECT_TRUE(onTheAir("Second")) << log();
    EXPECT_EQ(testsupport::occurrences(log(), "[PLAYLISTMGR] The playlist entry " + b + " generated 1 entry now"), 1u)
        << log();
    EXPECT_EQ(run->stop(), 0);
}

// A main list entry that names a folder is never tried as a song: one line
// says so however many passes play, and once a song is moved in in the
// folder's place it plays, without a reload.
TEST_F(reloadRun, AFolderEntryIsSaidOnceAndPlaysOnceASongTakesItsPlace)
{
    const std::string a = tone("a.flac", 440, 1), late = media.file("late.flac");
    ASSERT_TRUE(testsupport::makeFolder(late));
    media.write("list.lst", late + "\n" + a + "\n");
    start("");
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::occurrences(log(), "[DECODE] Next file is " + a) >= 3; },
                                       std::chrono::seconds(60)))
        << log();
    const std::string made = tone("made.flac", 880, 1);
    std::filesystem::remove(late);
    ASSERT_EQ(std::rename(made.c_str(), late.c_str()), 0);
    EXPECT_TRUE(waitForLog("[DECODE] Next file is " + late)) << log();
    EXPECT_EQ(testsupport::occurrences(log(), "[PLAYLISTMGR] The playlist entry " + late +
                                                  " generated no entries: what it names is a folder, not a file"),
              1u)
        << log();
    EXPECT_EQ(testsupport::occurrences(log(), "[DECODE] Error opening"), 0u) << log();
    EXPECT_EQ(testsupport::occurrences(log(), "[PLAYLISTMGR] The playlist entry " + late + " generated 1 entry now"),
              1u)
        << log();
    EXPECT_EQ(run->stop(), 0);
}

TEST_F(reloadRun, AListFoundEmptyAtAReloadLeavesTheStationPlaying)
{
    const std::string a = tone("a.flac", 440, 1), b = tone("b.flac", 660, 1), c = tone("c.flac", 880, 1);
    media.write("list.lst", a + "\n" + b + "\n");
    start("");
    ASSERT_TRUE(waitForLog("[DECODE] Next file is " + b)) << log();

    // A script rewrites the list: empty for a moment, then whole again.
    media.write("list.lst", "");
    const std::size_t before = log().size();
    reload();
    ASSERT_TRUE(waitForLog("[PLAYLISTMGR] The reloaded playlist file " + list + " has no entries", before)) << log();
    const std::size_t emptied = log().size();
    ASSERT_TRUE(waitForLog("[DECODE] Next file is ", emptied)) << log();
    media.write("list.lst", c + "\n");
    EXPECT_TRUE(waitForLog("[DECODE] Next file is " + c, emptied)) << log();
    EXPECT_EQ(log().find("[DECODE] Playlist is empty"), std::string::npos) << log();
    EXPECT_EQ(run->stop(), 0);
}

// A stop while the station reads a long list as it starts (a stop from
// outside, which only the main thread, busy with the list, turns into the
// run's stop) ends the read: the run ends as for any stop.
TEST_F(reloadRun, AStopDuringTheReadOfALongListAtTheStartEndsTheRun)
{
    const std::string a = tone("a.flac", 440, 1);
    std::string text;
    for (int i = 0; i < 400000; ++i)
        text += a + "\n";
    media.write("list.lst", text);
    start("calculatereplaygain=1\nreplaygaintmpdir=" + media.path() + "/\n");
    // The log file takes a start's lines once it has started: the console
    // shows them at once.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return readFileOrEmpty(folder.file("stdout")).find("[PLAYLISTMGR] Playlist load from file " + list) !=
               std::string::npos;
    })) << log();
    EXPECT_EQ(run->stop(), 0) << log();
    EXPECT_NE(log().find("[PLAYLISTMGR] the load of the playlist file " + list + " was stopped after "),
              std::string::npos)
        << log();
}

} // namespace
