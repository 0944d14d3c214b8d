#pragma once
// Running the command of a remote-command playlist entry ("#!" followed by a
// shell command line) and collecting what it prints.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "foundation/stopFlag.h"
#include "foundation/wakeSignal.h"

#ifndef _WIN32
#include "foundation/descriptorOwner.h"
#endif

// The longest a remote command may run, and the most of its standard output
// that is kept.
constexpr int32_t remoteAppTimeoutMilliseconds = 30000;
constexpr std::size_t remoteAppMaxOutputBytes = 64 * 1024;
// The most of a command's standard error that is kept, for the log line of
// its failure.
constexpr std::size_t remoteAppMaxErrorBytes = 1024;
// How long a command may go on printing (its look-ahead) once the first line
// of its output has come; after that what it printed is taken as it is.
constexpr int32_t remoteAppRestMilliseconds = 1000;

// Ends a command that runRemoteApp runs on another thread. Thread-safe;
// abort() never blocks.
class remoteAppAbort {
public:
    remoteAppAbort();
    ~remoteAppAbort();
    remoteAppAbort(const remoteAppAbort &) = delete;
    remoteAppAbort &operator=(const remoteAppAbort &) = delete;

    void abort();
    bool aborted() const { return m_aborted.load(); }

#ifdef _WIN32
    // A manual-reset event set by abort(); null when none could be made.
    void *handle() const { return m_event; }
#else
    // A descriptor that turns readable at abort(); -1 when no pipe could be
    // made.
    int descriptor() const { return m_wake.readEnd.get(); }
#endif

private:
    std::atomic<bool> m_aborted{false};
#ifdef _WIN32
    void *m_event = nullptr;
#else
    ownedPipe m_wake;
#endif
};

// Runs the command line through /bin/sh -c in a process group of its own,
// with standard input from /dev/null, standard output and standard error
// into pipes and no other descriptor of this process left open, and returns
// its standard output. The output is read until the command's own process
// ends, or until remoteAppRestMilliseconds after its first line (a line
// with more than white space, ended by a line feed) came while the command
// goes on: a child left running in the background that still holds the
// output is never waited for. Then the whole process group is killed,
// whatever it still runs, and the command is reaped; a process that left
// the group (setsid) is not reached. Output beyond maxBytes is read and
// thrown away (a warning is logged once). Output taken while the command
// still ran ends with its last whole line: a line cut off is dropped. Blocks the caller until then. A command taken after its
// first line, before it ended, has no exit status that counts. The first
// remoteAppMaxErrorBytes of its standard error end the text of a failure
// as "; it said: <text>" (the logger escapes its control bytes).
//
// Throws std::runtime_error:
//   "the command could not be started: no pipe|no process [<command>]"
//   "the command's output could not be read [<command>]"
//   "the command's end could not be waited for [<command>]"
//   "the command was ended by signal <n> [<command>]"
//   "the command exited with status <n> [<command>]"  non-zero exit status
//   "runRemoteApp timed out after <s> seconds [<command>]"  still running at
//       the time-out, not taken after a first line.
//   "runRemoteApp aborted [<command>]"  abortRun (when given) was aborted while
//       the command ran.
// (Windows: cmd.exe /c, in a job object that the time-out or abort ends;
// the output is read to its end there.)
// Logs "[PLAYLISTMGR] Attempting to run [...]" and "[PLAYLISTMGR] Return
// string is ..." as debug lines when `playlistdebug` is on.
std::string runRemoteApp(const std::string &command,
                         int32_t timeoutMilliseconds = remoteAppTimeoutMilliseconds,
                         std::size_t maxBytes = remoteAppMaxOutputBytes, const remoteAppAbort *abortRun = nullptr);

// One remote command run by runRemoteApp (default time-out and output
// bound) on a thread of its own from its construction on, so that its time
// passes while something else goes on: a playlist starts the command of an
// entry while the song before it plays. The thread inherits the signal mask
// of the thread that makes the object.
class remoteCommand {
public:
    // done (when given, and outliving the object) is notified once the
    // command has ended and its output or error is there.
    explicit remoteCommand(const std::string &command, wakeSignal *done = nullptr);
    // Kills a command still running, with all it started, and joins.
    ~remoteCommand();
    remoteCommand(const remoteCommand &) = delete;
    remoteCommand &operator=(const remoteCommand &) = delete;

    const std::string &command() const { return m_command; }
    // Waits for the command's end: what it printed, or runRemoteApp's
    // error thrown. A stop (the global stop flag) kills the command and so
    // ends the wait ("runRemoteApp aborted [...]"). Once only.
    std::string output();
    // Whether output() has its answer, waiting at most ms milliseconds for
    // it (0: a look).
    bool waitDone(int64_t ms) const;
    // Whether the command has ended without an error, its first line of
    // more than white space naming a regular file.
    bool printedLine() const { return m_printedLine.load(); }
    // Tells the command to end (it is killed with all it started); never
    // blocks. The destructor then waits for its thread.
    void abort() { m_abort.abort(); }

private:
    const std::string m_command;
    remoteAppAbort m_abort;
    std::promise<std::string> m_result;
    std::future<std::string> m_output;
    wakeSignal *const m_done;
    std::atomic<bool> m_printedLine{false};
    std::thread m_thread;
    stopFlagWatch m_stopWatch;
};
