#pragma once
// The real orvid program run by a test: one process on a configuration
// file, in its own folder (its working folder, where its standard output and
// error go as "stdout" and "stderr"), with standard input from /dev/null and
// no signal blocked. Killed and reaped by its PID when the object goes, so
// a test that leaves early leaves nothing running.

#include <chrono>
#include <string>

#include <sys/types.h>

namespace testsupport {

// The program under test: $ORVID_BINARY when set, else builtPath (the one of
// this build).
std::string orvidBinary(const std::string &builtPath);

class orvidRun {
public:
    // descriptorLimit > 0 sets both the soft and the hard limit on the
    // program's open descriptors (a host whose limit is that low).
    orvidRun(const std::string &binary, const std::string &folder, const std::string &configPath,
             int descriptorLimit = 0);
    ~orvidRun();
    orvidRun(const orvidRun &) = delete;
    orvidRun &operator=(const orvidRun &) = delete;

    pid_t pid() const { return m_pid; }

    // Asks the program to stop (SIGTERM); its exit code, or -1000 when it
    // did not end within the limit (or ended by a signal).
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Waits for the program to end by itself; its exit code as stop() gives it.
    int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

// A run that reads no configuration file logs to the default log file,
// /tmp/orvid.log, and a run gives way when another one writes that file.
// Test processes (of this build and of builds beside it, such as the
// sanitizer builds) take turns on it: a test holds its turn while such a run
// may use the default log. Turns nest within one process.
class defaultLogTurn {
public:
    defaultLogTurn();
    ~defaultLogTurn();
    defaultLogTurn(const defaultLogTurn &) = delete;
    defaultLogTurn &operator=(const defaultLogTurn &) = delete;
};

} // namespace testsupport
