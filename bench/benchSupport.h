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

#include <chrono>
#include <cstdlib>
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

} // namespace benchSupport
