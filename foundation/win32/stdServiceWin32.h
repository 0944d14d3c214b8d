#pragma once
// The Windows platform class of the service frame, and the Windows front
// end: the command words, the service manager's install and uninstall, the
// service dispatcher with its service main and control handler, and the
// console control handler. Windows build only; the rules they follow are in
// serviceCommands.h.

#include "foundation/stdService.h"

// The full path of the running executable (utf8), set by
// stdServiceWin32generic::setWorkingDirectory; the event-log sink registers it.
extern uniString::utf8 executablePath;

// COM on the thread that runs the service object; panic shows a message box
// (not when running as a service) and writes the text to the event log.
class stdServiceWin32generic : public stdServiceBase {
public:
    // CoInitialize; throws std::runtime_error "CoInitialize failure".
    void threadInit() override;
    void threadEnd() override;
    void panic(const uniString::utf8 &text) noexcept override;
    // Stores executablePath and workingDirectory (ending in a backslash): in
    // a console run the current folder, which is left as it is (relative
    // names resolve against the folder the run was started in, as on
    // POSIX); in a service run (runningAsDaemon) the executable's folder,
    // which is made the current one.
    void setWorkingDirectory() noexcept override;
};

// The front end's steps; each returns the process result (0 or -1).
int installService(const argumentList &args);
int uninstallService(const argumentList &args);
int startServiceDispatcher(const argumentList &args);
// Registers the console control handler, then runs the application.
int runConsole(const argumentList &args);
// The application service that main installed (setApplicationService), on
// the arguments (-1 without one).
int runInstalledService(const argumentList &args);
// Registers the console control handler (again): Ctrl+C, Ctrl+Break and
// closing the console set the stop event.
void registerConsoleControlHandler();
