#include "foundation/serviceMain.h"

#include "foundation/descriptorOwner.h"
#include "foundation/fileUtils.h"
#include "foundation/textUtils.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Created by static initialisation in this order, destroyed in the reverse.
event serviceStopEvent(true);
event nextSongEvent(false);
event rotateLogEvent(false);
event reloadPlaylistEvent(false);
event toggleShuffleEvent(false);
functionThread signalThread(&signalThreadBody);

std::atomic<bool> runningAsDaemon(false);
uniString::utf8 workingDirectory;

namespace {

// The application's entry, installed by main.
std::atomic<applicationService> installedService{nullptr};

// Stops taken by requestServiceStop.
std::atomic<uint64_t> stopRequests(0);

// Set when the run is over and the signal thread may end; see
// signalThreadBody for why the stop event alone does not end it.
std::atomic<bool> signalThreadEndRequested(false);

// The stop count taken before the current run's signal thread started;
// valid while runBaselineHeld.
std::atomic<bool> runBaselineHeld(false);
std::atomic<uint64_t> runBaseline(0);

// The daemon child's end of its start report: lines of the start come from
// the logger thread, the last record from the main thread. The records, one
// a line: "line <log line>", then "started" or "ended <status>".
class startReportChannel {
public:
    // Takes over the pipe's write end. A second descriptor of it stays open
    // until the process ends, so the parent reads the pipe's end only then:
    // a parent that waits for a stopping run learns that it has ended.
    void open(int fd)
    {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        m_fd.reset(fd);
        m_lifeLine.reset(duplicateDescriptor(fd));
        // The lines never wait for the parent; the last record does.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    bool pending()
    {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        return m_fd.valid();
    }

    void line(const std::string &text)
    {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        if (!m_fd)
            return;
        // A write of at most PIPE_BUF bytes goes whole or not at all, so a
        // full pipe never leaves half a line in front of the last record:
        // a longer line is cut (between characters) to fit.
        std::string record = "line " + text;
        if (!record.empty() && record.back() == '\n')
            record.pop_back();
        if (record.size() >= PIPE_BUF) {
            std::size_t end = PIPE_BUF - 1;
            while (end > 0 && (static_cast<unsigned char>(record[end]) & 0xC0) == 0x80)
                --end;
            record.resize(end);
        }
        record += '\n';
        if (::write(m_fd.get(), record.data(), record.size()) < 0) {
            // Dropped: the parent has what it needs from the last record.
        }
    }

    // Writes the last record, waiting for room, and closes the pipe.
    // With detach, the process then lets go of the command's standard
    // input, output and error (see detachStandardStreams).
    void finish(const std::string &record, bool detach)
    {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        if (!m_fd)
            return;
        ::fcntl(m_fd.get(), F_SETFL, ::fcntl(m_fd.get(), F_GETFL) & ~O_NONBLOCK);
        std::size_t done = 0;
        while (done < record.size()) {
            const ssize_t n = ::write(m_fd.get(), record.data() + done, record.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;  // the parent is gone
            done += static_cast<std::size_t>(n);
        }
        m_fd.reset();
        if (detach)
            detachStandardStreams();
    }

private:
    // Points standard input, output and error at /dev/null: the command
    // that started the daemon has ended, and whoever reads its output (a
    // shell's `$(orvid daemon ...)`, a pipe) sees the end of it only once no
    // process holds it. When /dev/null cannot be opened they stay as they
    // are. Outside a daemon child finish returns before this: a run in the
    // foreground keeps its console.
    static void detachStandardStreams()
    {
        const ownedFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null)
            return;
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            if (::dup2(null.get(), fd) < 0) {
                // Nothing better to do: that stream stays the command's.
            }
    }

    ZEV_namespace::mutex m_lock;  // guards m_fd
    ownedFd m_fd;
    ownedFd m_lifeLine;  // never written; closed by the process's end
};

startReportChannel daemonStartReport;

// The exit status a waiting parent gives for a child that ended as status
// (from waitpid) says.
int statusOfEndedChild(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// The signals a waiting daemon parent passes on to the starting run as a
// stop: the stop signals, and SIGHUP, which the command gets when its
// terminal closes (to the run itself it means "start a new log file").
void stopSignalSet(sigset_t &set)
{
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP})
        sigaddset(&set, s);
}

// The name of a signal of stopSignalSet, for the waiting parent's line.
const char *stopSignalName(int sig)
{
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "SIGTERM";
    }
}

// The daemon parent's wait (see run_daemon): reads the child's records from
// the pipe's read end until the start's record, or until the pipe closes
// because the child has ended (after its "ended" record, or without one).
// A stop signal taken meanwhile (read from signals, a signalfd; an empty
// owner for none) is passed on to the child, whose run then stops: the
// parent no longer leaves when the run reports its start, but waits for the
// child's end and gives its status.
int awaitDaemonStart(ownedFd report, ownedFd signals, pid_t child)
{
    // A line longer than this would not come from the child's writes; it is
    // shown as it is rather than held without bound.
    constexpr std::size_t maxRecordBytes = 65536;
    std::string pending;
    char buffer[4096];
    bool stopPassedOn = false;
    std::optional<int> endedStatus;  // the status of the run's "ended" record
    for (;;) {
        pollfd watched[2] = {{report.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
        const nfds_t count = signals ? 2 : 1;
        if (::poll(watched, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A signal that comes with the start's record is passed on first.
        if (count == 2 && (watched[1].revents & POLLIN) != 0) {
            signalfd_siginfo taken{};
            if (::read(signals.get(), &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) {
                const int sig = static_cast<int>(taken.ssi_signo);
                // The run takes SIGHUP for a new log file: a closed
                // terminal reaches it as SIGTERM.
                ::kill(child, sig == SIGHUP ? SIGTERM : sig);
                if (!stopPassedOn)
                    std::cerr << "orvid: " << stopSignalName(sig) << " passed on to the starting run (PID " << child
                              << (sig == SIGHUP ? ") as SIGTERM" : ")") << "; waiting for it to stop" << std::endl;
                stopPassedOn = true;
            }
        }
        if (watched[0].revents == 0)
            continue;
        const ssize_t n = ::read(report.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos || pending.size() > maxRecordBytes) {
            const std::string record = pending.substr(0, end == std::string::npos ? pending.size() : end);
            pending.erase(0, end == std::string::npos ? pending.size() : end + 1);
            if (record == "started") {
                if (stopPassedOn)
                    continue;  // the run stops now; its end is awaited
                std::cout << "orvid going daemon with PID [" << child << "]" << std::endl;
                return 0;
            }
            if (record.compare(0, 6, "ended ") == 0) {
                // The child is ending: its end is awaited, so that nothing
                // of the run is left when the command exits.
                endedStatus = std::atoi(record.c_str() + 6);
                continue;
            }
            std::cerr << (record.compare(0, 5, "line ") == 0 ? record.substr(5) : record) << std::endl;
        }
    }
    // Nothing more can come: the child has ended (the pipe is closed only by
    // the child's end).
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    const int result = endedStatus ? *endedStatus : waited == child ? statusOfEndedChild(status) : -1;
    if (endedStatus && !stopPassedOn)
        return result;  // the run's own lines said why
    if (stopPassedOn)
        std::cerr << "orvid: the run stopped (exit status " << (result & 0xff) << ")" << std::endl;
    else
        std::cerr << "orvid: the daemon ended before its run started (exit status " << (result & 0xff) << ")"
                  << std::endl;
    return result;
}

// The command line of the daemon's run: the configuration file (the first
// word), when relative, named with the caller's folder, so that the log
// names the file whole. The run works in that folder too, so a folder that
// cannot be read leaves the word as it is.
void daemonArguments(argumentList &args)
{
    if (args.empty() || args.front().empty() || args.front().toStdString()[0] == '/')
        return;
    try {
        args.front() = currentWorkingDirectory() + args.front().toStdString();
    } catch (const std::exception &) {
        // Still found: taken in the folder the run works in.
    }
}

// Steps shared by the foreground run and the daemon child once the signals
// are blocked in the main thread.
int runWithSignalThread(const argumentList &args)
{
    // Taken before the signal thread can count a stop: a stop signal that
    // comes as soon as it runs must not become part of the baseline.
    runBaseline = stopRequests.load();
    runBaselineHeld = true;
    try {
        startSignalThread();
    } catch (const std::exception &e) {
        std::cerr << "run_run(): " << e.what() << std::endl;
        runBaselineHeld = false;
        return -1;
    }
    const applicationService service = installedService.load();
    const int r = service != nullptr ? service(args) : -1;
    endSignalThread();
    runBaselineHeld = false;
    return r;
}

void serviceSignalSet(sigset_t &set)
{
    sigemptyset(&set);
    const int signals[] = {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2};
    for (int s : signals)
        sigaddset(&set, s);
}

} // namespace

void requestServiceStop()
{
    // Counted before the event is set: whoever resets the event and then
    // finds the count unchanged knows that any later stop sets it again.
    ++stopRequests;
    SetEvent(&serviceStopEvent);
}

uint64_t serviceStopRequests()
{
    return stopRequests.load();
}

uint64_t serviceStopBaseline()
{
    return runBaselineHeld ? runBaseline.load() : stopRequests.load();
}

bool startReportPending()
{
    return daemonStartReport.pending();
}

void reportStartLine(const std::string &line)
{
    daemonStartReport.line(line);
}

void reportRunStarted()
{
    daemonStartReport.finish("started\n", true);
}

void reportRunEnded(int status)
{
    daemonStartReport.finish("ended " + std::to_string(status) + "\n", false);
}

void setApplicationService(applicationService service)
{
    installedService = service;
}

argumentList makeArgumentList(int argc, const char *const *argv)
{
    argumentList args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return args;
}

int dispatchCommand(const argumentList &args)
{
    if (args.empty())
        return run_run(args);
    const uniString::utf8 command = toLower(args.front());
    const argumentList rest(args.begin() + 1, args.end());
    if (command == "install")
        return installNotSupported();
    if (command == "uninstall")
        return uninstallNotSupported();
    if (command == "daemon")
        return run_daemon(rest);
    if (command == "run")
        return run_run(rest);
    return run_run(args);
}

int run_run(const argumentList &args)
{
    if (blockServiceSignals() != 0) {
        std::cerr << "pthread_sigmask failed in run_run()" << std::endl;
        std::exit(-1);
    }
    return runWithSignalThread(args);
}

int run_daemon(const argumentList &commandLine)
{
    runningAsDaemon = true;
    ResetEvent(&serviceStopEvent);
    argumentList args = commandLine;
    daemonArguments(args);
    // Whatever stdio still holds would otherwise be written twice.
    std::fflush(nullptr);
    std::cout.flush();
    // The start report's pipe: closed on exec, so that only this process
    // and the child hold it, and it closes when the child ends.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        std::cerr << "orvid: no pipe for the daemon's start report" << std::endl;
        return -1;
    }
    ownedFd readEnd(ends[0]);
    ownedFd writeEnd(ends[1]);
    // The stop signals are blocked from before the fork: the parent reads
    // them from a signalfd and passes them on, the child takes them with
    // its signal thread, and none is lost in between.
    sigset_t stopSignals;
    stopSignalSet(stopSignals);
    sigset_t before;
    if (::sigprocmask(SIG_BLOCK, &stopSignals, &before) != 0) {
        std::cerr << "orvid: the stop signals cannot be blocked for the daemon's start" << std::endl;
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return -1;
    }
    if (pid > 0) {
        writeEnd.reset();
        ownedFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
        if (!signals) {
            // Without it the signals end this process by their default
            // action (the program blocks them from its start on).
            ::sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
        }
        std::exit(awaitDaemonStart(std::move(readEnd), std::move(signals), pid));
    }
    readEnd.reset();
    daemonStartReport.open(writeEnd.release());
    ::setsid();
    // The run stays in the caller's folder, as a run in the foreground does:
    // relative paths in the configuration file (and the defaults, such as
    // calendar.xml) are read there, and the file is written back as it was.
    ::umask(0);
    blockServiceSignals();
    const int r = runWithSignalThread(args);
    // Nothing when the run has reported its start.
    reportRunEnded(r);
    return r;
}

int installNotSupported()
{
    std::cerr << "install not supported on this platform" << std::endl;
    return -1;
}

int uninstallNotSupported()
{
    std::cerr << "uninstall not supported on this platform" << std::endl;
    return -1;
}

void startSignalThread()
{
    if (!signalThread.started())
        signalThreadEndRequested = false;
    signalThread.start();
}

void endSignalThread()
{
    if (!signalThread.started())
        return;
    signalThreadEndRequested = true;
    signalThread.signal(SIGTERM);
    signalThread.join();
}

int signalThreadBody()
{
    sigset_t set;
    serviceSignalSet(set);
    for (;;) {
        // Ending on the stop event alone would lose the process's signals for
        // good: a stop signal taken before the application resets the event
        // at the start of a run (or any signal taken while a restart tears
        // down) would end this thread, the reset would then clear the stop,
        // and with every other thread blocking the signals nothing could stop
        // the run but SIGKILL. So the thread lives until the run has ended.
        if (signalThreadEndRequested && WaitForSingleObject(&serviceStopEvent, 0) == 1)
            return 0;
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) {
            requestServiceStop();
            continue;
        }
        switch (sig) {
        case SIGINT:
        case SIGQUIT:
        case SIGTERM:
            requestServiceStop();
            break;
        case SIGWINCH:
            SetEvent(&nextSongEvent);
            break;
        case SIGHUP:
            SetEvent(&rotateLogEvent);
            break;
        case SIGUSR1:
            SetEvent(&reloadPlaylistEvent);
            break;
        case SIGUSR2:
            SetEvent(&toggleShuffleEvent);
            break;
        default:
            // SIGPIPE and SIGCHLD: taken and ignored.
            break;
        }
    }
}
