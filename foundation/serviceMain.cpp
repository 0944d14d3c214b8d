#include "foundation/serviceMain.h"

#include "foundation/textUtils.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sys/stat.h>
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

// Steps shared by the foreground run and the daemon child once the signals
// are blocked in the main thread.
int runWithSignalThread(const argumentList &args)
{
    try {
        startSignalThread();
    } catch (const std::exception &e) {
        std::cerr << "run_run(): " << e.what() << std::endl;
        return -1;
    }
    const applicationService service = installedService.load();
    const int r = service != nullptr ? service(args) : -1;
    endSignalThread();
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

int run_daemon(const argumentList &args)
{
    runningAsDaemon = true;
    ResetEvent(&serviceStopEvent);
    // Whatever stdio still holds would otherwise be written twice.
    std::fflush(nullptr);
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid > 0) {
        std::cout << "orvid going daemon with PID [" << pid << "]" << std::endl;
        std::exit(0);
    }
    ::setsid();
    if (::chdir("/") != 0) {
        // "/" always exists; nothing sensible to do otherwise.
    }
    ::umask(0);
    blockServiceSignals();
    return runWithSignalThread(args);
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
