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
// with standard input from /dev/null, standard output into a pipe, standard
// error inherited and no other descriptor of this process left open, and
// returns its standard output unchanged. The output is read until the
// command's own process ends, or until remoteAppRestMilliseconds after its
// first line (a line with more than white space, ended by a line feed) came
// while the command goes on: a child left running in the background that
// still holds the output is never waited for. Then the whole process group
// is killed, whatever it still runs, and the command is reaped. Output
// beyond maxBytes is read and thrown away (a warning is logged once).
// Blocks the caller until then. A command taken after its first line,
// before it ended, has no exit status that counts.
//
// Throws std::runtime_error:
//   "popen() failed [<command>]"                  the process cannot be started
//   "runRemoteApp ferror() indicated a failure [<command>]"   reading fails
//   "runRemoteApp pclose() indicated a failure (-1) [<command>]" waiting fails
//   "runRemoteApp WIFEXITED() indicated a failure [<command>]" ended by a signal
//   "runRemoteApp WEXITSTATUS() == <n> [<command>]"  non-zero exit status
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

private:
    const std::string m_command;
    remoteAppAbort m_abort;
    std::promise<std::string> m_result;
    std::future<std::string> m_output;
    wakeSignal *const m_done;
    std::thread m_thread;
    stopFlagWatch m_stopWatch;
};
