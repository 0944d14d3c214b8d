#pragma once
// The application as the service frame sees it: the service class
// (stdServiceUnix<orvid_service, config>, on Windows
// stdServiceWin32<orvid_service, config>), which fills in the frame's open
// slots, and orvid_service, whose run method performs one run of the
// program.
//
// A run creates the managers and servers, then waits for the requests of the
// service events, the admin server and the control queue (mainRequests.h),
// carries out what each asks for (see mainHandlers.h) and ends on the stop
// event or the stop flag.

#include "audio/measuredLevels.h"
#include "config/config.h"
#include "foundation/serviceMain.h"
#include "foundation/stdService.h"
#include "foundation/syncObjects.h"
#include "sources/calendarMgr.h"
#ifdef _WIN32
#include "foundation/win32/stdServiceWin32.h"
#endif

#include <memory>
#include <string>
#include <vector>

class orvid_service {
public:
    // One run on the main thread: prepares the per-run state, then serves the
    // main loop's requests until the stop flag is set. 0 for a normal end,
    // restartRequested when the admin API asked for a restart, -2 when a
    // standard exception ended the run (its text logged as an error), -1 for
    // any other exception ("[MAIN] Unknown exception caught").
    //
    // A run after a restart starts on the texts the restart's check passed
    // (config::takeCheckedTexts; main loads them), or on a file written back
    // as the last run ended, which it checks as the restart's check does. One
    // that cannot start (such a file refused, a port taken in between) ends
    // with comeBack: it
    // logs why, and the next run starts on the settings the station ran with
    // before the restart, never on the file.
    int run(stdServiceBase &service);

    // The result of a run that asked to be run again.
    static constexpr int restartRequested = 45;
    // The result of a run that could not start (exit status 254).
    static constexpr int startFailed = -2;
    // The result of a run after a restart that could not start: the next
    // run starts on settingsToComeBackTo.
    static constexpr int comeBack = 46;

    // The settings of the last run that came up, kept when it asked for a
    // restart; null before that and after a normal end.
    const config::optionSnapshot *settingsToComeBackTo() const { return m_ranWith.get(); }

    // Why the last run that did not start failed (the text it logged).
    const std::string &startFailure() const { return m_startFailure; }

    // Whether the next run starts on settingsToComeBackTo, which are what
    // ran: a run after a restart that is no come-back checks what it loaded
    // as the restart's check would (it may be a file written back as the
    // last run ended), a come-back does not.
    void setComingBack(bool comingBack) { m_comingBack = comingBack; }

private:
    // What the replay-gain calculator measured, for every run of the
    // process: a restart measures no file again that is as it was.
    measuredLevels m_levels;
    // The windows the operator's aborts ended: every run's calendar keeps
    // them, so that no restart takes them up again.
    calendarAborts m_calendarAborts;
    bool m_comingBack = false;
    std::unique_ptr<config::optionSnapshot> m_ranWith;
    std::string m_startFailure;
};

// The application's entry (installed by main with setApplicationService):
// builds the service object, runs it with the arguments and destroys it.
int runApplicationService(const argumentList &args);

// The log elements both platforms' service classes start with, in order:
// the API log, then the log file when one is configured. A reopen (a
// configuration file chosen at the terminal) stops the running logger
// thread and replaces the log file element in its place, by the configured
// one or none: the file the start began with is released (its lock too)
// and takes no more lines, the API log stays, and the lines the old element
// still held (those logged before the choice) begin the new log. A log file
// that cannot be opened raises, unless fileMayWait: the element is then made
// without its file and waits for it (fileLogger_element::whenMissing::wait).
// Why the log file waits; empty when it is open or there is none.
std::string addRunLogElements(bool reopen, bool fileMayWait);

// What the service classes of both platforms share, over the platform
// class PLATFORM.
template <class APP, class CONFIG, class PLATFORM>
class stdServiceApplication : public PLATFORM {
public:
    // threadInit, then setWorkingDirectory.
    void initialise() override
    {
        this->threadInit();
        this->setWorkingDirectory();
    }
    // The restart loop: each pass resets the stop event, starts a fresh
    // logger, runs one APP and shuts the logger down; a run ending with
    // orvid_service::restartRequested runs again on the texts the restart's
    // check passed (on the file when none were kept), one ending with
    // orvid_service::comeBack on the settings the station ran with (after a
    // wait of comeBackPause when such a run did not come up either, or the
    // new logger cannot start), unless a stop was asked
    // for from outside (requestServiceStop) since the frame began the run
    // (serviceStopBaseline): then 0. A log file that another run is writing
    // ends the pass before the run: the failure is shown as a panic shows
    // it, and the result is orvid_service::startFailed. After a restart, a
    // log file that cannot be opened (another run writing it, its folder
    // gone) makes the pass come back on the settings the station ran with;
    // a come-back runs on without a log file it cannot open, says so in an
    // error line, and its file element opens the file as soon as it can.
    int main(const argumentList &args) override;
    // The wait before a second try at the settings the station ran with.
    static constexpr int comeBackPause = 10000;

protected:
    // The run's log elements (addRunLogElements), for setupLogElements: the
    // log file of a come-back may wait for its file, which is never a reason
    // to stay down.
    void addLogElements(bool reopen) { m_logFileMissing = addRunLogElements(reopen, m_comingBack && !reopen); }

    // Whether the run being started is a come-back.
    bool m_comingBack = false;
    // Why its log file waits (addRunLogElements); empty when it is open.
    std::string m_logFileMissing;
};

// The application's service class. One object lives for the whole
// application, built by runApplicationService.
#ifdef _WIN32
template <class APP, class CONFIG>
class stdServiceWin32 : public stdServiceApplication<APP, CONFIG, stdServiceWin32generic> {
public:
    // name: the event-log source.
    explicit stdServiceWin32(const uniString::utf8 &name) : m_name(name) {}
    // The event-log element, so that panic reaches the event log.
    void addConsoleLogger() override;
    // The API log, the log file, then outside a reopen the console (unless
    // disabled or running as a service) and the event log; a console run
    // registers the console control handler again.
    void setupLogElements(bool reopen) override;

private:
    void addSystemLogger();

    uniString::utf8 m_name;
};
#else
template <class APP, class CONFIG>
class stdServiceUnix : public stdServiceApplication<APP, CONFIG, stdServiceUnixgeneric> {
public:
    void addConsoleLogger() override;
    void setupLogElements(bool reopen) override;
};
#endif
