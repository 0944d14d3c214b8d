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

#include "config/config.h"
#include "config/runState.h"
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
        // Folders written into.
        {{}, "djbroadcasts", file, "takes a folder the program can write files into: `" + file + "' is not a folder"},
    };
#ifndef _WIN32
    // Files of the system that take no appending, reading or new files.
    const std::vector<refusedCase> devices = {
        {{}, "logfile", "/proc/version", "takes a file the program can append to: `/proc/version'"},
        {{}, "calendarfile", "/dev/zero",
         "takes a regular file, or a new one in an existing folder: `/dev/zero' is not a regular file"},
        {{}, "djbroadcasts", "/proc/", "takes a folder the program can write files into: no file can be made in "},
        {{}, "replaygaintmpdir", "/proc/no-such-folder/",
         "takes a folder the program can write files into: `/proc/no-such-folder/' does not exist and cannot be "
         "made"},
    };
    cases.insert(cases.end(), devices.begin(), devices.end());
#endif
    return cases;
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
        const std::string start = "Invalid value " + c.value + " for option " + c.key + ": " + c.key + " " + c.why;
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
                                  path + "' -> " + c.key + "=" + c.value + ": " + c.key + " " + c.why;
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
        {"djbroadcasts", dir.file("recorded/")},
        {"replaygaintmpdir", dir.path()},
    };
    const std::vector<std::string> namesBefore = namesIn(dir.path());
    restartNeededFlag = false;
    config cfg;
    EXPECT_EQ(testsupport::thrownText([&] { cfg.setOptions(taken); }), "(no error)");
    EXPECT_EQ(testsupport::thrownText([&] { cfg.setOptions({{"logfile", existingLog}}); }), "(no error)");
    EXPECT_EQ(testsupport::thrownText([&] { cfg.setOptions({{"logfile", "none"}}); }), "(no error)");
    // The folder to write into was made; the trial files are gone and no
    // log or calendar file was made.
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("recorded")));
    std::vector<std::string> namesAfter = namesIn(dir.path());
    std::vector<std::string> expected = namesBefore;
    expected.push_back("recorded");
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
