// The upward calls the application installs: the lower folders see the
// running DJ and playlist managers and the relay through them.

#include "app/processServices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "audio/capture/capture.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "broadcast/sourceRelay.h"
#include "config/config.h"
#include "sources/djMgr.h"
#include "sources/playlistManager.h"
#include "config/configRewriteSources.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

TEST(ProcessServices, DuringARunTheManagersListsAreWritten)
{
    installProcessServices();
    testsupport::TempDir dir;
    const std::string path = dir.write("main.conf", "configrewrite=2\ndjlogin_1=zed\n"
                                                    "playlistfilename_1=rock\nplaylistfilepath_1=/p/rock.lst\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));

    djMgr djs;
    djs.setDJs({{"amy", djInfo(4, "amy", "pw")}});
    playlistManager playlists;
    const std::string mainList = dir.write("main.lst", "");
    playlists.setup(mainList, dir.file("priority"), dir.file("archive"));
    playlists.registerPlaylists({{"jazz", "/p/jazz.lst"}});
    processDJManager = &djs;
    processPlaylistManager = &playlists;
    const bool written = cfg.rewrite();
    processDJManager = nullptr;
    processPlaylistManager = nullptr;

    // The master playlist, configured by playlistfile, is not written as a
    // named playlist.
    ASSERT_TRUE(written);
    EXPECT_EQ(testsupport::readFile(path),
              testsupport::withLineEnds("configrewrite=2\nplaylistfilename_1=jazz\nplaylistfilepath_1=/p/jazz.lst\n"
                                        "djlogin_1=amy\ndjpassword_1=pw\ndjpriority_1=4\n"));
}

// A list registered through the admin API is written with its mark and comes
// back marked in the next run, so its command entries (#!) still never run.
TEST(ProcessServices, AListFromTheApiStaysMarkedAcrossARewriteAndARestart)
{
    installProcessServices();
    testsupport::TempDir dir;
    const std::string path = dir.write("main.conf", "configrewrite=2\n");
    const std::string mainList = dir.write("main.lst", "");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    playlistManager playlists;
    playlists.setup(mainList, dir.file("priority"), dir.file("archive"));
    playlists.registerPlaylists({{"rock", "/p/rock.lst"}});
    playlists.registerPlaylist("show", "/p/show.lst", false, true);
    processPlaylistManager = &playlists;
    const bool written = cfg.rewrite();
    processPlaylistManager = nullptr;
    ASSERT_TRUE(written);
    EXPECT_EQ(testsupport::readFile(path),
              testsupport::withLineEnds("configrewrite=2\nplaylistfilename_1=rock\nplaylistfilepath_1=/p/rock.lst\n"
                                        "playlistfilename_2=show\nplaylistfilepath_2=/p/show.lst\n"
                                        "playlistfromapi_2=1\n"));

    config next;
    ASSERT_TRUE(next.loadMainFile(path));
    EXPECT_EQ(next.getApiPlaylists(), (config::playlistNames{"show"}));
    playlistManager restarted;
    restarted.setup(mainList, dir.file("priority"), dir.file("archive"));
    restarted.registerPlaylists(next.getPlaylists(), next.getApiPlaylists());
    EXPECT_EQ(restarted.apiPlaylists(), (std::set<uniString::utf8>{"show"}));
    // Written again without a running manager, the mark stays.
    ASSERT_TRUE(next.rewrite());
    EXPECT_NE(testsupport::readFile(path).find("playlistfromapi_2=1"), std::string::npos);
}

// A list from the priority folder that plays when the configuration is
// written is none of the station's settings: it is not written, not taken
// into what a come-back runs on, and no change of the station's own.
TEST(ProcessServices, ProcessSourcesReadTheCaptureFlagTheDJManagerAndTheRelay) {
    installProcessServices();
    sourceAndEndpointManager process;
    EXPECT_EQ(sourceKey::playlist(), process.activeSource());

    // A DJ manager with nobody on air, then with alice on air.
    djMgr djs;
    processDJManager = &djs;
    EXPECT_EQ(sourceKey::playlist(), process.activeSource());
    djMgr::accountMap accounts;
    accounts["alice"] = djInfo(1, "alice", "pw");
    accounts["alice"].enabled = true;  // as a calendar DJ slot does
    djs.setDJs(accounts);
    bool archive = false;
    ASSERT_EQ(djMgr::answer::granted, djs.requestRunPermission("alice", "pw", "127.0.0.1", 40000, archive));
    // Let in, the DJ holds its slot; the air is its once its audio came.
    EXPECT_EQ(sourceKey::playlist(), process.activeSource());
    ASSERT_TRUE(djs.takeAir("alice", nullptr));
    EXPECT_EQ(sourceKey::dj("alice"), process.activeSource());
    djs.giveBackAir("alice");
    EXPECT_EQ(sourceKey::playlist(), process.activeSource());
    ASSERT_TRUE(djs.takeAir("alice", nullptr));
    djs.done("alice");
    EXPECT_EQ(sourceKey::playlist(), process.activeSource());
    processDJManager = nullptr;

    gSourceRelay.state().setRelayActive(relayEvent("radio.example", 1), "mpeg", 128000);
    EXPECT_EQ(sourceKey::relay(), process.activeSource());
    captureActiveFlag = true;
    EXPECT_EQ(sourceKey::capture(), process.activeSource());
    captureActiveFlag = false;
    gSourceRelay.state().clearRelayActive();
    EXPECT_EQ(sourceKey::playlist(), process.activeSource());
}


} // namespace
