// Live DJs in the running program. A calendar DJ event enables the account
// "ann"; a DJ encoder logs in on djport + 1 and streams a 1000 Hz tone over
// a 440 Hz playlist. Both endpoints' servers must hear playlist, then DJ,
// then playlist again, get the DJ's title and then the playlist's again, and
// the show's recording must hold the audio the DJ sent, of its true length. The DJ is
// the ICY-style DJ client test peer (MP3), a second orvid streaming AAC to
// the first one's DJ port as its server, the Zarnoph DJ client test peer
// with the enciphered login and metadata frames (MP3), and a second orvid
// with a Zarnoph 2.1 output (AAC).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <dirent.h>

#include "support/djClientPeer.h"
#include "support/encodingCost.h"
#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/toneTrack.h"
#include "support/zarnophDjClient.h"
#include "platform/aacEncoderKit.h"

using testsupport::runCommand;

namespace {

const std::chrono::seconds djAirPatience(120);
const char *const djPassword = "ann-Secret:9";
const char *const djCipher = "c1pher-of-test";
const char *const djGreeting = "OK2\r\nicy-caps:11\r\n\r\n";

// A tagged tone: <name>.mp3 (128 kbit/s) of seconds at hz.
std::string makeTone(const testsupport::TempDir &dir, const std::string &name, const std::string &artist,
                     const std::string &title, int hz, int seconds)
{
    const std::string wav = dir.file(name + ".wav");
    const std::string mp3 = dir.file(name + ".mp3");
    const bool made = runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + wav + "' synth " + std::to_string(seconds) +
                                 " sine " + std::to_string(hz) + " gain -9")
                              .exitCode == 0 &&
                      runCommand("lame --quiet -b 128 --ta '" + artist + "' --tt '" + title + "' '" + wav + "' '" +
                                 mp3 + "'")
                              .exitCode == 0;
    return made ? mp3 : std::string();
}

// The files in a folder, with their paths.
std::vector<std::string> filesIn(const std::string &folder)
{
    std::vector<std::string> files;
    if (DIR *d = ::opendir(folder.c_str())) {
        while (const dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                files.push_back(folder + "/" + e->d_name);
        ::closedir(d);
    }
    return files;
}

// The station: a 440 Hz playlist of two tagged songs to an MP3 and an AAC
// endpoint, each on its own test server, the DJ servers on a free port pair,
// and a calendar DJ event for "ann" (archived) from a few seconds after the
// start for ten minutes.
struct station {
    testsupport::TempDir dir;
    testsupport::ranzelPeer mp3Server;
    testsupport::ranzelPeer aacServer;
    int djPort = testsupport::freeTcpPortPair();
    int djPort2 = zarnophPort(djPort);
    int adminPort = testsupport::freeTcpPort();
    std::string config;

    static testsupport::ranzelPeerOptions serverOptions(const std::string &recordDir)
    {
        testsupport::ranzelPeerOptions o;
        o.password = "s3rver";
        o.recordDir = recordDir;
        return o;
    }

    station()
        : mp3Server(serverOptions(folder(dir, "mp3"))), aacServer(serverOptions(folder(dir, "aac")))
    {
    }

    // A free port for the Zarnoph DJ server, apart from the other two.
    static int zarnophPort(int djPort)
    {
        int port = testsupport::freeTcpPort();
        while (port == djPort || port == djPort + 1)
            port = testsupport::freeTcpPort();
        return port;
    }

    static std::string folder(const testsupport::TempDir &dir, const std::string &name)
    {
        runCommand("mkdir -p '" + dir.file(name) + "'");
        return dir.file(name);
    }

    // moreDJs: further DJ names whose calendar events start with ann's
    // (their accounts come in moreConfig); moreConfig: lines appended.
    bool write(const std::vector<std::string> &moreDJs = {}, const std::string &moreConfig = "")
    {
        const std::string one = makeTone(dir, "m1", "Master Artist", "Master One", 440, 40);
        const std::string two = makeTone(dir, "m2", "Master Artist", "Master Two", 440, 40);
        if (one.empty() || two.empty())
            return false;
        const std::string master = dir.write("master.lst", one + "\n" + two + "\n");
        const std::time_t start = std::time(nullptr) + 3;
        std::vector<std::string> names{"ann"};
        names.insert(names.end(), moreDJs.begin(), moreDJs.end());
        std::string events;
        for (const std::string &name : names)
            events += "<event type=\"dj\"><dj archive=\"1\">" + name + "</dj><calendar startdate=\"" +
                      testsupport::localTimeText(start, "%Y/%m/%d") + "\" starttime=\"" +
                      testsupport::localTimeText(start, "%H:%M:%S") + "\" duration=\"00:10:00\"/></event>\n";
        const std::string calendar = dir.write(
            "calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n" + events + "</eventlist>\n");
        std::string endpoints;
        const struct {
            const char *encoder;
            const char *bitrate;
            int port;
        } outputs[] = {{"mp3", "128000", mp3Server.port()}, {"aac", "64000", aacServer.port()}};
        int n = 0;
        for (const auto &o : outputs) {
            const std::string i = std::to_string(++n);
            endpoints += "endpointname_" + i + "=" + o.encoder + "\noutprotocol_" + i + "=1\nserverip_" + i +
                         "=127.0.0.1\nserverport_" + i + "=" + std::to_string(o.port) + "\npassword_" + i +
                         "=s3rver\nencoder_" + i + "=" + o.encoder + "\nbitrate_" + i + "=" + o.bitrate +
                         "\nsamplerate_" + i + "=44100\nchannels_" + i + "=2\n";
        }
        config = dir.write(
            "orvid.conf",
            "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
                "\nshuffle=0\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
                "\ncalendarfile=" + calendar + "\ncalendarrewrite=0\nconfigrewrite=0\ndjdebug=1\n"
                "adminport=" + std::to_string(adminPort) +
                "\nadminuser=admin\nadminpassword=pw\ndjport=" + std::to_string(djPort) +
                "\ndjport2=" + std::to_string(djPort2) + "\ndjcipher=" + djCipher +
                "\nflashpolicyserverport=0\ndjbroadcasts=" + dir.file("recorded/") +
                "\ndjlogin_1=ann\ndjpassword_1=" + djPassword + "\n" + endpoints + moreConfig);
        return folder(dir, "recorded") == dir.file("recorded");
    }

    std::string log() const { return testsupport::readFileOrEmpty(dir.file("orvid.log")); }

    bool djEnabled() const { return log().find("[DJMGR] DJ `ann' enabled. Archive flag is true") != std::string::npos; }

    // Seconds of audio the newest connection to the server has received, at
    // the endpoint's bit rate.
    static double secondsReceived(const testsupport::ranzelPeer &server, int bitsPerSecond)
    {
        const std::vector<testsupport::ranzelSourceConnection> c = server.connections();
        return c.empty() ? 0.0 : static_cast<double>(c.back().audioBytes) * 8 / bitsPerSecond;
    }

    bool audioFor(double mp3Seconds, double aacSeconds) const
    {
        return secondsReceived(mp3Server, 128000) >= mp3Seconds && secondsReceived(aacServer, 64000) >= aacSeconds;
    }

    // Index of the first title on the server with this prefix at or after
    // index from; -1 when none.
    static int titleIndex(const testsupport::ranzelPeer &server, const std::string &prefix, int from)
    {
        const std::vector<testsupport::ranzelTitleUpdate> titles = server.titles();
        for (int i = from; i < static_cast<int>(titles.size()); ++i)
            if (titles[i].song.rfind(prefix, 0) == 0)
                return i;
        return -1;
    }

    // Both servers got the DJ's title and, after it, the playlist's again.
    bool titlesWentBack(const std::string &djTitle) const
    {
        for (const testsupport::ranzelPeer *server : {&mp3Server, &aacServer}) {
            const int dj = titleIndex(*server, djTitle, 0);
            if (dj < 0 || titleIndex(*server, "Master Artist - Master ", dj + 1) < 0)
                return false;
        }
        return true;
    }

    // Every recording of both servers, joined, goes playlist, DJ (at least
    // djHalves half seconds of it), playlist. Only where the station's
    // encoders keep real time: slower ones (under an emulator) put less of
    // each source on the air than was played.
    void expectPlaylistDJPlaylist(int djHalves) const
    {
        if (!testsupport::encodersKeepPace({{"mp3", 128000}, {"aac", 64000}})) {
            std::cout << "encoders run below real time here: the recordings' tones are not checked\n";
            return;
        }
        for (const testsupport::ranzelPeer *server : {&mp3Server, &aacServer}) {
            std::vector<testsupport::toneRun> runs;
            for (const testsupport::ranzelSourceConnection &c : server->connections()) {
                const std::vector<testsupport::toneRun> more = testsupport::toneRuns(c.audioFile, {440, 1000});
                runs.insert(runs.end(), more.begin(), more.end());
            }
            EXPECT_EQ(testsupport::toneOrder(runs), (std::vector<int>{440, 1000, 440})) << testsupport::describe(runs);
            for (const testsupport::toneRun &r : runs) {
                if (r.hz == 1000) {
                    EXPECT_GE(r.halves, djHalves) << testsupport::describe(runs);
                }
            }
        }
    }
};

// A show's recording holds the audio as sent from its first frame of audio
// (the tags and the frame that told the played file's length left out), and
// ffprobe finds the show's length in it.
void expectTheShowsAudio(const std::string &recording, const std::string &show, double seconds)
{
    const std::string recorded = testsupport::readFile(recording);
    ASSERT_GT(recorded.size() + 4000, show.size());
    ASSERT_LE(recorded.size(), show.size());
    EXPECT_TRUE(show.compare(show.size() - recorded.size(), recorded.size(), recorded) == 0)
        << "the recording differs from the bytes sent";
    const std::string duration =
        runCommand("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + recording + "'").output;
    ASSERT_FALSE(duration.empty());
    EXPECT_NEAR(std::stod(duration), seconds, 1.0) << duration;
}

bool haveTools()
{
    for (const char *tool : {"sox", "lame", "ffmpeg"})
        if (!testsupport::haveTool(tool))
            return false;
    return true;
}

// After the DJ left: both servers get the playlist's title again and five
// more seconds of audio, then the station stops.
void afterTheShow(station &s, testsupport::orvidRun &run, const std::string &djTitle)
{
    ASSERT_TRUE(testsupport::waitUntil([&] { return s.titlesWentBack(djTitle); }, djAirPatience)) << s.log();
    const double mp3After = station::secondsReceived(s.mp3Server, 128000);
    const double aacAfter = station::secondsReceived(s.aacServer, 64000);
    ASSERT_TRUE(testsupport::waitUntil([&] { return s.audioFor(mp3After + 5, aacAfter + 5); }, djAirPatience)) << s.log();
    EXPECT_EQ(run.stop(djAirPatience), 0);
}

// A second orvid as the DJ: a tagged 1000 Hz song sent as AAC (at bitRate,
// which chooses the profile) by its one endpoint (output: its protocol,
// server port and login lines) for twelve seconds of air, then it stops. The
// station's log.
std::string orvidAsTheDJ(station &s, const std::string &output, const std::string &bitRate = "64000")
{
    testsupport::TempDir djDir;
    const std::string song = makeTone(djDir, "dj", "Guest DJ", "Remote Tone", 1000, 20);
    EXPECT_FALSE(song.empty());
    const std::string djConfig = djDir.write(
        "orvid.conf",
        "log=1\nscreenlog=0\nlogfile=" + djDir.file("orvid.log") + "\nplaylistfile=" +
            djDir.write("dj.lst", song + "\n") + "\nshuffle=0\nplaylists=" + djDir.file("priority/") +
            "\narchive=" + djDir.file("priority/archived/") + "\ncalendarfile=" + djDir.file("calendar.xml") +
            "\nconfigrewrite=0\nadminport=" + std::to_string(testsupport::freeTcpPort()) +
            "\nadminuser=admin\nadminpassword=pw\ndjport=0\ndjport2=0\nflashpolicyserverport=0\n" + output +
            "serverip_1=127.0.0.1\nencoder_1=aac\nbitrate_1=" + bitRate + "\nsamplerate_1=44100\nchannels_1=2\n");

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), s.dir.path(), s.config);
    EXPECT_TRUE(testsupport::waitUntil([&] { return s.djEnabled() && s.audioFor(5, 5); }, djAirPatience)) << s.log();
    {
        testsupport::orvidRun djRun(testsupport::orvidBinary(ORVID_BINARY), djDir.path(), djConfig);
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return station::titleIndex(s.mp3Server, "Guest DJ - Remote Tone", 0) >= 0; }, djAirPatience))
            << s.log() << testsupport::readFileOrEmpty(djDir.file("orvid.log"));
        const double mp3AtTitle = station::secondsReceived(s.mp3Server, 128000);
        EXPECT_TRUE(testsupport::waitUntil([&] { return s.audioFor(mp3AtTitle + 12, 0); }, djAirPatience)) << s.log();
        EXPECT_EQ(djRun.stop(djAirPatience), 0);
    }
    afterTheShow(s, run, "Guest DJ - Remote Tone");
    s.expectPlaylistDJPlaylist(16);
    // The show was recorded from the AAC stream.
    const std::vector<std::string> recordings = filesIn(s.dir.file("recorded"));
    EXPECT_EQ(recordings.size(), 1u);
    for (const std::string &r : recordings)
        EXPECT_EQ(r.substr(r.size() - 4), ".aac");
    const std::string log = s.log();
    EXPECT_EQ(log.find(djPassword), std::string::npos) << log;
    return log;
}

} // namespace

TEST(djOnAirRun, aDJClientTakesTheAirWithItsTitleAndARecordingOfItsTrueLength)
{
    if (!haveTools())
        GTEST_SKIP() << "sox, lame or ffmpeg is not installed";
    station s;
    ASSERT_TRUE(s.write());
    // The DJ plays the first 20 s of a file of 60 s, whose first frame
    // tells its length (as an encoder writes it).
    const std::string show = testsupport::readFile(makeTone(s.dir, "dj", "DJ", "Tone", 1000, 60)).substr(0, 20 * 16000);

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), s.dir.path(), s.config);
    ASSERT_TRUE(testsupport::waitUntil([&] { return s.djEnabled() && s.audioFor(5, 5); }, djAirPatience)) << s.log();
    {
        testsupport::DjClient dj(s.djPort + 1);
        ASSERT_TRUE(dj.connected());
        ASSERT_TRUE(dj.login("ann", djPassword, true));
        ASSERT_EQ(dj.readAtLeast(std::char_traits<char>::length(djGreeting)), djGreeting) << s.log();
        ASSERT_TRUE(dj.headers({"icy-name:Ann live", "content-type:audio/mpeg", "icy-br:128"}));
        EXPECT_NE(testsupport::DjClient::sendTitle(s.djPort, "ann", djPassword, "Ann - Live at noon").find(" 200 "),
                  std::string::npos);
        ASSERT_TRUE(dj.sendAtBitRate(show, 128000)) << s.log();
    }  // the DJ leaves
    afterTheShow(s, run, "Ann - Live at noon");

    s.expectPlaylistDJPlaylist(30);  // the DJ's 20 s came through nearly whole
    const std::vector<std::string> recordings = filesIn(s.dir.file("recorded"));
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_NE(recordings[0].find("/recorded/ann_"), std::string::npos) << recordings[0];
    EXPECT_EQ(recordings[0].substr(recordings[0].size() - 4), ".mp3");
    expectTheShowsAudio(recordings[0], show, 20);
    const std::string log = s.log();
    EXPECT_NE(log.find("[DJMGR] DJ `ann' is done."), std::string::npos) << log;
    EXPECT_EQ(log.find(djPassword), std::string::npos) << log;
}

TEST(djOnAirRun, aDJComingBackWithoutATitleGoesOutUnderTheStationTitle)
{
    if (!haveTools())
        GTEST_SKIP() << "sox, lame or ffmpeg is not installed";
    station s;
    ASSERT_TRUE(s.write());
    s.dir.write("orvid.conf", testsupport::readFile(s.config) + "streamtitle=Ann Radio\n");
    const std::string show = testsupport::readFile(makeTone(s.dir, "dj", "DJ", "Tone", 1000, 6));

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), s.dir.path(), s.config);
    ASSERT_TRUE(testsupport::waitUntil([&] { return s.djEnabled() && s.audioFor(5, 5); }, djAirPatience)) << s.log();
    // The first show sets its title; the second one, an hour later as far
    // as the station knows, sends none.
    for (const bool withTitle : {true, false}) {
        testsupport::DjClient dj(s.djPort + 1);
        ASSERT_TRUE(dj.connected());
        ASSERT_TRUE(dj.login("ann", djPassword, true));
        ASSERT_EQ(dj.readAtLeast(std::char_traits<char>::length(djGreeting)), djGreeting) << s.log();
        ASSERT_TRUE(dj.headers({"content-type:audio/mpeg", "icy-br:128"}));
        if (withTitle) {
            EXPECT_NE(testsupport::DjClient::sendTitle(s.djPort, "ann", djPassword, "Show One Title").find(" 200 "),
                      std::string::npos);
        }
        ASSERT_TRUE(dj.sendAtBitRate(show, 128000)) << s.log();
        dj.close();
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return s.titlesWentBack(withTitle ? "Show One Title" : "Ann Radio"); }, djAirPatience))
            << s.log();
    }
    EXPECT_EQ(run.stop(djAirPatience), 0);
    for (const testsupport::ranzelPeer *server : {&s.mp3Server, &s.aacServer}) {
        const int first = station::titleIndex(*server, "Show One Title", 0);
        const int back = station::titleIndex(*server, "Master Artist - Master ", first + 1);
        ASSERT_GE(first, 0);
        ASSERT_GT(back, first);
        EXPECT_GT(station::titleIndex(*server, "Ann Radio", back + 1), back);
        EXPECT_EQ(station::titleIndex(*server, "Show One Title", back + 1), -1);
    }
}

TEST(djOnAirRun, anotherOrvidStreamingAACIsTheDJ)
{
    if (!haveTools())
        GTEST_SKIP() << "sox, lame or ffmpeg is not installed";
    station s;
    ASSERT_TRUE(s.write());
    // Its sender adds one to the port and logs in with "ann:<password>".
    const std::string log = orvidAsTheDJ(s, "outprotocol_1=1\nserverport_1=" + std::to_string(s.djPort) +
                                                "\npassword_1=ann:" + djPassword + "\n");
    EXPECT_NE(log.find("[DJPROTOCOLRANZEL] Connected"), std::string::npos) << log;
}

TEST(djOnAirRun, anotherOrvidStreamingHeAacV2IsTheDJ)
{
    if (!haveTools())
        GTEST_SKIP() << "sox, lame or ffmpeg is not installed";
    if (aacEncoderKit::library().rfind("fdk-aac ", 0) != 0)
        GTEST_SKIP() << "built without fdk-aac: a 32 kbit/s AAC output streams AAC-LC";
    station s;
    ASSERT_TRUE(s.write());
    // Its 32 kbit/s output streams HE-AAC v2: the station decodes it (the
    // DJ's tone heard on its MP3 output too, after the decode through
    // spectral band replication and parametric stereo).
    orvidAsTheDJ(s, "outprotocol_1=1\nserverport_1=" + std::to_string(s.djPort) + "\npassword_1=ann:" + djPassword + "\n",
                 "32000");
    const std::vector<std::string> recordings = filesIn(s.dir.file("recorded"));
    ASSERT_EQ(recordings.size(), 1u);
    const std::string probe = testsupport::probeStreams(recordings[0], "profile,sample_rate,channels");
    EXPECT_NE(probe.find("profile=HE-AACv2"), std::string::npos) << probe;
}

TEST(djOnAirRun, aZarnophDJClientWithTheEncipheredLoginTakesTheAirWithItsMetadata)
{
    if (!haveTools())
        GTEST_SKIP() << "sox, lame or ffmpeg is not installed";
    station s;
    ASSERT_TRUE(s.write());
    const std::string show = testsupport::readFile(makeTone(s.dir, "dj", "DJ", "Tone", 1000, 20));

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), s.dir.path(), s.config);
    ASSERT_TRUE(testsupport::waitUntil([&] { return s.djEnabled() && s.audioFor(5, 5); }, djAirPatience)) << s.log();
    {
        testsupport::zarnophDjClient dj(s.djPort2);
        ASSERT_TRUE(dj.connected());
        ASSERT_EQ(dj.login("ann", djPassword, true), "ACK:2.1:Allow") << s.log();
        ASSERT_EQ(dj.request(0x1040, "audio/mpeg"), "ACK:Ok");
        ASSERT_EQ(dj.request(0x1002, "128000:128000"), "ACK");
        ASSERT_EQ(dj.request(0x1004, ""), "ACK:Data transfer mode");
        // The song's metadata in two fragments, the second one first.
        const std::vector<std::string> pieces = testsupport::zarnophDjClient::fragments(
            1, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>Night Tones</TIT2><TPE1>Zed</TPE1>"
               "</metadata>",
            2);
        ASSERT_TRUE(dj.sendRaw(testsupport::zarnophDjClient::frame(0x3902, pieces[1]) +
                               testsupport::zarnophDjClient::frame(0x3902, pieces[0])));
        ASSERT_TRUE(dj.streamAudio(show, 128000)) << s.log();
        EXPECT_EQ(dj.request(0x1005, ""), "ACK:Ok");
    }
    afterTheShow(s, run, "Zed - Night Tones");

    s.expectPlaylistDJPlaylist(30);
    const std::vector<std::string> recordings = filesIn(s.dir.file("recorded"));
    ASSERT_EQ(recordings.size(), 1u);
    expectTheShowsAudio(recordings[0], show, 20);
    const std::string log = s.log();
    EXPECT_NE(log.find("[DJPROTOCOLZARN] Relaying metadata for DJ `ann'"), std::string::npos) << log;
    EXPECT_EQ(log.find(djPassword), std::string::npos) << log;
    EXPECT_EQ(log.find(djCipher), std::string::npos) << log;
}

// A Zarnoph DJ floods 2,000 small metadata documents at once: the newest
// reaches both outputs, and once the DJ leaves, the playlist's title follows
// within a few seconds (the buffered audio's delay), not after the flood's
// titles one second apart each.
TEST(djOnAirRun, aFloodOfDJMetadataNeverHoldsBackThePlaylistsNextTitle)
{
    if (!haveTools())
        GTEST_SKIP() << "sox, lame or ffmpeg is not installed";
    station s;
    ASSERT_TRUE(s.write());
    const std::string show = testsupport::readFile(makeTone(s.dir, "dj", "DJ", "Tone", 1000, 4));
    const auto arrival = [](const testsupport::ranzelPeer &server, const std::string &prefix, int64_t from) {
        for (const testsupport::ranzelTitleUpdate &t : server.titles())
            if (t.song.rfind(prefix, 0) == 0 && t.arrivalMicroseconds >= from)
                return t.arrivalMicroseconds;
        return int64_t{-1};
    };

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), s.dir.path(), s.config);
    ASSERT_TRUE(testsupport::waitUntil([&] { return s.djEnabled() && s.audioFor(5, 5); }, djAirPatience)) << s.log();
    {
        testsupport::zarnophDjClient dj(s.djPort2);
        ASSERT_TRUE(dj.connected());
        ASSERT_EQ(dj.login("ann", djPassword, true), "ACK:2.1:Allow") << s.log();
        ASSERT_EQ(dj.request(0x1040, "audio/mpeg"), "ACK:Ok");
        ASSERT_EQ(dj.request(0x1002, "128000:128000"), "ACK");
        ASSERT_EQ(dj.request(0x1004, ""), "ACK:Data transfer mode");
        std::string flood;
        for (int i = 1; i <= 2000; ++i) {
            const std::string xml = "<metadata><TIT2>Flood " + std::to_string(i) + "</TIT2><TPE1>DJ</TPE1></metadata>";
            flood += testsupport::zarnophDjClient::frame(
                0x3902, testsupport::zarnophDjClient::fragments(static_cast<uint16_t>(i), xml, 1).at(0));
        }
        ASSERT_TRUE(dj.sendRaw(flood));
        ASSERT_TRUE(dj.streamAudio(show, 128000)) << s.log();
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                return arrival(s.mp3Server, "DJ - Flood 2000", 0) >= 0 && arrival(s.aacServer, "DJ - Flood 2000", 0) >= 0;
            },
            djAirPatience))
            << s.log();
        EXPECT_EQ(dj.request(0x1005, ""), "ACK:Ok");
    }
    const int64_t left = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return arrival(s.mp3Server, "Master Artist - Master ", left) >= 0 &&
                   arrival(s.aacServer, "Master Artist - Master ", left) >= 0;
        },
        djAirPatience))
        << s.log();
    EXPECT_EQ(run.stop(djAirPatience), 0);
    const int64_t fewSeconds = 20 * 1000000;
    EXPECT_LT(arrival(s.mp3Server, "Master Artist - Master ", left) - left, fewSeconds);
    EXPECT_LT(arrival(s.aacServer, "Master Artist - Master ", left) - left, fewSeconds);
}

TEST(djOnAirRun, anotherOrvidWithItsZarnophOutputIsTheDJ)
{
    if (!haveTools())
        GTEST_SKIP() << "sox, lame or ffmpeg is not installed";
    station s;
    ASSERT_TRUE(s.write());
    // Zarnoph 2.1: the enciphered login with the DJ name as its user id.
    const std::string log = orvidAsTheDJ(s, "outprotocol_1=3\nserverport_1=" + std::to_string(s.djPort2) +
                                                "\nzarnuserid_1=ann\npassword_1=" + djPassword + "\n");
    EXPECT_NE(log.find("[DJPROTOCOLZARN] DJ `ann' connected using version 2.1"), std::string::npos) << log;
    EXPECT_NE(log.find("[DJPROTOCOLZARN] Mime type for ann is audio/aac"), std::string::npos) << log;
    EXPECT_EQ(log.find(djCipher), std::string::npos) << log;
}

namespace {

// What a DJ does on the air of a station whose playlist plays 440 Hz; the
// show itself (where it plays audio) is 1000 Hz.
struct djMisdeed {
    const char *name;
    void (*act)(station &s);
    bool djHeard;      // the DJ's tone reaches the air (and a recording of the show is made)
    const char *line;  // the one line that says why the DJ has no air (or gives it back)
    const char *moreConfig = "";
    // A DJ that comes and goes: its line comes at least once and at most
    // this often, and so does its tone between the playlist's.
    int mostLines = 1;
};

void PrintTo(const djMisdeed &m, std::ostream *out) { *out << m.name; }

// Random bytes, as many as seconds of a 128 kbit/s stream.
std::string noise(int seconds)
{
    std::string bytes(static_cast<std::size_t>(seconds) * 16000, '\0');
    uint32_t x = 12345;
    for (char &c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// An ID3v2.4 tag header that declares size bytes after it.
std::string tagHeader(std::size_t size)
{
    std::string header("ID3\x04\x00\x00", 6);
    for (int shift = 21; shift >= 0; shift -= 7)
        header += static_cast<char>((size >> shift) & 0x7F);
    return header;
}

// An ICY-style DJ logged in as ann with an MP3 type, ready to stream.
std::unique_ptr<testsupport::DjClient> icyDJ(station &s)
{
    std::unique_ptr<testsupport::DjClient> dj(new testsupport::DjClient(s.djPort + 1));
    EXPECT_TRUE(dj->login("ann", djPassword, true));
    EXPECT_EQ(dj->readAtLeast(std::char_traits<char>::length(djGreeting)), djGreeting) << s.log();
    EXPECT_TRUE(dj->headers({"content-type:audio/mpeg", "icy-br:128"}));
    return dj;
}

bool logHas(const station &s, const std::string &text)
{
    return testsupport::waitUntil([&] { return s.log().find(text) != std::string::npos; }, djAirPatience);
}

class djMisdeeds : public ::testing::TestWithParam<djMisdeed> {};

} // namespace

// Whatever a DJ sends, the air carries audio: the DJ's own once its audio
// is decoded at about real time, the playlist's otherwise, with no gap
// between them, and one line says why the DJ has no air.
TEST_P(djMisdeeds, TheAirCarriesThePlaylistUntilTheDJBringsAudio)
{
    if (!haveTools())
        GTEST_SKIP() << "sox, lame or ffmpeg is not installed";
    const djMisdeed &m = GetParam();
    station s;
    ASSERT_TRUE(s.write({"boss"}, std::string("djlogin_2=boss\ndjpassword_2=boss-pw\ndjpriority_2=5\n") + m.moreConfig));
    const auto started = std::chrono::steady_clock::now();
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), s.dir.path(), s.config);
    ASSERT_TRUE(testsupport::waitUntil([&] { return s.djEnabled() && s.audioFor(5, 5); }, djAirPatience)) << s.log();
    m.act(s);
    ASSERT_TRUE(logHas(s, m.line)) << s.log();
    // The output's server hears the air late by the audio buffered on the
    // way (the encoders run ahead of real time by up to about 20 s): wait
    // until it has as much audio as the station has run, and 25 s more.
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(testsupport::waitUntil([&] { return s.audioFor(ran + 25, 0); }, djAirPatience)) << s.log();
    EXPECT_EQ(run.stop(djAirPatience), 0);

    const std::string log = s.log();
    if (m.mostLines == 1) {
        EXPECT_EQ(testsupport::occurrences(log, m.line), 1u) << log;
    } else {
        EXPECT_GE(testsupport::occurrences(log, m.line), 1u) << log;
        EXPECT_LE(testsupport::occurrences(log, m.line), static_cast<std::size_t>(m.mostLines)) << log;
    }
    // Only a show whose audio earned the air is recorded.
    EXPECT_EQ(filesIn(s.dir.file("recorded")).size(), m.djHeard ? 1u : 0u) << log;
    if (!testsupport::encodersKeepPace({{"mp3", 128000}, {"aac", 64000}})) {
        std::cout << "encoders run below real time here: the recording's tones are not checked\n";
        return;
    }
    std::vector<testsupport::toneRun> runs;
    for (const testsupport::ranzelSourceConnection &c : s.mp3Server.connections()) {
        const std::vector<testsupport::toneRun> more = testsupport::allToneRuns(c.audioFile, {440, 1000});
        runs.insert(runs.end(), more.begin(), more.end());
    }
    EXPECT_LE(testsupport::longestGap(runs), 2) << testsupport::describe(runs);
    std::vector<testsupport::toneRun> tones;
    for (const testsupport::toneRun &r : runs)
        if (r.hz != 0 && r.halves >= 2)
            tones.push_back(r);
    const std::vector<int> order = testsupport::toneOrder(tones);
    if (m.mostLines == 1) {
        EXPECT_EQ(order, m.djHeard ? (std::vector<int>{440, 1000, 440}) : (std::vector<int>{440}))
            << testsupport::describe(runs) << log;
    } else {
        ASSERT_FALSE(order.empty()) << testsupport::describe(runs) << log;
        EXPECT_EQ(order.front(), 440) << testsupport::describe(runs);
        EXPECT_EQ(order.back(), 440) << testsupport::describe(runs);
        EXPECT_LE(std::count(order.begin(), order.end(), 1000), m.mostLines) << testsupport::describe(runs);
    }
}

INSTANTIATE_TEST_SUITE_P(
    djs, djMisdeeds,
    ::testing::Values(
        djMisdeed{"LogsInAndSendsNothing",
                  [](station &s) {
                      auto dj = icyDJ(s);
                      ASSERT_TRUE(logHas(s, "does not take the air")) << s.log();
                  },
                  false, "[DJPROTOCOLRANZEL] DJ `ann' does not take the air: it brought no audio in 10"},
        djMisdeed{"RandomBytes",
                  [](station &s) { EXPECT_TRUE(icyDJ(s)->sendAtBitRate(noise(12), 128000)) << s.log(); }, false,
                  "[DJPROTOCOLRANZEL] DJ `ann' does not take the air: its stream holds "},
        djMisdeed{"RandomBytesOnTheZarnophPort",
                  [](station &s) {
                      testsupport::zarnophDjClient dj(s.djPort2);
                      ASSERT_EQ(dj.login("ann", djPassword, true), "ACK:2.1:Allow") << s.log();
                      ASSERT_EQ(dj.request(0x1040, "audio/mpeg"), "ACK:Ok");
                      ASSERT_EQ(dj.request(0x1004, ""), "ACK:Data transfer mode");
                      EXPECT_TRUE(dj.streamAudio(noise(12), 128000)) << s.log();
                  },
                  false, "[DJPROTOCOLZARN] DJ `ann' does not take the air: its stream holds"},
        // Valid frame headers over random data: frames that do not decode
        // are junk, on either door.
        djMisdeed{"Mp3HeadersOverRandomData",
                  [](station &s) {
                      EXPECT_TRUE(icyDJ(s)->sendAtBitRate(testsupport::mpegFramesOverRandomData(12), 128000))
                          << s.log();
                  },
                  false, "[DJPROTOCOLRANZEL] DJ `ann' does not take the air: its stream holds "},
        djMisdeed{"Mp3HeadersOverRandomDataOnTheZarnophPort",
                  [](station &s) {
                      testsupport::zarnophDjClient dj(s.djPort2);
                      ASSERT_EQ(dj.login("ann", djPassword, true), "ACK:2.1:Allow") << s.log();
                      ASSERT_EQ(dj.request(0x1040, "audio/mpeg"), "ACK:Ok");
                      ASSERT_EQ(dj.request(0x1004, ""), "ACK:Data transfer mode");
                      EXPECT_TRUE(dj.streamAudio(testsupport::mpegFramesOverRandomData(12), 128000)) << s.log();
                  },
                  false, "[DJPROTOCOLZARN] DJ `ann' does not take the air: its stream holds"},
        // A header that declares a 256 MiB tag is junk: the show behind it
        // plays.
        djMisdeed{"AHeaderOfA256MiBTagBeforeTheShow",
                  [](station &s) {
                      const std::string show = testsupport::readFile(makeTone(s.dir, "dj", "DJ", "Tone", 1000, 10));
                      EXPECT_TRUE(icyDJ(s)->sendAtBitRate(tagHeader((256u << 20) - 1) + show, 128000)) << s.log();
                  },
                  true, "[DJPROTOCOLRANZEL] DJ `ann' takes the air"},
        // 1.5 s of audio, then 8 KiB of junk, for 20 s: each run of junk
        // gives the air back, and the DJ stays off a while each time.
        djMisdeed{"AlternatesAudioAndJunk",
                  [](station &s) {
                      const std::string show = testsupport::readFile(makeTone(s.dir, "dj", "DJ", "Tone", 1000, 15));
                      const std::string junk = noise(1).substr(0, 8192);
                      std::string sent;
                      for (std::size_t at = 0; at + 24000 <= show.size(); at += 24000)
                          sent += show.substr(at, 24000) + junk;
                      EXPECT_TRUE(icyDJ(s)->sendAtBitRate(sent, 128000)) << s.log();
                  },
                  true, "[DJPROTOCOLRANZEL] DJ `ann' takes the air", "", 4},
        djMisdeed{"OggOnTheMp3Door",
                  [](station &s) {
                      const std::string wav = s.dir.file("ogg.wav"), ogg = s.dir.file("show.ogg");
                      ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + wav + "' synth 12 sine 1000 gain -9 && "
                                           "oggenc -Q -b 128 '" + wav + "' -o '" + ogg + "'")
                                    .exitCode,
                                0);
                      EXPECT_TRUE(icyDJ(s)->sendAtBitRate(testsupport::readFile(ogg), 16000)) << s.log();
                  },
                  false, "that are no MP3 frames"},
        djMisdeed{"ATenthOfTheRate",
                  [](station &s) {
                      const std::string show = testsupport::readFile(makeTone(s.dir, "dj", "DJ", "Tone", 1000, 3));
                      EXPECT_TRUE(icyDJ(s)->sendAtBitRate(show.substr(0, 24000), 12800)) << s.log();
                  },
                  false, "[DJPROTOCOLRANZEL] DJ `ann' does not take the air: it brought "},
        djMisdeed{"SwitchesFromMp3ToAacMidShow",
                  [](station &s) {
                      const std::string mp3 = makeTone(s.dir, "dj", "DJ", "Tone", 1000, 10);
                      const std::string aac = s.dir.file("dj.aac");
                      ASSERT_EQ(runCommand("ffmpeg -v quiet -y -i '" + mp3 + "' -c:a aac -b:a 128k -f adts '" + aac + "'")
                                    .exitCode,
                                0);
                      auto dj = icyDJ(s);
                      EXPECT_TRUE(dj->sendAtBitRate(testsupport::readFile(mp3), 128000)) << s.log();
                      EXPECT_TRUE(dj->sendAtBitRate(testsupport::readFile(aac), 128000)) << s.log();
                  },
                  true, "[DJPROTOCOLRANZEL] DJ `ann' gives the air back: its stream holds"},
        djMisdeed{"AHigherDJDripsHeaderLines",
                  [](station &s) {
                      // The boss logs in and drips a header line every 3 s
                      // (autodumpsourcetime is 6 s); ann is refused while
                      // the boss holds the slot, and gets in once the
                      // header stage's time from the login is over.
                      testsupport::DjClient boss(s.djPort + 1);
                      ASSERT_TRUE(boss.login("boss", "boss-pw", true));
                      ASSERT_EQ(boss.readAtLeast(std::char_traits<char>::length(djGreeting)), djGreeting);
                      {
                          testsupport::DjClient ann(s.djPort + 1);
                          ASSERT_TRUE(ann.login("ann", djPassword, true));
                          EXPECT_EQ(ann.readUntilClosed(), "invalid password\r\n");
                      }
                      std::string lines;
                      for (int i = 0; i < 10; ++i)
                          lines += "icy-x:" + std::to_string(i) + "\r\n";
                      EXPECT_FALSE(boss.drip(lines, std::chrono::milliseconds(330))) << "the slot was held 30 s";
                      const std::string show = testsupport::readFile(makeTone(s.dir, "dj", "DJ", "Tone", 1000, 8));
                      EXPECT_TRUE(icyDJ(s)->sendAtBitRate(show, 128000)) << s.log();
                  },
                  true, "[DJPROTOCOLRANZEL] Timeout waiting for icy data", "autodumpsourcetime=6\n"}),
    [](const ::testing::TestParamInfo<djMisdeed> &row) { return std::string(row.param.name); });

namespace {

// The tones of a show whose end is to be heard: its body, its last second,
// and the playlist's.
constexpr int showBodyHz = 1000;
constexpr int showEndHz = 3000;
constexpr int playlistHz = 440;

// A show of six seconds of the body's tone and a last second of the end's
// tone, as an MP3 (128 kbit/s) or ADTS AAC file; its bytes.
std::string showWithADistinctEnd(const testsupport::TempDir &dir, bool aac)
{
    const std::string wav = dir.file("show.wav");
    const std::string out = dir.file(aac ? "show.aac" : "show.mp3");
    const std::string encode = aac ? "ffmpeg -v quiet -y -i '" + wav + "' -c:a aac -b:a 128k -f adts '" + out + "'"
                                   : "lame --quiet -b 128 '" + wav + "' '" + out + "'";
    const bool made = runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + wav + "' synth 6 sine " +
                                 std::to_string(showBodyHz) + " gain -9 : synth 1 sine " + std::to_string(showEndHz) +
                                 " gain -9")
                              .exitCode == 0 &&
                      runCommand(encode).exitCode == 0;
    return made ? testsupport::readFile(out) : std::string();
}

// How a DJ client sends a whole show and closes the connection right after
// its last frame, as a client sending a file once does.
struct showEndDoor {
    const char *name;
    bool aac;
    void (*send)(station &s, const std::string &show);
};

void PrintTo(const showEndDoor &d, std::ostream *out) { *out << d.name; }

void sendOnTheIcyDoor(station &s, const std::string &show, const char *type)
{
    testsupport::DjClient dj(s.djPort + 1);
    ASSERT_TRUE(dj.login("ann", djPassword, true));
    ASSERT_EQ(dj.readAtLeast(std::char_traits<char>::length(djGreeting)), djGreeting) << s.log();
    ASSERT_TRUE(dj.headers({std::string("content-type:") + type, "icy-br:128"}));
    ASSERT_TRUE(dj.sendAtBitRate(show, 128000)) << s.log();
}

class djShowEnds : public ::testing::TestWithParam<showEndDoor> {};

} // namespace

// What the station holds of a show when its DJ's connection closes (the
// input ring's bytes, the decoder's frames) is played out before the
// playlist comes back: the show's last second, a tone of its own, reaches
// both outputs nearly whole. Without cross-fade, so the end is heard at full
// level.
TEST_P(djShowEnds, TheShowsLastSecondReachesTheAir)
{
    if (!haveTools())
        GTEST_SKIP() << "sox, lame or ffmpeg is not installed";
    const showEndDoor &door = GetParam();
    station s;
    ASSERT_TRUE(s.write({}, "xfade=0\n"));
    const std::string show = showWithADistinctEnd(s.dir, door.aac);
    ASSERT_FALSE(show.empty());

    const auto started = std::chrono::steady_clock::now();
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), s.dir.path(), s.config);
    ASSERT_TRUE(testsupport::waitUntil([&] { return s.djEnabled() && s.audioFor(5, 5); }, djAirPatience)) << s.log();
    door.send(s, show);
    ASSERT_TRUE(logHas(s, "[DJMGR] DJ `ann' is done.")) << s.log();
    // The outputs' servers hear the air late by what is buffered on the
    // way (up to about 20 s): once they have as much audio as the station
    // has run, and 30 s more, they hold the show's end and the playlist
    // after it.
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(testsupport::waitUntil([&] { return s.audioFor(ran + 30, ran + 30); }, djAirPatience)) << s.log();
    EXPECT_EQ(run.stop(djAirPatience), 0);
    if (!testsupport::encodersKeepPace({{"mp3", 128000}, {"aac", 64000}})) {
        std::cout << "encoders run below real time here: the recordings' tones are not checked\n";
        return;
    }
    for (const testsupport::ranzelPeer *server : {&s.mp3Server, &s.aacServer}) {
        double end = 0.0, body = 0.0, after = 0.0;
        std::string runs;
        for (const testsupport::ranzelSourceConnection &c : server->connections()) {
            runs += testsupport::describe(testsupport::allToneRuns(c.audioFile, {showBodyHz, showEndHz, playlistHz}));
            end += testsupport::toneSeconds(c.audioFile, showEndHz, {showBodyHz, playlistHz});
            body += testsupport::toneSeconds(c.audioFile, showBodyHz, {showEndHz, playlistHz});
            after += testsupport::toneSeconds(c.audioFile, playlistHz, {showEndHz, showBodyHz});
        }
        EXPECT_GE(body, 3.0) << "the show was not on the air: " << runs;
        // The tone's edges blur over a few milliseconds in the codecs.
        EXPECT_GE(end, 0.9) << "of the show's last second: " << runs;
        EXPECT_LE(end, 1.1) << "of the show's last second: " << runs;
        EXPECT_GE(after, 3.0) << "the playlist did not come back: " << runs;
    }
}

INSTANTIATE_TEST_SUITE_P(
    doors, djShowEnds,
    ::testing::Values(showEndDoor{"IcyMp3", false,
                                  [](station &s, const std::string &show) { sendOnTheIcyDoor(s, show, "audio/mpeg"); }},
                      showEndDoor{"IcyAac", true,
                                  [](station &s, const std::string &show) { sendOnTheIcyDoor(s, show, "audio/aac"); }},
                      showEndDoor{"ZarnophMp3", false,
                                  [](station &s, const std::string &show) {
                                      testsupport::zarnophDjClient dj(s.djPort2);
                                      ASSERT_EQ(dj.login("ann", djPassword, true), "ACK:2.1:Allow") << s.log();
                                      ASSERT_EQ(dj.request(0x1040, "audio/mpeg"), "ACK:Ok");
                                      ASSERT_EQ(dj.request(0x1002, "128000:128000"), "ACK");
                                      ASSERT_EQ(dj.request(0x1004, ""), "ACK:Data transfer mode");
                                      ASSERT_TRUE(dj.streamAudio(show, 128000)) << s.log();
                                      EXPECT_EQ(dj.request(0x1005, ""), "ACK:Ok");
                                  }}),
    [](const ::testing::TestParamInfo<showEndDoor> &row) { return std::string(row.param.name); });

namespace {

// A show of bodySeconds of the body's tone, then aheadSeconds of the end's
// tone, as an MP3 at 128 kbit/s (16,000 bytes a second); its bytes.
std::string showWithAnAheadPart(const testsupport::TempDir &dir, int bodySeconds, int aheadSeconds)
{
    const std::string wav = dir.file("kicked.wav");
    const std::string mp3 = dir.file("kicked.mp3");
    const bool made = runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + wav + "' synth " + std::to_string(bodySeconds) +
                                 " sine " + std::to_string(showBodyHz) + " gain -9 : synth " +
                                 std::to_string(aheadSeconds) + " sine " + std::to_string(showEndHz) + " gain -9")
                              .exitCode == 0 &&
                      runCommand("lame --quiet -b 128 '" + wav + "' '" + mp3 + "'").exitCode == 0;
    return made ? testsupport::readFile(mp3) : std::string();
}

// Posts the admin API form; the reply.
std::string adminApi(const station &s, const std::string &form)
{
    const std::string body = s.dir.write("kick.form", form);
    const std::string reply = s.dir.file("kick.xml");
    const auto curl = runCommand("curl -s -m 30 -u admin:pw --data-binary @" + body + " -o '" + reply +
                                 "' http://127.0.0.1:" + std::to_string(s.adminPort) + "/api");
    EXPECT_EQ(curl.exitCode, 0);
    return testsupport::readFileOrEmpty(reply);
}

} // namespace

// An operator's kick takes the DJ off the air at once: what the DJ sent
// ahead of real time (here twenty seconds of a tone of its own, sent in one
// go after six seconds at real time) is dropped, not played out, and the
// playlist comes back within a second or two. The recordings hold the
// show's real-time part (less what had not played at the kick) and hardly
// any of the part sent ahead.
TEST(djKick, DropsWhatTheDJSentAhead)
{
    if (!haveTools())
        GTEST_SKIP() << "sox, lame or ffmpeg is not installed";
    constexpr int bodySeconds = 6;
    constexpr int aheadSeconds = 20;
    station s;
    ASSERT_TRUE(s.write({}, "xfade=0\n"));
    const std::string show = showWithAnAheadPart(s.dir, bodySeconds, aheadSeconds);
    ASSERT_GT(show.size(), std::size_t(16000) * (bodySeconds + aheadSeconds));
    // The body's bytes, the LAME header frame with them.
    const std::size_t bodyBytes = std::size_t(16000) * bodySeconds;

    const auto started = std::chrono::steady_clock::now();
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), s.dir.path(), s.config);
    ASSERT_TRUE(testsupport::waitUntil([&] { return s.djEnabled() && s.audioFor(5, 5); }, djAirPatience)) << s.log();
    {
        testsupport::DjClient dj(s.djPort + 1);
        ASSERT_TRUE(dj.login("ann", djPassword, true));
        ASSERT_EQ(dj.readAtLeast(std::char_traits<char>::length(djGreeting)), djGreeting) << s.log();
        ASSERT_TRUE(dj.headers({"content-type:audio/mpeg", "icy-br:128"}));
        ASSERT_TRUE(dj.sendAtBitRate(show.substr(0, bodyBytes), 128000)) << s.log();
        ASSERT_TRUE(logHas(s, "[DJPROTOCOLRANZEL] DJ `ann' takes the air")) << s.log();
        ASSERT_TRUE(dj.send(show.substr(bodyBytes))) << s.log();
        const std::string reply = adminApi(s, "op=kickdj&seq=1");
        EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply << s.log();
        ASSERT_TRUE(logHas(s, "[DJMGR] DJ `ann' is done.")) << s.log();
    }
    EXPECT_NE(s.log().find("DJ `ann' is taken off the air: about "), std::string::npos) << s.log();
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(testsupport::waitUntil([&] { return s.audioFor(ran + 30, ran + 30); }, djAirPatience)) << s.log();
    EXPECT_EQ(run.stop(djAirPatience), 0);
    if (!testsupport::encodersKeepPace({{"mp3", 128000}, {"aac", 64000}})) {
        std::cout << "encoders run below real time here: the recordings' tones are not checked\n";
        return;
    }
    for (const testsupport::ranzelPeer *server : {&s.mp3Server, &s.aacServer}) {
        double body = 0.0, ahead = 0.0, after = 0.0;
        std::string runs;
        int gap = 0;
        for (const testsupport::ranzelSourceConnection &c : server->connections()) {
            const std::vector<testsupport::toneRun> all =
                testsupport::allToneRuns(c.audioFile, {showBodyHz, showEndHz, playlistHz});
            runs += testsupport::describe(all);
            gap = std::max(gap, testsupport::longestGap(all));
            body += testsupport::toneSeconds(c.audioFile, showBodyHz, {showEndHz, playlistHz});
            ahead += testsupport::toneSeconds(c.audioFile, showEndHz, {showBodyHz, playlistHz});
            after += testsupport::toneSeconds(c.audioFile, playlistHz, {showEndHz, showBodyHz});
        }
        // The playlist follows the DJ's tone without a silence of more than
        // a couple of seconds.
        EXPECT_LE(gap, 6) << "half seconds of silence: " << runs;
        EXPECT_GE(body, 2.0) << "the show was not on the air: " << runs;
        // The kick came as the part sent ahead began to arrive: at most the
        // couple of seconds the kick takes reach the air, never the twenty.
        EXPECT_LE(ahead, 3.0) << "of the part sent ahead: " << runs;
        EXPECT_LE(body + ahead, bodySeconds + 3.0) << "the DJ stayed on the air after the kick: " << runs;
        EXPECT_GE(after, 3.0) << "the playlist did not come back: " << runs;
    }
}
