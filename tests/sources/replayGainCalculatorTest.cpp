// The replay-gain calculator's head-start rules.

#include <gtest/gtest.h>

#include "audio/replayGainCalculator.h"
#include "foundation/stopFlag.h"
#include "foundation/threads.h"
#include "metadata/id3Layout.h"
#include "sources/playlistManager.h"
#include "sources/playlistTestSupport.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

// Runs the calculator thread until the head start is set, then stops it.
void runUntilHeadStart(playlistManager &manager)
{
    Tthread<replayGainCalculator> calculator(manager);
    calculator.start();
    EXPECT_TRUE(manager.waitForHeadStart(20000));
    setStopFlag(true);
    calculator.join();
    setStopFlag(false);
}

TEST(replayGainCalculator, CalculationOffReleasesPlaybackAtOnce)
{
    testsupport::TempDir dir;
    playlisttest::options opt;
    dir.write("a.mp3", "");
    dir.write("list.m3u", "a.mp3\n");
    playlistManager manager;
    manager.registerPlaylist("list", dir.file("list.m3u"), true);
    testsupport::LogCapture log;
    runUntilHeadStart(manager);
    // No file was taken from the feed.
    EXPECT_EQ(manager.nextReplayGainFile().path.toStdString(), dir.file("a.mp3"));
    log.flush();
    EXPECT_TRUE(log.contains("I\tmsg:[RGCALC] Thread running"));
    EXPECT_TRUE(log.contains("I\tmsg:[RGCALC] Thread exiting"));
}

TEST(replayGainCalculator, CalculationOnTakesFilesUntilTheRunAhead)
{
    testsupport::TempDir dir;
    playlisttest::options opt;
    opt.set("calculatereplaygain", "1").set("replaygainrunahead", "2");
    // Files that carry a track gain already: each is looked at and skipped,
    // and the calculator pauses a second before the next request.
    const ID3V2::frameBuffer tag =
        ID3V2::makeTagBuffer(3, {ID3V2::makeUserTextFrame(3, "replaygain_track_gain", "-1 db")});
    std::vector<std::string> songs;
    for (const char *name : {"a.mp3", "b.mp3", "c.mp3", "d.mp3"})
        songs.push_back(dir.write(name, std::string(reinterpret_cast<const char *>(tag.data()), tag.length())));
    dir.write("list.m3u", playlisttest::lines(songs));
    playlistManager manager;
    manager.registerPlaylist("list", dir.file("list.m3u"), true);
    runUntilHeadStart(manager);
    // Three requests set the head start; the fourth file is still there.
    EXPECT_EQ(manager.nextReplayGainFile().path.toStdString(), dir.file("d.mp3"));
}

} // namespace
