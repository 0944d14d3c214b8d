// What a person writes into the calendar file and the configuration file
// while the station runs survives the end of the run: a restart runs on the
// edit (the hand-added event in the list, the edited bit rate on the air),
// the log names each file the station did not write and where its own
// changes went, and what the station adds to a file nobody edited is still
// written back.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"

using testsupport::runCommand;

namespace handedit {

const std::chrono::seconds patience(90);

// Posts the form body to the admin API on the port with the station's
// password; the reply.
std::string api(const testsupport::TempDir &dir, int port, const std::string &body)
{
    const std::string form = dir.write("form", body);
    return runCommand("curl -s -m 30 -u admin:pw --data-binary @" + form + " http://127.0.0.1:" +
                      std::to_string(port) + "/api")
        .output;
}

std::string relayEvent(const std::string &name)
{
    return "<event type=\"relay\">\n<relay priority=\"1\" url=\"http://127.0.0.1:9/" + name +
           "\" />\n<calendar starttime=\"10:00:00\" startdate=\"2099/01/01\" duration=\"01:00:00\"/>\n</event>\n";
}

// Adds a relay event named name (in 2099) through the admin API, as
// request seq; the reply.
std::string addRelayEvent(const testsupport::TempDir &dir, int port, int seq, const std::string &name)
{
    return api(dir, port,
               "op=addevent&seq=" + std::to_string(seq) + "&type=relay&url=http%3A%2F%2F127.0.0.1%3A9%2F" + name +
                   "&startdate=2099/01/01&starttime=10:00:00&duration=01:00:00");
}

// The log line of a calendar file the station did not write, as it held
// what a person put there (why: "was changed since the station read it"),
// with the station's calendar kept in the copy beside it.
std::string calendarKeptBeside(const std::string &file, const std::string &why)
{
    return "\tW\tmsg:[CALENDARMGR] Not writing the calendar file " + file + ": it " + why +
           ", and what it holds is kept for the next start to load; the calendar as the station has it, events "
           "added through the admin API included, is kept in " + file + ".unsaved\n";
}

void replaceOnce(std::string &text, const std::string &from, const std::string &to)
{
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

testsupport::ranzelPeerOptions withPassword()
{
    testsupport::ranzelPeerOptions options;
    options.password = "pw";
    return options;
}

// The configuration of a station that plays a 6 s song (twice) to server
// and writes its calendar and configuration files back, with extra lines.
std::string writingStation(const testsupport::TempDir &dir, const testsupport::ranzelPeer &server,
                           const std::string &extra)
{
    const std::string song = dir.file("song.wav");
    EXPECT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 " + song + " synth 6 sine 440 gain -12").exitCode, 0);
    const std::string playlist = dir.write("master.lst", song + "\n" + song + "\n");
    std::string station =
        testsupport::stationConfigLines(dir, playlist) + extra + testsupport::mp3OutputLines(server.port());
    const std::string off = "calendarrewrite=0\nconfigrewrite=0\n";
    const std::size_t at = station.find(off);
    EXPECT_NE(at, std::string::npos) << station;
    if (at != std::string::npos)
        station.replace(at, off.size(), "calendarrewrite=1\nconfigrewrite=1\n");
    return station;
}

TEST(handEditRestart, aRestartRunsOnTheHandEditsAndTheStationSaysWhatItDidNotWrite)
{
    for (const char *tool : {"sox", "curl"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    testsupport::ranzelPeer server(withPassword());
    const std::string station = writingStation(dir, server, "xfade=2\n");
    const std::string config = dir.write("orvid.conf", station);
    const std::string calendar = dir.file("calendar.xml");
    const int adminPort = std::atoi(station.c_str() + station.find("adminport=") + 10);

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    // The log of every run: a restart moves the earlier one to an archive.
    const auto log = [&] { return testsupport::readFilesNamed(dir.path(), "orvid", ".log"); };
    ASSERT_TRUE(server.waitForAudio(1, 16000, patience)) << log();
    EXPECT_NE(server.connections().front().headerBlock.find("icy-br:128\r\n"), std::string::npos);

    // The station adds an event; a person adds another to the file and
    // changes the bit rate and the cross-fade in the configuration.
    EXPECT_NE(addRelayEvent(dir, adminPort, 1, "api-added").find("<data><id>"), std::string::npos);
    dir.write("calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n" +
                                  relayEvent("hand-added") + "</eventlist>\n");
    std::string edited = station;
    replaceOnce(edited, "bitrate_1=128000", "bitrate_1=64000");
    replaceOnce(edited, "xfade=2", "xfade=5");
    dir.write("orvid.conf", edited);

    EXPECT_EQ(api(dir, adminPort, "op=restart&seq=2").find("<error>"), std::string::npos);
    ASSERT_TRUE(server.waitFor([&] { return server.connections().size() >= 2; }, patience)) << log();
    const int second = server.connections().back().index;
    EXPECT_TRUE(server.waitForAudio(second, 16000, patience)) << log();
    EXPECT_NE(server.connections().back().headerBlock.find("icy-br:64\r\n"), std::string::npos)
        << server.connections().back().headerBlock;

    // Each file is as the person left it, and one line says what was not
    // written and where the station's own changes are.
    EXPECT_EQ(testsupport::readFile(config), edited);
    EXPECT_NE(log().find("\tW\tmsg:[CONFIG] Not writing the configuration file " + config +
                         ": it was changed since the station read it, and what it holds is kept for the next start "
                         "to load; the station had no changes of its own to write\n"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find(calendarKeptBeside(calendar, "was changed since the station read it")), std::string::npos)
        << log();
    EXPECT_NE(testsupport::readFileOrEmpty(calendar + ".unsaved").find("/api-added\""), std::string::npos);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return api(dir, adminPort, "op=getoptions&seq=3").find("<xfade>5</xfade>") != std::string::npos; },
        patience));
    const std::string events = api(dir, adminPort, "op=listevents&seq=4");
    EXPECT_NE(events.find("/hand-added"), std::string::npos) << events;
    EXPECT_EQ(events.find("/api-added"), std::string::npos) << events;

    // Nobody edits the files during the second run: what the station adds
    // is written back at its end, beside what the person wrote.
    EXPECT_NE(addRelayEvent(dir, adminPort, 5, "api-added-later").find("<data><id>"), std::string::npos);
    EXPECT_EQ(run.stop(), 0) << log();
    const std::string saved = testsupport::readFile(calendar);
    EXPECT_NE(saved.find("/hand-added\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("/api-added-later\""), std::string::npos) << saved;
    const std::string written = testsupport::readFile(config);
    EXPECT_NE(written.find("\nbitrate_1=64000\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\nxfade=5\n"), std::string::npos) << written;
    EXPECT_EQ(testsupport::occurrences(log(), "Not writing the"), 2u) << log();
}

// A calendar file named through the admin API counts from the next start:
// the restart does not write the running calendar over that file, which the
// station never read; the next start loads it, and the station's own events
// go beside it. With no change of its own since, the stop leaves the file as
// the person wrote it, comment and all.
TEST(handEditRestart, aCalendarFileTheStationNeverReadIsLoadedNotWrittenOver)
{
    for (const char *tool : {"sox", "curl"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    testsupport::ranzelPeer server(withPassword());
    const std::string station = writingStation(dir, server, "");
    const std::string config = dir.write("orvid.conf", station);
    const int adminPort = std::atoi(station.c_str() + station.find("adminport=") + 10);
    const std::string other = dir.write("other.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                     "<!-- kept by hand -->\n<eventlist>\n" +
                                                         relayEvent("hand-other") + "</eventlist>\n");
    const std::string otherText = testsupport::readFile(other);

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto log = [&] { return testsupport::readFilesNamed(dir.path(), "orvid", ".log"); };
    ASSERT_TRUE(server.waitForAudio(1, 16000, patience)) << log();
    EXPECT_NE(addRelayEvent(dir, adminPort, 1, "api-added").find("<data><id>"), std::string::npos);
    EXPECT_EQ(api(dir, adminPort, "op=setoptions&seq=2&calendarfile=" + other).find("<error>"), std::string::npos);
    EXPECT_EQ(api(dir, adminPort, "op=restart&seq=3").find("<error>"), std::string::npos);
    ASSERT_TRUE(server.waitFor([&] { return server.connections().size() >= 2; }, patience)) << log();
    EXPECT_TRUE(server.waitForAudio(server.connections().back().index, 16000, patience)) << log();

    EXPECT_EQ(testsupport::readFile(other), otherText);
    EXPECT_NE(log().find(calendarKeptBeside(other, "was not read or written by the station")), std::string::npos)
        << log();
    EXPECT_NE(testsupport::readFileOrEmpty(other + ".unsaved").find("/api-added\""), std::string::npos);
    const std::string events = api(dir, adminPort, "op=listevents&seq=4");
    EXPECT_NE(events.find("/hand-other"), std::string::npos) << events;
    EXPECT_EQ(events.find("/api-added"), std::string::npos) << events;

    EXPECT_EQ(run.stop(), 0) << log();
    EXPECT_EQ(testsupport::readFile(other), otherText);
    EXPECT_TRUE(testsupport::readFileOrEmpty(other + ".unsaved-2").empty());
    EXPECT_EQ(testsupport::occurrences(log(), "Not writing the"), 1u) << log();
}

// A calendar file set through the admin API and then set back to the file
// the run read: /writeconfig writes the station's events first into the
// other file and then into the one read, which nobody changed, and the next
// start runs them. The stop leaves the files as /writeconfig wrote them, and
// no line says a file was not written.
TEST(handEditRestart, aCalendarFileSetBackToTheOneReadGetsTheStationsEvents)
{
    for (const char *tool : {"sox", "curl"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    testsupport::ranzelPeer server(withPassword());
    // The defaults of the rewrites: the calendar is written back at the stop,
    // the configuration only by /writeconfig.
    std::string station = writingStation(dir, server, "");
    replaceOnce(station, "configrewrite=1", "configrewrite=0");
    const std::string config = dir.write("orvid.conf", station);
    const std::string calendar = dir.file("calendar.xml");
    const std::string other = dir.file("cal2.xml");
    const int adminPort = std::atoi(station.c_str() + station.find("adminport=") + 10);
    const auto writeConfig = [&] {
        runCommand("curl -s -o /dev/null -m 30 -u admin:pw http://127.0.0.1:" + std::to_string(adminPort) +
                   "/writeconfig");
    };
    const auto log = [&] { return testsupport::readFilesNamed(dir.path(), "orvid", ".log"); };
    {
        testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
        ASSERT_TRUE(server.waitForAudio(1, 16000, patience)) << log();
        EXPECT_EQ(api(dir, adminPort, "op=setoptions&seq=1&calendarfile=" + other).find("<error>"),
                  std::string::npos);
        EXPECT_NE(addRelayEvent(dir, adminPort, 2, "api-added").find("<data><id>"), std::string::npos);
        writeConfig();
        EXPECT_NE(testsupport::readFileOrEmpty(other).find("/api-added\""), std::string::npos) << log();
        EXPECT_EQ(api(dir, adminPort, "op=setoptions&seq=3&calendarfile=" + calendar).find("<error>"),
                  std::string::npos);
        writeConfig();
        EXPECT_NE(testsupport::readFile(calendar).find("/api-added\""), std::string::npos)
            << testsupport::readFile(calendar) << log();
        EXPECT_EQ(run.stop(), 0) << log();
    }
    EXPECT_NE(testsupport::readFile(config).find("\ncalendarfile=" + calendar + "\n"), std::string::npos)
        << testsupport::readFile(config);
    EXPECT_EQ(testsupport::occurrences(log(), "Not writing the"), 0u) << log();
    EXPECT_FALSE(std::filesystem::exists(calendar + ".unsaved"));

    testsupport::orvidRun next(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    ASSERT_TRUE(server.waitFor([&] { return server.connections().size() >= 2; }, patience)) << log();
    const std::string events = api(dir, adminPort, "op=listevents&seq=4");
    EXPECT_NE(events.find("/api-added"), std::string::npos) << events << log();
    EXPECT_EQ(next.stop(), 0) << log();
}

// With the defaults of the rewrites a calendarfile set through the admin API
// is not kept for the next start, which reads the file the configuration
// names: at the end of the run the station's events are written there as
// well, and one line says so (the /restart answer too). A file a person
// edited meanwhile is left as it is, and a line names the copy beside it.
TEST(handEditRestart, theEventsOfACalendarFileTheNextStartDoesNotReadGoToTheOneItReads)
{
    for (const char *tool : {"sox", "curl"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    testsupport::ranzelPeer server(withPassword());
    std::string station = writingStation(dir, server, "");
    replaceOnce(station, "configrewrite=1", "configrewrite=0");
    const std::string config = dir.write("orvid.conf", station);
    const std::string calendar = dir.file("calendar.xml");
    const std::string other = dir.file("cal2.xml");
    const std::string third = dir.file("cal3.xml");
    const int adminPort = std::atoi(station.c_str() + station.find("adminport=") + 10);
    const auto log = [&] { return testsupport::readFilesNamed(dir.path(), "orvid", ".log"); };
    const std::string wentTo = "The calendar's events were written to " + calendar +
                               " as well, the calendar file the next start reads: the configuration file is not "
                               "written back, so it keeps that calendarfile, not ";
    {
        testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
        ASSERT_TRUE(server.waitForAudio(1, 16000, patience)) << log();
        EXPECT_EQ(api(dir, adminPort, "op=setoptions&seq=1&calendarfile=" + other).find("<error>"),
                  std::string::npos);
        EXPECT_NE(addRelayEvent(dir, adminPort, 2, "api-added").find("<data><id>"), std::string::npos);
        const std::string answer = runCommand("curl -s -m 30 -u admin:pw http://127.0.0.1:" +
                                              std::to_string(adminPort) + "/restart")
                                       .output;
        EXPECT_NE(answer.find("OK, restarting. "), std::string::npos) << answer;
        EXPECT_NE(answer.find(wentTo + other), std::string::npos) << answer;
        ASSERT_TRUE(server.waitFor([&] { return server.connections().size() >= 2; }, patience)) << log();
        EXPECT_TRUE(server.waitForAudio(server.connections().back().index, 16000, patience)) << log();
        EXPECT_NE(log().find("\tW\tmsg:[MAIN] " + wentTo + other + "\n"), std::string::npos) << log();
        EXPECT_NE(testsupport::readFileOrEmpty(calendar).find("/api-added\""), std::string::npos) << log();
        std::string events = api(dir, adminPort, "op=listevents&seq=3");
        EXPECT_NE(events.find("/api-added"), std::string::npos) << events << log();

        // A person edits the file the next start reads while the station's
        // events go to another: the stop leaves the edit and keeps them
        // beside it.
        EXPECT_EQ(api(dir, adminPort, "op=setoptions&seq=4&calendarfile=" + third).find("<error>"),
                  std::string::npos);
        EXPECT_NE(addRelayEvent(dir, adminPort, 2, "api-later").find("<data><id>"), std::string::npos);
        dir.write("calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n" +
                                      relayEvent("hand-added") + "</eventlist>\n");
        EXPECT_EQ(run.stop(), 0) << log();
    }
    EXPECT_EQ(testsupport::readFile(config), station);
    EXPECT_EQ(testsupport::readFile(calendar).find("/api-later"), std::string::npos);
    EXPECT_NE(log().find(calendarKeptBeside(calendar, "was changed since the station read it")), std::string::npos)
        << log();
    EXPECT_NE(testsupport::readFileOrEmpty(calendar + ".unsaved").find("/api-later\""), std::string::npos);
    EXPECT_NE(testsupport::readFileOrEmpty(third).find("/api-later\""), std::string::npos);

    testsupport::orvidRun next(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    ASSERT_TRUE(server.waitFor([&] { return server.connections().size() >= 3; }, patience)) << log();
    const std::string events = api(dir, adminPort, "op=listevents&seq=5");
    EXPECT_NE(events.find("/hand-added"), std::string::npos) << events << log();
    EXPECT_EQ(next.stop(), 0) << log();
}

} // namespace handedit
