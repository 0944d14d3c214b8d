// The calendar in the running program: one-off playlist, DJ and relay
// events that start about 20 s after the program and last 30 s, beside a
// weekly event a month away. The test server's titles show the event's song
// and then the master playlist again, the DJ manager's debug lines show the
// DJ's slot, and the calendar file written at exit holds the weekly event.
// Events that run on from one window into the next are run on the real
// clock (time-periodic windows) and on the program's clock shifted by a
// preloaded library, libfaketime (shortly before midnight, or stepped a day
// ahead), its monotonic clock left real.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/djClientPeer.h"
#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/toneTrack.h"

using testsupport::runCommand;

namespace {

const std::chrono::seconds eventPatience(90);

// The local time of a log line ("yyyy-mm-dd hh:mm:ss\t..."); -1 when none.
std::time_t lineTime(const std::string &line)
{
    std::tm tm{};
    if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// The time of the first line of the log that holds the text; -1 when none.
std::time_t firstLineWith(const std::string &log, const std::string &text)
{
    const std::size_t at = log.find(text);
    if (at == std::string::npos)
        return -1;
    const std::size_t begin = log.rfind('\n', at);
    return lineTime(log.substr(begin == std::string::npos ? 0 : begin + 1));
}

bool makeSong(const testsupport::TempDir &dir, const std::string &name, const std::string &artist,
              const std::string &title, int hz)
{
    const std::string wav = dir.file(name + ".wav");
    return runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + wav + "' synth 4 sine " + std::to_string(hz) +
                      " gain -9")
                   .exitCode == 0 &&
           runCommand("lame --quiet -b 128 --ta '" + artist + "' --tt '" + title + "' '" + wav + "' '" +
                      dir.file(name + ".mp3") + "'")
                   .exitCode == 0;
}

// A station that plays the master list and streams MP3 to the test server on
// port, with the calendar's playlist event list "show" at show.
std::string playlistEventConfig(const testsupport::TempDir &dir, const std::string &master, const std::string &show,
                                const std::string &calendar, int port)
{
    return dir.write(
        "orvid.conf",
        "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
            "\nshuffle=0\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
            "\ncalendarfile=" + calendar + "\ncalendarrewrite=0\nconfigrewrite=0\ncalendardebug=1\n"
            "adminport=" + std::to_string(testsupport::freeTcpPort()) +
            "\nadminuser=admin\nadminpassword=pw\ndjport=0\ndjport2=0\nflashpolicyserverport=0\n"
            "playlistfilename_1=show\nplaylistfilepath_1=" + show +
            "\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(port) +
            "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");
}

// A station whose master list plays "Master Artist - Master One" and
// "- Master Two" and whose calendar holds one looping playlist event for the
// list "show" ("Event Artist - Event Song" and "- Event Song Two") at the
// priority given, with the <calendar>
// attributes given: its configuration file, streaming to port. Empty when a
// song could not be made.
std::string playlistEventStation(const testsupport::TempDir &dir, int priority, const std::string &calendarAttributes,
                                 int port)
{
    // Two songs a list: a title goes out once a play, and a title that
    // repeats the one before it is not sent again, so titles keep coming
    // with every song only where songs take turns.
    if (!makeSong(dir, "m1", "Master Artist", "Master One", 440) ||
        !makeSong(dir, "m2", "Master Artist", "Master Two", 550) ||
        !makeSong(dir, "e1", "Event Artist", "Event Song", 660) ||
        !makeSong(dir, "e2", "Event Artist", "Event Song Two", 770))
        return std::string();
    const std::string master = dir.write("master.lst", dir.file("m1.mp3") + "\n" + dir.file("m2.mp3") + "\n");
    const std::string show = dir.write("show.lst", dir.file("e1.mp3") + "\n" + dir.file("e2.mp3") + "\n");
    const std::string calendar = dir.write(
        "calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n"
                        "<event type=\"playlist\"><playlist loopatend=\"1\" shuffle=\"0\" priority=\"" +
                            std::to_string(priority) + "\">show</playlist><calendar " + calendarAttributes +
                            "/></event>\n</eventlist>\n");
    return playlistEventConfig(dir, master, show, calendar, port);
}

// When the first title beginning with prefix reached the server after
// fromMicroseconds; -1 when none has.
int64_t firstTitleAfter(const testsupport::ranzelPeer &server, const std::string &prefix, int64_t fromMicroseconds)
{
    for (const testsupport::ranzelTitleUpdate &t : server.titles()) {
        if (t.song.rfind(prefix, 0) == 0 && t.arrivalMicroseconds > fromMicroseconds)
            return t.arrivalMicroseconds;
    }
    return -1;
}

// A DJ's show: a 1000 Hz tone of that many seconds as 128 kbit/s MP3, made
// beside the test's files; its bytes, or nothing when a tool failed.
std::string makeShow(const testsupport::TempDir &dir, int seconds)
{
    const std::string wav = dir.file("show.wav");
    if (runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + wav + "' synth " + std::to_string(seconds) +
                   " sine 1000 gain -9")
                .exitCode != 0 ||
        runCommand("lame --quiet -b 128 '" + wav + "' '" + dir.file("show.mp3") + "'").exitCode != 0)
        return std::string();
    return testsupport::readFile(dir.file("show.mp3"));
}

} // namespace

TEST(calendarRun, EventsSwitchTheirSourcesOnAndOffOnTime)
{
    for (const char *tool : {"sox", "lame", "xmllint"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(makeSong(dir, "m1", "Master Artist", "Master One", 440));
    ASSERT_TRUE(makeSong(dir, "m2", "Master Artist", "Master Two", 550));
    ASSERT_TRUE(makeSong(dir, "e1", "Event Artist", "Event Song", 660));
    const std::string master = dir.write("master.lst", dir.file("m1.mp3") + "\n" + dir.file("m2.mp3") + "\n");
    const std::string show = dir.write("show.lst", dir.file("e1.mp3") + "\n");

    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    testsupport::ranzelPeer server(o);

    // The events begin once the program surely reads its calendar and
    // streams, even where it starts slowly (under an emulator, on a loaded
    // machine): an event that ended before the program started never runs.
    const std::time_t start =
        std::time(nullptr) +
        std::chrono::duration_cast<std::chrono::seconds>(testsupport::scaled(std::chrono::seconds(20))).count();
    const std::time_t end = start + 30;
    const std::string when = "startdate=\"" + testsupport::localTimeText(start, "%Y/%m/%d") + "\" starttime=\"" +
                             testsupport::localTimeText(start, "%H:%M:%S") + "\" duration=\"00:00:30\"";
    const std::time_t monthAway = start + 31 * 86400;
    std::tm far{};
    localtime_r(&monthAway, &far);
    // Written unpadded: the rewritten file pads it.
    const std::string farDate = std::to_string(far.tm_year + 1900) + "/" + std::to_string(far.tm_mon + 1) + "/" +
                                std::to_string(far.tm_mday);
    const std::string calendar = dir.write(
        "calendar.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n"
        "<event type=\"playlist\"><playlist loopatend=\"1\" shuffle=\"0\" priority=\"5\">show</playlist>"
        "<calendar " + when + "/></event>\n"
        "<event type=\"dj\"><dj archive=\"0\">ann</dj><calendar " + when + "/></event>\n"
        "<event type=\"relay\"><relay priority=\"2\" url=\"http://127.0.0.1:9/relay\"/><calendar " + when +
            "/></event>\n"
        "<event type=\"dj\"><dj archive=\"1\">ann</dj><calendar startdate=\"" + farDate +
            "\" starttime=\"8:5:0\" duration=\"1:0:0\" repeat=\"127\"/></event>\n"
        "</eventlist>\n");
    const std::string config = dir.write(
        "orvid.conf",
        "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
            "\nshuffle=0\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
            "\ncalendarfile=" + calendar + "\ncalendarrewrite=1\nconfigrewrite=0\ncalendardebug=1\ndjdebug=1\n"
            "adminport=" + std::to_string(testsupport::freeTcpPort()) +
            "\nadminuser=admin\nadminpassword=pw\ndjport=0\ndjport2=0\nflashpolicyserverport=0\n"
            "playlistfilename_1=show\nplaylistfilepath_1=" + show + "\ndjlogin_1=ann\ndjpassword_1=annpw\n"
            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server.port()) +
            "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const auto titleAfter = [&](const std::string &prefix, int64_t fromMicroseconds,
                                testsupport::ranzelTitleUpdate &found) {
        for (const testsupport::ranzelTitleUpdate &t : server.titles()) {
            if (t.song.rfind(prefix, 0) == 0 && t.arrivalMicroseconds >= fromMicroseconds) {
                found = t;
                return true;
            }
        }
        return false;
    };

    testsupport::ranzelTitleUpdate event, back;
    ASSERT_TRUE(server.waitFor([&] { return titleAfter("Master Artist - ", 0, back); }, eventPatience))
        << programLog();
    ASSERT_TRUE(server.waitFor([&] { return titleAfter("Event Artist - Event Song", 0, event); },
                               std::chrono::seconds(120)))
        << programLog();
    EXPECT_LE(event.arrivalMicroseconds, (static_cast<int64_t>(start) + 60) * 1000000);
    EXPECT_GE(event.arrivalMicroseconds, (static_cast<int64_t>(start) - 1) * 1000000);
    const int64_t endMicroseconds = static_cast<int64_t>(end) * 1000000;
    ASSERT_TRUE(server.waitFor([&] { return titleAfter("Master Artist - ", endMicroseconds, back); },
                               std::chrono::seconds(120)))
        << programLog();
    EXPECT_LE(back.arrivalMicroseconds, (static_cast<int64_t>(end) + 60) * 1000000);
    EXPECT_EQ(run.stop(eventPatience), 0);

    // The DJ's slot, from the DJ manager's debug lines.
    const std::string log = programLog();
    const std::time_t enabled = firstLineWith(log, "[DJMGR] DJ `ann' enabled. Archive flag is false");
    const std::time_t disabled = firstLineWith(log, "[DJMGR] DJ `ann' disabled");
    EXPECT_GE(enabled, start) << log;
    EXPECT_LE(enabled, start + 10) << log;
    EXPECT_GE(disabled, end) << log;
    EXPECT_LE(disabled, end + 10) << log;
    // The relay event ran its slot too (the relay itself only keeps the request).
    EXPECT_NE(log.find("[CALENDARMGR] id=3 non-repeating event activating."), std::string::npos);
    EXPECT_NE(log.find("[CALENDARMGR] id=3 Deactivating. duration exceeded"), std::string::npos);

    // The file written at exit is well-formed and holds the weekly event.
    EXPECT_EQ(runCommand("xmllint --noout '" + calendar + "'", true).exitCode, 0);
    EXPECT_EQ(testsupport::readFile(calendar),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n<event type=\"dj\">\n"
              "<dj archive=\"1\">ann</dj>\n<calendar starttime=\"08:05:00\" startdate=\"" +
                  testsupport::localTimeText(monthAway, "%Y/%m/%d") + "\" duration=\"01:00:00\" repeat=\"127\"/>\n</event>\n"
                  "</eventlist>\n");
}

// A calendar file with bad events: each is skipped alone and named in the
// log, the DJs' slots stay, and neither /writeconfig nor the stop's rewrite
// saves over the file, so the next start reads the same file. Relay urls
// reach the log without a login or query, and the admin API refuses a relay
// url with a login.
TEST(calendarRun, ABadEventIsSkippedAloneAndTheFileIsNeverSavedOver)
{
    for (const char *tool : {"sox", "curl"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    const std::string song = dir.file("song.wav");
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + song + "' synth 5 sine 440 gain -9").exitCode, 0);
    const std::string master = dir.write("master.lst", song + "\n");
    const std::string allDay = "<calendar starttime=\"00:00:00\" duration=\"23:59:59\" repeat=\"127\"/>";
    const std::string content =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n"
        "<event type=\"dj\"><dj archive=\"0\">ann</dj>" + allDay + "</event>\n"
        "<event type=\"playlist\"><playlist priority=\"5\">bad&#10;name</playlist>" + allDay + "</event>\n"
        "<event type=\"relay\"><relay url=\"http://u:RELAYPW@127.0.0.1:9/x?pass=QUERYPW\"/>"
        "<calendar startdate=\"2099/01/01\" starttime=\"08:00:00\" duration=\"01:00:00\"/></event>\n"
        "<event type=\"dj\"><dj archive=\"0\">bob</dj>" + allDay + "</event>\n"
        "</eventlist>\n";
    const std::string calendar = dir.write("calendar.xml", content);
    const int adminPort = testsupport::freeTcpPort();
    const std::string config = dir.write(
        "orvid.conf",
        "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
            "\nshuffle=0\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
            "\ncalendarfile=" + calendar + "\ncalendarrewrite=1\nconfigrewrite=0\n"
            "adminport=" + std::to_string(adminPort) +
            "\nadminuser=admin\nadminpassword=adminPw7x\ndjport=0\ndjport2=0\nflashpolicyserverport=0\n"
            "djlogin_1=ann\ndjpassword_1=annpw\ndjlogin_2=bob\ndjpassword_2=bobpw\n");
    const std::string admin = "http://127.0.0.1:" + std::to_string(adminPort) + "/";
    const auto api = [&](const std::string &body) {
        return runCommand("curl -s -m 30 -u admin:adminPw7x --data-binary '" + body + "' " + admin + "api").output;
    };
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const auto adminAnswers = [&] { return runCommand("curl -s -o /dev/null " + admin).exitCode == 0; };

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "start after the stop");
        testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
        ASSERT_TRUE(testsupport::waitUntil(adminAnswers, eventPatience)) << programLog();
        // The DJs' events stay; the bad ones are gone.
        std::string reply = api("op=listevents&seq=1");
        EXPECT_NE(reply.find(">ann</dj>"), std::string::npos) << reply;
        EXPECT_NE(reply.find(">bob</dj>"), std::string::npos) << reply;
        EXPECT_EQ(testsupport::occurrences(reply, "<event "), 2u) << reply;

        // A relay url with a login is refused, whether its "@" is written
        // as it is or as %40; one with a query is taken.
        reply = api("op=addevent&seq=2&type=relay&startdate=2099/01/01&starttime=08:00:00&duration=01:00:00"
                    "&url=http%3A%2F%2Fu%3AAPIPW%40127.0.0.1%3A9%2Flive");
        EXPECT_NE(reply.find("<error>Url holds an &quot;@&quot;: the relay cannot log in with a name and password"),
                  std::string::npos)
            << reply;
        reply = api("op=addevent&seq=2&type=relay&startdate=2099/01/01&starttime=08:00:00&duration=01:00:00"
                    "&url=http%3A%2F%2Fu%3AAPIPW%2540127.0.0.1%3A24100%2F");
        EXPECT_NE(reply.find("<error>Url holds &quot;%40&quot; before its path"), std::string::npos) << reply;
        reply = api("op=addevent&seq=3&type=relay&startdate=2099/01/01&starttime=08:00:00&duration=01:00:00"
                    "&url=http%3A%2F%2F127.0.0.1%3A9%2Flive%3Fpass%3DAPIQUERYPW");
        EXPECT_NE(reply.find("<id>"), std::string::npos) << reply;
        EXPECT_EQ(testsupport::occurrences(api("op=listevents&seq=4"), "<event "), 3u);

        // /writeconfig answers with the line the log got: it left the
        // calendar file as it is.
        const testsupport::CommandResult written =
            runCommand("curl -s -w ' %{http_code}' -u admin:adminPw7x " + admin + "writeconfig");
        EXPECT_NE(written.output.find("<body>The calendar file " + calendar +
                                      " was not read completely at the start (see the lines on its entries then), "
                                      "so it is not written over"),
                  std::string::npos)
            << written.output;
        EXPECT_NE(written.output.find("</body></html> 409"), std::string::npos) << written.output;
        EXPECT_EQ(testsupport::readFile(calendar), content);
        EXPECT_EQ(run.stop(eventPatience), 0);
        EXPECT_EQ(testsupport::readFile(calendar), content);
        EXPECT_FALSE(std::filesystem::exists(calendar + ".bak"));

        // Each start's log (the next start rotates it away).
        const std::string log = programLog();
        EXPECT_EQ(testsupport::occurrences(log, "[CALENDARMGR] Bad entry. Invalid characters in playlist name "
                                                "(playlist bad\\nname). Skipping entry number 1"),
                  1u)
            << log;
        EXPECT_EQ(testsupport::occurrences(log, "[CALENDARMGR] Bad entry. Url holds an \"@\""), 1u) << log;
        EXPECT_NE(log.find("(relay http://127.0.0.1:9/x). Skipping entry number 2"), std::string::npos) << log;
        EXPECT_EQ(testsupport::occurrences(log, "[CALENDARMGR] The calendar file " + calendar +
                                                " was not read completely at the start"),
                  2u)
            << log;
        EXPECT_EQ(testsupport::occurrences(log, "[CALENDARMGR] Adding relay event: m_url=http://127.0.0.1:9/live "),
                  1u)
            << log;
        for (const char *secret : {"RELAYPW", "QUERYPW", "APIPW", "APIQUERYPW"})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    }
}

// Two slots of one DJ that overlap: a DJ on the air in both stays on when
// the first ends and is taken off only when the second ends.
TEST(calendarRun, OverlappingDJSlotsKeepTheDJOnUntilTheLastEnds)
{
    for (const char *tool : {"sox", "lame"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(makeSong(dir, "m1", "Master Artist", "Master One", 440));
    const std::string master = dir.write("master.lst", dir.file("m1.mp3") + "\n");
    const std::string show = makeShow(dir, 60);
    ASSERT_FALSE(show.empty());

    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    testsupport::ranzelPeer server(o);
    // The first slot from start for 8 s, the second from start + 4 s for
    // 12 s.
    const std::time_t start =
        std::time(nullptr) +
        std::chrono::duration_cast<std::chrono::seconds>(testsupport::scaled(std::chrono::seconds(10))).count();
    const std::time_t firstEnd = start + 8;
    const std::time_t secondEnd = start + 16;
    const auto slot = [](std::time_t from, const char *duration) {
        return "<event type=\"dj\"><dj archive=\"0\">ann</dj><calendar startdate=\"" +
               testsupport::localTimeText(from, "%Y/%m/%d") + "\" starttime=\"" +
               testsupport::localTimeText(from, "%H:%M:%S") + "\" duration=\"" + duration + "\"/></event>\n";
    };
    const std::string calendar =
        dir.write("calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n" +
                                      slot(start, "00:00:08") + slot(start + 4, "00:00:12") + "</eventlist>\n");
    const int djPort = testsupport::freeTcpPortPair();
    const std::string config = dir.write(
        "orvid.conf",
        "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
            "\nshuffle=0\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
            "\ncalendarfile=" + calendar + "\ncalendarrewrite=0\nconfigrewrite=0\ncalendardebug=1\ndjdebug=1\n"
            "adminport=" + std::to_string(testsupport::freeTcpPort()) +
            "\nadminuser=admin\nadminpassword=pw\ndjport=" + std::to_string(djPort) +
            "\ndjport2=0\nflashpolicyserverport=0\ndjlogin_1=ann\ndjpassword_1=annpw\n"
            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server.port()) +
            "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::occurrences(programLog(), "[DJMGR] DJ `ann' enabled.") == 2; }, eventPatience))
        << programLog();
    std::time_t closedAt = -1;
    {
        testsupport::DjClient dj(djPort + 1);
        ASSERT_TRUE(dj.connected());
        ASSERT_TRUE(dj.login("ann", "annpw", true));
        ASSERT_EQ(dj.readAtLeast(4).rfind("OK2", 0), 0u) << programLog();
        ASSERT_TRUE(dj.headers({"icy-name:Ann live", "content-type:audio/mpeg", "icy-br:128"}));
        // A second of audio at a time, until the station ends the show.
        for (std::size_t at = 0; at < show.size(); at += 16000) {
            if (!dj.sendAtBitRate(show.substr(at, 16000), 128000)) {
                closedAt = std::time(nullptr);
                break;
            }
        }
    }
    EXPECT_EQ(run.stop(eventPatience), 0);
    const std::string log = programLog();
    ASSERT_NE(closedAt, -1) << "the show was not ended\n" << log;
    EXPECT_GE(closedAt, secondEnd) << "first slot ended " << firstEnd << "\n" << log;
    // The first slot's end only closed it; the second's disabled the DJ.
    const std::size_t firstOff = log.find("[CALENDARMGR] id=1 Deactivating. duration exceeded");
    const std::size_t secondOff = log.find("[CALENDARMGR] id=2 Deactivating. duration exceeded");
    const std::size_t disabled = log.find("[DJMGR] DJ `ann' disabled");
    ASSERT_NE(secondOff, std::string::npos) << log;
    EXPECT_LT(firstOff, log.find("[DJMGR] DJ `ann' slot closed. Open calendar slots: 1")) << log;
    EXPECT_LT(secondOff, disabled) << log;
    EXPECT_NE(disabled, std::string::npos) << log;
}

// A daily DJ slot that began 23 hours before the start and ends 30 minutes
// after it (on most hours of the day the one of the day before): the
// station takes it up at its start, before its DJ port opens, so a DJ who
// logs in the moment the port takes connections is let in.
TEST(calendarRun, ASlotBegunBeforeTheStartIsTakenUp)
{
    testsupport::TempDir dir;
    const std::string wav = dir.file("m1.wav");
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + wav + "' synth 5 sine 440 gain -9").exitCode, 0);
    const std::string master = dir.write("master.lst", wav + "\n");
    const std::time_t began = std::time(nullptr) - 23 * 3600;
    const std::string calendar = dir.write(
        "calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n"
                        "<event type=\"dj\"><dj archive=\"0\">ann</dj><calendar starttime=\"" +
                            testsupport::localTimeText(began, "%H:%M:%S") +
                            "\" duration=\"23:30:00\" repeat=\"127\"/></event>\n</eventlist>\n");
    const int djPort = testsupport::freeTcpPortPair();
    const std::string config = dir.write(
        "orvid.conf",
        "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
            "\nshuffle=0\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
            "\ncalendarfile=" + calendar + "\ncalendarrewrite=0\nconfigrewrite=0\ndjdebug=1\n"
            "adminport=" + std::to_string(testsupport::freeTcpPort()) +
            "\nadminuser=admin\nadminpassword=pw\ndjport=" + std::to_string(djPort) +
            "\ndjport2=0\nflashpolicyserverport=0\ndjlogin_1=ann\ndjpassword_1=annpw\n");
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    {
        std::unique_ptr<testsupport::DjClient> dj;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                dj = std::make_unique<testsupport::DjClient>(djPort + 1);
                return dj->connected();
            },
            eventPatience))
            << programLog();
        ASSERT_TRUE(dj->login("ann", "annpw", true));
        EXPECT_EQ(dj->readAtLeast(3).rfind("OK2", 0), 0u) << programLog();
    }
    EXPECT_EQ(run.stop(eventPatience), 0);
}

// A time-periodic playlist event whose windows touch (every 20 s for 20 s)
// runs on from window to window: once its song is on the air, the test
// server hears no song of the master list for two more windows, and the log
// never tells of a list the playlist manager no longer held.
TEST(calendarRun, APlaylistEventRunsOnThroughWindowsThatTouch)
{
    for (const char *tool : {"sox", "lame"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    testsupport::ranzelPeer server(o);
    const std::string config = playlistEventStation(
        dir, 5, "starttime=\"00:00:20\" duration=\"00:00:20\" timeoffset=\"00:00:00\" repeat=\"128\"", server.port());
    ASSERT_FALSE(config.empty());

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const auto firstAfter = [&](const std::string &prefix, int64_t fromMicroseconds) {
        return firstTitleAfter(server, prefix, fromMicroseconds);
    };
    int64_t onAir = -1;
    ASSERT_TRUE(server.waitFor([&] { return (onAir = firstAfter("Event Artist - ", 0)) >= 0; }, eventPatience))
        << programLog();
    // Two more windows end while the show plays on; titles keep coming
    // with every song, so a later one shows that the station still streams.
    const int64_t watchedUntil = onAir + 45 * 1000000;
    ASSERT_TRUE(server.waitFor([&] { return firstAfter("", watchedUntil) >= 0; }, std::chrono::seconds(120)))
        << programLog();
    EXPECT_EQ(run.stop(eventPatience), 0);
    const int64_t masterBack = firstAfter("Master Artist - ", onAir);
    const std::string log = programLog();
    EXPECT_TRUE(masterBack < 0 || masterBack > watchedUntil)
        << "the master list came back " << (masterBack - onAir) / 1000000 << " s after the show began\n"
        << log;
    EXPECT_NE(log.find("[CALENDARMGR] id=1 duration exceeded; runs on in the window open now"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Could not deactivate playlist"), std::string::npos) << log;
}

// The abort from outside while two windows of a time-periodic playlist
// event are open (every 20 s for 30 s, on the real clock): the list goes
// off the air and the master list comes back; the event does not run on
// into the window that opened before the abort, and the answer names what
// it stopped.
TEST(calendarRun, AnAbortHoldsWhileTheEventsWindowsOverlap)
{
    for (const char *tool : {"sox", "lame", "curl"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    testsupport::ranzelPeer server(o);
    const std::string config =
        playlistEventStation(dir, 10, "starttime=\"00:00:20\" duration=\"00:00:30\" repeat=\"128\"", server.port());
    ASSERT_FALSE(config.empty());
    const std::string configText = testsupport::readFile(config);
    const std::size_t portAt = configText.find("adminport=") + 10;
    const std::string admin =
        "http://127.0.0.1:" + configText.substr(portAt, configText.find('\n', portAt) - portAt) + "/api";

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    ASSERT_TRUE(server.waitFor([&] { return firstTitleAfter(server, "Event Artist - ", 0) >= 0; }, eventPatience))
        << programLog();
    // Into the first seconds of a window, while the one before is still
    // open (the windows start at every multiple of 20 s of the day).
    const auto phase = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count() %
               20;
    };
    ASSERT_TRUE(testsupport::waitUntil([&] { return phase() >= 1 && phase() <= 4; }, std::chrono::seconds(60)));
    const int64_t abortedAt =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string reply =
        runCommand("curl -s -m 30 -u admin:pw --data-binary 'op=abortevent&seq=1&id=1' " + admin).output;
    EXPECT_NE(reply.find("<event>\n<id>1</id>\n<stopped>playlist show</stopped>\n<windowend>"), std::string::npos)
        << reply;
    // The song playing at the abort ends and the master list follows, in
    // the seconds before the next window opens.
    EXPECT_TRUE(server.waitFor([&] { return firstTitleAfter(server, "Master Artist - ", abortedAt) >= 0; },
                               eventPatience))
        << programLog();
    EXPECT_EQ(run.stop(eventPatience), 0);
    const std::string log = programLog();
    EXPECT_NE(log.find("[CALENDARMGR] Aborted event id=1, stopped playlist show"), std::string::npos) << log;
}

// An abort from outside holds across a restart until the event's window
// ends: a daily playlist event whose window of 30 s began as the station
// started is on the air, is aborted and the station restarted at once
// (op=restart); the restarted station does not take the window up again,
// and the master list plays to the window's end and after it.
TEST(calendarRun, AnAbortHoldsAcrossARestartUntilTheWindowEnds)
{
    for (const char *tool : {"sox", "lame", "curl"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    testsupport::ranzelPeer server(o);
    const std::time_t began = std::time(nullptr) - 2;
    const int64_t windowEnd = (static_cast<int64_t>(began) + 30) * 1000000;
    const std::string config = playlistEventStation(
        dir, 10,
        "starttime=\"" + testsupport::localTimeText(began, "%H:%M:%S") + "\" duration=\"00:00:30\" repeat=\"127\"",
        server.port());
    ASSERT_FALSE(config.empty());
    const std::string configText = testsupport::readFile(config);
    const std::size_t portAt = configText.find("adminport=") + 10;
    const std::string admin =
        "http://127.0.0.1:" + configText.substr(portAt, configText.find('\n', portAt) - portAt) + "/api";
    const auto api = [&](const std::string &form) {
        return runCommand("curl -s -m 30 -u admin:pw --data-binary '" + form + "' " + admin).output;
    };

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    ASSERT_TRUE(server.waitFor([&] { return firstTitleAfter(server, "Event Artist - ", 0) >= 0; }, eventPatience))
        << programLog();
    const std::string reply = api("op=abortevent&seq=1&id=1");
    EXPECT_NE(reply.find("<event>\n<id>1</id>\n<stopped>playlist show</stopped>\n<windowend>"), std::string::npos)
        << reply;
    EXPECT_EQ(api("op=restart&seq=2").find("<error>"), std::string::npos);
    // What the restarted station sends comes after its output connected
    // again; the station before it is gone by then.
    ASSERT_TRUE(server.waitFor([&] { return server.connections().size() >= 2; }, eventPatience)) << programLog();
    const int64_t restarted = server.connections()[1].acceptedMicroseconds;
    ASSERT_LT(restarted + 8 * 1000000, windowEnd) << "the restart came too late in the window to tell";
    // Titles keep coming after the window's end: the station still streams.
    ASSERT_TRUE(server.waitFor([&] { return firstTitleAfter(server, "", windowEnd + 1000000) >= 0; },
                               std::chrono::seconds(90)))
        << programLog();
    EXPECT_EQ(run.stop(eventPatience), 0);
    const std::string log = programLog();
    const int64_t eventAgain = firstTitleAfter(server, "Event Artist - ", restarted);
    EXPECT_LT(eventAgain, 0) << "the event came back " << (eventAgain - restarted) / 1000000
                             << " s after the restart, " << (windowEnd - eventAgain) / 1000000
                             << " s before its window ended\n"
                             << log;
    EXPECT_GE(firstTitleAfter(server, "Master Artist - ", restarted), 0) << log;
    EXPECT_NE(log.find("[CALENDARMGR] The event id=1 was aborted before the restart"), std::string::npos) << log;
}

// A time-periodic DJ event whose windows touch (every 8 s for 8 s): the DJ
// on the air streams across three borders of its windows and is never
// closed, never loses the air, and the slot is never disabled.
TEST(calendarRun, ADJSlotRunsOnThroughWindowsThatTouch)
{
    for (const char *tool : {"sox", "lame"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(makeSong(dir, "m1", "Master Artist", "Master One", 440));
    const std::string master = dir.write("master.lst", dir.file("m1.mp3") + "\n");
    const std::string show = makeShow(dir, 30);
    ASSERT_FALSE(show.empty());

    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    testsupport::ranzelPeer server(o);
    const std::string calendar = dir.write(
        "calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n"
                        "<event type=\"dj\"><dj archive=\"0\">ann</dj><calendar starttime=\"00:00:08\" "
                        "duration=\"00:00:08\" timeoffset=\"00:00:00\" repeat=\"128\"/></event>\n</eventlist>\n");
    const int djPort = testsupport::freeTcpPortPair();
    const std::string config = dir.write(
        "orvid.conf",
        "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
            "\nshuffle=0\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
            "\ncalendarfile=" + calendar + "\ncalendarrewrite=0\nconfigrewrite=0\ncalendardebug=1\ndjdebug=1\n"
            "adminport=" + std::to_string(testsupport::freeTcpPort()) +
            "\nadminuser=admin\nadminpassword=pw\ndjport=" + std::to_string(djPort) +
            "\ndjport2=0\nflashpolicyserverport=0\ndjlogin_1=ann\ndjpassword_1=annpw\n"
            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server.port()) +
            "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find("[DJMGR] DJ `ann' enabled.") != std::string::npos; }, eventPatience))
        << programLog();
    bool closed = false;
    {
        testsupport::DjClient dj(djPort + 1);
        ASSERT_TRUE(dj.connected());
        ASSERT_TRUE(dj.login("ann", "annpw", true));
        ASSERT_EQ(dj.readAtLeast(4).rfind("OK2", 0), 0u) << programLog();
        ASSERT_TRUE(dj.headers({"icy-name:Ann live", "content-type:audio/mpeg", "icy-br:128", "icy-genre:x"}));
        // A second of audio at a time: 30 s cross at least three borders.
        for (std::size_t at = 0; at < show.size() && !closed; at += 16000)
            closed = !dj.sendAtBitRate(show.substr(at, 16000), 128000);
        // The show held the air to its end: it took it and never gave it
        // back while it streamed.
        const std::string during = programLog();
        EXPECT_NE(during.find("[DJPROTOCOLRANZEL] DJ `ann' takes the air"), std::string::npos) << during;
        EXPECT_EQ(during.find("[DJPROTOCOLRANZEL] DJ `ann' gives the air back"), std::string::npos) << during;
    }
    EXPECT_EQ(run.stop(eventPatience), 0);
    const std::string log = programLog();
    EXPECT_FALSE(closed) << log;
    EXPECT_GE(testsupport::occurrences(log, "[CALENDARMGR] id=1 duration exceeded; runs on in the window open now"),
              3u)
        << log;
    EXPECT_EQ(log.find("[DJMGR] DJ `ann' disabled"), std::string::npos) << log;
}

namespace {

// How a relay event's window comes to an end while the next one is open:
// time-periodic windows that touch, on the real clock; weekly windows that
// touch at midnight, or a step of the system clock a day ahead, on the
// program's clock shifted by a preloaded library (monotonic time stays
// real). Each case gives the calendar's one relay event (its url left as
// RELAYURL) for the program's clock at its start.
struct runOnCase {
    const char *name;
    bool fakedClock;
    // The program's clock steps a day ahead once the relay is on the air,
    // and later another day, past the event's last window, which ends it.
    bool clockStep;
    std::string (*calendar)(std::time_t programNow);
    // How many seconds the program's clock runs ahead of the real one.
    std::time_t (*offset)(std::time_t realNow);
    int bordersCrossed;  // windows that end while the relay is on the air
};

void PrintTo(const runOnCase &c, std::ostream *out) { *out << c.name; }

class relayEventRunOn : public ::testing::TestWithParam<runOnCase> {};

std::string relayEventXml(const std::string &calendarAttributes)
{
    return "<event type=\"relay\"><relay priority=\"2\" url=\"RELAYURL\"/><calendar " + calendarAttributes +
           "/></event>\n";
}

// The weekly days bit (Sunday 1 ... Saturday 64) of the local day of t.
int weekdayBit(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    return 1 << tm.tm_wday;
}

// The lead the program has before the faked midnight: time to start and
// put the relay on the air.
std::time_t leadBeforeMidnight()
{
    return std::chrono::duration_cast<std::chrono::seconds>(testsupport::scaled(std::chrono::seconds(25))).count();
}

// The shift that sets the program's clock leadBeforeMidnight() before the
// next local midnight.
std::time_t shortlyBeforeMidnight(std::time_t realNow)
{
    std::tm tm{};
    localtime_r(&realNow, &tm);
    tm.tm_hour = 24;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return std::mktime(&tm) - leadBeforeMidnight() - realNow;
}

// The calendar attributes of windows that are the whole of the day of
// programNow and of the day that follows.
std::string twoWholeDays(std::time_t programNow)
{
    return "starttime=\"00:00:00\" duration=\"24:00:00\" repeat=\"" +
           std::to_string(weekdayBit(programNow) | weekdayBit(programNow + leadBeforeMidnight() + 10)) + "\"";
}

const runOnCase runOnCases[] = {
    {"timePeriodicWindowsThatTouch", false, false,
     [](std::time_t) {
         return relayEventXml("starttime=\"00:00:10\" duration=\"00:00:10\" timeoffset=\"00:00:00\" repeat=\"128\"");
     },
     [](std::time_t) -> std::time_t { return 0; }, 2},
    // The event's windows are the whole of the day the program starts in
    // and of the next: the one began at midnight, the other opens at the
    // next, shortly after the start.
    {"weeklyWindowsThatTouchAtMidnight", true, false,
     [](std::time_t programNow) { return relayEventXml(twoWholeDays(programNow)); }, shortlyBeforeMidnight, 1},
    // On the day of the start and the next, from an hour before the start
    // for two hours: the step a day ahead lands in the next day's window.
    {"aClockStepIntoTheNextWindow", true, true,
     [](std::time_t programNow) {
         const std::time_t windowStart = programNow - 3600;
         return relayEventXml("starttime=\"" + testsupport::localTimeText(windowStart, "%H:%M:%S") +
                              "\" duration=\"02:00:00\" repeat=\"" +
                              std::to_string(weekdayBit(windowStart) | weekdayBit(windowStart + 86400)) + "\"");
     },
     [](std::time_t) -> std::time_t { return 0; }, 1},
};

// Sets the variables that shift the clock of the program started while it
// lives: the preloaded library reads the shift from a file, again at most a
// second after it changed. In the sanitizer builds the library comes ahead
// of the sanitizer runtime, which works with it (AddressSanitizer is told
// not to insist on coming first).
class shiftedProgramClock {
public:
    shiftedProgramClock(const std::string &library, const std::string &offsetFile)
    {
        setenv("LD_PRELOAD", library.c_str(), 1);
        setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
        setenv("FAKETIME_TIMESTAMP_FILE", offsetFile.c_str(), 1);
        setenv("FAKETIME_CACHE_DURATION", "1", 1);
        const char *asan = getenv("ASAN_OPTIONS");
        m_hadAsanOptions = asan != nullptr;
        if (m_hadAsanOptions)
            m_asanOptions = asan;
        setenv("ASAN_OPTIONS", (m_asanOptions + (m_hadAsanOptions ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
    }
    ~shiftedProgramClock()
    {
        for (const char *name :
             {"LD_PRELOAD", "FAKETIME_DONT_FAKE_MONOTONIC", "FAKETIME_TIMESTAMP_FILE", "FAKETIME_CACHE_DURATION"})
            unsetenv(name);
        if (m_hadAsanOptions)
            setenv("ASAN_OPTIONS", m_asanOptions.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }
    shiftedProgramClock(const shiftedProgramClock &) = delete;
    shiftedProgramClock &operator=(const shiftedProgramClock &) = delete;

private:
    bool m_hadAsanOptions = false;
    std::string m_asanOptions;
};

} // namespace

// A relay event that runs on into the window that follows keeps its relay:
// the relayed tone, once on the air, stays in the recorded output without a
// break across the border, the playlist never comes in between, and neither
// the event nor its relay is ended there. When the event does end, both end,
// with one line, and the playlist comes back.
TEST_P(relayEventRunOn, TheRelayedStreamStaysOnTheAirAcrossTheBorder)
{
    const runOnCase &c = GetParam();
    for (const char *tool : {"sox", "lame", "ffmpeg"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    std::string library;
    if (c.fakedClock) {
#ifdef ORVID_FAKETIME_LIBRARY
        library = ORVID_FAKETIME_LIBRARY;
#endif
        if (library.empty())
            GTEST_SKIP() << "libfaketime (Debian package faketime) was not found when the tests were configured";
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "m1", 440, 5, "--ta 'Master Artist' --tt 'Master One'"));
    const std::string master = dir.write("master.lst", dir.file("m1.mp3") + "\n");
    // Long enough never to loop while the test listens: a loop's seam is no
    // break on the air.
    const int relayedHz = 2500;
    ASSERT_TRUE(testsupport::makeToneMp3(dir, "relayed", relayedHz, 240, ""));
    testsupport::ranzelPeerOptions relayedOptions;
    relayedOptions.servedFile = dir.file("relayed.mp3");
    relayedOptions.servedTitle = "Relayed Tone";
    testsupport::ranzelPeer relayed(relayedOptions);
    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    o.recordDir = dir.path();
    testsupport::ranzelPeer server(o);

    const std::time_t realNow = std::time(nullptr);
    const std::time_t offset = c.offset(realNow);
    const std::string offsetFile = dir.write("clock-offset", "+" + std::to_string(offset) + "\n");
    std::string events = c.calendar(realNow + offset);
    const std::string url = "http://127.0.0.1:" + std::to_string(relayed.port()) + "/listen";
    events.replace(events.find("RELAYURL"), 8, url);
    const std::string calendar =
        dir.write("calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n" + events +
                                      "</eventlist>\n");
    const std::string config = dir.write(
        "orvid.conf",
        "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
            "\nshuffle=0\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
            "\ncalendarfile=" + calendar + "\ncalendarrewrite=0\nconfigrewrite=0\ncalendardebug=1\n"
            "adminport=" + std::to_string(testsupport::freeTcpPort()) +
            "\nadminuser=admin\nadminpassword=pw\ndjport=0\ndjport2=0\nflashpolicyserverport=0\n"
            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server.port()) +
            "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");

    std::unique_ptr<testsupport::orvidRun> run;
    {
        std::unique_ptr<shiftedProgramClock> clock;
        if (c.fakedClock)
            clock = std::make_unique<shiftedProgramClock>(library, offsetFile);
        run = std::make_unique<testsupport::orvidRun>(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    }
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const auto recorded = [&]() -> uint64_t {
        const std::vector<testsupport::ranzelSourceConnection> connections = server.connections();
        return connections.empty() ? 0 : connections.back().audioBytes;
    };
    const std::string runsOn = "[CALENDARMGR] id=1 duration exceeded; runs on in the window open now";
    ASSERT_TRUE(server.waitFor(
        [&] {
            for (const testsupport::ranzelTitleUpdate &t : server.titles())
                if (t.song == "Relayed Tone")
                    return true;
            return false;
        },
        eventPatience))
        << programLog();
    // The borders counted are those the relay crosses on the air, whether
    // the event runs on there or (wrongly) ends.
    const std::size_t onAirAt = programLog().size();
    if (c.clockStep)
        dir.write("clock-offset", "+" + std::to_string(offset + 86400) + "\n");
    const auto bordersCrossed = [&] {
        const std::string since = programLog().substr(onAirAt);
        return testsupport::occurrences(since, runsOn) +
               testsupport::occurrences(since, "[CALENDARMGR] id=1 Deactivating. duration exceeded");
    };
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return bordersCrossed() >= static_cast<std::size_t>(c.bordersCrossed); }, std::chrono::seconds(90)))
        << programLog();
    // Ten more seconds of the output after the last border.
    const uint64_t atBorder = recorded();
    ASSERT_TRUE(server.waitFor([&] { return recorded() >= atBorder + 10 * 16000; }, std::chrono::seconds(90)))
        << programLog();
    const std::string relayEnded = "[SOURCERELAY] Relay of " + url + " ended: its event is over";
    if (c.clockStep) {
        const int64_t stepped = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
        dir.write("clock-offset", "+" + std::to_string(offset + 2 * 86400) + "\n");
        ASSERT_TRUE(server.waitFor(
            [&] {
                for (const testsupport::ranzelTitleUpdate &t : server.titles())
                    if (t.song == "Master Artist - Master One" && t.arrivalMicroseconds > stepped)
                        return true;
                return false;
            },
            eventPatience))
            << programLog();
        const uint64_t back = recorded();
        ASSERT_TRUE(server.waitFor([&] { return recorded() >= back + 3 * 16000; }, std::chrono::seconds(90)))
            << programLog();
    }
    EXPECT_EQ(run->stop(eventPatience), 0);
    const std::string log = programLog();
    EXPECT_NE(log.find(runsOn, onAirAt), std::string::npos) << log;
    const std::size_t ends = c.clockStep ? 1 : 0;
    EXPECT_EQ(testsupport::occurrences(log, "[CALENDARMGR] id=1 Deactivating. duration exceeded"), ends) << log;
    EXPECT_EQ(testsupport::occurrences(log, relayEnded), ends) << log;

    // The relayed tone is one unbroken run, and the playlist's tone follows
    // it only once the event has ended.
    const std::vector<testsupport::ranzelSourceConnection> connections = server.connections();
    ASSERT_EQ(connections.size(), 1u) << log;
    const std::vector<testsupport::toneRun> runs = testsupport::allToneRuns(connections[0].audioFile, {440, relayedHz});
    std::size_t relayRuns = 0;
    int relayHalves = 0;
    bool masterAfter = false;
    for (const testsupport::toneRun &r : runs) {
        if (r.hz == relayedHz) {
            ++relayRuns;
            relayHalves = r.halves;
        } else if (r.hz == 440 && relayRuns > 0) {
            masterAfter = true;
        }
    }
    EXPECT_EQ(relayRuns, 1u) << testsupport::describe(runs);
    EXPECT_EQ(masterAfter, c.clockStep) << testsupport::describe(runs);
    EXPECT_GE(relayHalves, 20) << testsupport::describe(runs);
}

INSTANTIATE_TEST_SUITE_P(calendarRun, relayEventRunOn, ::testing::ValuesIn(runOnCases),
                         [](const ::testing::TestParamInfo<runOnCase> &row) { return std::string(row.param.name); });

// A weekly playlist event whose windows touch at midnight, on the program's
// clock shifted to shortly before it: the event's song, once on the air,
// plays on past midnight with no song of the master list in between, and
// the event is never ended there.
TEST(calendarRun, APlaylistEventRunsOnAcrossMidnight)
{
    std::string library;
#ifdef ORVID_FAKETIME_LIBRARY
    library = ORVID_FAKETIME_LIBRARY;
#endif
    if (library.empty())
        GTEST_SKIP() << "libfaketime (Debian package faketime) was not found when the tests were configured";
    for (const char *tool : {"sox", "lame"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    testsupport::ranzelPeer server(o);

    const std::time_t realNow = std::time(nullptr);
    const std::time_t offset = shortlyBeforeMidnight(realNow);
    const std::string offsetFile = dir.write("clock-offset", "+" + std::to_string(offset) + "\n");
    const std::string config = playlistEventStation(dir, 5, twoWholeDays(realNow + offset), server.port());
    ASSERT_FALSE(config.empty());

    std::unique_ptr<testsupport::orvidRun> run;
    {
        const shiftedProgramClock clock(library, offsetFile);
        run = std::make_unique<testsupport::orvidRun>(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    }
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const auto firstAfter = [&](const std::string &prefix, int64_t fromMicroseconds) {
        return firstTitleAfter(server, prefix, fromMicroseconds);
    };
    int64_t onAir = -1;
    ASSERT_TRUE(server.waitFor([&] { return (onAir = firstAfter("Event Artist - ", 0)) >= 0; }, eventPatience))
        << programLog();
    const std::size_t onAirAt = programLog().size();
    // Midnight passes, whether the event runs on there or (wrongly) ends.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const std::string since = programLog().substr(onAirAt);
            return since.find("[CALENDARMGR] id=1 duration exceeded; runs on in the window open now") !=
                       std::string::npos ||
                   since.find("[CALENDARMGR] id=1 Deactivating") != std::string::npos;
        },
        std::chrono::seconds(90)))
        << programLog();
    // Titles keep coming with every song: a song that begins 20 s after
    // midnight shows the station still streams.
    const int64_t watchedUntil = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() +
                                 20 * 1000000;
    ASSERT_TRUE(server.waitFor([&] { return firstAfter("", watchedUntil) >= 0; }, std::chrono::seconds(120)))
        << programLog();
    EXPECT_EQ(run->stop(eventPatience), 0);
    const std::string log = programLog();
    const int64_t masterBack = firstAfter("Master Artist - ", onAir);
    EXPECT_TRUE(masterBack < 0 || masterBack > watchedUntil)
        << "the master list came back " << (masterBack - onAir) / 1000000 << " s after the show began\n"
        << log;
    EXPECT_NE(log.find("[CALENDARMGR] id=1 duration exceeded; runs on in the window open now", onAirAt),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[CALENDARMGR] id=1 Deactivating"), std::string::npos) << log;
    EXPECT_EQ(log.find("Could not deactivate playlist"), std::string::npos) << log;
}

// A person edits the configuration file while the station runs, so
// /writeconfig leaves that file alone; the calendar file, which nobody
// edited, still takes the event added through the API. With
// calendarrewrite=0 /writeconfig is the only write the calendar gets, so an
// event not written then is lost at the stop.
TEST(calendarRun, WriteconfigSavesTheCalendarWhenTheConfigurationFileWasEdited)
{
    for (const char *tool : {"sox", "curl"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    const std::string song = dir.file("song.wav");
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + song + "' synth 5 sine 440 gain -9").exitCode, 0);
    const std::string master = dir.write("master.lst", song + "\n");
    const std::string show = dir.write("show.lst", song + "\n");
    const std::string calendar =
        dir.write("calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n</eventlist>\n");
    const int adminPort = testsupport::freeTcpPort();
    const std::string config = dir.write(
        "orvid.conf",
        "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
            "\nshuffle=0\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
            "\ncalendarfile=" + calendar + "\ncalendarrewrite=0\nconfigrewrite=0\n"
            "adminport=" + std::to_string(adminPort) +
            "\nadminuser=admin\nadminpassword=adminPw7x\ndjport=0\ndjport2=0\nflashpolicyserverport=0\n"
            "playlistfilename_1=show\nplaylistfilepath_1=" + show + "\n");
    const std::string admin = "http://127.0.0.1:" + std::to_string(adminPort) + "/";
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const auto adminAnswers = [&] { return runCommand("curl -s -o /dev/null " + admin).exitCode == 0; };

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    ASSERT_TRUE(testsupport::waitUntil(adminAnswers, eventPatience)) << programLog();
    const std::string reply =
        runCommand("curl -s -m 30 -u admin:adminPw7x --data-binary 'op=addevent&seq=1&type=playlist&name=show"
                   "&startdate=2099/01/01&starttime=08:00:00&duration=01:00:00' " + admin + "api")
            .output;
    ASSERT_NE(reply.find("<id>"), std::string::npos) << reply;

    // The person's edit: a comment at the end of the configuration file.
    const std::string edited = testsupport::readFile(config) + "# checked by hand\n";
    dir.write("orvid.conf", edited);
    runCommand("curl -s -o /dev/null -m 30 -u admin:adminPw7x " + admin + "writeconfig");
    EXPECT_EQ(testsupport::readFile(config), edited);
    EXPECT_NE(testsupport::readFile(calendar).find(">show</playlist>"), std::string::npos)
        << "the event added through the API was not written into the unedited calendar file\n"
        << testsupport::readFile(calendar) << programLog();
    EXPECT_EQ(run.stop(eventPatience), 0);
    EXPECT_NE(testsupport::readFile(calendar).find(">show</playlist>"), std::string::npos)
        << "the event added through the API is lost\n" << programLog();
}
