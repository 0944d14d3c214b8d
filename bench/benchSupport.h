#pragma once
// Helpers shared by the benchmarks that run the orvid program and test peers
// as child processes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace benchSupport {

// The build folder: two levels above this benchmark's executable.
inline std::string buildFolder() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    std::string path(self, static_cast<std::size_t>(n));
    path = path.substr(0, path.rfind('/'));     // build/bench
    return path.substr(0, path.rfind('/'));      // build
}

// The environment variable, or fallback when unset or empty.
inline std::string fromEnv(const char *name, const std::string &fallback) {
    const char *v = std::getenv(name);
    return v && *v ? v : fallback;
}

inline bool executable(const std::string &path) { return ::access(path.c_str(), X_OK) == 0; }

// Runs a shell command; true when it exits 0.
inline bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

// "a", "a and b", "a, b and c".
inline std::string listText(const std::vector<std::string> &items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

// True when the programs this benchmark starts are built and the tools it
// runs are on the PATH; otherwise the benchmark is skipped naming what it
// needs.
inline bool haveAll(benchmark::State &state, const std::vector<std::string> &programs,
                    const std::vector<std::string> &tools) {
    for (const std::string &p : programs)
        if (!executable(p)) {
            state.SkipWithError(("needs " + listText(programs) + " (build all targets)").c_str());
            return false;
        }
    std::string check = "command -v";
    for (const std::string &t : tools)
        check += " " + t;
    if (!run(check + " >/dev/null")) {
        state.SkipWithError(("needs " + listText(tools)).c_str());
        return false;
    }
    return true;
}

// A child process (standard streams on /dev/null, working in folder);
// SIGTERM, then SIGKILL, when the object goes.
class child {
public:
    child(const std::vector<std::string> &argv, const std::string &folder) {
        std::vector<char *> args;
        std::vector<std::string> copy = argv;
        for (std::string &a : copy)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
                ::chdir(folder.c_str()) != 0)
                ::_exit(127);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~child() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // Kills the process at once (SIGKILL), as a crash or a power cut would.
    void killNow() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    child(const child &) = delete;
    child &operator=(const child &) = delete;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// True when a TCP port on 127.0.0.1 can be bound now.
inline bool portFree(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    if (s >= 0)
        ::close(s);
    return ok;
}

// User + system CPU seconds so far of the process or thread whose
// /proc/.../stat file is given.
inline double cpuSecondsOf(const std::string &statPath) {
    std::ifstream f(statPath);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0.0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 3.. after the name
        if (i == 14)
            utime = std::stod(field);
        if (i == 15)
            stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The number after "<key>:" in a /proc status file; 0 when missing.
inline double statusValue(const std::string &statusPath, const std::string &key) {
    std::ifstream f(statusPath);
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::stod(line.substr(key.size() + 1));
    }
    return 0.0;
}

// CPU seconds so far of one thread (its /proc/.../task/<id> folder): the run
// time the scheduler keeps in nanoseconds (schedstat) where the kernel has
// it, else the tick counts of its stat file. A program at rest uses a few
// ticks a minute, too few to count in whole ticks.
inline double threadCpuSeconds(const std::string &taskPath) {
    std::ifstream f(taskPath + "/schedstat");
    double nanoseconds = 0;
    if (f >> nanoseconds)
        return nanoseconds / 1e9;
    return cpuSecondsOf(taskPath + "/stat");
}

// Peak resident memory (VmHWM) of a process in MiB.
inline double peakMiB(pid_t pid) { return statusValue("/proc/" + std::to_string(pid) + "/status", "VmHWM") / 1024.0; }

// Resident memory (VmRSS) of a process in MiB; 0 when it is gone.
inline double rssMiB(pid_t pid) { return statusValue("/proc/" + std::to_string(pid) + "/status", "VmRSS") / 1024.0; }

// What a process has used so far: its CPU seconds, the CPU seconds of its
// live threads per thread name (threads of one kind share a name) and the
// voluntary context switches of its live threads (each one a wake-up after
// a wait).
struct usage {
    double cpu = 0;          // the process's ticks, ended threads included
    double liveThreadCpu = 0;  // the finer count of its live threads
    double switches = 0;
    std::map<std::string, double> cpuByThread;
    std::map<std::string, double> switchesByThread;
    std::set<std::string> threadIds;
};

inline usage sampleUsage(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    usage u;
    u.cpu = cpuSecondsOf(base + "/stat");
    DIR *tasks = ::opendir((base + "/task").c_str());
    if (tasks == nullptr)
        return u;
    while (const dirent *e = ::readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string task = base + "/task/" + e->d_name;
        std::ifstream commFile(task + "/comm");
        std::string name;
        std::getline(commFile, name);
        const double used = threadCpuSeconds(task);
        u.liveThreadCpu += used;
        u.cpuByThread[name] += used;
        u.threadIds.insert(e->d_name);
        const double switches = statusValue(task + "/status", "voluntary_ctxt_switches");
        u.switches += switches;
        u.switchesByThread[name] += switches;
    }
    ::closedir(tasks);
    return u;
}

// CPU, wake-ups and peak memory of a process over a steady window.
struct measurement {
    double cpuPercent = 0;          // CPU time over the window / window length
    double wakeupsPerSecond = 0;    // voluntary context switches a second
    double peak = 0;                // MiB
    std::map<std::string, double> cpuPercentByThread;
    std::map<std::string, double> wakeupsByThread;  // a second, per thread kind
};

// Lets the process run `seconds`, measuring over the last two thirds.
inline measurement measure(pid_t pid, int seconds) {
    const int warmup = seconds / 3;
    std::this_thread::sleep_for(std::chrono::seconds(warmup));
    const auto t0 = std::chrono::steady_clock::now();
    const usage before = sampleUsage(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds - warmup));
    const usage after = sampleUsage(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    measurement m;
    // The finer count serves while no thread ended in the window (the
    // process's ticks keep what ended threads used, the live count not).
    const bool noneEnded = std::includes(after.threadIds.begin(), after.threadIds.end(), before.threadIds.begin(),
                                         before.threadIds.end());
    const double used = noneEnded ? after.liveThreadCpu - before.liveThreadCpu : after.cpu - before.cpu;
    m.cpuPercent = 100.0 * used / wall;
    m.wakeupsPerSecond = (after.switches - before.switches) / wall;
    m.peak = peakMiB(pid);
    for (const auto &kind : after.cpuByThread) {
        const auto was = before.cpuByThread.find(kind.first);
        const double start = was == before.cpuByThread.end() ? 0.0 : was->second;
        m.cpuPercentByThread[kind.first] = 100.0 * (kind.second - start) / wall;
    }
    for (const auto &kind : after.switchesByThread) {
        const auto was = before.switchesByThread.find(kind.first);
        const double start = was == before.switchesByThread.end() ? 0.0 : was->second;
        m.wakeupsByThread[kind.first] = (kind.second - start) / wall;
    }
    return m;
}

// "name 1.2%, other 0.3%": the CPU of each thread kind, largest first.
inline std::string threadCpuText(const measurement &m) {
    std::vector<std::pair<double, std::string>> kinds;
    for (const auto &k : m.cpuPercentByThread)
        kinds.emplace_back(k.second, k.first);
    std::sort(kinds.rbegin(), kinds.rend());
    std::string text;
    char item[96];
    for (const auto &k : kinds) {
        std::snprintf(item, sizeof item, "%s%s %.3f%%", text.empty() ? "" : ", ", k.second.c_str(), k.first);
        text += item;
    }
    return text;
}

// "name 10.4, other 3.1": the wake-ups a second of each thread kind (all
// threads of a kind together), most first; kinds below 0.05 are left out.
inline std::string threadWakeupsText(const measurement &m) {
    std::vector<std::pair<double, std::string>> kinds;
    for (const auto &k : m.wakeupsByThread)
        if (k.second >= 0.05)
            kinds.emplace_back(k.second, k.first);
    std::sort(kinds.rbegin(), kinds.rend());
    std::string text;
    char item[96];
    for (const auto &k : kinds) {
        std::snprintf(item, sizeof item, "%s%s %.1f", text.empty() ? "" : ", ", k.second.c_str(), k.first);
        text += item;
    }
    return text;
}

} // namespace benchSupport
