// The interactive choice of a "*.conf" file through the built program, with
// the answers piped into its standard input.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <string>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/orvidRun.h"
#include "support/testSupport.h"

using namespace std::chrono_literals;

namespace {

// Runs the program in the folder with the answers on its standard input, a
// pipe (null: a pipe at its end at once; /dev/null would be no terminal, and
// then no menu is shown), console output and errors merged. The run logs to
// the default log file until a file is chosen: it gets a /tmp of its own, or
// where none can be made, takes its turn on the machine's.
testsupport::CommandResult runChooser(const testsupport::TempDir &dir, const char *answers,
                                      const std::string &arguments = "")
{
    const std::string input = std::string("printf '") + (answers ? answers : "") + "' | ";
    const std::string run = input + "timeout 60 '" ORVID_BINARY "'" + arguments;
    const std::string own = testsupport::withOwnTmp(dir.path(), ORVID_BINARY, run);
    std::optional<testsupport::defaultLogTurn> turn;
    if (own.empty())
        turn.emplace();
    return testsupport::runCommand(own.empty() ? "cd '" + dir.path() + "' && " + run : own, true);
}

// The program at a terminal of its own that nobody types on (a
// pseudo-terminal), in the folder, with a /tmp of its own where one can be
// made; what it shows there is read as it comes. Killed and reaped when it
// goes.
class terminalRun {
public:
    terminalRun(const testsupport::TempDir &dir, const std::string &arguments)
    {
        const std::string program = "exec '" ORVID_BINARY "'" + arguments;
        const std::string own = testsupport::withOwnTmp(dir.path(), ORVID_BINARY, program);
        if (own.empty())
            m_turn.emplace();
        const std::string command = own.empty() ? "cd '" + dir.path() + "' && " + program : own;
        int master = -1;
        m_pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (m_pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        m_master = master;
        if (m_master >= 0)
            ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~terminalRun()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0)
            ::close(m_master);
    }
    terminalRun(const terminalRun &) = delete;
    terminalRun &operator=(const terminalRun &) = delete;

    pid_t pid() const { return m_pid; }

    // What the terminal showed so far.
    const std::string &screen()
    {
        char buffer[4096];
        ssize_t got = 0;
        while (m_master >= 0 && (got = ::read(m_master, buffer, sizeof buffer)) > 0)
            m_screen.append(buffer, static_cast<std::size_t>(got));
        return m_screen;
    }
    bool waitFor(const std::string &text, std::chrono::milliseconds limit = 60s)
    {
        return testsupport::waitUntil([&] { return screen().find(text) != std::string::npos; }, limit);
    }
    // The exit status, or -1000 when it did not end normally within the limit.
    int waitExit(std::chrono::milliseconds limit = 30s)
    {
        int status = 0;
        const bool ended = testsupport::waitUntil(
            [&] {
                screen();
                return ::waitpid(m_pid, &status, WNOHANG) == m_pid;
            },
            limit);
        if (!ended)
            return -1000;
        m_reaped = true;
        screen();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
    }

private:
    std::optional<testsupport::defaultLogTurn> m_turn;
    pid_t m_pid = -1;
    int m_master = -1;
    bool m_reaped = false;
    std::string m_screen;
};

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

// An answer longer than any (20 MB piped in, one word) is one word refused,
// read past as it comes rather than held or scanned again with each read,
// and the answer after it is taken.
TEST(ConfigChooserBinary, AnOverlongAnswerIsOneRefusedWordAndTheNextIsTaken)
{
    testsupport::TempDir dir;
    writeConfigurations(dir);
    const testsupport::CommandResult run = runChooser(dir, "q%020000000d\\n1x\\n", " missing.conf");
    const std::string &out = run.output;
    EXPECT_EQ(testsupport::occurrences(out, "[CONFIG] You have entered an invalid option."), 1u) << out.substr(0, 4000);
    const std::string chosen = shownAs(out, 1);
    EXPECT_TRUE(contains(out, "[MAIN] Loaded config from ./" + chosen)) << out.substr(0, 4000);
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

// A stop signal ends the choice that waits at a terminal for an answer that
// never comes: the run ends at once, with the status of a stop, and says why.
TEST(ConfigChooserBinary, AStopSignalEndsTheChoiceWaitingAtATerminal)
{
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        testsupport::TempDir dir;
        writeConfigurations(dir);
        terminalRun run(dir, " missing.conf");
        ASSERT_TRUE(run.waitFor("[CONFIG] Note: Press `Enter' after choosing the config file.")) << run.screen();
        ASSERT_EQ(::kill(run.pid(), sig), 0);
        EXPECT_EQ(run.waitExit(), 0) << run.screen();
        EXPECT_TRUE(contains(run.screen(), "[CONFIG] Aborting: the program was asked to stop.")) << run.screen();
        EXPECT_FALSE(contains(run.screen(), "[MAIN] Loaded config from")) << run.screen();
    }
}

// A run after a restart never waits for a person: the file removed right
// after the restart's check read it (another file beside it, which the
// choice would offer), the station at a terminal comes up again on what
// the check passed, its admin server on its port, and shows no choice.
TEST(ConfigChooserBinary, ARunAfterARestartNeverWaitsAtTheTerminal)
{
    testsupport::TempDir dir;
    writeConfigurations(dir);
    const int adminPort = testsupport::freeTcpPort();
    dir.write("station.conf", "logfile=" + dir.file("station.log") + "\ncalendarfile=" + dir.file("cal.xml") +
                                  "\nadminport=" + std::to_string(adminPort) +
                                  "\nadminuser=admin\nadminpassword=pw\ndjport=0\ndjport2=0\n"
                                  "flashpolicyserverport=0\nplaylists=" + dir.file("priority/") +
                                  "\narchive=" + dir.file("archived/") + "\n");
    terminalRun run(dir, " station.conf");
    const auto answers = [&] {
        return testsupport::tcpExchange(adminPort, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.", 0) == 0;
    };
    ASSERT_TRUE(testsupport::waitUntil(answers, 60s)) << run.screen();

    testsupport::fileReadWatch watch(dir.path(), "station.conf");
    auto restart = std::async(std::launch::async, [&] {
        return testsupport::tcpExchange(adminPort,
                                        "GET /restart HTTP/1.0\r\nAuthorization: Basic YWRtaW46cHc=\r\n\r\n");
    });
    const bool checked = watch.waitForRead(60s);
    if (checked)
        ::unlink(dir.file("station.conf").c_str());
    const std::string answer = restart.get();
    ASSERT_TRUE(checked) << "the restart's check never read the file";
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;

    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            // The next start moves the log of the run before it aside.
            return testsupport::readFileOrEmpty(dir.file("station_1.log")).find("[MAIN] Exiting threads...") !=
                   std::string::npos;
        },
        60s))
        << run.screen();
    EXPECT_TRUE(testsupport::waitUntil(answers, 60s)) << run.screen();
    EXPECT_FALSE(contains(run.screen(), "[CONFIG] Choose one of the detected config file(s)")) << run.screen();
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.waitExit(), 0) << run.screen();
}
