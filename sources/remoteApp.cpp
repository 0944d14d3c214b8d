#include "sources/remoteApp.h"

#include <algorithm>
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
#include "foundation/descriptorTable.h"
#include "foundation/logger.h"

namespace {

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void runChild(int outFd, int errFd, const char *command)
{
    setpgid(0, 0);
    // Standard output and error first: should a pipe have come out as
    // descriptor 0, 1 or 2 (a parent started without them), it is moved out
    // of the way before the others are put in place, and none of them is
    // closed at exec.
    if (outFd <= 2) {
        outFd = fcntl(outFd, F_DUPFD_CLOEXEC, 3);
    }
    if (errFd <= 2) {
        errFd = fcntl(errFd, F_DUPFD_CLOEXEC, 3);
    }
    if (outFd < 0 || errFd < 0) {
        _exit(127);
    }
    dup2(outFd, 1);
    dup2(errFd, 2);
    int nullFd = open("/dev/null", O_RDONLY);
    if (nullFd >= 0 && nullFd != 0) {
        dup2(nullFd, 0);
    }
    // Every descriptor from 3 up, however far the limit was raised, so the
    // command holds none of the program's sockets or files.
    descriptorTable::closeFrom(3);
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

// Whether the output holds a whole line (ended by a line feed) with more
// than white space in it: the song of a command entry.
bool holdsSongLine(const std::string &output)
{
    bool text = false;
    for (const char c : output) {
        if (c == '\n') {
            if (text) {
                return true;
            }
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') {
            text = true;
        }
    }
    return false;
}

// Whether the command's own process has ended. It is left unreaped (a
// zombie), so that no other process can take its process group's number
// before the group is ended.
bool commandEnded(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// What reading a command's output came to.
struct commandRead {
    std::string output;
    // The start of its standard error (remoteAppMaxErrorBytes at most),
    // for the log when it fails.
    std::string errors;
    bool readFailed = false;
    bool timedOut = false;
    bool aborted = false;
    // Taken while the command still ran: its first line came and it did
    // not end within remoteAppRestMilliseconds, so it has no exit status.
    bool takenEarly = false;
    // More came than is kept: the last line kept may be only its start.
    bool cut = false;
};

// Appends a piece read to the output, keeping at most maxBytes.
void keepOutput(commandRead &read, const char *piece, std::size_t got, std::size_t maxBytes, bool &capWarned,
                const std::string &command)
{
    const std::size_t room = read.output.size() < maxBytes ? maxBytes - read.output.size() : 0;
    read.output.append(piece, got < room ? got : room);
    read.cut = read.cut || got > room;
    if (got > room && !capWarned) {
        capWarned = true;
        logWarning("[PLAYLISTMGR] Output of [" + ZEV_logger::cleanLogText(command) + "] cut at " +
                   std::to_string(maxBytes) + " bytes");
    }
}

// Reads the command's output until the command's own process ends (and
// what it left in the pipe is read), until remoteAppRestMilliseconds after
// its first line came, or until the time-out or the abort: a child that goes
// on holding the output (a helper started in the background) is never
// waited for. The command's end wakes the wait through a pidfd; a kernel
// older than 5.3 has none, and there the command is looked at every 50 ms.
commandRead readCommand(pid_t pid, int outFd, int errFd, int abortFd, bool aborted, int64_t timeoutMilliseconds,
                        std::size_t maxBytes, const std::string &command)
{
#ifdef SYS_pidfd_open
    const ownedFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    const ownedFd pidFd;
#endif
    constexpr int noPidFdPauseMilliseconds = 50;
    // The most read once the command has ended, for a child that writes on
    // without a pause.
    constexpr std::size_t leftoverBytes = 1024 * 1024;
    commandRead read;
    read.aborted = aborted;
    bool capWarned = false;
    bool ended = false;
    std::size_t afterEnd = 0;
    int fd = outFd;
    const int64_t deadline = steadyMilliseconds() + timeoutMilliseconds;
    int64_t restDeadline = -1;
    char buf[4096];
    while (!read.aborted && !read.readFailed) {
        const int64_t now = steadyMilliseconds();
        if (deadline - now <= 0) {
            read.timedOut = true;
            break;
        }
        if (restDeadline >= 0 && restDeadline - now <= 0) {
            read.takenEarly = true;
            break;
        }
        int waitMs = 0;  // once the command has ended: only what the pipe holds now
        if (!ended) {
            waitMs = pollSlice((restDeadline >= 0 && restDeadline < deadline ? restDeadline : deadline) - now);
            if (!pidFd.valid() && waitMs > noPidFdPauseMilliseconds) {
                waitMs = noPidFdPauseMilliseconds;
            }
        }
        pollfd pfds[4] = {{fd, POLLIN, 0}, {abortFd, POLLIN, 0}, {pidFd.get(), POLLIN, 0}, {errFd, POLLIN, 0}};
        if (poll(pfds, 4, waitMs) < 0) {
            read.readFailed = errno != EINTR;
            continue;
        }
        if ((pfds[1].revents & POLLIN) != 0) {
            read.aborted = true;
            continue;
        }
        if (errFd >= 0 && pfds[3].revents != 0) {
            // Standard error: the start is kept, the rest read and dropped.
            const ssize_t got = ::read(errFd, buf, sizeof buf);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                errFd = -1;
            } else if (got > 0 && read.errors.size() < remoteAppMaxErrorBytes) {
                read.errors.append(buf, std::min(static_cast<std::size_t>(got),
                                                 remoteAppMaxErrorBytes - read.errors.size()));
            }
        }
        bool drained = true;
        if (fd >= 0 && pfds[0].revents != 0) {
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got < 0) {
                read.readFailed = errno != EINTR && errno != EAGAIN;
                continue;
            }
            if (got == 0) {
                fd = -1;  // the output is closed; the command may still run
            } else {
                keepOutput(read, buf, static_cast<std::size_t>(got), maxBytes, capWarned, command);
                if (restDeadline < 0 && holdsSongLine(read.output)) {
                    restDeadline = steadyMilliseconds() + remoteAppRestMilliseconds;
                }
                afterEnd += ended ? static_cast<std::size_t>(got) : 0;
                drained = afterEnd >= leftoverBytes;
            }
        }
        if (ended && drained) {
            break;
        }
        ended = ended || commandEnded(pid);
    }
    return read;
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
    // Told to end before it began: nothing is started.
    if (abortRun != nullptr && abortRun->aborted()) {
        throw std::runtime_error("runRemoteApp aborted" + bracketed(command));
    }
    ownedPipe childOut;
    ownedPipe childErr;
    if (!childOut.open(O_CLOEXEC) || !childErr.open(O_CLOEXEC)) {
        throw std::runtime_error("the command could not be started: no pipe" + bracketed(command));
    }
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("the command could not be started: no process" + bracketed(command));
    }
    if (pid == 0) {
        runChild(childOut.writeEnd.get(), childErr.writeEnd.get(), command.c_str());
    }
    // Both sides set the group, so a kill never races the child's own call.
    setpgid(pid, pid);
    childOut.writeEnd.reset();
    childErr.writeEnd.reset();

    const int abortFd = abortRun != nullptr ? abortRun->descriptor() : -1;  // poll() passes over -1
    commandRead read = readCommand(pid, childOut.readEnd.get(), childErr.readEnd.get(), abortFd,
                                   abortRun != nullptr && abortRun->aborted(), timeoutMilliseconds, maxBytes,
                                   command);
    childOut.readEnd.reset();
    childErr.readEnd.reset();
    // The command and all it started end here, whether it is done or not:
    // nothing it left behind holds on to the output or runs on unseen. Its
    // own process has ended or is killed, so the reap does not wait.
    kill(-pid, SIGKILL);
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);

    // What the command said on its standard error goes with a failure.
    const std::string said = read.errors.empty() ? std::string() : "; it said: " + read.errors;
    if (read.aborted) {
        throw std::runtime_error("runRemoteApp aborted" + bracketed(command));
    }
    if (read.timedOut) {
        throw std::runtime_error("runRemoteApp timed out after " + std::to_string(timeoutMilliseconds / 1000) +
                                 " seconds" + bracketed(command) + said);
    }
    if (read.readFailed) {
        throw std::runtime_error("the command's output could not be read" + bracketed(command));
    }
    if (waited < 0) {
        throw std::runtime_error("the command's end could not be waited for" + bracketed(command));
    }
    if (!read.takenEarly && !WIFEXITED(status)) {
        throw std::runtime_error("the command was ended by signal " +
                                 std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0) + bracketed(command) +
                                 said);
    }
    if (!read.takenEarly && WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the command exited with status " + std::to_string(WEXITSTATUS(status)) +
                                 bracketed(command) + said);
    }
    // Taken while it still printed, or cut at the limit: its last line may
    // be only a start, and only whole lines count (a song's name cut short
    // would be another file's, or none).
    if ((read.takenEarly || read.cut) && !read.output.empty() && read.output.back() != '\n') {
        read.output.erase(read.output.rfind('\n') == std::string::npos ? 0 : read.output.rfind('\n') + 1);
    }
    if (gConfig.playlistdebug()) {
        logDebug("[PLAYLISTMGR] Return string is " + ZEV_logger::cleanLogText(read.output));
    }
    return read.output;
}
