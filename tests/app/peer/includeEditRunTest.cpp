// A file the configuration includes, edited by hand while the station runs,
// is never written over nor folded into the main file: /writeconfig leaves
// the main file as it is, keeps the station's own text beside it and names
// the edited file in the log; a restart that writes nothing back names the
// changes it drops; the next run plays on the edit.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"

using testsupport::runCommand;

namespace includeedit {

const std::chrono::seconds patience(90);

// Sends the request to the admin port with the station's password; the
// reply, or the HTTP status with status set.
std::string admin(const testsupport::TempDir &dir, int port, const std::string &path, const std::string &body,
                  bool status = false)
{
    const std::string form = dir.write("form", body);
    return runCommand("curl -s -m 30 -u admin:pw " + std::string(status ? "-o /dev/null -w '%{http_code}' " : "") +
                      (body.empty() ? std::string() : "--data-binary @" + form + " ") + "http://127.0.0.1:" +
                      std::to_string(port) + path)
        .output;
}

TEST(includeEditRun, anEditedIncludedFileKeepsTheMainFileAndIsNamed)
{
    for (const char *tool : {"sox", "curl"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    const std::string song = dir.file("song.wav");
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 " + song + " synth 6 sine 440 gain -12").exitCode, 0);
    const std::string playlist = dir.write("master.lst", song + "\n" + song + "\n");
    testsupport::ranzelPeerOptions options;
    options.password = "pw";
    testsupport::ranzelPeer server(options);
    // The outputs and the cross-fade live in an included file.
    const std::string included =
        dir.write("outputs.conf", "xfade=2\n" + testsupport::mp3OutputLines(server.port()));
    const std::string station = testsupport::stationConfigLines(dir, playlist) + "include=" + included + "\n";
    const std::string config = dir.write("orvid.conf", station);
    const int adminPort = std::atoi(station.c_str() + station.find("adminport=") + 10);

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto log = [&] { return testsupport::readFilesNamed(dir.path(), "orvid", ".log"); };
    ASSERT_TRUE(server.waitForAudio(1, 16000, patience)) << log();

    // The station changes the title; a person edits the included file.
    EXPECT_EQ(admin(dir, adminPort, "/api", "op=setoptions&seq=1&streamtitle=Changed").find("<error>"),
              std::string::npos);
    std::string edited = testsupport::readFile(included);
    edited.replace(edited.find("xfade=2"), 7, "xfade=5");
    dir.write("outputs.conf", edited);

    EXPECT_EQ(admin(dir, adminPort, "/writeconfig", "", true), "409");
    EXPECT_EQ(testsupport::readFile(config), station);
    EXPECT_EQ(testsupport::readFile(included), edited);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            return log().find("\tW\tmsg:[CONFIG] Not writing the configuration file " + config +
                              ": the included file " + included +
                              " was changed since the station read it, and what the files hold is kept for the next "
                              "start to load; the configuration as the station has it, its changes through the admin "
                              "API included, is kept in " + config + ".unsaved\n") != std::string::npos;
        },
        patience))
        << log();
    const std::string beside = testsupport::readFileOrEmpty(config + ".unsaved");
    EXPECT_EQ(beside.find("include=" + included + "\n"), 0u) << beside;
    EXPECT_NE(beside.find("\nstreamtitle=Changed\n"), std::string::npos) << beside;
    EXPECT_EQ(beside.find("xfade="), std::string::npos) << beside;
    EXPECT_EQ(beside.find("serverport_1="), std::string::npos) << beside;

    // A restart writes nothing back (configrewrite=0): it says what it drops,
    // and the next run plays on the edit.
    EXPECT_EQ(admin(dir, adminPort, "/api", "op=restart&seq=2").find("<error>"), std::string::npos);
    ASSERT_TRUE(server.waitFor([&] { return server.connections().size() >= 2; }, patience)) << log();
    // The old run logged the line before it ended; the new run moves that
    // log to its first archive as it starts, about when its output connects,
    // and a look at the log files in the midst of that move sees the new,
    // still empty log alone. So the check waits for the line.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            return log().find("\tW\tmsg:[CONFIG] The restart drops the changes made since the configuration file "
                              "was read (streamtitle): with configrewrite=0 nothing is written back") !=
                   std::string::npos;
        },
        patience))
        << log();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return admin(dir, adminPort, "/api", "op=getoptions&seq=3").find("<xfade>5</xfade>") != std::string::npos;
        },
        patience))
        << log();
    EXPECT_EQ(run.stop(), 0) << log();
    EXPECT_EQ(testsupport::readFile(config), station);
}

} // namespace includeedit
