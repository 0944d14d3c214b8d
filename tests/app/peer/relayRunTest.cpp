// A relay in the running program: a calendar relay event names a test
// server's looped tone, an MP3 stream with in-band titles or AAC in Zarnoph
// frames with a frame-form title. While its slot lasts the tone and its title
// replace the playlist on the output; when the slot ends the playlist comes
// back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "support/djClientPeer.h"
#include "support/encodingCost.h"
#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/zarnophPeer.h"
#include "support/testSupport.h"
#include "support/toneTrack.h"

using testsupport::runCommand;

namespace {

// The tone of each half second of an MP3 file, from its zero crossings.
std::vector<double> halfSecondTones(const testsupport::TempDir &dir, const std::string &mp3)
{
    const std::string raw = dir.file("decoded.raw");
    if (runCommand("ffmpeg -v quiet -y -i '" + mp3 + "' -f s16le -ac 1 -ar 22050 '" + raw + "'").exitCode != 0)
        return {};
    const std::string bytes = testsupport::readFileOrEmpty(raw);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    const std::size_t window = 22050 / 2;
    std::vector<double> tones;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        int crossings = 0;
        for (std::size_t i = at + 1; i < at + window; ++i)
            crossings += (samples[i - 1] < 0) != (samples[i] < 0);
        tones.push_back(crossings);  // crossings per half second = Hz
    }
    return tones;
}

bool hasTone(const std::vector<double> &tones, double hz)
{
    for (double t : tones) {
        if (std::fabs(t - hz) < hz * 0.03)
            return true;
    }
    return false;
}

// A calendar with one relay event of priority 2 for url, from start for
// duration (25 s unless given), and the configuration of a run that plays master and streams MP3 to
// the Ranzel server on outputPort.
std::string writeCalendar(const testsupport::TempDir &dir, const std::string &url, std::time_t start,
                          const std::string &duration = "00:00:25")
{
    return dir.write("calendar.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n"
                     "<event type=\"relay\"><relay priority=\"2\" url=\"" + url + "\"/><calendar startdate=\"" +
                         testsupport::localTimeText(start, "%Y/%m/%d") + "\" starttime=\"" +
                         testsupport::localTimeText(start, "%H:%M:%S") +
                         "\" duration=\"" + duration + "\"/></event>\n</eventlist>\n");
}

std::string writeConfig(const testsupport::TempDir &dir, const std::string &master, const std::string &calendar,
                        int outputPort, const std::string &moreEndpoints)
{
    return dir.write(
        "orvid.conf",
        "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
            "\nshuffle=0\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
            "\ncalendarfile=" + calendar + "\ncalendarrewrite=0\nconfigrewrite=0\n"
            "adminport=" + std::to_string(testsupport::freeTcpPort()) +
            "\nadminuser=admin\nadminpassword=pw\ndjport=0\ndjport2=0\nflashpolicyserverport=0\n"
            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(outputPort) +
            "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n" +
            moreEndpoints);
}

// A second output: MP3 to the Zarnoph server on port.
std::string zarnophEndpoint(int port)
{
    return "outprotocol_2=2\nserverip_2=127.0.0.1\nserverport_2=" + std::to_string(port) +
           "\nzarnuserid_2=source\npassword_2=changeme\nstreamid_2=1\nencoder_2=mp3\nbitrate_2=128000\n"
           "samplerate_2=44100\nchannels_2=2\n";
}

// Whether the output server got a title starting with song at or after the time.
bool titleAfter(const testsupport::ranzelPeer &output, const std::string &song, int64_t fromMicroseconds)
{
    for (const testsupport::ranzelTitleUpdate &t : output.titles()) {
        if (t.song.rfind(song, 0) == 0 && t.arrivalMicroseconds >= fromMicroseconds)
            return true;
    }
    return false;
}

testsupport::ranzelPeerOptions outputOptions(const testsupport::TempDir &dir)
{
    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    o.recordDir = dir.path();
    return o;
}

class relayRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"sox", "lame", "ffmpeg"}) {
            if (!testsupport::haveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        }
        ASSERT_TRUE(testsupport::makeToneMp3(dir, "m1", 440, 5, "--ta 'Master Artist' --tt 'Master One'"));
        master = dir.write("master.lst", dir.file("m1.mp3") + "\n");
    }

    // Runs the program with a relay slot for the stream on relayedPort, from
    // 15 s after the start for 25 s: the relayed title and the master's
    // title after the slot reach the output, and its recording holds the
    // playlist's tone and the relayed one.
    // whileOnAir runs once the title has arrived, while the slot lasts.
    void relayOnAir(int relayedPort, const std::string &title, int hz, const std::string &moreEndpoints = "",
                    const std::function<void()> &whileOnAir = {})
    {
        const std::time_t start = std::time(nullptr) + 15;
        const std::time_t end = start + 25;
        const std::string url = "http://127.0.0.1:" + std::to_string(relayedPort) + "/listen";
        const std::string calendar = writeCalendar(dir, url, start);
        testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(),
                                  writeConfig(dir, master, calendar, output.port(), moreEndpoints));
        const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };

        ASSERT_TRUE(output.waitFor([&] { return titleAfter(output, title, 0); }, std::chrono::seconds(120)))
            << programLog();
        if (whileOnAir)
            whileOnAir();
        ASSERT_TRUE(output.waitFor(
            [&] { return titleAfter(output, "Master Artist - Master One", end * int64_t(1000000)); },
            std::chrono::seconds(120)))
            << programLog();
        EXPECT_EQ(run.stop(std::chrono::seconds(60)), 0);
        for (const testsupport::ranzelTitleUpdate &t : output.titles())
            EXPECT_EQ(t.song.find("%20"), std::string::npos) << t.song;

        const std::vector<testsupport::ranzelSourceConnection> connections = output.connections();
        ASSERT_FALSE(connections.empty());
        const std::vector<double> tones = halfSecondTones(dir, connections.back().audioFile);
        const std::string log = programLog();
        EXPECT_TRUE(hasTone(tones, 440)) << log;
        EXPECT_TRUE(hasTone(tones, hz)) << log;
        // The slot's end ended the connection, as planned: an information line.
        EXPECT_NE(log.find("\tI\tmsg:[SOURCERELAY] Relay of " + url + " ended: its event is over\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("\tE\tmsg:[SOURCERELAY]"), std::string::npos) << log;
    }

    testsupport::TempDir dir;
    std::string master;
    testsupport::ranzelPeer output{outputOptions(dir)};
};

} // namespace

// The relayed title arrives as it was sent, a literal % too: never escaped
// ("A%20%26%20B") nor decoded twice ("100fe").
TEST_F(relayRun, IcyMp3StreamAndItsInBandTitle)
{
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "relayed", 2500, 6, ""));
    testsupport::ranzelPeerOptions relayedOptions;
    relayedOptions.servedFile = dir.file("relayed.mp3");
    relayedOptions.servedTitle = "A & B 100%Cafe";
    testsupport::ranzelPeer relayed(relayedOptions);
    relayOnAir(relayed.port(), "A & B 100%Cafe", 2500);
}

// A frame-form title reaches a Ranzel output as "Artist - Title" and a
// Zarnoph output as its XML.
TEST_F(relayRun, ZarnophFramedAacStreamAndItsFrameTitle)
{
    ASSERT_EQ(0, runCommand("ffmpeg -v quiet -f lavfi -i sine=frequency=1800:duration=6 -ac 2 -ar 44100 -c:a aac "
                            "-b:a 96k -f adts '" + dir.file("relayed.aac") + "'")
                     .exitCode);
    testsupport::zarnophPeerOptions relayedOptions;
    relayedOptions.servedFile = dir.file("relayed.aac");
    relayedOptions.servedAudioType = 0x8003;
    relayedOptions.servedBitRate = 96;
    relayedOptions.servedTitleXml = "<metadata><TPE1>Framed Artist</TPE1><TIT2>Framed Title</TIT2></metadata>";
    testsupport::zarnophPeer relayed(relayedOptions);
    testsupport::zarnophPeer zarnophOutput{testsupport::zarnophPeerOptions()};
    relayOnAir(relayed.port(), "Framed Artist - Framed Title", 1800, zarnophEndpoint(zarnophOutput.port()));
    EXPECT_TRUE(testsupport::zarnophGotFrameTitle(zarnophOutput, "<TIT2>Framed Title</TIT2>"));
}

// A relayed title in Latin-1 (as a server sends the title of a source that
// sent it so) and one in UTF-8 reach a Ranzel and a Zarnoph output in
// UTF-8, every letter kept.
TEST_F(relayRun, IcyTitlesInLatin1AndInUtf8ReachEveryOutputWhole)
{
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "relayed", 2500, 6, ""));
    testsupport::ranzelPeerOptions relayedOptions;
    relayedOptions.servedFile = dir.file("relayed.mp3");
    relayedOptions.servedTitle = "Caf\xE9 \xDCn\xEF 100%";
    testsupport::ranzelPeer relayed(relayedOptions);
    testsupport::zarnophPeer zarnophOutput{testsupport::zarnophPeerOptions()};
    const std::string latin1Read = "Caf\xC3\xA9 \xC3\x9Cn\xC3\xAF 100%";
    const std::string utf8Title = "Artist \xC3\xA9 1";
    relayOnAir(relayed.port(), latin1Read, 2500, zarnophEndpoint(zarnophOutput.port()), [&] {
        const std::string answer = testsupport::tcpExchange(
            relayed.port(), "GET /admin.cgi?pass=changeme&mode=updinfo&song=Artist%20%C3%A9%201 HTTP/1.0\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
        EXPECT_TRUE(output.waitFor([&] { return titleAfter(output, utf8Title, 0); }, std::chrono::seconds(60)));
    });
    EXPECT_TRUE(testsupport::zarnophGotFrameTitle(zarnophOutput, "<TIT2>" + latin1Read + "</TIT2>"));
    EXPECT_TRUE(testsupport::zarnophGotFrameTitle(zarnophOutput, "<TIT2>" + utf8Title + "</TIT2>"));
}

// A relayed server that answers 404 for the whole slot, with a Date: header
// that changes every second: one line says so in words with the address, and
// once the slot is over one more says how often it came; neither shows the
// answer's headers.
TEST_F(relayRun, AServerThatRefusesTheWholeSlotIsLoggedOnce)
{
    testsupport::ranzelPeer relayed{testsupport::ranzelPeerOptions()};
    const std::string url = "http://127.0.0.1:" + std::to_string(relayed.port()) + "/missing";
    const std::string calendar = writeCalendar(dir, url + "?pass=QUERYPW", std::time(nullptr) - 1, "00:00:12");
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(),
                              writeConfig(dir, master, calendar, output.port(), ""));
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const std::string failure = "[SOURCERELAY] Relay of " + url + " failed";
    const std::string words = ": the server answered 404 Not Found\n";
    EXPECT_TRUE(relayed.waitFor([&] { return relayed.listenerRequests().size() >= 3; }, std::chrono::seconds(60)))
        << programLog();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find(" more times since its last line" + words) != std::string::npos; },
        std::chrono::seconds(60)))
        << programLog();
    EXPECT_EQ(run.stop(std::chrono::seconds(60)), 0);

    const std::string log = programLog();
    EXPECT_EQ(testsupport::occurrences(log, "\tE\tmsg:" + failure + words), 1u) << log;
    EXPECT_EQ(testsupport::occurrences(log, "\tE\tmsg:[SOURCERELAY]"), 2u) << log;
    EXPECT_EQ(testsupport::occurrences(log, "\tW\tmsg:[SOURCERELAY]"), 0u) << log;
    // Every try the server answered but the first; a try that the slot's end
    // cut short is not a failure.
    const std::size_t tries = relayed.listenerRequests().size();
    const std::size_t counted = log.find("\tE\tmsg:" + failure + " " + std::to_string(tries - 1) + " more times") !=
                                        std::string::npos
                                    ? tries - 1
                                    : tries - 2;
    EXPECT_NE(log.find("\tE\tmsg:" + failure + " " + std::to_string(counted) + " more times since its last line" +
                       words),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Date:"), std::string::npos) << log;
    EXPECT_EQ(log.find("QUERYPW"), std::string::npos) << log;
}

namespace {

// When the first frame-form title holding element reached the Zarnoph server
// at or after the time; -1 when none did.
int64_t zarnophArrival(const testsupport::zarnophPeer &server, const std::string &element, int64_t fromMicroseconds)
{
    for (const testsupport::zarnophConnection &c : server.connections()) {
        for (const testsupport::zarnophTitle &t : c.titles) {
            if (t.type == 0x3902 && t.text.find(element) != std::string::npos && t.wallMicroseconds >= fromMicroseconds)
                return t.wallMicroseconds;
        }
    }
    return -1;
}

// When the first title starting with song reached the Ranzel server at or
// after the time; -1 when none did.
int64_t ranzelArrival(const testsupport::ranzelPeer &server, const std::string &song, int64_t fromMicroseconds)
{
    for (const testsupport::ranzelTitleUpdate &t : server.titles()) {
        if (t.song.rfind(song, 0) == 0 && t.arrivalMicroseconds >= fromMicroseconds)
            return t.arrivalMicroseconds;
    }
    return -1;
}

// When the playlist's tone came back after the relayed one in a recording:
// the wall time (microseconds) at which its first half second reached the
// server, from the arrivals (steady milliseconds, audio bytes so far) of a
// 128 kbit/s stream; -1 when it did not come back.
int64_t playlistBack(const testsupport::TempDir &dir, const std::string &recording,
                     const std::vector<std::pair<int64_t, uint64_t>> &arrivals, int relayedHz)
{
    const std::vector<double> tones = halfSecondTones(dir, recording);
    const auto near = [](double tone, double hz) { return std::fabs(tone - hz) < hz * 0.03; };
    std::size_t half = 0;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        if (near(tones[i], relayedHz))
            half = i + 1;
    }
    while (half < tones.size() && !near(tones[half], 440))
        ++half;
    if (half == 0 || half >= tones.size())
        return -1;
    const uint64_t byte = half * 8000;  // 16000 bytes a second
    const int64_t steadyToWall = wallMicroseconds() -
                                 std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
    for (const std::pair<int64_t, uint64_t> &a : arrivals) {
        if (a.second >= byte)
            return a.first * 1000 + steadyToWall;
    }
    return -1;
}

} // namespace

// A relayed server whose source has set no title sends "StreamTitle='';":
// the station's own title goes out for it, never an empty one. Then the
// server changes its title four times a second for five seconds and goes
// away: the playlist's title reaches both outputs a few seconds after the
// song that carries it starts (the buffered audio's delay), not after the
// burst's titles one second apart each.
TEST_F(relayRun, AnEmptyRelayedTitleIsTheStationsAndABurstNeverHoldsBackThePlaylistsTitle)
{
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "relayed", 2500, 6, ""));
    testsupport::ranzelPeerOptions relayedOptions;
    relayedOptions.servedFile = dir.file("relayed.mp3");
    relayedOptions.servedTitle = "";
    relayedOptions.metaInterval = 4000;  // a title block every quarter second
    testsupport::ranzelPeer relayed(relayedOptions);
    testsupport::TempDir zarnophDir;
    testsupport::zarnophPeerOptions zarnophOptions;
    zarnophOptions.recordDir = zarnophDir.path();
    testsupport::zarnophPeer zarnophOutput{zarnophOptions};
    const std::string url = "http://127.0.0.1:" + std::to_string(relayed.port()) + "/listen";
    const std::string calendar = writeCalendar(dir, url, std::time(nullptr) - 1, "00:05:00");
    testsupport::orvidRun run(
        testsupport::orvidBinary(ORVID_BINARY), dir.path(),
        writeConfig(dir, master, calendar, output.port(), zarnophEndpoint(zarnophOutput.port()) +
                                                              "streamtitle=Station Name\n"));
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };

    // The empty title was read (and logged as such) and its replacement is out.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find("[SOURCERELAY] Relaying metadata ()") != std::string::npos; },
        std::chrono::seconds(60)))
        << programLog();
    ASSERT_TRUE(output.waitFor([&] { return titleAfter(output, "Station Name", 0); }, std::chrono::seconds(60)))
        << programLog();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return zarnophArrival(zarnophOutput, "<TIT2>Station Name</TIT2>", 0) >= 0; }, std::chrono::seconds(60)));

    auto next = std::chrono::steady_clock::now();
    for (int i = 1; i <= 20; ++i) {
        testsupport::tcpExchange(relayed.port(), "GET /admin.cgi?pass=changeme&mode=updinfo&song=Burst%20" +
                                                     std::to_string(i) + " HTTP/1.0\r\n\r\n");
        next += std::chrono::milliseconds(250);
        std::this_thread::sleep_until(next);
    }
    const int64_t end = wallMicroseconds();
    relayed.stop();

    ASSERT_TRUE(output.waitFor([&] { return titleAfter(output, "Master Artist - Master One", end); },
                               std::chrono::seconds(120)))
        << programLog();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return zarnophArrival(zarnophOutput, "<TIT2>Master One</TIT2>", end) >= 0; }, std::chrono::seconds(60)));
    // Ten seconds more audio, so the recordings hold the playlist's return.
    const auto audioBytes = [&] {
        const std::vector<testsupport::ranzelSourceConnection> r = output.connections();
        const std::vector<testsupport::zarnophConnection> z = zarnophOutput.connections();
        return std::min(r.empty() ? 0 : r.back().audioBytes, z.empty() ? 0 : z.back().audioBytes);
    };
    const uint64_t atTitle = audioBytes();
    ASSERT_TRUE(testsupport::waitUntil([&] { return audioBytes() >= atTitle + 160000; }, std::chrono::seconds(60)));
    EXPECT_EQ(run.stop(std::chrono::seconds(60)), 0);

    // Each output's title of the playlist arrives with the song that
    // carries it, within a few seconds (the estimates of the buffered audio
    // are not exact); the burst's 20 titles on two outputs would have held
    // it back 40 s.
    const int64_t fewSeconds = 10 * 1000000;
    const std::vector<testsupport::ranzelSourceConnection> ranzel = output.connections();
    const std::vector<testsupport::zarnophConnection> zarnoph = zarnophOutput.connections();
    ASSERT_FALSE(ranzel.empty());
    ASSERT_FALSE(zarnoph.empty());
    const int64_t ranzelBack = playlistBack(dir, ranzel.back().audioFile, ranzel.back().arrivals, 2500);
    const int64_t zarnophBack = playlistBack(dir, zarnoph.back().audioFile, zarnoph.back().arrivals, 2500);
    ASSERT_GE(ranzelBack, end);
    ASSERT_GE(zarnophBack, end);
    EXPECT_LT(std::llabs(ranzelArrival(output, "Master Artist - Master One", end) - ranzelBack), fewSeconds);
    EXPECT_LT(std::llabs(zarnophArrival(zarnophOutput, "<TIT2>Master One</TIT2>", end) - zarnophBack), fewSeconds);
    for (const testsupport::ranzelTitleUpdate &t : output.titles())
        EXPECT_FALSE(t.song.empty()) << "an empty title went out";
    // The burst's titles went out in order (of those due at once only the
    // newest), before the playlist's.
    std::vector<int> burst;
    for (const testsupport::ranzelTitleUpdate &t : output.titles()) {
        if (t.song.rfind("Burst ", 0) == 0)
            burst.push_back(std::stoi(t.song.substr(6)));
    }
    EXPECT_FALSE(burst.empty());
    EXPECT_TRUE(std::is_sorted(burst.begin(), burst.end()));
}

namespace {

// The longest run of half seconds, from the first on, without the tone hz.
std::size_t longestWithout(const std::vector<double> &tones, std::size_t first, double hz)
{
    std::size_t longest = 0;
    std::size_t run = 0;
    for (std::size_t i = first; i < tones.size(); ++i) {
        run = std::fabs(tones[i] - hz) < hz * 0.03 ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

// The audio bytes the output's newest connection has recorded.
uint64_t recordedBytes(const testsupport::ranzelPeer &output)
{
    const std::vector<testsupport::ranzelSourceConnection> c = output.connections();
    return c.empty() ? 0 : c.back().audioBytes;
}

// The output's newest recording, as tones of its half seconds.
std::vector<double> recordedTones(const testsupport::TempDir &dir, const testsupport::ranzelPeer &output)
{
    const std::vector<testsupport::ranzelSourceConnection> c = output.connections();
    return c.empty() ? std::vector<double>() : halfSecondTones(dir, c.back().audioFile);
}

// The tones of a recording, for a failure's message.
std::string tonesText(const std::vector<double> &tones)
{
    std::string text;
    for (std::size_t i = 0; i < tones.size(); ++i)
        text += std::to_string(i) + ":" + std::to_string(static_cast<int>(tones[i])) + " ";
    return text + "\n";
}

// Half seconds of a 128 kbit/s recording: 8,000 bytes each.
constexpr uint64_t halfSecondBytes = 8000;

// What a relayed server does, and what the output then carries: the relay's
// tone (its title out first), or the playlist's tone all along, with the
// one line that says why.
struct relayCase {
    const char *name;
    const char *path;  // asked of the relayed server
    int trickle;       // the server's trickle rate, bytes a second (0: none)
    bool relayPlays;
    const char *line;  // the failure line's words; nullptr: none
    // A quiet stretch of variable bit rate (about 34 kbit/s) served at its
    // own pace under an announced 192 kbit/s; else 128 kbit/s as announced.
    bool quietVbr = false;
    // Valid frame headers over random data in place of the tone.
    bool junkFrames = false;
};

void PrintTo(const relayCase &c, std::ostream *out) { *out << c.name; }

class relayTable : public relayRun, public ::testing::WithParamInterface<relayCase> {};

} // namespace

// The relay holds the air only while it brings audio the station plays at
// about its rate; when it does not, the playlist plays on without a gap and
// one line says why.
TEST_P(relayTable, TheOutputCarriesTheRelayOrThePlaylistWithoutAGap)
{
    const relayCase &c = GetParam();
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "relayed", 2500, 6, c.quietVbr ? "-b 32 -V 5" : ""));
    testsupport::ranzelPeerOptions relayedOptions;
    relayedOptions.servedFile = dir.file("relayed.mp3");
    relayedOptions.servedTitle = "Relayed Tone";
    if (c.quietVbr) {
        // Paced at its own rate (a little ahead), announced far above it.
        const std::size_t bytes = testsupport::readFile(relayedOptions.servedFile).size();
        relayedOptions.servedBitRate = static_cast<int>(bytes * 8 / 6 / 1000) + 2;
        relayedOptions.announcedBitRate = 192;
        ASSERT_LT(relayedOptions.servedBitRate, 96);
    }
    if (c.junkFrames)
        dir.write("relayed.mp3", testsupport::mpegFramesOverRandomData(6));
    testsupport::ranzelPeer relayed(relayedOptions);
    relayed.setTrickle(c.trickle);
    const std::string url = "http://127.0.0.1:" + std::to_string(relayed.port()) + c.path;
    const std::string calendar = writeCalendar(dir, url, std::time(nullptr) - 1, "00:05:00");
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(),
                              writeConfig(dir, master, calendar, output.port(), ""));
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const std::string failure = "\tE\tmsg:[SOURCERELAY] Relay of " + url.substr(0, url.find('?'));

    if (c.relayPlays) {
        ASSERT_TRUE(output.waitFor([&] { return titleAfter(output, "Relayed Tone", 0); }, std::chrono::seconds(60)))
            << programLog();
    } else {
        ASSERT_TRUE(testsupport::waitUntil([&] { return programLog().find(c.line) != std::string::npos; },
                                           std::chrono::seconds(60)))
            << programLog();
    }
    // Eight seconds of the output's audio from here on are judged.
    const uint64_t judgedFrom = recordedBytes(output);
    ASSERT_TRUE(output.waitFor([&] { return recordedBytes(output) >= judgedFrom + 16 * halfSecondBytes; },
                               std::chrono::seconds(60)))
        << programLog();
    EXPECT_EQ(run.stop(std::chrono::seconds(60)), 0);

    const std::string log = programLog();
    const std::vector<double> tones = recordedTones(dir, output);
    // A title goes out at about the time its audio reaches the server, not
    // exactly: the first two seconds after it are not judged.
    const std::size_t first = judgedFrom / halfSecondBytes + 4;
    ASSERT_GT(tones.size(), first + 8);
    if (c.relayPlays) {
        EXPECT_LE(longestWithout(tones, first, 2500), 1u) << tonesText(tones) << log;
        EXPECT_EQ(log.find(failure), std::string::npos) << log;
    } else {
        // The playlist from the start, never the relay, never silence.
        EXPECT_FALSE(hasTone(tones, 2500)) << log;
        EXPECT_LE(longestWithout(tones, 1, 440), 1u) << tonesText(tones) << log;
        for (const testsupport::ranzelTitleUpdate &t : output.titles())
            EXPECT_NE(t.song, "Relayed Tone");
        // One line, however often the server was tried.
        EXPECT_EQ(testsupport::occurrences(log, failure + " failed: "), 1u) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    relayCases, relayTable,
    ::testing::Values(
        relayCase{"OggTypeWithDataFlowing", "/listen?type=application%2Fogg", 0, false,
                  "the stream's type \"ogg\" is not one the relay plays (MP3 or AAC); the playlist plays on"},
        relayCase{"MpegWithACharset", "/listen?type=audio%2Fmpeg%3B%20charset%3Dutf-8", 0, true, nullptr},
        relayCase{"ChunkedBody", "/listen?chunked=1", 0, true, nullptr},
        relayCase{"RelativeUpperCaseLocation", "/redirect-upper?to=/listen", 0, true, nullptr},
        relayCase{"ShortBodyThenTheLineHeld", "/listen?hold=3000", 0, false,
                  "after its first, under half of real time; the playlist plays on"},
        relayCase{"Trickle", "/listen?trickle=1", 2500, false,
                  "after its first, under half of real time; the playlist plays on"},
        // Its rate is the audio it brings, not the bytes it announces.
        relayCase{"QuietStretchOfVariableBitRate", "/listen", 0, true, nullptr, true},
        // Frames that do not decode are junk, not audio.
        relayCase{"Mp3HeadersOverRandomData", "/listen", 0, false,
                  "the stream does not take the air: its stream holds ", false, true}),
    [](const ::testing::TestParamInfo<relayCase> &row) { return std::string(row.param.name); });

// A relay that brings well under its rate on air ends with one line and the
// playlist plays; once the server sends at its rate again a retry takes the
// air back.
TEST_F(relayRun, ATricklingRelayGivesTheAirBackAndTakesItAgainWhenItRecovers)
{
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "relayed", 2500, 6, ""));
    testsupport::ranzelPeerOptions relayedOptions;
    relayedOptions.servedFile = dir.file("relayed.mp3");
    relayedOptions.servedTitle = "Relayed Tone";
    testsupport::ranzelPeer relayed(relayedOptions);
    const std::string url = "http://127.0.0.1:" + std::to_string(relayed.port()) + "/listen";
    const std::string calendar = writeCalendar(dir, url + "?trickle=1", std::time(nullptr) - 1, "00:05:00");
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(),
                              writeConfig(dir, master, calendar, output.port(), ""));
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };

    ASSERT_TRUE(output.waitFor([&] { return titleAfter(output, "Relayed Tone", 0); }, std::chrono::seconds(60)))
        << programLog();
    relayed.setTrickle(2500);
    const std::string slow = "[SOURCERELAY] Relay of " + url + " failed: the stream gives the air back: it brought ";
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find(slow) != std::string::npos; }, std::chrono::seconds(60)))
        << programLog();
    const int64_t failedAt = wallMicroseconds();
    ASSERT_TRUE(output.waitFor([&] { return titleAfter(output, "Master Artist - Master One", failedAt); },
                               std::chrono::seconds(60)))
        << programLog();
    const uint64_t playlistFrom = recordedBytes(output);
    ASSERT_TRUE(output.waitFor([&] { return recordedBytes(output) >= playlistFrom + 12 * halfSecondBytes; },
                               std::chrono::seconds(60)));
    relayed.setTrickle(0);
    const int64_t recoveredAt = wallMicroseconds();
    ASSERT_TRUE(output.waitFor([&] { return titleAfter(output, "Relayed Tone", recoveredAt); },
                               std::chrono::seconds(60)))
        << programLog();
    const uint64_t relayFrom = recordedBytes(output);
    ASSERT_TRUE(output.waitFor([&] { return recordedBytes(output) >= relayFrom + 12 * halfSecondBytes; },
                               std::chrono::seconds(60)));
    EXPECT_EQ(run.stop(std::chrono::seconds(60)), 0);

    const std::string log = programLog();
    const std::vector<double> tones = recordedTones(dir, output);
    // A title goes out at about the time its audio reaches the server, not
    // exactly: the first two seconds after each are not judged.
    ASSERT_GT(tones.size(), relayFrom / halfSecondBytes + 8);
    // The playlist's tone steady after the line, the relay's after its return.
    const std::size_t playlistHalf = playlistFrom / halfSecondBytes;
    EXPECT_LE(longestWithout(std::vector<double>(tones.begin(), tones.begin() + playlistHalf + 10), playlistHalf + 4,
                             440),
              1u)
        << tonesText(tones) << log;
    EXPECT_LE(longestWithout(tones, relayFrom / halfSecondBytes + 4, 2500), 1u) << tonesText(tones) << log;
    EXPECT_NE(log.find(slow), std::string::npos);
    EXPECT_NE(log.find(" under half of real time; the playlist plays on\n"), std::string::npos) << log;
}

namespace {

class repeatedTitle : public relayRun, public ::testing::WithParamInterface<const char *> {};

} // namespace

// A relayed server that repeats its title in every block, four a second: the
// title goes out once, and so does the station's own title for a repeated
// empty one.
TEST_P(repeatedTitle, GoesOutOnce)
{
    const std::string title = GetParam();
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "relayed", 2500, 6, ""));
    testsupport::ranzelPeerOptions relayedOptions;
    relayedOptions.servedFile = dir.file("relayed.mp3");
    relayedOptions.servedTitle = title;
    relayedOptions.metaInterval = 4000;
    testsupport::ranzelPeer relayed(relayedOptions);
    const std::string url = "http://127.0.0.1:" + std::to_string(relayed.port()) + "/listen?repeat=1";
    const std::string calendar = writeCalendar(dir, url, std::time(nullptr) - 1, "00:05:00");
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(),
                              writeConfig(dir, master, calendar, output.port(), "streamtitle=Station Name\n"));
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const std::string expected = title.empty() ? "Station Name" : title;
    ASSERT_TRUE(output.waitFor([&] { return titleAfter(output, expected, 0); }, std::chrono::seconds(60)))
        << programLog();
    // Six seconds more: 24 more blocks with the title.
    const uint64_t from = recordedBytes(output);
    ASSERT_TRUE(output.waitFor([&] { return recordedBytes(output) >= from + 12 * halfSecondBytes; },
                               std::chrono::seconds(60)));
    EXPECT_EQ(run.stop(std::chrono::seconds(60)), 0);
    std::size_t sent = 0;
    for (const testsupport::ranzelTitleUpdate &t : output.titles())
        sent += t.song == expected;
    EXPECT_EQ(sent, 1u) << programLog();
}

INSTANTIATE_TEST_SUITE_P(relayedTitles, repeatedTitle, ::testing::Values("Same Title", ""),
                         [](const ::testing::TestParamInfo<const char *> &row) {
                             return std::string(*row.param ? "ATitle" : "AnEmptyTitle");
                         });

namespace {

// A relayed show whose last second is a tone of its own: its body, its
// end, and the playlist's tone.
constexpr int relayedBodyHz = 1000;
constexpr int relayedEndHz = 3000;

struct relayedEnd {
    const char *name;
    bool aac;
};

void PrintTo(const relayedEnd &r, std::ostream *out) { *out << r.name; }

class relayedShowEnds : public relayRun, public ::testing::WithParamInterface<relayedEnd> {};

} // namespace

// A relayed server whose source sends a show and leaves right after its
// last frame closes the stream once it has passed all of it on: what the
// station holds of the relay then (the relay ring's bytes, the decoder's
// frames) is played out before the playlist comes back, so the show's last
// second, a tone of its own, reaches the output nearly whole. Without
// cross-fade, so the end is heard at full level.
TEST_P(relayedShowEnds, TheLastSecondBeforeTheServerClosesReachesTheAir)
{
    const relayedEnd &r = GetParam();
    const std::string wav = dir.file("show.wav");
    const std::string show = dir.file(r.aac ? "show.aac" : "show.mp3");
    ASSERT_EQ(0, runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + wav + "' synth 8 sine " +
                            std::to_string(relayedBodyHz) + " gain -9 : synth 1 sine " + std::to_string(relayedEndHz) +
                            " gain -9")
                     .exitCode);
    ASSERT_EQ(0, runCommand(r.aac ? "ffmpeg -v quiet -y -i '" + wav + "' -c:a aac -b:a 128k -f adts '" + show + "'"
                                  : "lame --quiet -b 128 '" + wav + "' '" + show + "'")
                     .exitCode);

    // The relayed server's source connects first; the relay listens to it
    // (connection 1), and is let go once the source has left and all of its
    // audio was sent.
    testsupport::ranzelPeer relayed{testsupport::ranzelPeerOptions()};
    testsupport::DjClient source(relayed.port() + 1);
    ASSERT_TRUE(source.send("changeme\r\n"));
    ASSERT_NE(source.readAtLeast(4).find("OK2"), std::string::npos);
    ASSERT_TRUE(source.headers({r.aac ? "content-type:audio/aac" : "content-type:audio/mpeg", "icy-br:128"}));
    ASSERT_TRUE(relayed.waitFor([&] { return !relayed.connections().empty() &&
                                             !relayed.connections().front().contentType.empty(); },
                                std::chrono::seconds(20)));

    const std::string url = "http://127.0.0.1:" + std::to_string(relayed.port()) + "/listen/1";
    const std::string calendar = writeCalendar(dir, url, std::time(nullptr) - 1, "00:05:00");
    const auto started = std::chrono::steady_clock::now();
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(),
                              writeConfig(dir, master, calendar, output.port(), "xfade=0\n"));
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    ASSERT_TRUE(relayed.waitFor([&] { return !relayed.listenerRequests().empty(); }, std::chrono::seconds(60)))
        << programLog();
    ASSERT_TRUE(source.sendAtBitRate(testsupport::readFile(show), 128000)) << programLog();
    source.close();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find(" ended: the server closed the stream") != std::string::npos; },
        std::chrono::seconds(60)))
        << programLog();
    // The output's server hears the air late by what is buffered on the way
    // (up to about 20 s): once it has as much audio as the station has run,
    // and 30 s more, it holds the show's end and the playlist after it.
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto seconds = [&] {
        const std::vector<testsupport::ranzelSourceConnection> c = output.connections();
        return c.empty() ? 0.0 : static_cast<double>(c.back().audioBytes) / 16000;
    };
    ASSERT_TRUE(testsupport::waitUntil([&] { return seconds() >= ran + 30; }, std::chrono::seconds(120)))
        << programLog();
    EXPECT_EQ(run.stop(std::chrono::seconds(60)), 0);
    if (!testsupport::encodersKeepPace({{"mp3", 128000}})) {
        std::cout << "encoders run below real time here: the recording's tones are not checked\n";
        return;
    }
    double end = 0.0, body = 0.0, after = 0.0;
    std::string runs;
    for (const testsupport::ranzelSourceConnection &c : output.connections()) {
        runs += testsupport::describe(testsupport::allToneRuns(c.audioFile, {relayedBodyHz, relayedEndHz, 440}));
        end += testsupport::toneSeconds(c.audioFile, relayedEndHz, {relayedBodyHz, 440});
        body += testsupport::toneSeconds(c.audioFile, relayedBodyHz, {relayedEndHz, 440});
        after += testsupport::toneSeconds(c.audioFile, 440, {relayedEndHz, relayedBodyHz});
    }
    EXPECT_GE(body, 3.0) << "the relay was not on the air: " << runs << programLog();
    // The tone's edges blur over a few milliseconds in the codecs.
    EXPECT_GE(end, 0.9) << "of the show's last second: " << runs;
    EXPECT_LE(end, 1.1) << "of the show's last second: " << runs;
    EXPECT_GE(after, 3.0) << "the playlist did not come back: " << runs;
}

INSTANTIATE_TEST_SUITE_P(streams, relayedShowEnds, ::testing::Values(relayedEnd{"Mp3", false}, relayedEnd{"Aac", true}),
                         [](const ::testing::TestParamInfo<relayedEnd> &row) { return std::string(row.param.name); });
