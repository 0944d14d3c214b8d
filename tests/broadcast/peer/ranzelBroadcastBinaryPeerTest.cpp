// The whole road in the real program: a playlist of WAV, MP3, FLAC and Ogg
// files, decoded, encoded for an MP3 and an AAC endpoint and streamed to two
// Ranzel test servers at once, with a title per song; and one station with
// three AAC endpoints whose bit rates choose three profiles.

#include <gtest/gtest.h>

#include "support/encodingCost.h"
#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/toneTrack.h"
#include "platform/aacEncoderKit.h"

#include <memory>
#include <vector>

using testsupport::ranzelPeer;
using testsupport::ranzelPeerOptions;
using testsupport::runCommand;

namespace {

using testsupport::patience;

// Builds two 4-second 44.1 kHz stereo tones with sox: one at 440 Hz kept as a WAV whose file name
// carries artist and title, and one at 660 Hz that lame, flac and oggenc turn into tagged MP3,
// FLAC and Ogg files. The playlist lists WAV, MP3, FLAC, Ogg in that order, which is the title
// order the test expects. The && chain stops at the first failing command and returns false.
bool makeFourFormats(const testsupport::TempDir &dir, std::string &playlist) {
    const std::string tone = dir.file("tone.wav");
    const std::string wav = dir.file("Wave Artist - Wave Song.wav");
    const std::string mp3 = dir.file("b.mp3"), flac = dir.file("c.flac"), ogg = dir.file("d.ogg");
    // Each path is wrapped in single quotes so names with spaces, such as the WAV's, reach the
    // shell as one argument.
    const std::string q = "'";
    const bool ok =
        runCommand("sox -q -n -r 44100 -b 16 -c 2 " + q + wav + q + " synth 4 sine 440 gain -6").exitCode == 0 &&
        runCommand("sox -q -n -r 44100 -b 16 -c 2 " + q + tone + q + " synth 4 sine 660 gain -6").exitCode == 0 &&
        runCommand("lame --quiet -b 128 --ta 'Mp3 Artist' --tt 'Mp3 Song' " + q + tone + q + " " + q + mp3 + q)
                .exitCode == 0 &&
        runCommand("flac --silent -f -T ARTIST='Flac Artist' -T TITLE='Flac Song' -o " + q + flac + q + " " + q +
                   tone + q)
                .exitCode == 0 &&
        runCommand("oggenc -Q -a 'Ogg Artist' -t 'Ogg Song' -o " + q + ogg + q + " " + q + tone + q).exitCode == 0;
    // The playlist is written even when a command failed; the caller asserts on the return value
    // instead.
    playlist = dir.write("list.lst", wav + "\n" + mp3 + "\n" + flac + "\n" + ogg + "\n");
    return ok;
}

} // namespace

TEST(ranzelBroadcast, playlistStreamsToAnMp3AndAnAacServerWithTitles) {
    for (const char *tool : {"sox", "lame", "flac", "oggenc", "ffprobe"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    // Measured before the program starts. Together with the starvation watch it decides onTime,
    // which gates the title-spacing check and is handed to expectPace.
    const bool keepUp = testsupport::encodersKeepPace({{"mp3", 128000}, {"aac", 64000}});
    testsupport::TempDir dir, recordMp3, recordAac;
    std::string playlist;
    ASSERT_TRUE(makeFourFormats(dir, playlist));

    // One options object serves both peers: only recordDir changes between them, so both share the
    // password and each records into its own folder.
    ranzelPeerOptions o;
    o.password = "s3cret";
    o.recordDir = recordMp3.path();
    ranzelPeer mp3(o);
    o.recordDir = recordAac.path();
    ranzelPeer aac(o);

    const std::string config = dir.write(
        "orvid.conf",
        testsupport::stationConfigLines(dir, playlist) + "shuffle=0\n"
            "streamtitle=Ranzel Test Radio\ngenre=Test\n"
            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(mp3.port()) +
            "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n"
            "outprotocol_2=1\nserverip_2=127.0.0.1\nserverport_2=" + std::to_string(aac.port()) +
            "\npassword_2=s3cret\nencoder_2=aac\nbitrate_2=64000\nsamplerate_2=44100\nchannels_2=2\n");

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    // The endpoint threads start before the decode thread.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find("Playlist decoder thread starting") != std::string::npos; }, patience))
        << programLog();
    // Checked only after the decoder's start line has appeared, so it holds only if the second
    // endpoint's encoder thread has already logged its start by then.
    ASSERT_NE(programLog().find("[SOURCEANDENDPOINTMANAGER] Encoder thread 2 starting"), std::string::npos)
        << programLog();

    const bool streaming = mp3.waitForAudio(1, 1, patience) && aac.waitForAudio(1, 1, patience);
    ASSERT_TRUE(streaming) << "no audio reached the servers; the program's log:\n" << programLog();
    // Constructed only once audio has reached both servers; its verdict is read just before the
    // program is stopped.
    const testsupport::starvationWatch watch(run.pid());
    // withoutRepeats collapses consecutive equal titles, so four entries mean one title per
    // playlist song has arrived at that server.
    for (const ranzelPeer *p : {&mp3, &aac}) {
        ASSERT_TRUE(p->waitFor([&] { return testsupport::withoutRepeats(p->titles()).size() >= 4; }, patience));
    }
    // Anchors on the first audio arrival at the MP3 server, then waits until its arrivals span 12
    // s, enough for the pace window measured below.
    const int64_t start = mp3.connections()[0].arrivals[0].first;
    ASSERT_TRUE(mp3.waitFor([&] { return mp3.connections()[0].arrivals.back().first >= start + 12000; },
                            patience));
    // Copied out before stopping the program, so the checks below read the connections as they
    // stood while streaming.
    const testsupport::ranzelSourceConnection m = mp3.connections().at(0);
    const testsupport::ranzelSourceConnection a = aac.connections().at(0);
    const bool onTime = keepUp && !watch.starved();
    EXPECT_EQ(run.stop(patience), 0);

    // One connection each, announced as configured.
    EXPECT_EQ(mp3.connections().size(), 1u);
    EXPECT_EQ(aac.connections().size(), 1u);
    // At 128000 bit/s (16000 bytes/s), icy-prebuffer 64000 is 4 s of audio and icy-br is the rate
    // in kbit/s. For the AAC endpoint, 64000 bit/s gives 32000 and 64 by the same rule.
    EXPECT_EQ(m.headerBlock,
              "icy-name:Ranzel Test Radio\r\nicy-genre:Test\r\nicy-url:http://localhost/\r\nicy-irc:N/A\r\n"
              "icy-zorp:N/A\r\nicy-vuk:N/A\r\nicy-pub:0\r\ncontent-type:audio/mpeg\r\nicy-prebuffer:64000\r\n"
              "icy-br:128\r\n\r\n");
    EXPECT_EQ(a.contentType, "audio/aac");
    EXPECT_NE(a.headerBlock.find("icy-prebuffer:32000\r\nicy-br:64\r\n\r\n"), std::string::npos);

    // A title per song, in playlist order, the same at both servers.
    const char *expected[] = {"Wave Artist - Wave Song", "Mp3 Artist - Mp3 Song", "Flac Artist - Flac Song",
                              "Ogg Artist - Ogg Song"};
    for (const ranzelPeer *p : {&mp3, &aac}) {
        const auto t = testsupport::withoutRepeats(p->titles());
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(t[i].song, expected[i]);
            EXPECT_EQ(t[i].status, 200);
            // Each new title must come at least 2 s after the previous one, half the 4 s song
            // length. The check runs only when the encoders kept pace and the program was not
            // starved, since a slow machine stretches or squeezes the gaps.
            if (i > 0 && onTime) {
                EXPECT_GE(t[i].arrivalMicroseconds - t[i - 1].arrivalMicroseconds, 2000000) << "songs last 4 s";
            }
        }
    }

    // The audio leaves at the bit rate, after the first seconds.
    testsupport::expectPace(m, 3.0, 11.0, 128000.0, 0.05, onTime);
    testsupport::expectPace(a, 3.0, 11.0, 64000.0, 0.10, onTime);

    // And decodes at the configured format.
    const std::string withRate = "codec_name,sample_rate,channels,bit_rate";
    // bit_rate is requested for both streams but checked only for the MP3 stream.
    const std::string pm = testsupport::probeStreams(m.audioFile, withRate),
                      pa = testsupport::probeStreams(a.audioFile, withRate);
    EXPECT_NE(pm.find("codec_name=mp3"), std::string::npos) << pm;
    EXPECT_NE(pm.find("sample_rate=44100"), std::string::npos) << pm;
    EXPECT_NE(pm.find("channels=2"), std::string::npos) << pm;
    EXPECT_NE(pm.find("bit_rate=128000"), std::string::npos) << pm;
    EXPECT_NE(pa.find("codec_name=aac"), std::string::npos) << pa;
    EXPECT_NE(pa.find("sample_rate=44100"), std::string::npos) << pa;
    EXPECT_NE(pa.find("channels=2"), std::string::npos) << pa;
    // The decoder checks are optional: they run only where mpg123 or faad is installed.
    if (testsupport::haveTool("mpg123")) {
        EXPECT_EQ(runCommand("mpg123 -q -t '" + m.audioFile + "'").exitCode, 0);
    }
    if (testsupport::haveTool("faad")) {
        EXPECT_EQ(runCommand("faad -q -i '" + a.audioFile + "'").exitCode, 0);
    }
}

// Three AAC endpoints of one station: the bit rate chooses the profile
// (HE-AAC v2 up to 40 kbit/s, HE-AAC up to 80, AAC-LC above), each stream
// decodes at 44.1 kHz stereo, and the playlist's 440 Hz tone stays at 440 Hz
// through spectral band replication and parametric stereo.
TEST(ranzelBroadcast, aacEndpointsStreamTheProfileTheirBitRateAsks) {
    for (const char *tool : {"sox", "ffprobe", "ffmpeg"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    // rfind at position 0 is a prefix test, so the test runs only when the library string begins
    // with "fdk-aac ".
    if (aacEncoderKit::library().rfind("fdk-aac ", 0) != 0)
        GTEST_SKIP() << "built without fdk-aac: every AAC endpoint streams AAC-LC";
    // Expected ffprobe profile per bit rate: 32000 is at most 40 kbit/s, so HE-AACv2; 64000 is at
    // most 80, so HE-AAC; 128000 gives LC.
    const struct {
        int32_t bitRate;
        const char *profile;
    } endpoints[] = {{32000, "HE-AACv2"}, {64000, "HE-AAC"}, {128000, "LC"}};
    testsupport::TempDir dir;
    const std::string song = dir.file("Tone Artist - Tone Song.wav");
    // A 30-second tone, long enough to supply the twelve seconds each server must receive.
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + song + "' synth 30 sine 440 gain -6").exitCode, 0);
    const std::string playlist = dir.write("list.lst", song + "\n");

    // TempDirs and peers are held by pointer, so each one stays at the same address while the
    // vectors grow.
    std::vector<std::unique_ptr<testsupport::TempDir>> records;
    std::vector<std::unique_ptr<ranzelPeer>> servers;
    std::string lines;
    for (const auto &e : endpoints) {
        records.push_back(std::make_unique<testsupport::TempDir>());
        ranzelPeerOptions o;
        o.password = "s3cret";
        o.recordDir = records.back()->path();
        servers.push_back(std::make_unique<ranzelPeer>(o));
        // The 1-based endpoint number is read after the push, so the first endpoint gets the
        // suffix _1, matching the config keys.
        const std::string i = std::to_string(servers.size());
        lines += "outprotocol_" + i + "=1\nserverip_" + i + "=127.0.0.1\nserverport_" + i + "=" +
                 std::to_string(servers.back()->port()) + "\npassword_" + i + "=s3cret\nencoder_" + i +
                 "=aacp\nbitrate_" + i + "=" + std::to_string(e.bitRate) + "\nsamplerate_" + i +
                 "=44100\nchannels_" + i + "=2\n";
    }
    const std::string config =
        dir.write("orvid.conf", testsupport::stationConfigLines(dir, playlist) + "shuffle=0\n" + lines);
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const testsupport::starvationWatch watch(run.pid());
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };

    // Twelve seconds of audio at each server, by its bit rate.
    for (size_t i = 0; i < servers.size(); ++i) {
        const ranzelPeer &server = *servers[i];
        const double bytesPerSecond = endpoints[i].bitRate / 8.0;
        ASSERT_TRUE(server.waitFor(
            [&] {
                const auto c = server.connections();
                return !c.empty() && static_cast<double>(c[0].audioBytes) >= 12 * bytesPerSecond;
            },
            patience))
            << "server " << i + 1 << "; the program's log:\n" << programLog();
    }
    // Read before stopping, so only the streaming period counts.
    const bool starved = watch.starved();
    EXPECT_EQ(run.stop(patience), 0);
    const std::string log = programLog();
    EXPECT_NE(log.find("[AAC] " + aacEncoderKit::library() + " HE-AAC v2 encoder"), std::string::npos) << log;

    // Unlike the first test, pace is checked after the run, for all three AAC rates together.
    const bool keepUp =
        testsupport::encodersKeepPace({{"aac", 32000}, {"aac", 64000}, {"aac", 128000}}) && !starved;
    for (size_t i = 0; i < servers.size(); ++i) {
        SCOPED_TRACE(std::to_string(endpoints[i].bitRate) + " bit/s");
        const std::string file = servers[i]->connections().at(0).audioFile;
        const std::string p = testsupport::probeStreams(file, "codec_name,profile,sample_rate,channels");
        EXPECT_NE(p.find("codec_name=aac"), std::string::npos) << p;
        // The trailing newline keeps "profile=HE-AAC" from matching inside "profile=HE-AACv2".
        EXPECT_NE(p.find(std::string("profile=") + endpoints[i].profile + "\n"), std::string::npos) << p;
        EXPECT_NE(p.find("sample_rate=44100"), std::string::npos) << p;
        EXPECT_NE(p.find("channels=2"), std::string::npos) << p;
        // The tone, decoded by ffmpeg, is 440 Hz throughout (where the
        // encoders keep real time; else as much of it as came through).
        const std::vector<testsupport::toneRun> runs = testsupport::toneRuns(file, {440, 880, 220});
        // 880 and 220 Hz are also looked for, so a tone that came out an octave off would appear
        // as a separate run and fail the single-run check.
        ASSERT_EQ(runs.size(), 1u) << testsupport::describe(runs);
        EXPECT_EQ(runs[0].hz, 440);
        // The minimum number of halves is 20 when the encoders kept real time, and only 2
        // otherwise, since less of the tone may have come through.
        EXPECT_GE(runs[0].halves, keepUp ? 20 : 2) << testsupport::describe(runs);
    }
}
