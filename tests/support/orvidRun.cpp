#include "support/orvidRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/testSupport.h"

namespace testsupport {

std::string orvidBinary(const std::string &builtPath)
{
    const char *env = std::getenv("ORVID_BINARY");
    return env && *env ? env : builtPath;
}

orvidRun::orvidRun(const std::string &binary, const std::string &folder, const std::string &configPath,
                   int descriptorLimit)
{
    const std::string out = folder + "/stdout", err = folder + "/stderr";
    m_pid = ::fork();
    if (m_pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
            ::chdir(folder.c_str()) != 0)
            ::_exit(127);
        if (descriptorLimit > 0) {
            const rlimit limit{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(127);
        }
        ::execl(binary.c_str(), binary.c_str(), configPath.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
}

orvidRun::~orvidRun()
{
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

int orvidRun::stop(std::chrono::milliseconds limit)
{
    if (m_pid <= 0 || m_reaped)
        return -1000;
    ::kill(m_pid, SIGTERM);
    return waitExit(limit);
}

int orvidRun::waitExit(std::chrono::milliseconds limit)
{
    if (m_pid <= 0 || m_reaped)
        return -1000;
    int status = 0;
    const bool ended = waitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit);
    if (!ended)
        return -1000;
    m_reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
}

namespace {

int turnDepth = 0;
int turnFd = -1;

} // namespace

defaultLogTurn::defaultLogTurn()
{
    if (turnDepth++ > 0)
        return;
    turnFd = ::open("/tmp/orvid-tests-default-log.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Waits for the other process's turn to end (its runs are short; the
    // test's own time limit bounds the wait).
    while (turnFd >= 0 && ::flock(turnFd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

defaultLogTurn::~defaultLogTurn()
{
    if (--turnDepth > 0)
        return;
    if (turnFd >= 0)
        ::close(turnFd);
    turnFd = -1;
}

} // namespace testsupport
