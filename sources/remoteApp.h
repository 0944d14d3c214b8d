#pragma once
// Running the command of a remote-command playlist entry ("#!" followed by a
// shell command line) and collecting what it prints.

#include <cstddef>
#include <cstdint>
#include <string>

// The longest a remote command may run, and the most of its standard output
// that is kept.
constexpr int32_t remoteAppTimeoutMilliseconds = 30000;
constexpr std::size_t remoteAppMaxOutputBytes = 64 * 1024;

// Runs the command line through /bin/sh -c in a process group of its own,
// with standard input from /dev/null, standard output into a pipe, standard
// error inherited and no other descriptor of this process left open; waits
// for it and returns its standard output unchanged. Output beyond maxBytes
// is read and thrown away (a warning is logged once). Blocks the caller
// until the command has ended.
//
// Throws std::runtime_error:
//   "popen() failed [<command>]"                  the process cannot be started
//   "runRemoteApp ferror() indicated a failure [<command>]"   reading fails
//   "runRemoteApp pclose() indicated a failure (-1) [<command>]" waiting fails
//   "runRemoteApp WIFEXITED() indicated a failure [<command>]" ended by a signal
//   "runRemoteApp WEXITSTATUS() == <n> [<command>]"  non-zero exit status
//   "runRemoteApp timed out after <s> seconds [<command>]"  still running at
//       the time-out: the whole process group was killed first.
// Logs "[PLAYLISTMGR] Attempting to run [...]" and "[PLAYLISTMGR] Return
// string is ..." as debug lines when `playlistdebug` is on.
std::string runRemoteApp(const std::string &command,
                         int32_t timeoutMilliseconds = remoteAppTimeoutMilliseconds,
                         std::size_t maxBytes = remoteAppMaxOutputBytes);
