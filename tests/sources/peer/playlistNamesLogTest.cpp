// Names of lists and songs as the log shows them: a priority list and the
// songs its entries name, with line feeds and tabs in their names, through
// loading, replay gain, look-ahead tags and the end of the list.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/nextSongSet.h"
#include "audio/replayGainCalculator.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/threads.h"
#include "sources/playlistManager.h"
#include "sources/playlistTestSupport.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

using ZEV_logger::cleanLogText;

// Each name would write a back-dated error line of its own into the log
// file if it reached a log line raw.
std::string forgedName(const std::string &head, const std::string &tail) {
    return head + "\n2026-01-01 00:00:00\tE\tmsg:FORGED-" + tail;
}

TEST(playlistNamesInTheLog, LineBreaksAndTabsInListAndSongNamesNeverReachTheLogRaw) {
    if (!testsupport::haveTool("sox"))
        GTEST_SKIP() << "sox is needed";
    testsupport::TempDir dir;
    for (const char *folder : {"priority", "archive", "rgtmp", "songs", "gone"})
        ASSERT_TRUE(testsupport::makeFolder(dir.file(folder)));
    playlisttest::options opt;
    opt.set("playlistdebug", "1")
        .set("rgcalcdebug", "1")
        .set("calculatereplaygain", "1")
        .set("replaygaindontwrite", "1")
        .set("replaygaintmpdir", dir.file("rgtmp"))
        .set("nextlookahead", "1");

    const std::string listName = forgedName("p", "LINE.lst");
    const std::string songName = forgedName("s", "SONG.wav");
    const std::string goneName = forgedName("g", "GONE.wav");
    // A list line cannot hold a line feed, but its tabs would still forge
    // fields; songs with any name come in through a pattern.
    const std::string badEntry = "u 2026-01-01 00:00:00\tE\tmsg:FORGED-ENTRY.txt";
    const std::string song = dir.file("songs/" + songName), gone = dir.file("gone/" + goneName);
    for (const std::string &path : {song, gone}) {
        const std::string tone = dir.file("tone.wav");
        ASSERT_EQ(testsupport::runCommand("sox -n -r 44100 -c 2 -b 16 '" + tone + "' synth 0.5 sine 440").exitCode, 0);
        ASSERT_EQ(std::rename(tone.c_str(), path.c_str()), 0);
    }
    // Written a minute ago: taken at the first look.
    std::filesystem::last_write_time(
        dir.write("priority/" + listName, playlisttest::lines({dir.file("songs/*.wav"), dir.file("gone/*.wav"), badEntry})),
        std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));

    playlistManager manager;
    manager.setup("", dir.file("priority"), dir.file("archive"));
    testsupport::LogCapture log;

    // The list is found, moved, registered for replay gain and played.
    nextSongSet set = manager.nextSong();
    ASSERT_EQ(set.m_song.path.toStdString(), song);
    ASSERT_EQ(playlisttest::paths(set.m_lookAhead), std::vector<std::string>{gone});
    // A look-ahead song that went away meanwhile: its tags cannot be read.
    ASSERT_EQ(std::remove(gone.c_str()), 0);
    songExtensionXML(set);

    // The calculator measures the song, fails on the missing one and lets
    // the list go.
    {
        Tthread<replayGainCalculator> calculator(manager);
        calculator.start();
        EXPECT_TRUE(log.waitFor("[PLAYLISTMGR] Deactivating playlist for replay gain ",
                                testsupport::scaled(std::chrono::seconds(60))));
        setStopFlag(true);
        calculator.join();
        setStopFlag(false);
    }
    // The list runs out and is unregistered.
    playlisttest::playSongs(manager, 2);
    log.flush();

    const std::string archived = dir.file("archive/") + cleanLogText(listName);
    const std::string expected[] = {
        "[PLAYLISTMGR] Priority playlist found - " + dir.file("priority/") + cleanLogText(listName),
        "[PLAYLISTMGR] Installing priority playlist " + archived,
        "[PLAYLISTMGR] Playlist load from file " + archived,
        "[PLAYLISTMGR] Playlist entry [" + cleanLogText(badEntry) + "] is not supported.",
        "[PLAYLISTMGR] New entry " + cleanLogText(song),
        "[RGCALC] Calculating replay gain for " + cleanLogText(song),
        "E\tmsg:[RGCALC] ",
        "Could not load metadata because ",
        "[PLAYLISTMGR] Deactivating playlist for replay gain " + cleanLogText(listName.substr(0, 5)),
        "[PLAYLISTMGR] Deactivating playlist=" + cleanLogText(listName.substr(0, 5))};
    for (const std::string &line : expected)
        EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_EQ(log.unsafeMessages({listName, songName, goneName, badEntry}), std::vector<std::string>());
}

}  // namespace
