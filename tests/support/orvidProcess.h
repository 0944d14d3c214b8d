#pragma once
// One real orvid process for the integration tests: its standard output and
// error in files of a temporary folder (also its working folder), a test
// configuration written there, and bounded waits for its lines and its exit.
// The process is killed and reaped when the object goes.

#include "support/testSupport.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// A configuration for a run in folder: its log file and calendar there, the
// admin port picked by the system, no DJ ports.
inline std::string testConfig(const TempDir &folder)
{
    return "logfile=" + folder.file("orvid.log") + "\ncalendarfile=" + folder.file("calendar.xml") +
           "\nadminport=0\nplaylists=" + folder.path() + "/priority/\narchive=" + folder.path() + "/archived/\n";
}

// One orvid process with its standard output and error in files of a
// temporary folder, which is also its working folder. With withConfig the
// test configuration (plus extraConfig) is written there as orvid.conf and,
// with nameConfig, its full path is the last argument. Standard input is
// stdinText (empty: /dev/null).
class orvidProcess {
public:
    explicit orvidProcess(const std::vector<std::string> &args, bool withConfig = true,
                          const std::string &extraConfig = "", bool nameConfig = true,
                          const std::string &stdinText = "")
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

    // The exit status, or -1000 when the process did not exit normally
    // within the time.
    int waitExit(std::chrono::milliseconds timeout = 20s)
    {
        int status = 0;
        const bool ended = waitUntil(
            [&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeout);
        if (!ended)
            return -1000;
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
    }

    // Waits until standard output holds the text count times.
    bool waitForOutput(const std::string &text, size_t count = 1) const
    {
        return waitUntil([&] { return occurrences(out(), text) >= count; }, 20s);
    }

    static size_t occurrences(const std::string &haystack, const std::string &needle)
    {
        size_t n = 0;
        for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
            ++n;
        return n;
    }

private:
    static std::string readOrEmpty(const std::string &path)
    {
        try {
            return readFile(path);
        } catch (const std::exception &) {
            return std::string();
        }
    }

    TempDir m_dir;
    pid_t m_pid = -1;
    bool m_reaped = false;
};

// The first log line of a run: signals are blocked and taken by the signal
// thread from here on.
const char *const readyLine = "[MAIN] PID: ";

inline std::string procFile(pid_t pid, const std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace testsupport
