#include "sources/remoteApp.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/descriptorOwner.h"
#include "foundation/logger.h"

namespace {

// Closes every descriptor from 3 up in the child, whatever flags it has, so
// the command can hold none of the program's sockets or files.
void closeInheritedDescriptors()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
#endif
    struct rlimit lim;
    int top = 1024;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 65536) {
        top = static_cast<int>(lim.rlim_cur);
    }
    for (int fd = 3; fd < top; ++fd) {
        close(fd);
    }
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void runChild(int outFd, const char *command)
{
    setpgid(0, 0);
    // Standard output first: should the pipe have come out as descriptor 0
    // or 1 (a parent started without them), it is neither overwritten by
    // /dev/null nor closed at exec.
    if (outFd == 1) {
        fcntl(1, F_SETFD, 0);
    } else {
        dup2(outFd, 1);
    }
    int nullFd = open("/dev/null", O_RDONLY);
    if (nullFd >= 0 && nullFd != 0) {
        dup2(nullFd, 0);
    }
    closeInheritedDescriptors();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
    _exit(127);
}

std::string bracketed(const std::string &command)
{
    return " [" + command + "]";
}

// The real time a poll may block with `left` milliseconds of the process
// clock to go (foundation/clock.h).
int pollSlice(int64_t left)
{
    const int64_t slice = processClock().realWaitSlice(left);
    return static_cast<int>(slice > 1000000 ? 1000000 : slice);
}

// Waits for the command to end, but not past the deadline: a command that
// closed its output and goes on running is killed with its process group
// then. Sets timedOut in that case; returns what waitpid returned.
//
// The child's end wakes the wait through a pidfd. A kernel older than 5.3
// has none, and the program takes no SIGCHLD: only there the wait looks at
// the child again after growing pauses (1 to 50 ms).
pid_t waitForCommand(pid_t pid, int &status, int64_t deadline, bool &timedOut, int abortFd, bool &aborted)
{
#ifdef SYS_pidfd_open
    const ownedFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    const ownedFd pidFd;
#endif
    int pauseMs = 1;
    pid_t waited;
    for (;;) {
        waited = waitpid(pid, &status, WNOHANG);
        if (waited < 0 && errno == EINTR) {
            continue;
        }
        if (waited != 0) {
            break;
        }
        const int64_t left = deadline - steadyMilliseconds();
        if (left <= 0 || aborted) {
            timedOut = !aborted;
            kill(-pid, SIGKILL);
            do {
                waited = waitpid(pid, &status, 0);
            } while (waited < 0 && errno == EINTR);
            break;
        }
        // The child's end (its pidfd) or the abort, whichever comes first.
        pollfd pfds[2] = {{pidFd.get(), POLLIN, 0}, {abortFd, POLLIN, 0}};
        if (pidFd.valid()) {
            poll(pfds, 2, pollSlice(left));
        } else {
            poll(pfds + 1, 1, pauseMs);
            pauseMs = pauseMs < 50 ? pauseMs * 2 : 50;
        }
        aborted = aborted || (abortFd >= 0 && (pfds[1].revents & POLLIN) != 0);
    }
    return waited;
}

} // namespace

remoteAppAbort::remoteAppAbort()
{
    m_wake.open(ownedPipe::wakeFlags);
}

remoteAppAbort::~remoteAppAbort() = default;

void remoteAppAbort::abort()
{
    if (!m_aborted.exchange(true) && m_wake.writeEnd.valid()) {
        const char byte = 1;
        (void)!write(m_wake.writeEnd.get(), &byte, 1);
    }
}

std::string runRemoteApp(const std::string &command, int32_t timeoutMilliseconds, std::size_t maxBytes,
                         const remoteAppAbort *abortRun)
{
    if (gConfig.playlistdebug()) {
        logDebug("[PLAYLISTMGR] Attempting to run [" + ZEV_logger::cleanLogText(command) + "]");
    }
    ownedPipe childOut;
    if (!childOut.open(O_CLOEXEC)) {
        throw std::runtime_error("popen() failed" + bracketed(command));
    }
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("popen() failed" + bracketed(command));
    }
    if (pid == 0) {
        runChild(childOut.writeEnd.get(), command.c_str());
    }
    // Both sides set the group, so a kill never races the child's own call.
    setpgid(pid, pid);
    childOut.writeEnd.reset();

    std::string output;
    bool readFailed = false;
    bool timedOut = false;
    // poll() passes over a negative descriptor.
    const int abortFd = abortRun != nullptr ? abortRun->descriptor() : -1;
    bool aborted = abortRun != nullptr && abortRun->aborted();
    bool capWarned = false;
    const int64_t deadline = steadyMilliseconds() + timeoutMilliseconds;
    char buf[4096];
    for (;;) {
        const int64_t left = deadline - steadyMilliseconds();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        if (aborted) {
            break;
        }
        pollfd pfds[2] = {{childOut.readEnd.get(), POLLIN, 0}, {abortFd, POLLIN, 0}};
        const int ready = poll(pfds, 2, pollSlice(left));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            readFailed = true;
            break;
        }
        if ((pfds[1].revents & POLLIN) != 0) {
            aborted = true;
            continue;
        }
        if (pfds[0].revents == 0) {
            continue;
        }
        const ssize_t got = read(childOut.readEnd.get(), buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            readFailed = true;
            break;
        }
        if (got == 0) {
            break;
        }
        const std::size_t room = output.size() < maxBytes ? maxBytes - output.size() : 0;
        output.append(buf, static_cast<std::size_t>(got) < room ? static_cast<std::size_t>(got) : room);
        if (static_cast<std::size_t>(got) > room && !capWarned) {
            capWarned = true;
            logWarning("[PLAYLISTMGR] Output of [" + ZEV_logger::cleanLogText(command) + "] cut at " +
                       std::to_string(maxBytes) + " bytes");
        }
    }
    childOut.readEnd.reset();

    if (timedOut || readFailed || aborted) {
        kill(-pid, SIGKILL);
    }
    int status = 0;
    const pid_t waited = waitForCommand(pid, status, deadline, timedOut, abortFd, aborted);

    if (aborted) {
        throw std::runtime_error("runRemoteApp aborted" + bracketed(command));
    }
    if (timedOut) {
        throw std::runtime_error("runRemoteApp timed out after " + std::to_string(timeoutMilliseconds / 1000) +
                                 " seconds" + bracketed(command));
    }
    if (readFailed) {
        throw std::runtime_error("runRemoteApp ferror() indicated a failure" + bracketed(command));
    }
    if (waited < 0) {
        throw std::runtime_error("runRemoteApp pclose() indicated a failure (-1)" + bracketed(command));
    }
    if (!WIFEXITED(status)) {
        throw std::runtime_error("runRemoteApp WIFEXITED() indicated a failure" + bracketed(command));
    }
    if (WEXITSTATUS(status) != 0) {
        throw std::runtime_error("runRemoteApp WEXITSTATUS() == " + std::to_string(WEXITSTATUS(status)) +
                                 bracketed(command));
    }
    if (gConfig.playlistdebug()) {
        logDebug("[PLAYLISTMGR] Return string is " + ZEV_logger::cleanLogText(output));
    }
    return output;
}
