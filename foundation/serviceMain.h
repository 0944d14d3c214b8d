#pragma once
// The outermost layer of the process on POSIX: the first command-line word,
// the foreground and daemon runs, and the signal thread that turns the
// service signals into five process-wide events.
//
// Calling order: main -> dispatchCommand -> run_run or run_daemon -> the
// application service that main installed (setApplicationService) ->
// stdServiceBase::run.
//
// From the start of a run on, the nine service signals are blocked in every
// thread but taken by the signal thread's sigwait; no asynchronous signal
// handler exists. The events are the only link between the signal thread and
// the rest: it only sets them, the application's main loop waits on them.

#include "foundation/functionThread.h"
#include "foundation/syncObjects.h"
#include "foundation/uniString.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The command-line words after the program name, each taken byte for byte.
typedef std::vector<uniString::utf8> argumentList;

// argv[1] .. argv[argc-1], in order.
argumentList makeArgumentList(int argc, const char *const *argv);

// Manual reset: ends the application's run. Set by requestServiceStop (SIGINT,
// SIGQUIT, SIGTERM, a failing sigwait; on Windows the console and service
// stop controls) and stdServiceBase::stop; reset by the application at the
// start of every run.
extern event serviceStopEvent;

// A stop asked for from outside the run: counts it, then sets
// serviceStopEvent. The count lets the application tell such a stop from
// the event its own run ends with, so that the reset at the start of a
// restarted run never swallows a stop taken while the last run tore down.
void requestServiceStop();
// How many stops requestServiceStop has taken since the process began.
uint64_t serviceStopRequests();
// The count the current run starts from. The frame takes it before anything
// that takes stops from outside starts (the signal thread; on Windows the
// control handlers), so that a stop taken at once still counts as one; with
// no such run of the frame going (a caller running the application's main
// itself), the count now.
uint64_t serviceStopBaseline();
// Automatic reset: SIGWINCH, SIGHUP, SIGUSR1, SIGUSR2 respectively.
extern event nextSongEvent;
extern event rotateLogEvent;
extern event reloadPlaylistEvent;
extern event toggleShuffleEvent;

// The signal thread; its body is signalThreadBody.
extern functionThread signalThread;

// Set by the daemon run before it forks; the configuration reads it (no
// interactive choice of a file and no console log in daemon mode).
extern std::atomic<bool> runningAsDaemon;

// What stdServiceUnixgeneric::setWorkingDirectory stores (the current
// folder, ending in "/"). Written on the main thread only.
extern uniString::utf8 workingDirectory;

// The first word, lower-cased (ASCII), picks the command: "install" and
// "uninstall" are not supported here (-1), "daemon" and "run" are removed and
// start the daemon or the foreground run with the rest; any other list (the
// empty one included) runs in the foreground as it is.
int dispatchCommand(const argumentList &args);

// The foreground run: blocks the service signals in the calling (main)
// thread (on failure "pthread_sigmask failed in run_run()" on standard error
// and exit(-1)), starts the signal thread, runs the application, then sends
// the signal thread a SIGTERM and joins it. The application's result.
int run_run(const argumentList &args);

// The daemon run: marks runningAsDaemon, makes a relative first word (the
// configuration file) absolute in the current folder (left as it is when
// that folder cannot be read), and forks. The child starts a new session,
// sets the file-creation mask 0 and continues as the foreground run does, in
// the same working folder: relative paths in the configuration file are read
// against the caller's folder, as in the foreground. It keeps the caller's
// standard input, output and error while it starts, and points them at
// /dev/null once it has reported its start (see reportRunStarted), so no
// reader of the command's output waits for the station's end. The parent
// waits for the child's start report: it writes the warning and error lines
// of the start to standard error as they come, then either prints "orvid
// going daemon with PID [<pid>]" and exits with 0 once the run has started,
// or exits with the status of the run that ended before it started (a child
// that ends without a report gives its own exit status, 128 + the signal
// when a signal ended it). A SIGINT, SIGTERM or SIGQUIT the parent takes
// while it waits is passed on to the child, and a SIGHUP (its terminal
// closed) as SIGTERM; the child's run then stops, at once or as soon as it
// has started, and the parent exits with the child's status once it has
// ended. -1 when the pipe, the signal mask or the fork cannot be made.
int run_daemon(const argumentList &args);

// A daemon's start report, from the child to its waiting parent. Outside a
// daemon child, and once the report is made, each of these does nothing.
// True while the report is still to be made.
bool startReportPending();
// One log line of the start (its text as the log shows it, line end
// included) for the parent's standard error. Never waits: a line that finds
// the pipe full is dropped.
void reportStartLine(const std::string &line);
// The run has started (configuration loaded and checked, listeners open):
// the parent prints its line and exits with 0, and the daemon's standard
// input, output and error are pointed at /dev/null.
void reportRunStarted();
// The run ended with status before it started: the parent exits with it.
void reportRunEnded(int status);

// Write "install not supported on this platform" / "uninstall not supported
// on this platform" and a line end to standard error; -1.
int installNotSupported();
int uninstallNotSupported();

// The application's entry: builds its service object, returns
// stdServiceBase::run of it with the arguments, and destroys it.
typedef int (*applicationService)(const argumentList &args);

// Installs the application's entry; main does so before dispatchCommand.
// Without one a run fails with -1.
void setApplicationService(applicationService service);

// Starts the signal thread for a run. Throws as Tthread<T>::start does.
void startSignalThread();

// Ends the signal thread after a run: asks it to end, wakes it with a
// thread-directed SIGTERM (which also sets the stop event) and joins it.
// Nothing when it is not started.
void endSignalThread();

// The body of the signal thread: waits for one of the nine service signals
// and sets its event (SIGINT, SIGQUIT, SIGTERM and a failed wait: the stop
// event; SIGPIPE and SIGCHLD: none), over and over. Before each wait it
// returns 0 when the stop event is set and endSignalThread has asked it to
// end; a stop signal alone leaves it serving, so no signal taken while a run
// starts or restarts can leave the process deaf to the next ones.
int signalThreadBody();
