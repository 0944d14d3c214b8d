// The checks beyond a value's text that the start and the live option change
// (setoptions) share: a listener port that another listener has, a file the
// program reads that is no regular file, a folder it writes into that it
// cannot write into, a log file it cannot append to. The start names the
// file's line, setoptions answers with an error and changes nothing, and
// both give the same reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "config/config.h"
#include "config/runState.h"
#include "config/settingChecks.h"
#include "config/temporaryFolder.h"
#include "support/testSupport.h"

namespace {

// The value an option lists (its pending value when one is held).
std::string listed(config &cfg, const std::string &key)
{
    return cfg
        .getOptions({key}, [](const config::optionTable::value_type &, const uniString::utf8 &value) { return value; })
        .toStdString();
}

// The names in a folder, hidden ones included.
std::vector<std::string> namesIn(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

struct refusedCase {
    std::vector<std::pair<std::string, std::string>> before; // taken first, in this order
    std::string key;
    std::string value;
    std::string why; // the start of the reason after "<key> "
};

std::vector<refusedCase> refusedCases(const testsupport::TempDir &dir)
{
    const std::string file = dir.write("plain.txt", "x");
    std::vector<refusedCase> cases = {
        // Listener ports: the values the request leaves, or the earlier lines.
        {{{"djport", "9000"}}, "djport2", "9001",
         "overlaps `djport', whose DJ web server and DJ login take ports 9000 and 9001: choose another port, e.g. "
         "djport2=8999 or djport2=9002"},
        {{{"djport", "9000"}}, "djport2", "9000", "overlaps `djport', whose DJ web server and DJ login take"},
        {{{"djport", "9000"}}, "flashpolicyserverport", "9001",
         "overlaps `djport': the Flash policy server and the DJ login (djport + 1) would both listen on port 9001"},
        {{{"adminport", "9100"}}, "djport", "9100",
         "overlaps `adminport': the DJ web server (djport) and the admin server would both listen on port 9100"},
        {{{"adminport", "9101"}}, "djport", "9100",
         "overlaps `adminport': the DJ login (djport + 1) and the admin server would both listen on port 9101"},
        {{{"djport2", "9200"}}, "adminport", "9200",
         "overlaps `djport2': the admin server and the Zarnoph DJ login would both listen on port 9200"},
        {{{"flashpolicyserverport", "9300"}}, "djport2", "9300", "overlaps `flashpolicyserverport'"},
        // The log file: appended to.
        {{}, "logfile", dir.path(), "takes a file the program can append to: `" + dir.path() + "' is not a regular"},
        {{}, "logfile", dir.file("none/orvid.log"),
         "takes a file the program can append to: the folder `" + dir.file("none") + "' does not exist"},
        // Files read: regular files, or new ones in an existing folder.
        {{}, "calendarfile", dir.file("none/calendar.xml"),
         "takes a regular file, or a new one in an existing folder: the folder `" + dir.file("none") +
             "' does not exist"},
        {{}, "serverintrofile", dir.path(), "takes a regular file"},
        // Folders written into: a file where the folder, or one above it,
        // would be.
        {{}, "djbroadcasts", file, "takes a folder the program can write files into: `" + file + "' is not a folder"},
        {{}, "replaygaintmpdir", file + "/rg/",
         "takes a folder the program can write files into: `" + file + "' is not a folder"},
    };
#ifndef _WIN32
    // Files of the system that take no appending, reading or new files.
    const std::vector<refusedCase> devices = {
        {{}, "logfile", "/proc/version", "takes a file the program can append to: `/proc/version'"},
        {{}, "calendarfile", "/dev/zero",
         "takes a regular file, or a new one in an existing folder: `/dev/zero' is not a regular file"},
        {{}, "djbroadcasts", "/proc/", "takes a folder the program can write files into: no file can be made in "},
    };
    cases.insert(cases.end(), devices.begin(), devices.end());
#endif
    return cases;
}

// The value as the loader and setoptions store it, which the refusal names:
// a path with the platform's separator.
std::string storedForm(const std::string &key, const std::string &value)
{
    uniString::utf8 stored(value);
    toStoredForm(key, stored);
    return stored.toStdString();
}

} // namespace

TEST(SettingChecks, SetOptionsRefusesWhatTheStartWouldAndChangesNothing)
{
    testsupport::TempDir dir;
    for (const refusedCase &c : refusedCases(dir)) {
        SCOPED_TRACE(c.key + "=" + c.value);
        restartNeededFlag = false;
        config cfg;
        for (const auto &pair : c.before)
            cfg.setOptions({{pair.first, pair.second}});
        const std::string before = listed(cfg, c.key);
        const std::string error =
            testsupport::thrownText([&] { cfg.setOptions({{c.key, c.value}, {"genre", "Jazz"}}); });
        const std::string start = "Invalid value " + storedForm(c.key, c.value) + " for option " + c.key + ": " + c.key + " " + c.why;
        EXPECT_EQ(error.substr(0, start.size()), start) << error;
        EXPECT_EQ(listed(cfg, c.key), before);
        EXPECT_EQ(listed(cfg, "genre"), "Misc");
    }
    restartNeededFlag = false;
}

TEST(SettingChecks, TheStartRefusesTheSameValuesWithTheFileAndLine)
{
    testsupport::TempDir dir;
    for (const refusedCase &c : refusedCases(dir)) {
        SCOPED_TRACE(c.key + "=" + c.value);
        std::string lines = "# a station\n";
        for (const auto &pair : c.before)
            lines += pair.first + "=" + pair.second + "\n";
        lines += c.key + "=" + c.value + "\n";
        const std::string path = dir.write("station.conf", lines);
        config cfg;
        ASSERT_TRUE(cfg.loadMainFile(path));
        const std::vector<uniString::utf8> &refused = cfg.refusedSettings();
        ASSERT_EQ(refused.size(), 1u);
        const std::string start = "[CONFIG] Invalid value on line " + std::to_string(c.before.size() + 2) + " of `" +
                                  path + "' -> " + c.key + "=" + storedForm(c.key, c.value) + ": " + c.key + " " +
                                  c.why;
        EXPECT_EQ(refused[0].toStdString().substr(0, start.size()), start) << refused[0].toStdString();
    }

    // An overlap is laid on the later line, also across an included file.
    const std::string inner = dir.write("inner.conf", "djport2=7001\n");
    const std::string outer = dir.write("outer.conf", "include=" + inner + "\ndjport=7000\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(outer));
    ASSERT_EQ(cfg.refusedSettings().size(), 1u);
    EXPECT_EQ(cfg.refusedSettings()[0].toStdString().substr(0, 80),
              ("[CONFIG] Invalid value on line 2 of `" + outer + "' -> djport=7000: djport overlaps `djport2'")
                  .substr(0, 80));
}

TEST(SettingChecks, UsablePathsAndSeparatePortsAreTaken)
{
    testsupport::TempDir dir;
    const std::string existingLog = dir.write("old.log", "earlier lines\n");
    const std::string calendar = dir.write("calendar.xml", "");
    const config::optionValues taken = {
        {"djport", "9000"},
        {"djport2", "9002"},
        {"flashpolicyserverport", "8999"},
        {"adminport", "9003"},
        {"logfile", dir.file("new.log")},
        {"calendarfile", dir.file("later.xml")},
        {"serverintrofile", calendar},
        // Folders that are not there yet, also where they cannot be made
        // now: their writer makes them when it first writes into them.
        {"djbroadcasts", dir.file("missing/recorded/")},
        {"replaygaintmpdir", dir.file("rg/")},
    };
    const std::vector<std::string> namesBefore = namesIn(dir.path());
    restartNeededFlag = false;
    config cfg;
    EXPECT_EQ(testsupport::thrownText([&] { cfg.setOptions(taken); }), "(no error)");
    EXPECT_EQ(testsupport::thrownText([&] { cfg.setOptions({{"logfile", existingLog}}); }), "(no error)");
    EXPECT_EQ(testsupport::thrownText([&] { cfg.setOptions({{"logfile", "none"}}); }), "(no error)");
    // The checks made nothing: no folder to write into, no log or calendar
    // file, and the trial files are gone.
    std::vector<std::string> namesAfter = namesIn(dir.path());
    std::vector<std::string> expected = namesBefore;
    std::sort(namesAfter.begin(), namesAfter.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesAfter, expected);
    EXPECT_EQ(testsupport::readFile(existingLog), "earlier lines\n");

    // The same values in a file start.
    std::string lines;
    for (const auto &pair : taken)
        lines += pair.first.toStdString() + "=" + pair.second.toStdString() + "\n";
    config loaded;
    ASSERT_TRUE(loaded.loadMainFile(dir.write("station.conf", lines)));
    EXPECT_TRUE(loaded.refusedSettings().empty()) << loaded.refusedSettings().front().toStdString();
    restartNeededFlag = false;
}

#ifndef _WIN32
TEST(SettingChecks, PathsAreCheckedAndStoredAsTheStartReadsThem)
{
    // A path option may be written with "\\"; the start reads it with "/",
    // and so does setoptions, which stores it so for /writeconfig.
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir.file("logs"));
    std::filesystem::create_directory(dir.file("cal"));
    std::filesystem::create_directory(dir.file("tmp"));
    const struct {
        std::string key;
        std::string written;
        std::string stored;
    } taken[] = {
        {"logfile", dir.file("logs\\orvid.log"), dir.file("logs/orvid.log")},
        {"calendarfile", dir.file("cal\\x.xml"), dir.file("cal/x.xml")},
        {"replaygaintmpdir", dir.file("tmp\\rg"), dir.file("tmp/rg")},
        // The recording folder is a path: its bytes are kept, not read as
        // Latin-1 text.
        {"djbroadcasts", dir.file("rec\xE9\\"), dir.file("rec\xE9/")},
    };
    const std::vector<std::string> namesBefore = namesIn(dir.path());
    for (const auto &c : taken) {
        SCOPED_TRACE(c.key);
        restartNeededFlag = false;
        config cfg;
        EXPECT_EQ(testsupport::thrownText([&] { cfg.setOptions({{c.key, c.written}}); }), "(no error)");
        EXPECT_EQ(listed(cfg, c.key), c.stored);
        config loaded;
        ASSERT_TRUE(loaded.loadMainFile(dir.write("station.conf", c.key + "=" + c.written + "\n")));
        EXPECT_TRUE(loaded.refusedSettings().empty());
        EXPECT_EQ(listed(loaded, c.key), c.stored);
        std::filesystem::remove(dir.file("station.conf"));
    }
    // Nothing was made: no folder "tmp\\rg", nor "tmp/rg".
    EXPECT_EQ(namesIn(dir.path()), namesBefore);
    EXPECT_TRUE(namesIn(dir.file("tmp")).empty());

    // Refused as the start refuses it: the folder "nothere" does not exist,
    // though a file "nothere\\orvid.log" could be made in dir.
    const std::string missing = dir.file("nothere\\orvid.log");
    config cfg;
    const std::string error = testsupport::thrownText([&] { cfg.setOptions({{"logfile", missing}}); });
    EXPECT_NE(error.find("logfile takes a file the program can append to: the folder `" + dir.file("nothere") +
                         "' does not exist"),
              std::string::npos)
        << error;
    restartNeededFlag = false;
}
#endif

TEST(SettingChecks, ARefusedRequestMakesNoFolder)
{
    // The folder to write into comes before the refused log file in the
    // request's order: its check must not have made it.
    testsupport::TempDir dir;
    restartNeededFlag = false;
    config cfg;
    const std::string error = testsupport::thrownText([&] {
        cfg.setOptions({{"djbroadcasts", dir.file("new")}, {"logfile", dir.file("nonexistent/x.log")}});
    });
    EXPECT_NE(error.find("Invalid value " + dir.file("nonexistent/x.log") + " for option logfile"), std::string::npos)
        << error;
    EXPECT_FALSE(std::filesystem::exists(dir.file("new")));
    EXPECT_EQ(listed(cfg, "djbroadcasts"), testsupport::onPlatform("recorded/", "recorded\\"));
    restartNeededFlag = false;
}

#ifndef _WIN32
TEST(SettingChecks, TheTemporaryFolderIsMadeWhenItIsFirstUsed)
{
    // Made, not world-writable under a daemon's umask of 0, when the
    // replay-gain writer or the special-file converter asks for it.
    testsupport::TempDir dir;
    gConfig.findOption("replaygaintmpdir")->assign(0, dir.file("rg"));
    const mode_t umaskBefore = ::umask(0);
    const std::string folder = temporaryFilesFolder();
    ::umask(umaskBefore);
    EXPECT_EQ(folder, dir.file("rg/"));
    struct stat made {};
    ASSERT_EQ(::stat(dir.file("rg").c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0755u);
    gConfig.resetAll();
}
#endif

// A Ranzel 1 server takes its sources on the port after its own: such an
// endpoint's port goes up to 65534, whichever line sets the protocol, in
// the file and through the admin API alike. Other protocols connect to the
// port itself.
TEST(SettingChecks, ARanzelOneEndpointsPortLeavesRoomForTheSourcePort)
{
    const std::string refusal =
        "serverport of a Ranzel 1 endpoint goes up to 65534: its server takes the source on the port after it";
    struct fileCase {
        const char *lines;
        int refusedLine;  // 0: taken
    };
    const fileCase files[] = {
        {"outprotocol_1=1\nserverport_1=65535\n", 2},
        {"serverport_1=65535\noutprotocol_1=1\n", 1},
        {"outprotocol_1=1\noutprotocol_2=1\nserverport_2=65535\nserverport_1=8000\n", 3},
        {"outprotocol_1=1\nserverport_1=65534\n", 0},
        {"outprotocol_1=3\nserverport_1=65535\n", 0},
        {"outprotocol_1=2\nserverport_1=65535\n", 0},
        {"outprotocol_1=1\nserverport_1=65535\noutprotocol_1=3\n", 0},
    };
    testsupport::TempDir dir;
    for (const fileCase &c : files) {
        SCOPED_TRACE(c.lines);
        const std::string path = dir.write("station.conf", c.lines);
        config cfg;
        ASSERT_TRUE(cfg.loadMainFile(path));
        if (c.refusedLine == 0) {
            EXPECT_TRUE(cfg.refusedSettings().empty()) << cfg.refusedSettings().front().toStdString();
            continue;
        }
        ASSERT_EQ(cfg.refusedSettings().size(), 1u);
        const std::string line = std::to_string(c.refusedLine);
        const std::string key = std::string(c.lines).find("serverport_2") != std::string::npos ? "serverport_2"
                                                                                             : "serverport_1";
        EXPECT_EQ(cfg.refusedSettings()[0].toStdString(),
                  "[CONFIG] Invalid value on line " + line + " of `" + path + "' -> " + key + "=65535: " + refusal);
    }

    struct endpointCase {
        outProtocol protocol;
        int32_t port;
        const char *error;  // empty: taken
    };
    const endpointCase endpoints[] = {
        {outProtocol::ranzel1, 65535, "Invalid port 65535: "},
        {outProtocol::ranzel1, 65534, ""},
        {outProtocol::zarnoph21, 65535, ""},
        {outProtocol::zarnoph20, 65535, ""},
    };
    for (const endpointCase &c : endpoints) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.protocol)) + " " + std::to_string(c.port));
        config cfg;
        endpointInfo e;
        e.name = "edge";
        e.encoder.type = "mp3";
        e.network.protocol = c.protocol;
        e.network.port = c.port;
        e.network.ip = "127.0.0.1";
        const std::string error = testsupport::thrownText([&] { cfg.setEndpoint(e); });
        if (*c.error == '\0') {
            EXPECT_EQ(error, "(no error)");
            EXPECT_EQ(cfg.endpointCount(), 2);
        } else {
            EXPECT_EQ(error, std::string(c.error) + refusal);
            EXPECT_EQ(cfg.endpointCount(), 1) << "a refused endpoint is not stored";
        }
    }
    restartNeededFlag = false;
}
