#pragma once
// The abstract service frame that runs an application's main method, owns the
// life of the process logger and reports fatal start-up failures through its
// panic operation. It knows nothing of the application: the application
// derives from the platform class and fills in the open slots.
//
// Everything here runs on the main thread. The logger is created, started,
// reopened and shut down only while no other thread of the application runs.

#include "foundation/serviceMain.h"
#include "foundation/uniString.h"

class stdServiceBase {
public:
    virtual ~stdServiceBase() = default;

    // initialise, then main with the arguments. A standard exception from
    // either is reported through panic with its text, anything else with
    // "Unknown exception"; the result is then -1. In every case stop runs
    // before the result is returned.
    int run(const argumentList &args);

    // The slots, in order. Left to the application: append a console log
    // element to processLogger.
    virtual void addConsoleLogger() = 0;
    // Left to the application: append its log elements to processLogger
    // (only while the logger thread is not running).
    virtual void setupLogElements(bool reopen) = 0;
    // Left to the application: per-process preparation before main.
    virtual void initialise() = 0;
    // Left to the application: its main method; the process's result.
    virtual int main(const argumentList &args) = 0;
    // threadEnd, then sets serviceStopEvent. Raises nothing.
    virtual void stop() noexcept;
    // Empty; the application calls it after every run.
    virtual void emptyServiceHook() {}
    // Per-thread platform start and end; left to the platform class.
    virtual void threadInit() = 0;
    virtual void threadEnd() = 0;
    // Logs "<***> Logger shutdown", stops the logger thread once every
    // message posted before is written, deletes the logger and clears
    // processLogger. Nothing when there is no logger.
    virtual void loggerShutdown() noexcept;
    // Not reopening: a fresh logger replaces any old one. Reopening: the
    // running logger and its elements are kept. Then setupLogElements (after
    // which a fresh logger gets, last, the element that passes a daemon's
    // start report on while it is pending; see consoleLoggerStartup), start
    // the logger thread and log "<***> Logger startup" (reopening: "[MAIN]
    // Logger updating log file to use"). On any failure the logger is
    // deleted, processLogger cleared and the failure raised again.
    virtual void loggerStartup(bool reopen);
    // A fresh logger with the console element only (addConsoleLogger),
    // started. Failures are swallowed. In a daemon child whose start report
    // is pending (startReportPending), the element that passes the start's
    // warnings and errors to the waiting parent takes the console's place:
    // the parent shows them on the same console.
    virtual void consoleLoggerStartup() noexcept;
    // The run has started (its configuration checked, its listeners open):
    // the log elements make their start rotation (the started message), and
    // a daemon's waiting parent is told (reportRunStarted) once the logger
    // has handed on every line posted before, so the parent shows all of the
    // start's warnings.
    void runStarted();
    // Reports a fatal failure; left to the platform class.
    virtual void panic(const uniString::utf8 &text) noexcept = 0;
    // Left to the platform class.
    virtual void setWorkingDirectory() noexcept = 0;
};

#ifndef _WIN32
// The POSIX platform class: no per-thread start or end work; panic always
// shows its line on the console, whatever log elements the application
// configured, and leaves no logger behind.
class stdServiceUnixgeneric : public stdServiceBase {
public:
    void threadInit() override {}
    void threadEnd() override {}
    // setWorkingDirectory, consoleLoggerStartup, the error "<***> " + text,
    // loggerShutdown.
    void panic(const uniString::utf8 &text) noexcept override;
    // workingDirectory = the current folder, ending in "/" (unchanged when it
    // cannot be read).
    void setWorkingDirectory() noexcept override;
};
#endif
