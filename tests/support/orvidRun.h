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

// A shell command line that runs command (itself a shell command line, its
// last word exec'd so the PID stays the program's) in folder with a /tmp of
// its own: a new tmpfs in a mount name space. The program's default log
// file, /tmp/orvid.log, and its archives are then the test's own, and no
// other run of the program on the machine can hold them. The first folder
// under /tmp of folder and of program (when they lie there) is bound in
// where it was, so both keep their paths. Empty when no mount name space
// can be made here (unshare -m needs the right to mount).
std::string withOwnTmp(const std::string &folder, const std::string &program, const std::string &command);

// The text quoted for the shell, as one word.
std::string shellWord(const std::string &text);

// Watches folder (inotify) for the file name being opened for reading and
// closed again, as a program that read it leaves it. Made before the read
// can happen.
class fileReadWatch {
public:
    fileReadWatch(const std::string &folder, const std::string &name);
    ~fileReadWatch();
    fileReadWatch(const fileReadWatch &) = delete;
    fileReadWatch &operator=(const fileReadWatch &) = delete;

    // True as soon as the file was read (since the watch began), false when
    // the limit passed first.
    bool waitForRead(std::chrono::milliseconds limit);

private:
    int m_fd = -1;
    std::string m_name;
};

} // namespace testsupport
