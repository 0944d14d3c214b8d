// The real orvid binary: first-word commands, the daemon run, and what every
// service signal does to a foreground run. Every process started here is
// killed and reaped when its test ends, the detached daemon included (this
// test process adopts it as a subreaper).

#include "foundation/descriptorOwner.h"
#include "foundation/fileUtils.h"
#include "support/orvidRun.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A configuration for a run in folder: its log file and calendar there, the
// admin port picked by the system, no DJ ports.
std::string testConfig(const testsupport::TempDir &folder)
{
    return "logfile=" + folder.file("orvid.log") + "\ncalendarfile=" + folder.file("calendar.xml") +
           "\nadminport=0\nplaylists=" + folder.path() + "/priority/\narchive=" + folder.path() + "/archived/\n";
}

// One orvid process with its standard output and error in files of a
// temporary folder, which is also its working folder. With withConfig the
// test configuration (plus extraConfig) is written there as orvid.conf and,
// with nameConfig, its full path is the last argument. Standard input is
// stdinText (empty: /dev/null). With ownTmp the run gets a /tmp of its own
// (testsupport::withOwnTmp) where one can be made, so the default log file
// is its own whatever else runs on the machine.
class orvidProcess {
public:
    explicit orvidProcess(const std::vector<std::string> &args, bool withConfig = true,
                          const std::string &extraConfig = "", bool nameConfig = true,
                          const std::string &stdinText = "", bool ownTmp = false)
    {
        std::vector<std::string> words{ORVID_BINARY};
        words.insert(words.end(), args.begin(), args.end());
        if (withConfig) {
            m_dir.write("calendar.xml", "");  // an empty calendar
            const std::string path = m_dir.write("orvid.conf", testConfig(m_dir) + extraConfig);
            if (nameConfig)
                words.push_back(path);
        }
        const std::string inPath = stdinText.empty() ? "/dev/null" : m_dir.write("stdin", stdinText);
        std::string command = "exec";
        for (const std::string &word : words)
            command += " " + testsupport::shellWord(word);
        const std::string inOwnTmp = ownTmp ? testsupport::withOwnTmp(m_dir.path(), ORVID_BINARY, command) : "";
        // A run on no configuration file, or on one it is not named, may log
        // to the default log file.
        if ((!withConfig || !nameConfig) && inOwnTmp.empty())
            m_turn.emplace();
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        const std::string outPath = m_dir.file("stdout");
        const std::string errPath = m_dir.file("stderr");

        m_pid = ::fork();
        if (m_pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const int in = ::open(inPath.c_str(), O_RDONLY);
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
                ::dup2(err, 2) < 0 || ::chdir(m_dir.path().c_str()) != 0)
                ::_exit(127);
            if (!inOwnTmp.empty())
                ::execl("/bin/sh", "sh", "-c", inOwnTmp.c_str(), static_cast<char *>(nullptr));
            else
                ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }

    ~orvidProcess()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    orvidProcess(const orvidProcess &) = delete;
    orvidProcess &operator=(const orvidProcess &) = delete;

    pid_t pid() const { return m_pid; }
    std::string out() const { return readOrEmpty(m_dir.file("stdout")); }
    std::string err() const { return readOrEmpty(m_dir.file("stderr")); }
    std::string file(const std::string &name) const { return readOrEmpty(m_dir.file(name)); }
    std::string path(const std::string &name) const { return m_dir.file(name); }
    const std::string &folder() const { return m_dir.path(); }

    // The exit status, or -1000 when the process did not exit normally
    // within the time.
    int waitExit(std::chrono::milliseconds timeout = 20s)
    {
        int status = 0;
        const bool ended = testsupport::waitUntil(
            [&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeout);
        if (!ended)
            return -1000;
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
    }

    // Waits until standard output holds the text count times.
    bool waitForOutput(const std::string &text, size_t count = 1) const
    {
        return testsupport::waitUntil([&] { return testsupport::occurrences(out(), text) >= count; }, 60s);
    }

private:
    static std::string readOrEmpty(const std::string &path)
    {
        try {
            return testsupport::readFile(path);
        } catch (const std::exception &) {
            return std::string();
        }
    }

    std::optional<testsupport::defaultLogTurn> m_turn;
    testsupport::TempDir m_dir;
    pid_t m_pid = -1;
    bool m_reaped = false;
};

// The first log line of a run: signals are blocked and taken by the signal
// thread from here on.
const char *const readyLine = "[MAIN] PID: ";

// A listening socket on a port the system picks, closed when it goes:
// the port is taken for as long as the object lives.
class heldPort {
public:
    heldPort() : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        socklen_t length = sizeof addr;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            ::listen(m_fd, 1) == 0 && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &length) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~heldPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    heldPort(const heldPort &) = delete;
    heldPort &operator=(const heldPort &) = delete;

    // 0 when no port could be taken.
    int port() const { return m_port; }

private:
    int m_fd;
    int m_port = 0;
};

bool pathExists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string procFile(pid_t pid, const std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The PID that "orvid going daemon with PID [<pid>]" names; 0 when out
// holds no such line.
pid_t daemonPid(const std::string &out)
{
    const std::string prefix = "orvid going daemon with PID [";
    const std::size_t at = out.find(prefix);
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(out.c_str() + at + prefix.size()));
}

// Kills and reaps a daemon whatever happens in its test (the test process
// adopts it as a subreaper when its parent has gone).
struct daemonReaper {
    pid_t pid;
    bool reaped = false;
    ~daemonReaper()
    {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Stops the daemon with SIGTERM; its exit status, or -1000 when it did
    // not end normally within the time.
    int stop()
    {
        int status = 0;
        if (::kill(pid, SIGTERM) != 0)
            return -1000;
        if (!testsupport::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s))
            return -1000;
        reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
    }
};

// The first child of process pid; 0 when it has none (yet).
pid_t firstChildOf(pid_t pid)
{
    std::istringstream children(procFile(pid, "task/" + std::to_string(pid) + "/children"));
    pid_t child = 0;
    children >> child;
    return child;
}

// Starts orvid with args in folder, its standard output and error on out,
// its standard input /dev/null; the PID, -1 when no process could be made.
pid_t startOrvid(const std::string &folder, const std::vector<std::string> &args, int out)
{
    std::vector<std::string> words{ORVID_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
            ::chdir(folder.c_str()) != 0)
            ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

} // namespace

TEST(orvidBinary, installAndUninstallAreRefused)
{
    const struct {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"Install"}, "install not supported on this platform\n"},
        {{"install", "some.conf"}, "install not supported on this platform\n"},
        {{"uninstall"}, "uninstall not supported on this platform\n"},
        {{"UNINSTALL"}, "uninstall not supported on this platform\n"},
    };
    for (const auto &c : cases) {
        orvidProcess p(c.args, false);
        EXPECT_EQ(p.waitExit(), 255) << c.args[0];
        EXPECT_EQ(p.err(), c.text) << c.args[0];
        EXPECT_EQ(p.out(), "") << c.args[0];
    }
}

TEST(orvidBinary, helpVersionAndUnknownDashWordsAskForNoRun)
{
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;  // the start of standard output
        std::string err;  // the start of standard error
    } cases[] = {
        {{"-h"}, 0, "usage: orvid [run] FILE.conf", ""},
        {{"--help"}, 0, "usage: orvid [run] FILE.conf", ""},
        {{"run", "--help"}, 0, "usage: orvid [run] FILE.conf", ""},
        {{"-v"}, 0, "orvid 2.0.0.54 (Halvern/posix(linux x86))\n", ""},
        {{"--version"}, 0, "orvid 2.0.0.54 (Halvern/posix(linux x86))\n", ""},
        {{"--config"}, 2, "", "orvid: unknown option --config\nusage: orvid [run] FILE.conf"},
        {{"daemon", "-x", "a.conf"}, 2, "", "orvid: unknown option -x\nusage: orvid [run] FILE.conf"},
    };
    for (const auto &c : cases) {
        orvidProcess p(c.args, false);
        EXPECT_EQ(p.waitExit(), c.status) << c.args.back();
        EXPECT_EQ(p.out().substr(0, c.out.size()), c.out) << p.out();
        EXPECT_EQ(p.err().substr(0, c.err.size()), c.err) << p.err();
        if (c.status == 0) {
            EXPECT_EQ(p.err(), "");
        } else {
            EXPECT_EQ(p.out(), "");
        }
        // No run: no banner, no log file.
        EXPECT_EQ(p.out().find("[MAIN]"), std::string::npos) << p.out();
    }
    orvidProcess help({"--help"}, false);
    ASSERT_EQ(help.waitExit(), 0);
    for (const char *word : {"daemon FILE.conf", "-v | --version", "README.md", "OPTIONS.md", "key=value"})
        EXPECT_NE(help.out().find(word), std::string::npos) << word << "\n" << help.out();
}

TEST(orvidBinary, withoutAFileOrATerminalItSaysSo)
{
    // Standard input is /dev/null: nothing to choose a file on. Each run
    // logs to the default log file, in a /tmp of its own.
    orvidProcess named({"missing.conf"}, false, "", true, "", true);
    EXPECT_EQ(named.waitExit(), 254);
    const std::string all = named.out() + named.err();
    EXPECT_NE(all.find("[CONFIG] Could not find `missing.conf' - and there is no terminal to choose another config "
                       "file on"),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("will now prompt"), std::string::npos) << all;

    // With configuration files beside it, still no menu and no prompt: the
    // run ends at once on the file named.
    orvidProcess besideOthers({"missing.conf"}, true, "", false, "", true);
    EXPECT_EQ(besideOthers.waitExit(), 254);
    const std::string beside = besideOthers.out() + besideOthers.err();
    EXPECT_NE(beside.find("[CONFIG] Could not find `missing.conf' - and there is no terminal"), std::string::npos)
        << beside;
    EXPECT_NE(beside.find("[MAIN] Passed config file does not exist"), std::string::npos) << beside;
    for (const char *menu : {"Choose one of the detected config file", "orvid.conf", "invalid option"})
        EXPECT_EQ(beside.find(menu), std::string::npos) << menu << "\n" << beside;

    orvidProcess none({}, false, "", true, "", true);
    EXPECT_EQ(none.waitExit(), 254);
    EXPECT_NE(none.err().find("[MAIN] No config file passed, and there is no terminal to choose one on: name it, "
                              "orvid FILE.conf"),
              std::string::npos)
        << none.err();
}

TEST(orvidBinary, stopSignalsEndAForegroundRunWithStatusZero)
{
    const struct {
        std::vector<std::string> args;
        int sig;
    } cases[] = {
        {{}, SIGINT},
        {{"run"}, SIGQUIT},
        {{"RUN"}, SIGTERM},
    };
    for (const auto &c : cases) {
        orvidProcess p(c.args);
        ASSERT_TRUE(p.waitForOutput(readyLine)) << p.out() << p.err();
        ASSERT_EQ(::kill(p.pid(), c.sig), 0);
        EXPECT_EQ(p.waitExit(), 0) << c.sig;
        const std::string out = p.out();
        EXPECT_NE(out.find("<***> Logger startup"), std::string::npos) << out;
        EXPECT_NE(out.find("[MAIN] PID: " + std::to_string(p.pid())), std::string::npos) << out;
        EXPECT_NE(out.find("[MAIN] Exiting threads..."), std::string::npos) << out;
        EXPECT_NE(out.find("[SOURCERELAY] Thread starting"), std::string::npos) << out;
        EXPECT_NE(out.find("[SOURCERELAY] Thread exiting"), std::string::npos) << out;
        EXPECT_NE(out.find("<***> Logger shutdown"), std::string::npos) << out;
        // No error of the run itself (workers may report their own end).
        EXPECT_EQ(p.err().find("msg:[MAIN]"), std::string::npos) << p.err();
        EXPECT_EQ(p.err().find("msg:<***>"), std::string::npos) << p.err();
    }
}

// A stop signal that comes the moment the program starts, before its run
// has a signal thread (sent by the program itself, through a preloaded
// library, as its main begins): the process still stops cleanly with 0, in
// the foreground and as the waiting daemon command, never ends by the signal.
TEST(orvidBinary, aStopSignalAsTheProgramStartsStopsItWithStatusZero)
{
#ifndef ORVID_STOP_AT_START
    GTEST_SKIP() << "no preloaded library on this platform";
#else
    const struct {
        std::vector<std::string> args;
        int sig;
    } cases[] = {
        {{}, SIGTERM},
        {{}, SIGINT},
        {{"run"}, SIGQUIT},
        {{"daemon"}, SIGTERM},
    };
    for (const auto &c : cases) {
        ::setenv("LD_PRELOAD", ORVID_STOP_AT_START, 1);
        ::setenv("ORVID_START_SIGNAL", std::to_string(c.sig).c_str(), 1);
        orvidProcess p(c.args);
        ::unsetenv("LD_PRELOAD");
        ::unsetenv("ORVID_START_SIGNAL");
        EXPECT_EQ(p.waitExit(60s), 0) << c.sig << (c.args.empty() ? "" : " " + c.args.front()) << "\n"
                                      << p.out() << p.err();
        EXPECT_EQ(p.err().find("msg:[MAIN]"), std::string::npos) << p.err();
    }
#endif
}

TEST(orvidBinary, eachActionSignalIsLoggedOncePerDelivery)
{
    orvidProcess p({});
    ASSERT_TRUE(p.waitForOutput(readyLine)) << p.out() << p.err();

    const struct {
        int sig;
        const char *line;
    } deliveries[] = {
        {SIGWINCH, "[MAIN] SIGWINCH; Next Song"},
        {SIGHUP, "[MAIN] SIGHUP; Rotating Log File"},
        {SIGUSR1, "[MAIN] SIGUSR1; Reload Playlist"},
        {SIGUSR2, "[MAIN] SIGUSR2; Toggle Shuffle"},
        {SIGWINCH, "[MAIN] SIGWINCH; Next Song"},
        {SIGUSR2, "[MAIN] SIGUSR2; Toggle Shuffle"},
    };
    // SIGPIPE and SIGCHLD are taken and ignored: the process lives on and
    // the next signal is still served.
    ASSERT_EQ(::kill(p.pid(), SIGPIPE), 0);
    ASSERT_EQ(::kill(p.pid(), SIGCHLD), 0);
    std::map<std::string, size_t> expected;
    for (const auto &d : deliveries) {
        ++expected[d.line];
        ASSERT_EQ(::kill(p.pid(), d.sig), 0);
        ASSERT_TRUE(p.waitForOutput(d.line, expected[d.line])) << d.line << "\n" << p.out();
    }
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    ASSERT_EQ(p.waitExit(), 0);
    const std::string out = p.out();
    for (const auto &e : expected)
        EXPECT_EQ(testsupport::occurrences(out, e.first), e.second) << e.first << "\n" << out;
}

TEST(orvidBinary, twoTogglesBeforeTheLoopLooksGiveOneToggle)
{
    orvidProcess p({});
    ASSERT_TRUE(p.waitForOutput(readyLine)) << p.out() << p.err();
    // Held stopped, nothing in the process can look between the two.
    ASSERT_EQ(::kill(p.pid(), SIGSTOP), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const std::string stat = procFile(p.pid(), "stat");
        const size_t close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close + 2, 1, "T") == 0;
    }));
    ASSERT_EQ(::kill(p.pid(), SIGUSR2), 0);
    ASSERT_EQ(::kill(p.pid(), SIGUSR2), 0);
    ASSERT_EQ(::kill(p.pid(), SIGCONT), 0);
    // SIGWINCH after the toggles: once it is logged the toggles are done.
    ASSERT_EQ(::kill(p.pid(), SIGWINCH), 0);
    ASSERT_TRUE(p.waitForOutput("[MAIN] SIGWINCH; Next Song")) << p.out();
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    ASSERT_EQ(p.waitExit(), 0);
    EXPECT_EQ(testsupport::occurrences(p.out(), "[MAIN] SIGUSR2; Toggle Shuffle"), 1u) << p.out();
}

TEST(orvidBinary, daemonDetachesIntoItsOwnSessionInTheCallersFolder)
{
    // Adopt the daemon when its parent exits, so it can be reaped here. A
    // user-mode emulator (running a 32-bit build) may not offer that call.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        GTEST_SKIP() << "prctl(PR_SET_CHILD_SUBREAPER) failed: " << std::strerror(errno);

    const std::vector<std::string> commandLines[] = {{"daemon"}, {"DAEMON"}};
    for (const auto &args : commandLines) {
        orvidProcess parent(args);
        ASSERT_EQ(parent.waitExit(), 0) << parent.err();
        const std::string out = parent.out();
        const std::string prefix = "orvid going daemon with PID [";
        ASSERT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
        ASSERT_EQ(out.substr(out.size() - 2), "]\n") << out;
        const pid_t child = static_cast<pid_t>(std::atoi(out.c_str() + prefix.size()));
        ASSERT_GT(child, 0) << out;
        EXPECT_EQ(out, prefix + std::to_string(child) + "]\n");

        // Killed and reaped whatever happens below.
        daemonReaper guard{child};

        // Detached: it leads a session of its own, works in the caller's
        // folder (as a run in the foreground), has cleared its file mode
        // mask, and holds none of the command's standard streams (the thread
        // count tells nothing here: a sanitizer runtime starts threads of its
        // own).
        const auto sessionOfChild = [&] {
            const std::string stat = procFile(child, "stat");
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::string state, ppid, pgrp, session;
            fields >> state >> ppid >> pgrp >> session;
            return session;
        };
        const auto cwdOfChild = [&] {
            char cwd[4096] = {0};
            return ::readlink(("/proc/" + std::to_string(child) + "/cwd").c_str(), cwd, sizeof cwd - 1) > 0
                       ? std::string(cwd)
                       : std::string();
        };
        const auto maskCleared = [&] {
            return procFile(child, "status").find("Umask:\t0000\n") != std::string::npos;
        };
        const auto streamsOfChild = [&] {
            std::string streams;
            for (int fd = 0; fd <= 2; ++fd) {
                char target[4096] = {0};
                const std::string link = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd);
                streams += (::readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "?") +
                           std::string(fd < 2 ? " " : "");
            }
            return streams;
        };
        const std::string detached = "/dev/null /dev/null /dev/null";
        testsupport::waitUntil([&] {
            return maskCleared() && sessionOfChild() == std::to_string(child) && streamsOfChild() == detached;
        });
        EXPECT_EQ(sessionOfChild(), std::to_string(child)) << procFile(child, "stat");
        char *const callers = ::realpath(parent.folder().c_str(), nullptr);
        ASSERT_NE(callers, nullptr);
        EXPECT_EQ(cwdOfChild(), std::string(callers));
        std::free(callers);
        EXPECT_TRUE(maskCleared()) << procFile(child, "status");
        EXPECT_EQ(streamsOfChild(), detached);

        // The parent left once the run had started: one stop ends it.
        EXPECT_EQ(guard.stop(), 0);
    }
}

TEST(orvidBinary, everyDaemonStartShowsTheStartsWarnings)
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        GTEST_SKIP() << "prctl(PR_SET_CHILD_SUBREAPER) failed: " << std::strerror(errno);
    // The run tells its parent that it has started only once the logger has
    // handed on every line before: each start shows the warning.
    for (int start = 0; start < 5; ++start) {
        orvidProcess parent({"daemon"});
        ASSERT_EQ(parent.waitExit(), 0) << parent.err();
        daemonReaper guard{daemonPid(parent.out())};
        ASSERT_GT(guard.pid, 0) << parent.out();
        EXPECT_NE(parent.err().find("\tW\tmsg:[API] adminpassword still has its built-in default; set your own\n"),
                  std::string::npos)
            << "start " << start << ":\n" << parent.err();
        EXPECT_EQ(guard.stop(), 0);
    }
}

TEST(orvidBinary, aDaemonFindsARelativeConfigurationFileInTheCallersFolder)
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        GTEST_SKIP() << "prctl(PR_SET_CHILD_SUBREAPER) failed: " << std::strerror(errno);
    for (const std::string &name : {std::string("orvid.conf"), std::string("./orvid.conf")}) {
        // The process works in the folder that holds orvid.conf.
        orvidProcess parent({"daemon", name}, true, "", false);
        ASSERT_EQ(parent.waitExit(), 0) << parent.err();
        daemonReaper guard{daemonPid(parent.out())};
        ASSERT_GT(guard.pid, 0) << parent.out();
        EXPECT_EQ(guard.stop(), 0);
        const std::string log = parent.file("orvid.log");
        EXPECT_NE(log.find("[MAIN] Loaded config from " + parent.path(name) + "\n"), std::string::npos)
            << name << "\n" << log;
    }
}

// A caller that reads the command's output (`out=$(orvid daemon ...)`)
// gets its end when the command ends, while the station runs on.
TEST(orvidBinary, theDaemonCommandsOutputEndsWithTheCommandWhileTheStationRuns)
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        GTEST_SKIP() << "prctl(PR_SET_CHILD_SUBREAPER) failed: " << std::strerror(errno);
    testsupport::TempDir dir;
    dir.write("calendar.xml", "");
    const std::string config = dir.write("orvid.conf", testConfig(dir));
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t command = startOrvid(dir.path(), {"daemon", config}, ends[1]);
    ::close(ends[1]);
    const ownedFd reader(ends[0]);
    ASSERT_GT(command, 0);
    // Everything the command and the station write, up to the end of the
    // pipe, which comes once its last writer has let go of it.
    std::string output;
    const bool ended = testsupport::waitUntil(
        [&] {
            pollfd p{reader.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
            if (n > 0)
                output.append(buffer, static_cast<std::size_t>(n));
            return n == 0;
        },
        60s);
    int status = 0;
    ASSERT_TRUE(testsupport::waitUntil([&] { return ::waitpid(command, &status, WNOHANG) == command; }))
        << output;
    daemonReaper guard{daemonPid(output)};
    ASSERT_GT(guard.pid, 0) << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_TRUE(ended) << "the station still holds the command's output:\n" << output;
    EXPECT_EQ(::kill(guard.pid, 0), 0) << "the station is gone";
    EXPECT_EQ(guard.stop(), 0);
}

// The station reads the relative paths of its file in the folder the
// command was started in, as a run in the foreground does (the default
// calendar.xml among them), and writes the file back as it was written.
TEST(orvidBinary, aDaemonReadsTheRelativePathsOfItsFileInTheCallersFolder)
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        GTEST_SKIP() << "prctl(PR_SET_CHILD_SUBREAPER) failed: " << std::strerror(errno);
    if (!testsupport::haveTool("sox"))
        GTEST_SKIP() << "sox is not installed (apt-get install sox)";
    testsupport::TempDir station;
    ASSERT_EQ(testsupport::runCommand("sox -q -n -r 44100 -b 16 -c 2 " + station.file("song.wav") +
                                      " synth 2 sine 440")
                  .exitCode,
              0);
    station.write("music.lst", "song.wav\n");
    const std::string text = "logfile=rel.log\nplaylistfile=music.lst\nplaylists=priority/\narchive=archived/\n"
                             "adminport=0\nconfigrewrite=1\n";
    station.write("rel.conf", text);
    const std::string out = station.file("out");
    const ownedFd outFile(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(outFile);
    const pid_t command = startOrvid(station.path(), {"daemon", "rel.conf"}, outFile.get());
    ASSERT_GT(command, 0);
    int status = 0;
    ASSERT_TRUE(testsupport::waitUntil([&] { return ::waitpid(command, &status, WNOHANG) == command; }, 60s));
    daemonReaper guard{daemonPid(testsupport::readFileOrEmpty(out))};
    ASSERT_GT(guard.pid, 0) << testsupport::readFileOrEmpty(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testsupport::readFileOrEmpty(out);
    // The song of the list plays, and the log is the folder's rel.log.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return testsupport::readFileOrEmpty(station.file("rel.log")).find("[DECODE] Next file is ./song.wav") !=
               std::string::npos;
    })) << testsupport::readFileOrEmpty(station.file("rel.log"));
    EXPECT_EQ(guard.stop(), 0);
    const std::string log = testsupport::readFileOrEmpty(station.file("rel.log"));
    EXPECT_EQ(log.find("no playlist file found"), std::string::npos) << log;
    EXPECT_NE(log.find("[MAIN] Exiting threads..."), std::string::npos) << log;
    // The calendar is saved where it is read, and the file keeps its text.
    EXPECT_TRUE(pathExists(station.file("calendar.xml")));
    const std::string written = testsupport::readFileOrEmpty(station.file("rel.conf"));
    for (const char *line : {"logfile=rel.log\n", "playlistfile=music.lst\n", "playlists=priority/\n"})
        EXPECT_NE(written.find(line), std::string::npos) << line << "\n" << written;
}

TEST(orvidBinary, aStopSignalToTheWaitingDaemonCommandStopsTheStartingRun)
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        GTEST_SKIP() << "prctl(PR_SET_CHILD_SUBREAPER) failed: " << std::strerror(errno);
    // SIGHUP comes when the command's terminal closes: it is a stop for the
    // starting run too (to a running station it means a new log file).
    const struct {
        int sig;
        std::string passedOn;  // how the command says so, after "orvid: "
    } cases[] = {
        {SIGTERM, "SIGTERM passed on to the starting run (PID %); waiting for it to stop\n"},
        {SIGINT, "SIGINT passed on to the starting run (PID %); waiting for it to stop\n"},
        {SIGHUP, "SIGHUP passed on to the starting run (PID %) as SIGTERM; waiting for it to stop\n"},
    };
    for (const auto &c : cases) {
        const int sig = c.sig;
        const std::string name = c.passedOn.substr(0, c.passedOn.find(' '));
        // The run is held (stopped) while it starts, so the signal reaches
        // the command while it waits; a start that was over before it could
        // be held is tried again (a fast machine often starts faster than
        // the test holds it: a try costs a few milliseconds).
        bool held = false;
        for (int attempt = 0; attempt < 300 && !held; ++attempt) {
            orvidProcess parent({"daemon"});
            pid_t child = 0;
            ASSERT_TRUE(testsupport::waitUntil([&] {
                child = firstChildOf(parent.pid());
                return child != 0 || ::waitpid(parent.pid(), nullptr, WNOHANG) == parent.pid();
            }));
            daemonReaper guard{child};
            if (child == 0 || ::kill(child, SIGSTOP) != 0) {
                // A start over before its run was seen leaves the run as a
                // daemon, handed to this process (the subreaper): it is ended.
                while (const pid_t orphan = firstChildOf(::getpid())) {
                    ::kill(orphan, SIGKILL);
                    ::waitpid(orphan, nullptr, 0);
                }
                continue;
            }
            ASSERT_TRUE(testsupport::waitUntil([&] {
                const std::string stat = procFile(child, "stat");
                return stat.size() > stat.rfind(')') + 2 && stat[stat.rfind(')') + 2] == 'T';
            })) << procFile(child, "stat");
            // The log's first lines are written when the run has started,
            // before it tells the command so.
            if (!parent.file("orvid.log").empty()) {
                ::kill(child, SIGCONT);
                ASSERT_EQ(parent.waitExit(), 0) << parent.err();
                continue;
            }
            held = true;
            ASSERT_EQ(::kill(parent.pid(), sig), 0);
            EXPECT_TRUE(testsupport::waitUntil([&] {
                std::string line = "orvid: " + c.passedOn;
                line.replace(line.find('%'), 1, std::to_string(child));
                return parent.err().find(line) != std::string::npos;
            })) << parent.err();
            ASSERT_EQ(::kill(child, SIGCONT), 0);
            EXPECT_EQ(parent.waitExit(), 0) << name << "\n" << parent.err();
            guard.reaped = true;  // by the command, which waited for it
            EXPECT_EQ(parent.out(), "") << "no daemon to name";
            EXPECT_NE(parent.err().find("orvid: the run stopped (exit status 0)\n"), std::string::npos)
                << parent.err();
            EXPECT_NE(::kill(child, 0), 0) << "the run is still there";
            // Nothing holds the log: the next start runs.
            orvidProcess again({parent.path("orvid.conf")}, false);
            EXPECT_TRUE(again.waitForOutput(readyLine)) << again.out() << again.err();
            ASSERT_EQ(::kill(again.pid(), SIGTERM), 0);
            EXPECT_EQ(again.waitExit(), 0) << again.err();
        }
        EXPECT_TRUE(held) << "no start was slow enough to be held";
    }
}

TEST(orvidBinary, aDaemonWhoseRunCannotStartEndsWithItsStatusAndReason)
{
    const struct {
        std::vector<std::string> args;
        bool withConfig;
        std::string config;
        std::string reason;  // a line on standard error
    } cases[] = {
        // Neither in the caller's folder nor in "/", where the daemon works.
        {{"daemon", "nope.conf"}, false, "", "\tE\tmsg:[MAIN] Passed config file does not exist"},
        {{"daemon"}, true, "bitrate_1=abc\n", "\tE\tmsg:[CONFIG] Invalid value on line 6 of `"},
        {{"daemon"}, true, "bitrate_1=abc\n", "\tE\tmsg:[MAIN] Not starting: 1 setting in the configuration"},
    };
    for (const auto &c : cases) {
        orvidProcess p(c.args, c.withConfig, c.config);
        EXPECT_EQ(p.waitExit(), 254) << c.reason << "\n" << p.out() << p.err();
        EXPECT_NE(p.err().find(c.reason), std::string::npos) << p.err();
        EXPECT_EQ(p.out(), "") << "no daemon to name";
    }
}

TEST(orvidBinary, aStartThatFailsLeavesTheLogFilesAsTheyWere)
{
    const heldPort holder;
    ASSERT_GT(holder.port(), 0);
    const std::string port = std::to_string(holder.port());

    const struct {
        std::string config;
        std::string error;
    } cases[] = {
        {"bitrate_1=abc\n", "[CONFIG] Invalid value on line 6 of `"},
        {"adminport=" + port + "\n", "API server startup error. Could not bind to 127.0.0.1:" + port},
    };
    for (const auto &c : cases) {
        testsupport::TempDir logs;
        logs.write("orvid.log", "history\n");
        logs.write("orvid_1.log", "older history\n");
        orvidProcess p({}, true, c.config + "logfile=" + logs.file("orvid.log") + "\n");
        EXPECT_EQ(p.waitExit(), 254) << p.out() << p.err();
        EXPECT_EQ(testsupport::readFileOrEmpty(logs.file("orvid_1.log")), "older history\n") << c.error;
        EXPECT_FALSE(pathExists(logs.file("orvid_2.log"))) << c.error;
        // The failed start's lines follow the history they leave in place.
        const std::string log = testsupport::readFileOrEmpty(logs.file("orvid.log"));
        EXPECT_EQ(log.rfind("history\n", 0), 0u) << log;
        EXPECT_NE(log.find("\tE\tmsg:" + c.error), std::string::npos) << log;
    }
}

TEST(orvidBinary, aSecondStartBesideARunningStationLeavesItsLogOpenAndInPlace)
{
    // Another process may take the port between the check and the
    // program's bind; such a station ends at once and is tried again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = testsupport::freeTcpPort();
        orvidProcess station({}, true, "adminport=" + std::to_string(port) + "\n");
        const std::string log = station.path("orvid.log");
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return station.file("orvid.log").find("[MAIN] Playlist decoder thread starting") != std::string::npos ||
                   station.err().find("API server startup error") != std::string::npos;
        })) << station.out() << station.err();
        if (station.err().find("API server startup error") != std::string::npos)
            continue;

        struct stat before {};
        ASSERT_EQ(::stat(log.c_str(), &before), 0);
        const std::string archive = station.file("orvid_1.log");
        const std::string config = station.path("orvid.conf");
        // The same configuration again, in the foreground and as a daemon,
        // more times than there are archives.
        for (int round = 0; round < 3; ++round) {
            for (const std::vector<std::string> &args :
                 {std::vector<std::string>{config}, std::vector<std::string>{"daemon", config}}) {
                orvidProcess second(args, false);
                EXPECT_EQ(second.waitExit(), 254) << second.out() << second.err();
                EXPECT_NE(second.err().find("\tE\tmsg:<***> Not starting: the log file " + log +
                                            " is being written by another run"),
                          std::string::npos)
                    << second.err();
            }
        }
        struct stat after {};
        ASSERT_EQ(::stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the station's log was moved";
        EXPECT_EQ(station.file("orvid_1.log"), archive);
        EXPECT_FALSE(pathExists(station.path("orvid_2.log")));
        // The station still writes the file of that name.
        bool open = false;
        for (int fd = 0; fd < 64 && !open; ++fd) {
            char target[4096] = {0};
            const std::string link = "/proc/" + std::to_string(station.pid()) + "/fd/" + std::to_string(fd);
            open = ::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == log;
        }
        EXPECT_TRUE(open) << "the station no longer has " << log << " open";
        EXPECT_EQ(station.file("orvid.log").find("Not starting"), std::string::npos);

        ASSERT_EQ(::kill(station.pid(), SIGTERM), 0);
        EXPECT_EQ(station.waitExit(), 0);
        EXPECT_NE(station.file("orvid.log").find("[MAIN] Exiting threads..."), std::string::npos);
        return;
    }
    FAIL() << "no station got its admin port";
}

TEST(orvidBinary, aRunPrintsItsBannerAndLogsToItsFile)
{
    orvidProcess p({});
    ASSERT_TRUE(p.waitForOutput(readyLine)) << p.out() << p.err();
    ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
    ASSERT_EQ(p.waitExit(), 0);
    const std::string out = p.out();
    const std::string stars(63, '*');
    const char *const inOrder[] = {"\tI\tmsg:" , "** Halvern Vessamine Content Provider\n",
                                   "** Use \"orvid filename.conf\" to specify a config file.\n",
                                   "[MAIN] Halvern/posix(linux x86) v", ") starting...\n", "[MAIN] PID: ",
                                   "[MAIN] Loaded config from ", "[MAIN] Exiting threads..."};
    size_t at = out.find("msg:" + stars);
    ASSERT_NE(at, std::string::npos) << out;
    for (const char *text : inOrder) {
        at = out.find(text, at);
        ASSERT_NE(at, std::string::npos) << text << "\n" << out;
    }
    EXPECT_NE(p.file("orvid.log").find("[MAIN] Exiting threads..."), std::string::npos);
}

// A start without outputs (a file cut short before its output lines looks
// the same) says so in one warning line; one with an output says nothing.
TEST(orvidBinary, aStartWithoutOutputsSaysSoInOneWarning)
{
    const std::string warning = "\tW\tmsg:[SOURCEANDENDPOINTMANAGER] No endpoints are configured";
    const struct {
        std::string outputs;
        std::size_t warnings;
    } cases[] = {
        {"", 1},
        {testsupport::mp3OutputLines(testsupport::freeTcpPort()), 0},
    };
    for (const auto &c : cases) {
        orvidProcess p({}, true, c.outputs);
        ASSERT_TRUE(p.waitForOutput("[MAIN] Playlist decoder thread starting")) << p.out() << p.err();
        ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
        EXPECT_EQ(p.waitExit(), 0);
        EXPECT_EQ(testsupport::occurrences(p.out() + p.err(), warning), c.warnings) << p.out() << p.err();
    }
}

TEST(orvidBinary, hangupRotatesTheLogFile)
{
    orvidProcess p({});
    ASSERT_TRUE(p.waitForOutput(readyLine)) << p.out() << p.err();
    ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
    ASSERT_TRUE(p.waitForOutput("[MAIN] SIGHUP; Rotating Log File")) << p.out();
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    ASSERT_EQ(p.waitExit(), 0);
    EXPECT_NE(p.file("orvid_1.log").find("[MAIN] PID: "), std::string::npos) << p.file("orvid_1.log");
    const std::string current = p.file("orvid.log");
    EXPECT_EQ(current.find("[MAIN] PID: "), std::string::npos) << current;
    EXPECT_NE(current.find("[MAIN] Exiting threads..."), std::string::npos) << current;
}

// The log is the operator's: moved away (as rotation tools do) or removed
// under the running station, the next SIGHUP leaves the file given up as it
// is and closed, makes no archive, and the lines after it go to a file at
// the log's name.
TEST(orvidBinary, hangupAfterTheLogWasMovedOrRemovedGoesOnInAFileAtItsName)
{
    orvidProcess p({});
    const std::string log = p.path("orvid.log");
    const std::string moved = p.path("orvid.log.1");
    ASSERT_TRUE(testsupport::waitUntil([&] { return p.file("orvid.log").find(readyLine) != std::string::npos; }))
        << p.out() << p.err();
    const struct {
        const char *label;
        std::function<int()> change;
    } changes[] = {
        {"moved", [&] { return ::rename(log.c_str(), moved.c_str()); }},
        {"removed", [&] { return ::unlink(log.c_str()); }},
    };
    size_t round = 0;
    for (const auto &c : changes) {
        ++round;
        ASSERT_EQ(c.change(), 0) << c.label;
        ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
        ASSERT_TRUE(p.waitForOutput("[MAIN] SIGHUP; Rotating Log File", round)) << c.label << "\n" << p.out();
        ASSERT_EQ(::kill(p.pid(), SIGUSR1), 0);
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return p.file("orvid.log").find("[MAIN] SIGUSR1; Reload Playlist") != std::string::npos; }))
            << c.label << "\n" << p.out();
        for (const std::string &open : testsupport::openFilesOf(p.pid()))
            EXPECT_TRUE(open != moved && open.find(" (deleted)") == std::string::npos) << c.label << ": " << open;
    }
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    ASSERT_EQ(p.waitExit(), 0);
    const std::string given = p.file("orvid.log.1");
    for (const char *line : {readyLine, "[MAIN] SIGHUP; Rotating Log File"})
        EXPECT_NE(given.find(line), std::string::npos) << line << "\n" << given;
    EXPECT_EQ(given.find("Reload Playlist"), std::string::npos) << given;
    const std::string current = p.file("orvid.log");
    EXPECT_NE(current.find("[MAIN] Exiting threads..."), std::string::npos) << current;
    EXPECT_EQ(testsupport::occurrences(current, "[MAIN] SIGUSR1; Reload Playlist"), 1u) << current;
    EXPECT_EQ(current.find("Could not start a new log file"), std::string::npos) << current;
    EXPECT_FALSE(pathExists(p.path("orvid_1.log")));
}

// A log without an extension in a folder whose name has a dot: the start
// and each SIGHUP keep the log as station_1 beside it, the older ones moved
// up, and leave nothing else there.
TEST(orvidBinary, hangupsKeepTheArchivesOfALogWithoutAnExtensionBesideIt)
{
    testsupport::TempDir logs;
    ASSERT_TRUE(makeFolder(logs.file("radio.example")));
    const std::string station = logs.write("radio.example/station", "history\n");
    orvidProcess p({}, true, "logfile=" + station + "\n");
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return testsupport::readFileOrEmpty(station).find(readyLine) != std::string::npos;
    })) << p.out() << p.err();
    for (size_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
        ASSERT_TRUE(p.waitForOutput("[MAIN] SIGHUP; Rotating Log File", n)) << p.out();
    }
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    ASSERT_EQ(p.waitExit(), 0);
    EXPECT_EQ(testsupport::namesIn(logs.path()), std::vector<std::string>{"radio.example"});
    EXPECT_EQ(testsupport::namesIn(logs.file("radio.example")),
              (std::vector<std::string>{"station", "station_1", "station_2", "station_3", "station_4"}));
    EXPECT_EQ(testsupport::readFileOrEmpty(logs.file("radio.example/station_4")), "history\n");
    EXPECT_NE(testsupport::readFileOrEmpty(logs.file("radio.example/station_3")).find(readyLine), std::string::npos);
    EXPECT_NE(testsupport::readFileOrEmpty(station).find("[MAIN] Exiting threads..."), std::string::npos);
}

// A `logfile` that is a symbolic link: through two starts and a SIGHUP the
// link stays as the operator made it, the file it names is moved in its own
// folder, and the newest lines are behind the link.
TEST(orvidBinary, aLinkAtTheLogsNameStaysThroughTwoStartsAndAHangup)
{
    testsupport::TempDir logs;
    ASSERT_TRUE(makeFolder(logs.file("logs")));
    ASSERT_TRUE(makeFolder(logs.file("real")));
    logs.write("real/orvid.log", "history\n");
    const std::string link = logs.file("logs/orvid.log");
    ASSERT_EQ(::symlink("../real/orvid.log", link.c_str()), 0);
    for (int start = 1; start <= 2; ++start) {
        orvidProcess p({}, true, "logfile=" + link + "\n");
        ASSERT_TRUE(p.waitForOutput(readyLine)) << p.out() << p.err();
        if (start == 2) {
            ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
            ASSERT_TRUE(p.waitForOutput("[MAIN] SIGHUP; Rotating Log File")) << p.out();
        }
        ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
        ASSERT_EQ(p.waitExit(), 0);
    }
    char text[64] = {};
    ASSERT_EQ(::readlink(link.c_str(), text, sizeof text - 1), 17) << "the link is gone";
    EXPECT_EQ(std::string(text), "../real/orvid.log");
    EXPECT_EQ(testsupport::namesIn(logs.file("logs")), std::vector<std::string>{"orvid.log"});
    EXPECT_EQ(testsupport::namesIn(logs.file("real")),
              (std::vector<std::string>{"orvid.log", "orvid_1.log", "orvid_2.log", "orvid_3.log"}));
    EXPECT_EQ(testsupport::readFileOrEmpty(logs.file("real/orvid_3.log")), "history\n");
    const std::string newest = testsupport::readFileOrEmpty(link);
    EXPECT_NE(newest.find("[MAIN] Exiting threads..."), std::string::npos) << newest;
    EXPECT_EQ(newest.find("[MAIN] PID: "), std::string::npos) << newest;
    EXPECT_NE(testsupport::readFileOrEmpty(logs.file("real/orvid_1.log")).find("[MAIN] PID: "), std::string::npos);
}

// Any local user may make a pipe at the default log path, /tmp/orvid.log,
// or own the file there: the start refuses it at once with its reason (a
// blocking open would wait for a reader for ever), and ends with 255. A run
// whose `logfile` line cannot be used never writes the default file: it
// ends with that line's own error and 254, whatever is at /tmp/orvid.log.
// Each case runs in a /tmp of its own, from a copy of the program made
// there (the build may lie under the /tmp that the mount hides).
TEST(orvidBinary, aPipeAtTheDefaultLogPathIsRefusedAtOnceWithItsReason)
{
    if (testsupport::runCommand("unshare -m true", true).exitCode != 0)
        GTEST_SKIP() << "no mount name space can be made here (unshare -m needs the right to mount), so the test "
                        "has no /tmp of its own to put a pipe at /tmp/orvid.log";
    const std::string pipe = "mkfifo /tmp/orvid.log";
    // Run as nobody, so that the root-owned file refuses it whatever rights
    // the test runs with.
    const std::string othersFile = "touch /tmp/orvid.log && chmod 600 /tmp/orvid.log";
    const std::string asNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    const std::string badLine = "logfile=/nonexistent-folder/orvid.log";
    const std::string lineError =
        "\tE\tmsg:[CONFIG] Invalid value on line 5 of `/tmp/s.conf' -> logfile=/nonexistent-folder/orvid.log: "
        "logfile takes a file the program can append to: the folder `/nonexistent-folder' does not exist\n";
    const struct {
        std::string label;
        std::string atDefaultPath;  // a shell command that puts it there
        std::string runAs;
        std::string logfileLine;
        int status;
        std::string error;
    } cases[] = {
        {"a pipe", pipe, "", "", 255,
         "\tE\tmsg:<***> logger could not open file /tmp/orvid.log: it is not a regular file\n"},
        {"another user's file", othersFile, asNobody, "", 255,
         "\tE\tmsg:<***> logger could not open file /tmp/orvid.log: it cannot be opened for writing (Permission "
         "denied)\n"},
        {"a pipe, and a logfile line that cannot be used", pipe, "", badLine, 254, lineError},
        {"another user's file, and a logfile line that cannot be used", othersFile, asNobody, badLine, 254,
         lineError},
    };
    for (const auto &c : cases) {
        if (!c.runAs.empty() && !testsupport::haveTool("setpriv")) {
            ADD_FAILURE() << c.label << ": setpriv (util-linux) is missing";
            continue;
        }
        const testsupport::CommandResult r = testsupport::runCommand(
            "exec 3<" ORVID_BINARY " && timeout -s KILL 120 unshare -m sh -c 'mount -t tmpfs none /tmp && "
            "cat <&3 >/tmp/orvid && chmod 755 /tmp/orvid && exec 3<&- && " +
                c.atDefaultPath +
                " && printf \"calendarfile=/tmp/c.xml\\nadminport=0\\nplaylists=/tmp/p/\\narchive=/tmp/a/\\n" +
                c.logfileLine + "\\n\" > /tmp/s.conf && exec " + c.runAs + "/tmp/orvid /tmp/s.conf' </dev/null",
            true);
        EXPECT_EQ(r.exitCode, c.status) << c.label << "\n" << r.output;
        EXPECT_NE(r.output.find(c.error), std::string::npos) << c.label << "\n" << r.output;
        if (c.status == 254) {
            EXPECT_NE(r.output.find("[MAIN] Not starting: 1 setting in the configuration cannot be used"),
                      std::string::npos)
                << c.label << "\n" << r.output;
            EXPECT_EQ(r.output.find("logger could not open file"), std::string::npos) << c.label << "\n" << r.output;
        }
    }
}

// A log file mounted on its own (as into a container) can be neither moved
// nor replaced: the start's rotation fails, and the log goes on in that file
// with one warning, which the daemon command shows too.
TEST(orvidBinary, aLogFileMountedOnItsOwnGoesOnAfterTheStartAndTheDaemonSaysSo)
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        GTEST_SKIP() << "prctl(PR_SET_CHILD_SUBREAPER) failed: " << std::strerror(errno);
    if (testsupport::runCommand("unshare -m true", true).exitCode != 0)
        GTEST_SKIP() << "no mount name space can be made here (unshare -m needs the right to mount), so no file "
                        "can be mounted on the log";
    testsupport::TempDir dir;
    ASSERT_TRUE(makeFolder(dir.file("logs")));
    const std::string log = dir.write("logs/orvid.log", "");
    // A log with lines: an empty one would simply go on, with nothing to move.
    const std::string mounted = dir.write("mounted.log", "history\n");
    dir.write("calendar.xml", "");
    const std::string config =
        dir.write("orvid.conf", "logfile=" + log + "\ncalendarfile=" + dir.file("calendar.xml") +
                                    "\nadminport=0\nplaylists=" + dir.path() + "/priority/\narchive=" + dir.path() +
                                    "/archived/\n");
    const testsupport::CommandResult r = testsupport::runCommand(
        "timeout -s KILL 120 unshare -m sh -c 'mount --bind " + mounted + " " + log + " && exec " ORVID_BINARY
        " daemon " + config + "' </dev/null >" + dir.file("out") + " 2>" + dir.file("err"));
    const std::string out = testsupport::readFileOrEmpty(dir.file("out"));
    const std::string err = testsupport::readFileOrEmpty(dir.file("err"));
    daemonReaper guard{daemonPid(out)};
    ASSERT_EQ(r.exitCode, 0) << out << err;
    ASSERT_GT(guard.pid, 0) << out;
    const std::string warning = "\tW\tmsg:[LOGGER] Could not start a new log file for " + log +
                                " (it cannot be kept as " + dir.file("logs/orvid_1.log") +
                                ": Invalid cross-device link); the log goes on in the current file\n";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_EQ(guard.stop(), 0);
    const std::string content = testsupport::readFile(mounted);
    std::size_t at = 0;
    for (const std::string &line : {std::string("\tI\tmsg:[MAIN] PID: "), warning,
                                    std::string("\tI\tmsg:[MAIN] Exiting threads...\n")}) {
        at = content.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << content;
    }
    EXPECT_EQ(testsupport::occurrences(content, "[LOGGER]"), 1u) << content;
    EXPECT_EQ(content.find("Error writing"), std::string::npos) << content;
    EXPECT_FALSE(pathExists(dir.file("logs/orvid_1.log")));
}

// A stop by signal ends with 0 when the configuration cannot be written
// back (254 is for starts that cannot work): something that is no file now
// stands where the configuration was read, so what it holds cannot be told
// from a person's edit and is left alone; the line says why, and the
// calendar is still saved.
TEST(orvidBinary, aStopThatCannotWriteTheConfigurationBackEndsWithZeroAndSaysWhy)
{
    const struct {
        std::string label;
        std::function<void(const std::string &)> replace;  // puts something else at the path
    } cases[] = {
        {"folder", [](const std::string &path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }},
        {"pipe", [](const std::string &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
    };
    for (const auto &c : cases) {
        orvidProcess p({}, true, "configrewrite=1\ncalendarrewrite=1\n");
        ASSERT_TRUE(p.waitForOutput(readyLine)) << p.out() << p.err();
        const std::string config = p.path("orvid.conf");
        ASSERT_EQ(::unlink(config.c_str()), 0);
        c.replace(config);
        // The calendar file, gone, is written again (one that holds what was
        // read, with no change of the station's own, would be left as it is).
        ASSERT_EQ(::unlink(p.path("calendar.xml").c_str()), 0);
        ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
        EXPECT_EQ(p.waitExit(), 0) << c.label << "\n" << p.err();
        const std::string log = p.file("orvid.log");
        EXPECT_NE(log.find("\tW\tmsg:[CONFIG] Not writing the configuration file " + config +
                           ": it cannot be compared with what it held when the station read it (the file is not a regular file"),
                  std::string::npos)
            << c.label << "\n" << log;
        EXPECT_NE(p.file("calendar.xml"), "") << c.label << ": the calendar was not saved";
    }
}

TEST(orvidBinary, startChecksEndTheProcessWithMinusTwo)
{
    // A socket that holds a port, for the admin server's clash.
    const heldPort holder;
    ASSERT_GT(holder.port(), 0);
    const std::string port = std::to_string(holder.port());
    const std::string portBelow = std::to_string(holder.port() - 1);
    const std::string portInUse = "[MAIN] Error opening port " + port + " because ";
    // The policy server opens its port only for a good policy file.
    testsupport::TempDir policyFolder;
    const std::string policy = policyFolder.write("crossdomain.xml", "<cross-domain-policy/>\n");

    const struct {
        bool withConfig;
        std::vector<std::string> args;
        std::string config;
        std::string error;
    } cases[] = {
        {false, {}, "", "[MAIN] No config file passed"},
        {false, {"missing.conf"}, "", "[MAIN] Passed config file does not exist (check the file path exists)"},
        {true, {}, "adminport=" + port + "\n", "API server startup error. Could not bind to 127.0.0.1:" + port},
        // A value its option does not take, named with its file and line.
        {true, {}, "bitrate_1=abc\n", "[CONFIG] Invalid value on line 6 of `"},
        {true, {}, "xfade=99999999999\n", "[MAIN] Not starting: 1 setting in the configuration cannot be used"},
        // Each DJ port and the Flash policy port taken, as the admin port is.
        {true, {}, "djport=" + port + "\n", "[MAIN] Unable to create DJ web server for metadata updates!"},
        {true, {}, "djport=" + portBelow + "\n", portInUse},
        {true, {}, "djport2=" + port + "\n", portInUse},
        {true, {}, "flashpolicyserverport=" + port + "\nflashpolicyfile=" + policy + "\n", portInUse},
        // Outputs configured and none of them can start.
        {true, {}, "outprotocol_1=1\nencoder_1=mp3\nsamplerate_1=96000\nserverip_1=127.0.0.1\nserverport_1=9\n",
         "[SOURCEANDENDPOINTMANAGER] None of the 1 endpoints can start: the station has no output"},
    };
    for (const auto &c : cases) {
        orvidProcess p(c.args, c.withConfig, c.config);
        EXPECT_EQ(p.waitExit(), 254) << c.error << "\n" << p.out() << p.err();
        EXPECT_NE(p.err().find("\tE\tmsg:" + c.error), std::string::npos) << p.err();
        EXPECT_NE(p.out().find("<***> Logger shutdown"), std::string::npos) << p.out();
    }
}

// Whatever switches the log off, a refused start says why on standard
// error: the refused line and the reason the start ends.
TEST(orvidBinary, aRefusedStartShowsItsReasonWhenNoLogShowsIt)
{
    const std::string overLong = "streamtitle=" + std::string(5000, 't') + "adminpassword=Smuggled1\n";
    const struct {
        std::string config;  // after the five lines of the test configuration
        std::string refused;
    } cases[] = {
        {"logfile=none\nbitrate_1=abc\n", "[CONFIG] Invalid value on line 7 of `"},
        {"logfile=\nbitrate_1=abc\n", "[CONFIG] Invalid value on line 7 of `"},
        {"logfile=/dev/null\nbitrate_1=abc\n", "[CONFIG] Invalid value on line 7 of `"},
        {"log=0\nbitrate_1=abc\n", "[CONFIG] Invalid value on line 7 of `"},
        {"screenlog=0\nbitrate_1=abc\n", "[CONFIG] Invalid value on line 7 of `"},
        // A line too long to be read whole is one line, refused as such.
        {"logfile=none\n" + overLong, "[CONFIG] Invalid line 7 of `"},
    };
    for (const auto &c : cases) {
        orvidProcess p({}, true, c.config);
        EXPECT_EQ(p.waitExit(), 254) << c.refused << "\n" << p.out() << p.err();
        const std::string err = p.err();
        EXPECT_NE(err.find("\tE\tmsg:" + c.refused + p.path("orvid.conf")), std::string::npos)
            << c.config.substr(0, 40) << "\n" << err.substr(0, 2000);
        EXPECT_NE(err.find("\tE\tmsg:[MAIN] Not starting: 1 setting in the configuration cannot be used"),
                  std::string::npos)
            << c.config.substr(0, 40) << "\n" << err.substr(0, 2000);
        EXPECT_EQ(err.find("Smuggled1"), std::string::npos);
    }
}

TEST(orvidBinary, aValueTheRunCouldNotUseStopsTheStartWithItsLine)
{
    // The checks that the admin API's setoptions makes too: a log file that
    // takes no writes (/proc/version opens for writing as root) or lies in no
    // folder, a calendar that is a device, two listeners on one port.
    const struct {
        std::string config;
        std::string refused; // after "on line <n> of `<file>' -> "
    } cases[] = {
        {"logfile=/proc/version\n", "logfile=/proc/version: logfile takes a file the program can append to: "},
        {"logfile=/nonexistent-folder/orvid.log\n",
         "logfile=/nonexistent-folder/orvid.log: logfile takes a file the program can append to: the folder "
         "`/nonexistent-folder' does not exist"},
        {"calendarfile=/dev/zero\n", "calendarfile=/dev/zero: calendarfile takes a regular file, or a new one in an "
                                     "existing folder: `/dev/zero' is not a regular file"},
        {"djport=8000\ndjport2=8001\n",
         "djport2=8001: djport2 overlaps `djport', whose DJ web server and DJ login take ports 8000 and 8001: "
         "choose another port, e.g. djport2=7999 or djport2=8002"},
    };
    for (const auto &c : cases) {
        orvidProcess p({}, true, c.config);
        EXPECT_EQ(p.waitExit(), 254) << c.config << "\n" << p.out() << p.err();
        // The test configuration has five lines; the case's last line is refused.
        const std::string line = std::to_string(5 + testsupport::occurrences(c.config, "\n"));
        EXPECT_NE(p.err().find("\tE\tmsg:[CONFIG] Invalid value on line " + line + " of `" + p.path("orvid.conf") +
                               "' -> " + c.refused),
                  std::string::npos)
            << p.err();
        EXPECT_NE(p.err().find("[MAIN] Not starting: 1 setting in the configuration cannot be used"),
                  std::string::npos)
            << p.err();
    }
}

namespace {

std::string get(const std::string &path, const std::string &authorization)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: " + authorization +
           "\r\n\r\n";
}

} // namespace

TEST(orvidBinary, adminRoutesRestartAndQuitWithBasicAuthorization)
{
    // Another process may take the port between the check and the program's
    // bind; such a run ends at once and is tried again on another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = testsupport::freeTcpPort();
        orvidProcess p({}, true,
                       "adminport=" + std::to_string(port) +
                           "\nadminuser=op\nadminpassword=pw\nflashpolicyfile=crossdomain.xml\n");
        std::ofstream(p.path("crossdomain.xml")) << "<cross-domain-policy/>";
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return p.out().find("[MAIN] Playlist decoder thread starting") != std::string::npos ||
                   p.err().find("API server startup error") != std::string::npos;
        })) << p.out() << p.err();
        if (p.err().find("API server startup error") != std::string::npos)
            continue;

        // "op:pw" and "op:no" in Base64.
        const std::string good = "Basic b3A6cHc=", bad = "Basic b3A6bm8=";
        std::string answer;
        ASSERT_TRUE(testsupport::waitUntil([&] {
            answer = testsupport::tcpExchange(port, get("/restart", bad));
            return !answer.empty();
        })) << p.out();
        EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << answer;
        EXPECT_EQ(testsupport::tcpExchange(port, get("/nothing", good)).rfind("HTTP/1.1 404", 0), 0u);
        // The policy file route needs no authorization.
        EXPECT_EQ(testsupport::tcpExchange(port, get("/crossdomain.xml", "")),
                  "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:22\r\n\r\n<cross-domain-policy/>");

        answer = testsupport::tcpExchange(port, get("/restart", good));
        EXPECT_NE(answer.find("<html><body>OK</body></html>"), std::string::npos) << answer;
        ASSERT_TRUE(p.waitForOutput("[MAIN] Loaded config from ", 2)) << p.out();
        ASSERT_TRUE(p.waitForOutput("[MAIN] Playlist decoder thread starting", 2)) << p.out();
        ASSERT_TRUE(testsupport::waitUntil([&] {
            answer = testsupport::tcpExchange(port, get("/quit", good));
            return !answer.empty();
        })) << p.out();
        EXPECT_NE(answer.find("<html><body>OK</body></html>"), std::string::npos) << answer;
        EXPECT_EQ(p.waitExit(), 0) << p.out() << p.err();
        EXPECT_EQ(testsupport::occurrences(p.out(), "<***> Logger startup"), 2u) << p.out();
        return;
    }
    FAIL() << "no run got its admin port";
}

TEST(orvidBinary, djTitleUpdatesReachTheTitlePageOfTheDJWebServer)
{
    const std::string update = "GET /admin.cgi?pass=dj:pw&mode=updinfo&song=Artist%20-%20Title HTTP/1.0\r\n\r\n";
    // djport and djport + 1 must both be free; another process may take a
    // port between the check and the program's bind, so a run whose DJ web
    // server did not answer is tried again on other ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = testsupport::freeTcpPortPair();
        orvidProcess p({}, true, "djport=" + std::to_string(port) + "\n");
        ASSERT_TRUE(p.waitForOutput("[MAIN] Playlist decoder thread starting")) << p.out() << p.err();
        // The DJ web server opens after that line, and its "/admin.cgi" page
        // is registered a moment after it listens: an update that comes in
        // between gets the server's own 404 and never reaches the page. So
        // the update is sent until the page logs it (each answer given a
        // moment to show in the log), another server answers, or the run
        // reports that it could not open its ports.
        const std::string received = "[TITLEUPDATE] Receiving DJ metadata \"Artist - Title\"";
        const auto refused = [&] { return p.err().find("[MAIN] ") != std::string::npos; };
        const auto handled = [&] { return p.out().find(received) != std::string::npos; };
        std::string answer;
        testsupport::waitUntil([&] {
            answer = testsupport::tcpExchange(port, update);
            if (refused() || (!answer.empty() && answer.rfind("HTTP/1.0 ", 0) != 0))
                return true;
            return !answer.empty() && testsupport::waitUntil([&] { return handled() || refused(); }, 2s);
        }, 60s);
        // Another run may have taken the ports first and answered; this run
        // then reports that it could not open them.
        if (answer.rfind("HTTP/1.0 ", 0) != 0 || refused())
            continue;  // not our DJ web server
        ASSERT_TRUE(handled()) << p.out() << p.err();
        // Nobody is on air: refused.
        EXPECT_EQ(answer.rfind("HTTP/1.0 404", 0), 0u) << answer;
        ASSERT_TRUE(p.waitForOutput("\tW\tmsg:[TITLEUPDATE] No DJ connected")) << p.out();
        ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
        EXPECT_EQ(p.waitExit(), 0);
        return;
    }
    FAIL() << "no run got its DJ ports";
}

// The start logs to the default log file until a file is chosen; the
// chosen file's log then replaces it: the default file is released and
// takes no more lines, and the run's log begins with the start's lines.
TEST(orvidBinary, theInteractiveChoiceReplacesTheStartsLogAndARestartRunsOnTheChosenFileAgain)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = testsupport::freeTcpPort();
        // No file on the command line: the program offers orvid.conf as
        // choice 0 and reads the answer from standard input.
        orvidProcess p({}, true, "adminport=" + std::to_string(port) + "\nadminuser=\nadminpassword=\n", false,
                       "0\n");
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return p.out().find("[MAIN] Playlist decoder thread starting") != std::string::npos ||
                   p.err().find("API server startup error") != std::string::npos;
        })) << p.out() << p.err();
        if (p.err().find("API server startup error") != std::string::npos)
            continue;
        EXPECT_NE(p.out().find("[MAIN] Loaded config from ./orvid.conf"), std::string::npos) << p.out();
        for (const std::string &open : testsupport::openFilesOf(p.pid()))
            EXPECT_EQ(open.find("/tmp/orvid.log"), std::string::npos) << open;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return p.file("orvid.log").find("[MAIN] Playlist decoder thread starting") != std::string::npos; }))
            << p.file("orvid.log");
        const std::string log = p.file("orvid.log");
        std::size_t at = 0;
        for (const char *line : {"<***> Logger startup", readyLine, "[MAIN] Logger updating log file to use",
                                 "[MAIN] Loaded config from ./orvid.conf"}) {
            at = log.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        }
        EXPECT_EQ(testsupport::occurrences(log, "<***> Logger startup"), 1u) << log;

        std::string answer;
        ASSERT_TRUE(testsupport::waitUntil([&] {
            answer = testsupport::tcpExchange(port, get("/restart", ""));
            return !answer.empty();
        })) << p.out();
        // The port was free between the two runs: another program may have
        // taken it meanwhile, and then the attempt is made again.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return testsupport::occurrences(p.out(), "[MAIN] Playlist decoder thread starting") >= 2 ||
                   p.err().find("API server startup error") != std::string::npos;
        }, std::chrono::seconds(60))) << p.out() << p.err();
        if (p.err().find("API server startup error") != std::string::npos)
            continue;
        // Only a second run on the chosen file listens on the same admin port.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            answer = testsupport::tcpExchange(port, get("/quit", ""));
            return !answer.empty();
        })) << p.out() << p.err();
        EXPECT_NE(answer.find("<html><body>OK</body></html>"), std::string::npos) << answer;
        EXPECT_EQ(p.waitExit(), 0) << p.out() << p.err();
        return;
    }
    FAIL() << "no run got its admin port";
}
