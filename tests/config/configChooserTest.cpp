// The interactive choice of a "*.conf" file, fed from a string stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "foundation/serviceMain.h"
#include "support/testSupport.h"

namespace {

// Gathers every line the chooser logs as a pair of its type letter and its text, in order, so
// tests can check exact lines, membership and order.
struct capturedLog {
    std::vector<std::pair<char, std::string>> lines;

    config::logSink sink()
    {
        // The sink keeps a pointer to this object, so the capturedLog must outlive every use of
        // the sink it returns.
        return [this](char type, const uniString::utf8 &text) { lines.emplace_back(type, text.toStdString()); };
    }
    bool has(char type, const std::string &text) const
    {
        return std::find(lines.begin(), lines.end(), std::make_pair(type, text)) != lines.end();
    }
};

// The number the chooser shows for a file name.
std::string numberShownFor(const capturedLog &log, const std::string &name)
{
    // A listed file appears as "[CONFIG]  [n]  :  name", so the tail after the number identifies
    // the file.
    const std::string tail = "]  :  " + name;
    for (const auto &line : log.lines) {
        const std::string &t = line.second;
        // For "[CONFIG]  [1]  :  c3.conf" the tail "]  :  c3.conf" matches and substr(11, 25 - 13
        // - 11) gives "1", 11 being the length of "[CONFIG]  [".
        if (t.size() > tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0)
            return t.substr(std::string("[CONFIG]  [").size(), t.size() - tail.size() - 11);
    }
    // An empty result means no listed line ended with that name.
    return "";
}

} // namespace

TEST(ConfigChooser, ShowsTheFirstTenAndTakesTheFirstCharacterOfAWord)
{
    testsupport::TempDir dir;
    for (int i = 0; i < 12; ++i)
        dir.write("c" + std::to_string(i) + ".conf", "genre=G" + std::to_string(i) + "\n");
    // No ".conf" ending, so it must never be offered or counted among the twelve.
    dir.write("other.txt", "genre=no\n");
    const testsupport::WorkingFolder here(dir.path());

    config cfg;
    capturedLog log;
    // "X" is refused with the invalid-option line; "12" then picks number 1, since only its first
    // character counts.
    std::istringstream in("X  12\n");
    EXPECT_TRUE(cfg.chooseConfigFile(in, log.sink()));

    EXPECT_TRUE(log.has('I', "[CONFIG] Choose one of the detected config file(s) to load or"));
    EXPECT_TRUE(log.has('I', "[CONFIG] enter `x' to close this instance of the Morvanel:"));
    EXPECT_TRUE(log.has('I', "[CONFIG] Note: Press `Enter' after choosing the config file."));
    EXPECT_TRUE(log.has('I', "[CONFIG]       Only the first 10 config files detected will be shown."));
    EXPECT_TRUE(log.has('I', "[CONFIG] You have entered an invalid option. Please enter a number matching the "
                             "config file required."));
    int shown = 0;
    for (const auto &line : log.lines)
        shown += line.second.rfind("[CONFIG]  [", 0) == 0 ? 1 : 0;
    EXPECT_EQ(shown, 10);
    EXPECT_EQ(log.lines.front(), std::make_pair('I', std::string()));

    // "12" chose the file shown as number 1.
    const std::string chosen = cfg.mainConfigFile().toStdString();
    // The chosen path starts with two characters of folder prefix, so substr(2) is the bare name
    // as listed.
    ASSERT_EQ(chosen.rfind(testsupport::onPlatform("./", ".\\"), 0), 0u);
    EXPECT_EQ(numberShownFor(log, chosen.substr(2)), "1");
    // For "./c7.conf" (size 9), substr(3, 1) is "7", so the genre proves the chosen file was the
    // one loaded.
    EXPECT_EQ(cfg.genre().toStdString(), "G" + chosen.substr(3, chosen.size() - 8));
}

TEST(ConfigChooser, AbortsOnXOrEndOfInput)
{
    testsupport::TempDir dir;
    dir.write("only.conf", "shuffle=0\n");
    const testsupport::WorkingFolder here(dir.path());

    config cfg;
    capturedLog log;
    // "9" names no listed file, as only [0] exists, and "x" then aborts.
    std::istringstream quit("9 x\n");
    EXPECT_FALSE(cfg.chooseConfigFile(quit, log.sink()));
    EXPECT_TRUE(log.has('E', "[CONFIG] Aborting at user request."));
    EXPECT_TRUE(log.has('I', "[CONFIG]  [0]  :  only.conf"));
    EXPECT_FALSE(log.has('I', "[CONFIG]       Only the first 10 config files detected will be shown."));

    capturedLog quiet;
    std::istringstream empty("");
    // End of input returns false without the abort line, and nothing was loaded, so shuffle keeps
    // its default of 1.
    EXPECT_FALSE(cfg.chooseConfigFile(empty, quiet.sink()));
    EXPECT_FALSE(quiet.has('E', "[CONFIG] Aborting at user request."));
    EXPECT_EQ(cfg.shuffle(), 1);
}

TEST(ConfigChooser, NoFilesOrDaemonMode)
{
    testsupport::TempDir dir;
    const testsupport::WorkingFolder here(dir.path());
    config cfg;
    capturedLog log;
    std::istringstream in("0\n");
    EXPECT_FALSE(cfg.chooseConfigFile(in, log.sink()));
    EXPECT_EQ(log.lines, (std::vector<std::pair<char, std::string>>{
                             {'E', "[CONFIG] Aborting as no config files (*.conf) could be found."}}));

    dir.write("a.conf", "shuffle=0\n");
    runningAsDaemon = true;
    capturedLog daemonLog;
    // In daemon mode the chooser returns false without logging a line, even with a file present.
    EXPECT_FALSE(cfg.chooseConfigFile(in, daemonLog.sink()));
    // The flag is global, so it is reset for the tests that follow.
    runningAsDaemon = false;
    EXPECT_TRUE(daemonLog.lines.empty());
    EXPECT_EQ(cfg.shuffle(), 1);
}
