#pragma once
// The application as the service frame sees it: the service class
// stdServiceUnix<orvid_service, config>, which fills in the frame's open
// slots, and orvid_service, whose run method performs one run of the
// program.
//
// This is the first form of the application: a run waits on the five service
// events, carries out what each signal asks for as far as the program can yet
// (see mainHandlers.h) and ends on the stop event. The configuration, the
// managers and the servers join it as they are built.

#include "config/config.h"
#include "foundation/serviceMain.h"
#include "foundation/stdService.h"
#include "foundation/syncObjects.h"

#include <vector>

class orvid_service {
public:
    // One run on the main thread: prepares the per-run state, then waits on
    // mainEventArray until the stop flag is set. 0 for a normal end, -2 when
    // a standard exception ended the run (its text logged as an error), -1
    // for any other exception ("[MAIN] Unknown exception caught").
    int run(stdServiceBase &service);
};

// The waitable objects of the main loop, in priority order; the position
// (from 1) is what WaitForMultipleObjects returns for each. Filled by each
// run, emptied at its end.
extern std::vector<Win32SyncObject *> mainEventArray;

// The application's entry (installed by main with setApplicationService):
// builds the service object, runs it with the arguments and destroys it.
int runApplicationService(const argumentList &args);

// The application's service class. One object lives for the whole
// application, built by runApplicationService.
template <class APP, class CONFIG>
class stdServiceUnix : public stdServiceUnixgeneric {
public:
    void addConsoleLogger() override;
    void setupLogElements(bool reopen) override;
    // threadInit, then setWorkingDirectory.
    void initialise() override
    {
        threadInit();
        setWorkingDirectory();
    }
    // The restart loop: each pass resets the stop event, starts a fresh
    // logger, runs one APP and shuts the logger down; a run ending with 45
    // (restart requested) runs again.
    int main(const argumentList &args) override;
};
