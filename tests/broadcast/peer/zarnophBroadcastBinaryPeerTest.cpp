// The real program streaming one playlist to a Zarnoph 2.1 server and a
// Ranzel 1 server at once: both get audio and titles, the Zarnoph recording
// decodes at the configured format, a dead Zarnoph server leaves the other
// streaming, and no credential reaches the log.

#include <gtest/gtest.h>

#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/zarnophPeer.h"

using testsupport::runCommand;

namespace {

using testsupport::patience;

const char *const zarnophUser = "binary-dj";
const char *const zarnophPassword = "z4rn-Secret";
const char *const ranzelPassword = "r4nz-Secret";

bool makeWavAndMp3(const testsupport::TempDir &dir, std::string &playlist) {
    const std::string wav = dir.file("Wave Artist - Wave Song.wav");
    const std::string tone = dir.file("tone.wav"), mp3 = dir.file("b.mp3");
    const std::string q = "'";
    const bool ok =
        runCommand("sox -q -n -r 44100 -b 16 -c 2 " + q + wav + q + " synth 4 sine 440 gain -6").exitCode == 0 &&
        runCommand("sox -q -n -r 44100 -b 16 -c 2 " + q + tone + q + " synth 4 sine 660 gain -6").exitCode == 0 &&
        runCommand("lame --quiet -b 128 --ta 'Mp3 Artist' --tt 'Mp3 Song' " + q + tone + q + " " + q + mp3 + q)
                .exitCode == 0;
    playlist = dir.write("list.lst", wav + "\n" + mp3 + "\n");
    return ok;
}

// The frame-form titles of connection 1, in order of arrival.
std::vector<std::string> frameTitles(const testsupport::zarnophPeer &peer) {
    std::vector<std::string> out;
    const auto c = peer.connections();
    if (!c.empty()) {
        for (const auto &t : c[0].titles) {
            // The song on air is sent again when the stream comes up.
            if (t.type == 0x3902 && (out.empty() || out.back() != t.text))
                out.push_back(t.text);
        }
    }
    return out;
}

} // namespace

TEST(zarnophBroadcast, playlistStreamsToAZarnophAndARanzelServerAndOneDeadServerStopsNeither) {
    for (const char *tool : {"sox", "lame", "ffprobe"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir, zarnophRecord, ranzelRecord;
    std::string playlist;
    ASSERT_TRUE(makeWavAndMp3(dir, playlist));

    testsupport::zarnophPeerOptions zo;
    zo.userId = zarnophUser;
    zo.password = zarnophPassword;
    zo.streamId = 5;
    zo.recordDir = zarnophRecord.path();
    testsupport::zarnophPeer zarnoph(zo);
    testsupport::ranzelPeerOptions ro;
    ro.password = ranzelPassword;
    ro.recordDir = ranzelRecord.path();
    testsupport::ranzelPeer ranzel(ro);

    const std::string config = dir.write(
        "orvid.conf",
        testsupport::stationConfigLines(dir, playlist) + "shuffle=0\n"
            "streamtitle=Two Protocol Radio\n"
            "outprotocol_1=3\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(zarnoph.port()) +
            "\nstreamid_1=5\nzarnuserid_1=" + zarnophUser + "\npassword_1=" + zarnophPassword +
            "\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n"
            "outprotocol_2=1\nserverip_2=127.0.0.1\nserverport_2=" + std::to_string(ranzel.port()) +
            "\npassword_2=" + ranzelPassword +
            "\nencoder_2=aac\nbitrate_2=64000\nsamplerate_2=44100\nchannels_2=2\n");

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };

    // Both servers get audio and a title per song.
    ASSERT_TRUE(zarnoph.waitForAudio(1, 1, patience)) << programLog();
    ASSERT_TRUE(ranzel.waitForAudio(1, 1, patience)) << programLog();
    ASSERT_TRUE(zarnoph.waitFor([](const std::vector<testsupport::zarnophConnection> &c) {
        std::size_t n = 0;
        for (const auto &t : c.at(0).titles)
            n += t.type == 0x3902 ? 1 : 0;
        return n >= 2;
    }, patience)) << programLog();
    ASSERT_TRUE(ranzel.waitForTitles(2, patience)) << programLog();
    // Ten seconds of audio at the Zarnoph server, for the format check.
    ASSERT_TRUE(zarnoph.waitForAudio(1, 160000, patience)) << programLog();

    const testsupport::zarnophConnection z = zarnoph.connections().at(0);
    EXPECT_EQ(z.version, "2.1");
    EXPECT_TRUE(z.loggedIn);
    EXPECT_EQ(z.userId, zarnophUser);
    EXPECT_EQ(z.password, zarnophPassword);
    EXPECT_EQ(z.streamId, 5);
    EXPECT_EQ(z.mimeType, "audio/mpeg");
    EXPECT_EQ(z.audioType, 0x7000);
    EXPECT_TRUE(z.faults.empty()) << z.faults.front();
    const auto titles = frameTitles(zarnoph);
    ASSERT_GE(titles.size(), 2u);
    EXPECT_NE(titles[0].find("Wave Song"), std::string::npos) << titles[0];
    EXPECT_NE(titles[1].find("Mp3 Song"), std::string::npos) << titles[1];
    const auto songs = testsupport::withoutRepeats(ranzel.titles());
    ASSERT_GE(songs.size(), 2u);
    EXPECT_EQ(songs[0].song, "Wave Artist - Wave Song");
    EXPECT_EQ(songs[1].song, "Mp3 Artist - Mp3 Song");

    const std::string probe = runCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,"
                                         "bit_rate -of default=nw=1 '" + z.audioFile + "'")
                                  .output;
    EXPECT_NE(probe.find("codec_name=mp3"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
    EXPECT_NE(probe.find("bit_rate=128000"), std::string::npos) << probe;
    if (testsupport::haveTool("mpg123")) {
        EXPECT_EQ(runCommand("mpg123 -q -t '" + z.audioFile + "'").exitCode, 0);
    }

    // The Zarnoph server dies: the Ranzel server goes on receiving audio.
    zarnoph.stop();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find("Waiting 26-30 seconds") != std::string::npos; }, patience))
        << programLog();
    const uint64_t before = ranzel.connections().at(0).audioBytes;
    EXPECT_TRUE(ranzel.waitForAudio(1, before + 3 * 8000, patience)) << programLog();
    EXPECT_EQ(ranzel.connections().size(), 1u) << "the Ranzel stream never dropped";

    // A stop during the Zarnoph endpoint's reconnect wait ends the run.
    EXPECT_EQ(run.stop(patience), 0);

    const std::string log = programLog();
    EXPECT_NE(log.find("[ZARN2]"), std::string::npos);
    for (const char *secret : {zarnophUser, zarnophPassword, ranzelPassword})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " appears in the log";
}

// Intro, backup and playlist files that the FLAC decoder refuses (24 bits a
// sample, or no FLAC stream at all) once had their file closed twice, which
// the sanitizer leg reports; each is logged with its name, and the playlist's
// good file streams on.
TEST(zarnophBroadcast, refusedIntroBackupAndPlaylistFilesAreLoggedByNameAndTheStreamGoesOn) {
    for (const char *tool : {"sox", "flac"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    const testsupport::undecodableFlacs refused = testsupport::makeUndecodableFlacs(dir);
    ASSERT_FALSE(refused.deep.empty());
    const std::string &deep = refused.deep;  // 24 bits a sample: refused by the decoder
    const std::string &garbage = refused.garbage;
    const std::string good = dir.file("good.wav");
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + good + "' synth 4 sine 440 gain -6").exitCode, 0);
    const std::string playlist = dir.write("list.lst", deep + "\n" + garbage + "\n" + good + "\n");

    testsupport::zarnophPeer zarnoph{testsupport::zarnophPeerOptions()};
    const std::string config = dir.write(
        "orvid.conf",
        testsupport::stationConfigLines(dir, playlist) + "shuffle=0\nserverintrofile=" + deep +
            "\nserverbackupfile=" + garbage + "\noutprotocol_1=3\nserverip_1=127.0.0.1\nserverport_1=" +
            std::to_string(zarnoph.port()) +
            "\nstreamid_1=1\nzarnuserid_1=source\npassword_1=changeme\nencoder_1=mp3\nbitrate_1=128000\n"
            "samplerate_1=44100\nchannels_1=2\n");
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };

    const std::vector<std::string> lines = {
        "[SPECIALFILECONVERTER] Could not convert " + deep + ": Bad FLAC bits per sample (24)",
        "[SPECIALFILECONVERTER] Could not convert " + garbage + ": FLAC__STREAM_DECODER_",
        "[DECODE] Error decoding " + deep + ", skipped: Bad FLAC bits per sample (24)",
        "[DECODE] Error decoding " + garbage + ", skipped: FLAC__STREAM_DECODER_",
    };
    for (const std::string &line : lines) {
        EXPECT_TRUE(testsupport::waitUntil([&] { return programLog().find(line) != std::string::npos; }, patience))
            << line << "\n" << programLog();
    }
    // Six seconds of audio: the good file plays, and on round the list again.
    ASSERT_TRUE(zarnoph.waitForAudio(1, 96000, patience)) << programLog();
    const testsupport::zarnophConnection z = zarnoph.connections().at(0);
    EXPECT_TRUE(z.faults.empty()) << z.faults.front();
    for (const testsupport::zarnophUpload &u : z.uploads)
        EXPECT_EQ(u.length, 0u) << u.kind << " upload of a file that was not converted";
    EXPECT_EQ(run.stop(patience), 0);
}
