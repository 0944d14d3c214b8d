// The interactive choice of a "*.conf" file through the built program, with
// the answers piped into its standard input.

#include <gtest/gtest.h>

#include <string>

#include "support/orvidRun.h"
#include "support/testSupport.h"

namespace {

// Runs the program in the folder with the answers on its standard input, a
// pipe (null: a pipe at its end at once; /dev/null would be no terminal, and
// then no menu is shown), console output and errors merged.
testsupport::CommandResult runChooser(const testsupport::TempDir &dir, const char *answers,
                                      const std::string &arguments = "")
{
    // The run logs to the default log file until a file is chosen.
    const testsupport::defaultLogTurn turn;
    const std::string input = std::string("printf '") + (answers ? answers : "") + "' | ";
    return testsupport::runCommand("cd '" + dir.path() + "' && " + input + "timeout 60 '" ORVID_BINARY "'" +
                                       arguments,
                                   true);
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The file name the chooser shows under a number, or empty text.
std::string shownAs(const std::string &output, int number)
{
    const std::string marker = "[CONFIG]  [" + std::to_string(number) + "]  :  ";
    const std::string::size_type at = output.find(marker);
    if (at == std::string::npos)
        return "";
    const std::string::size_type start = at + marker.size();
    return output.substr(start, output.find('\n', start) - start);
}

// Two configurations whose DJ ports overlap, so a run on either ends right
// after it is loaded, each with its own log file in the folder.
void writeConfigurations(const testsupport::TempDir &dir)
{
    dir.write("a.conf", "logfile=" + dir.file("a.log") + "\ncalendarfile=" + dir.file("cal.xml") +
                            "\ndjport=7000\ndjport2=7000\n");
    dir.write("b.conf", "logfile=" + dir.file("b.log") + "\ncalendarfile=" + dir.file("cal.xml") +
                            "\ndjport=7100\ndjport2=7100\n");
}

} // namespace

TEST(ConfigChooserBinary, InvalidAnswersAreAskedAgainAndADigitLoadsThatFile)
{
    testsupport::TempDir dir;
    writeConfigurations(dir);
    // "q" is no option and "9" is beyond the two files; "1x" chooses file 1.
    const testsupport::CommandResult run = runChooser(dir, "q 9\\n1x\\n", " missing.conf");
    const std::string &out = run.output;

    EXPECT_TRUE(contains(out, "[CONFIG] Could not find `missing.conf' - will now prompt for a config file to load"))
        << out;
    EXPECT_TRUE(contains(out, "[CONFIG] Choose one of the detected config file(s) to load or")) << out;
    EXPECT_TRUE(contains(out, "[CONFIG] enter `x' to close this instance of the Morvanel:")) << out;
    const std::string invalid =
        "[CONFIG] You have entered an invalid option. Please enter a number matching the config file required.";
    const std::string::size_type first = out.find(invalid);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(invalid, first + 1), std::string::npos) << "each invalid word is answered\n" << out;

    const std::string chosen = shownAs(out, 1);
    ASSERT_TRUE(chosen == "a.conf" || chosen == "b.conf") << out;
    EXPECT_NE(shownAs(out, 0), chosen);
    EXPECT_TRUE(contains(out, "[MAIN] Loaded config from ./" + chosen)) << out;
    // The run goes on with the chosen file's settings: its DJ ports clash.
    const std::string port = chosen == "a.conf" ? "7000" : "7100";
    EXPECT_TRUE(contains(out, "djport2 overlaps `djport'")) << out;
    EXPECT_TRUE(contains(out, "djport2=" + std::to_string(std::stoi(port) + 2))) << out;
    EXPECT_NE(run.exitCode, 0);
}

TEST(ConfigChooserBinary, XOrTheEndOfInputEndsTheRun)
{
    testsupport::TempDir dir;
    writeConfigurations(dir);

    const testsupport::CommandResult quit = runChooser(dir, "x\\n");
    EXPECT_TRUE(contains(quit.output, "[CONFIG] Aborting at user request.")) << quit.output;
    EXPECT_FALSE(contains(quit.output, "[MAIN] Loaded config from")) << quit.output;
    EXPECT_NE(quit.exitCode, 0);

    const testsupport::CommandResult closed = runChooser(dir, nullptr);
    EXPECT_TRUE(contains(closed.output, "[CONFIG] Choose one of the detected config file(s) to load or"))
        << closed.output;
    EXPECT_FALSE(contains(closed.output, "[CONFIG] Aborting at user request.")) << closed.output;
    EXPECT_FALSE(contains(closed.output, "[MAIN] Loaded config from")) << closed.output;
    EXPECT_NE(closed.exitCode, 0);
}
