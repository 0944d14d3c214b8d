#pragma once
// What one run of the application does differently on each platform: the
// banner's platform name, the system settings held for the length of a run,
// the socket library's start-up, and the service events the main loop
// waits on.

#include <string>

class mainRequests;

// The platform's name in the banner line "[MAIN] <name> v<version> ...".
std::string platformBannerName();

// Sets the system's timer resolution to 1 ms on Windows (so that short
// waits are not stretched to the default 15.6 ms): true when it was set.
// Nothing, and false, elsewhere.
bool raiseTimerResolution();
// Undoes a raiseTimerResolution that returned true.
void restoreTimerResolution();

// Holds the 1 ms timer resolution for the length of a run.
class runTimerResolution {
public:
    runTimerResolution() : m_raised(raiseTimerResolution()) {}
    ~runTimerResolution()
    {
        if (m_raised)
            restoreTimerResolution();
    }
    runTimerResolution(const runTimerResolution &) = delete;
    runTimerResolution &operator=(const runTimerResolution &) = delete;

private:
    const bool m_raised;
};

// The socket library for the length of a run: on Windows WinSock 2.2,
// started by the constructor (which throws std::runtime_error "Could not find
// usable Winsock DLL" or "Could not find appropriate winsock dll version")
// and cleaned up by the destructor; nothing elsewhere.
class runSocketLibrary {
public:
    runSocketLibrary();
    ~runSocketLibrary();
    runSocketLibrary(const runSocketLibrary &) = delete;
    runSocketLibrary &operator=(const runSocketLibrary &) = delete;
};

// The log file a run takes after the operator chose a configuration whose
// log file is `chosen`: on Windows, when `chosen` cannot be opened for
// writing, "%temp%\\orvid.log" with the environment variables expanded;
// otherwise `chosen` itself.
std::string writableChosenLogFile(const std::string &chosen);

// Makes the process's service events the sources of their main-loop
// requests: on POSIX the stop event and the four events of the service
// signals; on Windows, where the other actions are admin routes, the stop
// event only.
void watchServiceEvents(mainRequests &requests);
