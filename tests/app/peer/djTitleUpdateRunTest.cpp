// DJ title updates in the running program: a calendar DJ event enables the
// DJ's account, the DJ goes on air on djport + 1 with an MP3 stream, and DJ
// software sends titles to the DJ web server on djport. Accepted titles
// reach the test streaming server; refused ones never do, idle clients hold
// the DJ out only until their deadline, and the DJ's password is in no log
// line.

#include "support/djClientPeer.h"
#include "support/peerSockets.h"
#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/toneTrack.h"
#include "support/zarnophDjClient.h"
#include "support/zarnophPeer.h"
#include "foundation/textUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using testsupport::DjClient;
using testsupport::runCommand;
using titleForm = testsupport::DjClient::titleForm;

namespace {

const std::string updated = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 39\r\n\r\n"
                            "<html><body>Title Updated</body></html>";
const std::string notFound = "HTTP/1.0 404 Not Found: Tamrin\r\nWWW-authenticate: basic realm=\"Tamrin\"\r\n"
                             "Content-type: text/html\r\n\r\n<HTML><HEAD><title>Request Not Found</title></HEAD>"
                             "<BODY>Request Not Found</BODY></HTML>";
const std::string greeting = "OK2\r\nicy-caps:11\r\n\r\n";

// An MP3 of seconds of a tone at 128 kbit/s; empty when the tools fail.
std::string makeMp3(const testsupport::TempDir &dir, const std::string &name, int seconds, const std::string &tags)
{
    const std::string wav = dir.file(name + ".wav");
    const std::string mp3 = dir.file(name + ".mp3");
    if (runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + wav + "' synth " + std::to_string(seconds) +
                   " sine 440 gain -9").exitCode != 0 ||
        runCommand("lame --quiet -b 128 " + tags + " '" + wav + "' '" + mp3 + "'").exitCode != 0)
        return std::string();
    return mp3;
}

// The DJ on air: logged in, streaming its MP3 at its bit rate over and over
// until the object goes.
class djOnAir {
public:
    djOnAir(int loginPort, const std::string &user, const std::string &password, const std::string &audio)
    {
        // The account is enabled by the calendar's next time slice.
        m_onAir = testsupport::waitUntil([&] {
            m_client.reset(new DjClient(loginPort));
            return m_client->login(user, password) && m_client->readAtLeast(greeting.size()) == greeting;
        }, std::chrono::seconds(30));
        if (!m_onAir || !m_client->headers({"content-type:audio/mpeg", "icy-name:Live show"}))
            return;
        m_sender = std::thread([this, audio] {
            while (!m_stop && m_client->sendAtBitRate(audio, 128000)) {
            }
        });
    }
    ~djOnAir() { leave(); }

    bool onAir() const { return m_onAir; }
    void leave()
    {
        m_stop = true;
        if (m_sender.joinable())
            m_sender.join();
        m_client.reset();
    }

private:
    std::unique_ptr<DjClient> m_client;
    std::atomic<bool> m_stop{false};
    std::thread m_sender;
    bool m_onAir = false;
};

// The lines of a station with one DJ, "ann" (password ann%pw), on djPort
// (no second DJ port), an admin port of its own, and one mp3 output to the
// Ranzel test server on serverPort (password s3cret).
std::string djStationLines(int djPort, int serverPort)
{
    return "adminport=" + std::to_string(testsupport::freeTcpPort()) +
           "\nadminuser=admin\nadminpassword=pw\ndjport=" + std::to_string(djPort) +
           "\ndjport2=0\nflashpolicyserverport=0\ndjlogin_1=ann\ndjpassword_1=ann%pw\n"
           "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(serverPort) +
           "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n";
}

// The settings both runs share: the log in dir, a playlist of song, and a
// calendar that lets the DJ "ann" on the air for half an hour from just
// now; no rewriting of either file.
std::string stationSettings(const testsupport::TempDir &dir, const std::string &song)
{
    const std::string master = dir.write("master.lst", song + "\n");
    const std::time_t start = std::time(nullptr) - 5;
    const std::string calendar = dir.write(
        "calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n"
                        "<event type=\"dj\"><dj archive=\"0\">ann</dj><calendar startdate=\"" +
                            testsupport::localTimeText(start, "%Y/%m/%d") + "\" starttime=\"" +
                            testsupport::localTimeText(start, "%H:%M:%S") +
                            "\" duration=\"00:30:00\"/></event>\n</eventlist>\n");
    return "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
           "\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
           "\ncalendarfile=" + calendar + "\ncalendarrewrite=0\nconfigrewrite=0\n";
}

} // namespace

TEST(djTitleUpdateRun, theDJOnAirSetsTheBroadcastTitleFromDJSoftware)
{
    for (const char *tool : {"sox", "lame"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    const std::string song = makeMp3(dir, "m1", 4, "--ta 'Master Artist' --tt 'Master One'");
    const std::string live = makeMp3(dir, "live", 2, "");
    ASSERT_FALSE(song.empty());
    ASSERT_FALSE(live.empty());
    const std::string settings = stationSettings(dir, song);

    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    testsupport::ranzelPeer server(o);
    const int djPort = testsupport::freeTcpPortPair();
    const std::string config = dir.write("orvid.conf", settings + djStationLines(djPort, server.port()));
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const auto titleSent = [&](const std::string &title) {
        for (const testsupport::ranzelTitleUpdate &t : server.titles()) {
            if (t.song == title)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(server.waitFor([&] { return titleSent("Master Artist - Master One"); }, std::chrono::seconds(60)))
        << programLog();

    // Nobody on air yet.
    EXPECT_EQ(DjClient::sendTitle(djPort, "ann", "ann%pw", "Too Early"), notFound);

    djOnAir dj(djPort + 1, "ann", "ann%pw", testsupport::readFile(live));
    ASSERT_TRUE(dj.onAir()) << programLog();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find("Run permission granted for `ann'") != std::string::npos; }))
        << programLog();
    // The DJ takes the air once its audio comes; the second of audio that
    // earned it goes to the outputs at once, which moves the time the next
    // titles are due: they are sent once that has settled.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find("DJ `ann' takes the air") != std::string::npos; }))
        << programLog();
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // Refused before the burst of titles below: the title server's lines
    // share the log's limit for their second, and a refusal in the same
    // second as the burst may be only counted.
    EXPECT_EQ(DjClient::sendTitle(djPort, "ann", "wrong", "Wrong Password"), notFound);
    EXPECT_EQ(DjClient::sendTitle(djPort, "bob", "ann%pw", "Wrong Name"), notFound);

    // Titles in UTF-8 reach the server character for character, whatever
    // their plane; a title in Latin-1 arrives in UTF-8; a title longer than
    // the 256 bytes an update may use (36 characters of 9 bytes each as
    // sent) keeps its first 28 characters whole.
    const std::string cjk = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
    std::string longTitle, longTitleSent;
    for (int i = 0; i < 12; ++i)
        longTitle += cjk;
    for (int i = 0; i < 9; ++i)
        longTitleSent += cjk;
    longTitleSent += cjk.substr(0, 3);
    const struct {
        titleForm form;
        std::string title;
        std::string sent;  // what the server gets; the title itself when empty
    } accepted[] = {
        {titleForm::djSoftware, "Ann & Friends \xC3\x9C" "ber Live", ""},
        {titleForm::upperCaseHex, "Caf\xC3\xA9 Session #2", ""},
        {titleForm::plainHttp10, "Plain Request", ""},
        {titleForm::djSoftware, cjk + " \xE2\x82\xAC \xCE\xA9mega", ""},
        {titleForm::upperCaseHex, "Caf\xC3\xA9 \xE2\x80\x93 \xC3\x91" "and\xC3\xBA", ""},
        {titleForm::plainHttp10, "Latin-1 Caf\xE9 \xD1" "and\xFA", "Latin-1 Caf\xC3\xA9 \xC3\x91" "and\xC3\xBA"},
        {titleForm::djSoftware, longTitle, longTitleSent},
        // A client that sends artist and title apart and no song.
        {titleForm::artistAndTitle, "Split Artist \xC3\x9C - Split Title", ""},
        {titleForm::artistAndTitle, "Title Alone", ""},
    };
    // Titles reach the server only after the DJ's delay: all are sent
    // first, then each is waited for. Of titles due in the same second an
    // output sends only the newest: they go two seconds apart.
    for (const auto &a : accepted) {
        EXPECT_EQ(DjClient::sendTitle(djPort, "ann", "ann%pw", a.title, a.form), updated) << a.title;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    for (const auto &a : accepted) {
        const std::string sent = a.sent.empty() ? a.title : a.sent;
        EXPECT_TRUE(server.waitFor([&] { return titleSent(sent); }, std::chrono::seconds(30)))
            << sent << "\n" << programLog();
    }

    // Idle clients, four from each of four addresses, hold every slot but
    // the last two, which are kept for an address that logged in recently:
    // the DJ's updates still get through, while an update from an address
    // that never logged in is closed without a reply until their deadline
    // frees the slots.
    std::vector<std::unique_ptr<DjClient>> idle;
    for (int i = 0; i < 16; ++i)
        idle.emplace_back(new DjClient(djPort, 0, testsupport::loopbackAddress(i / 4)));
    const auto updateFrom = [&](const std::string &address, const std::string &title) {
        DjClient c(djPort, 0, address);
        if (!c.send("GET /admin.cgi?mode=updinfo&pass=ann:ann%25pw&song=" + title + " HTTP/1.0\r\n\r\n"))
            return std::string();
        return c.readUntilClosed();
    };
    const std::string stranger = testsupport::loopbackAddress(9);
    // Once every idle client is in (the last ones are closed at once).
    EXPECT_TRUE(testsupport::waitUntil([&] { return updateFrom(stranger, "Held%20Out").empty(); }));
    EXPECT_EQ(DjClient::sendTitle(djPort, "ann", "ann%pw", "Known Address"), updated);
    std::string answer;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        answer = updateFrom(stranger, "After%20The%20Deadline");
        return !answer.empty();
    }, std::chrono::seconds(30)));
    EXPECT_EQ(answer, updated);
    EXPECT_TRUE(server.waitFor([&] { return titleSent("After The Deadline"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(server.waitFor([&] { return titleSent("Known Address"); }, std::chrono::seconds(30)));

    dj.leave();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find("DJ `ann' is done.") != std::string::npos; }, std::chrono::seconds(30)))
        << programLog();
    EXPECT_EQ(DjClient::sendTitle(djPort, "ann", "ann%pw", "After The Show"), notFound);
    EXPECT_EQ(run.stop(), 0);

    for (const char *refused : {"Too Early", "Wrong Password", "Wrong Name", "Held Out", "After The Show"})
        EXPECT_FALSE(titleSent(refused)) << refused;
    const std::string log = programLog();
    EXPECT_NE(log.find("[TITLEUPDATE] Invalid DJ login or password"), std::string::npos) << log;
    EXPECT_EQ(log.find("ann%pw"), std::string::npos);
    EXPECT_EQ(log.find("ann%25pw"), std::string::npos);
}

// A title goes out as it was sent, to a Ranzel and a Zarnoph server alike:
// the station's title, titles from the title server and a Zarnoph DJ's
// metadata, with a literal %, text that is not UTF-8 and character
// references; control characters, a line break too, are left out of both.
TEST(djTitleUpdateRun, everyTitleReachesEveryServerAsItWasSent)
{
    for (const char *tool : {"sox", "lame"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    const std::string song = makeMp3(dir, "m1", 4, "--ta 'Master Artist' --tt 'Master One'");
    const std::string live = makeMp3(dir, "live", 2, "");
    ASSERT_FALSE(song.empty());
    ASSERT_FALSE(live.empty());
    const std::string settings = stationSettings(dir, song);

    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    testsupport::ranzelPeer ranzel(o);
    testsupport::zarnophPeer zarnoph{testsupport::zarnophPeerOptions()};
    const int djPort = testsupport::freeTcpPortPair();
    int djPort2 = testsupport::freeTcpPort();
    while (djPort2 == djPort || djPort2 == djPort + 1)
        djPort2 = testsupport::freeTcpPort();
    const std::string config = dir.write(
        "orvid.conf",
        settings + "streamtitle=Radio 100%Dance\nadminport=" + std::to_string(testsupport::freeTcpPort()) +
            "\nadminuser=admin\nadminpassword=pw\ndjport=" + std::to_string(djPort) +
            "\ndjport2=" + std::to_string(djPort2) + "\ndjcipher=c1pher\nflashpolicyserverport=0\n"
            "djlogin_1=ann\ndjpassword_1=ann%pw\n"
            // Each title goes out as it comes, without the buffered audio's
            // delay: that delay changes with the load, and a later title
            // that falls due with an earlier one replaces it. This test is
            // about the texts, not their timing.
            "ranzelmetadatafudgefactor=-60\nzarnmetadatafudgefactor=-60\n"
            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(ranzel.port()) +
            "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n"
            "outprotocol_2=2\nserverip_2=127.0.0.1\nserverport_2=" + std::to_string(zarnoph.port()) +
            "\nzarnuserid_2=source\npassword_2=changeme\nstreamid_2=1\nencoder_2=mp3\nbitrate_2=128000\n"
            "samplerate_2=44100\nchannels_2=2\n");
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    // The Ranzel server shows the title; the Zarnoph server gets it as valid
    // UTF-8 in a frame-form document.
    const auto ranzelGot = [&](const std::string &title) {
        for (const testsupport::ranzelTitleUpdate &t : ranzel.titles()) {
            if (t.song == title)
                return true;
        }
        return false;
    };
    const auto zarnophGot = [&](const std::string &title) {
        const std::string element = "<TIT2>" + uniString::utf8(title).escapeXML().toStdString() + "</TIT2>";
        for (const testsupport::zarnophConnection &c : zarnoph.connections()) {
            for (const testsupport::zarnophTitle &t : c.titles) {
                if (t.type == 0x3902 && isWellFormedUtf8(t.text) && t.text.find(element) != std::string::npos)
                    return true;
            }
        }
        return false;
    };
    const auto everyServerGot = [&](const std::string &title) { return ranzelGot(title) && zarnophGot(title); };
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return ranzelGot("Master Artist - Master One") && zarnophGot("Master One"); }, std::chrono::seconds(60)))
        << programLog();

    {
        // A DJ without a title of its own goes out under the station's.
        djOnAir dj(djPort + 1, "ann", "ann%pw", testsupport::readFile(live));
        ASSERT_TRUE(dj.onAir()) << programLog();
        EXPECT_TRUE(testsupport::waitUntil([&] { return everyServerGot("Radio 100%Dance"); }, std::chrono::seconds(60)))
            << programLog();

        const struct {
            titleForm form;
            std::string title;
            std::string sent;  // what the servers get; the title itself when empty
        } updates[] = {
            {titleForm::djSoftware, "Mix 100%Cafe", ""},
            {titleForm::plainHttp10, "Caf\xE9 100%AB", "Caf\xC3\xA9 100%AB"},
            {titleForm::upperCaseHex, "Rock &#38; Roll &#1; <b>%41", ""},
            // One rule for control characters on every output.
            {titleForm::djSoftware, "Two\r\nLines\tTab", "TwoLinesTab"},
        };
        // Two seconds apart: of titles due in the same second an output
        // sends only the newest.
        for (const auto &u : updates) {
            EXPECT_EQ(DjClient::sendTitle(djPort, "ann", "ann%pw", u.title, u.form), updated) << u.title;
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        for (const auto &u : updates) {
            const std::string sent = u.sent.empty() ? u.title : u.sent;
            EXPECT_TRUE(testsupport::waitUntil([&] { return everyServerGot(sent); }, std::chrono::seconds(60)))
                << sent << "\n" << programLog();
        }
        dj.leave();
    }
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find("DJ `ann' is done.") != std::string::npos; }, std::chrono::seconds(30)))
        << programLog();

    // A Zarnoph DJ's metadata: Latin-1 bytes and references to control
    // characters and surrogates, read as the title server reads a title.
    testsupport::zarnophDjClient zdj(djPort2);
    ASSERT_TRUE(zdj.connected());
    std::string reply;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        reply = zdj.login("ann", "ann%pw", true);
        return reply == "ACK:2.1:Allow";
    }, std::chrono::seconds(30))) << reply << programLog();
    ASSERT_EQ(zdj.request(0x1040, "audio/mpeg"), "ACK:Ok");
    ASSERT_EQ(zdj.request(0x1002, "128000:128000"), "ACK");
    ASSERT_EQ(zdj.request(0x1004, ""), "ACK:Data transfer mode");
    const std::string show = testsupport::readFile(live);
    // The show goes on in one-second pieces while the test waits.
    std::size_t at = 0;
    const auto streamUntil = [&](const std::function<bool()> &done) {
        for (int second = 0; second < 90; ++second) {
            if (done())
                return true;
            const std::string piece = show.substr(at, 16000);
            at = at + 16000 >= show.size() ? 0 : at + 16000;
            if (!zdj.streamAudio(piece, 128000))
                return false;
        }
        return done();
    };
    const struct {
        std::string xml;
        std::string title;
    } metadata[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>Zlat\xE9in</TIT2></metadata>", "Zlat\xC3\xA9in"},
        {"<metadata><TIT2>Live&#1; 100%Cafe&#xD800;&#55296;</TIT2></metadata>", "Live 100%Cafe"},
        {"<metadata><TIT2>Caf&#233; &#x20AC; &amp;#38;</TIT2></metadata>", "Caf\xC3\xA9 \xE2\x82\xAC &#38;"},
    };
    ASSERT_TRUE(streamUntil([&] { return programLog().find("Run permission granted for `ann'",
                                                             programLog().find("DJ `ann' is done.")) !=
                                         std::string::npos; }))
        << programLog();
    // Two seconds of the show apart: of titles due in the same second an
    // output sends only the newest.
    uint16_t id = 1;
    for (const auto &m : metadata) {
        ASSERT_TRUE(zdj.sendRaw(testsupport::zarnophDjClient::frame(
            0x3902, testsupport::zarnophDjClient::fragments(id++, m.xml, 1)[0])));
        int pieces = 0;
        streamUntil([&] { return ++pieces > 2; });
    }
    for (const auto &m : metadata)
        EXPECT_TRUE(streamUntil([&] { return everyServerGot(m.title); })) << m.title << "\n" << programLog();
    EXPECT_EQ(zdj.request(0x1005, ""), "ACK:Ok");
    zdj.close();
    EXPECT_EQ(run.stop(), 0);
}

// With a cross-fade, a DJ's audio passes through the fade's delay line as a
// song's does, and so does its title: a title the DJ sends the moment it has
// taken the air reaches the server no earlier than the DJ's audio, and the
// title of the song that had just started when the DJ came is sent before
// it, not lost.
TEST(djTitleUpdateRun, withACrossFadeADJTitleFollowsItsAudioAndKeepsTheSongTitleBeforeIt)
{
    for (const char *tool : {"sox", "lame", "ffmpeg"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    const int djHz = 1000;
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "one", 440, 8, "--ta 'Song Artist' --tt 'Song One'"));
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "two", 440, 30, "--ta 'Song Artist' --tt 'Song Two'"));
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "live", djHz, 4, ""));
    const std::string settings = stationSettings(dir, dir.file("one.mp3") + "\n" + dir.file("two.mp3"));

    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    o.recordDir = dir.path();
    // Titles are stamped on the clock the audio's arrivals count on.
    o.wallClock = [] { return testsupport::steadyMs() * 1000; };
    testsupport::ranzelPeer server(o);
    const int djPort = testsupport::freeTcpPortPair();
    const std::string config =
        dir.write("orvid.conf", settings + "xfade=5\n" + djStationLines(djPort, server.port()));
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const auto arrival = [&](const std::string &title) -> int64_t {
        for (const testsupport::ranzelTitleUpdate &t : server.titles()) {
            if (t.song == title && t.status == 200)
                return t.arrivalMicroseconds / 1000;
        }
        return -1;
    };

    // The second song has begun to decode: its title waits for the fade.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find("Next file is " + dir.file("two.mp3")) != std::string::npos; },
        std::chrono::seconds(60)))
        << programLog();
    djOnAir dj(djPort + 1, "ann", "ann%pw", testsupport::readFile(dir.file("live.mp3")));
    ASSERT_TRUE(dj.onAir()) << programLog();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find("DJ `ann' takes the air") != std::string::npos; }))
        << programLog();
    EXPECT_EQ(DjClient::sendTitle(djPort, "ann", "ann%pw", "Ann Live"), updated);
    ASSERT_TRUE(server.waitFor([&] { return arrival("Ann Live") >= 0; }, std::chrono::seconds(60))) << programLog();
    // Some seconds of the DJ's audio reach the server after its title.
    const auto recorded = [&] {
        const std::vector<testsupport::ranzelSourceConnection> c = server.connections();
        return c.empty() ? uint64_t{0} : c[0].audioBytes;
    };
    const uint64_t atTitle = recorded();
    ASSERT_TRUE(server.waitFor([&] { return recorded() >= atTitle + 6 * 16000; }, std::chrono::seconds(60)))
        << programLog();
    dj.leave();
    EXPECT_EQ(run.stop(), 0);

    // The song's title went out, before the DJ's.
    const int64_t songTitle = arrival("Song Artist - Song Two");
    EXPECT_GE(songTitle, 0) << programLog();
    EXPECT_LE(songTitle, arrival("Ann Live"));

    // Where the DJ's tone begins in what the server got (half seconds of
    // 16,000 bytes of a second at 128 kbit/s), and when those bytes came.
    const std::vector<testsupport::ranzelSourceConnection> connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    const std::vector<testsupport::toneRun> runs = testsupport::allToneRuns(connections[0].audioFile, {440, djHz});
    int halvesBefore = 0;
    bool djFound = false;
    for (const testsupport::toneRun &r : runs) {
        if (r.hz == djHz) {
            djFound = true;
            break;
        }
        halvesBefore += r.halves;
    }
    ASSERT_TRUE(djFound) << testsupport::describe(runs);
    const uint64_t djBytes = static_cast<uint64_t>(halvesBefore) * 8000;
    int64_t djAudioArrived = -1;
    for (const auto &a : connections[0].arrivals) {
        if (a.second >= djBytes) {
            djAudioArrived = a.first;
            break;
        }
    }
    ASSERT_GE(djAudioArrived, 0);
    // Half a second for the tone's resolution and the fade's mixing, which
    // count its start late; the title comes about 1.75 s after its audio
    // (the server's estimated buffer), while a title not held by the fade
    // would come some 3 s before it.
    EXPECT_GE(arrival("Ann Live"), djAudioArrived - 500) << testsupport::describe(runs);
}
