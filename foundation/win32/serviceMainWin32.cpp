// The Windows front end: the process-wide events and flags of the service
// frame, the command words, the service manager's install and uninstall, the
// service dispatcher, and the service and console control handlers.

#include "foundation/win32/stdServiceWin32.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include <windows.h>

#include "foundation/win32/serviceCommands.h"
#include "foundation/win32/versionInfo.h"
#include "foundation/win32/wideText.h"

// Created by static initialisation in this order, destroyed in the reverse.
event serviceStopEvent(true);
event nextSongEvent(false);
event rotateLogEvent(false);
event reloadPlaylistEvent(false);
event toggleShuffleEvent(false);

std::atomic<bool> runningAsDaemon(false);
uniString::utf8 workingDirectory;

namespace {

std::atomic<applicationService> installedService{nullptr};

// Stops taken by requestServiceStop.
std::atomic<uint64_t> stopRequests(0);

// The stop count taken before the current run's control handlers were
// registered; valid while runBaselineHeld.
std::atomic<bool> runBaselineHeld(false);
std::atomic<uint64_t> runBaseline(0);

// Holds the baseline for one run: taken before any handler that counts a
// stop is registered, so that a stop that comes at once still counts.
class runBaselineScope {
public:
    runBaselineScope() {
        runBaseline = stopRequests.load();
        runBaselineHeld = true;
    }
    ~runBaselineScope() { runBaselineHeld = false; }
    runBaselineScope(const runBaselineScope &) = delete;
    runBaselineScope &operator=(const runBaselineScope &) = delete;
};

// Written by startServiceDispatcher and service_main before the threads that
// read them exist.
argumentList serviceArguments;
SERVICE_STATUS_HANDLE statusHandle = nullptr;

// Closes a service manager handle when it goes.
class serviceHandle {
public:
    explicit serviceHandle(SC_HANDLE handle) : m_handle(handle) {}
    ~serviceHandle() {
        if (m_handle)
            ::CloseServiceHandle(m_handle);
    }
    serviceHandle(const serviceHandle &) = delete;
    serviceHandle &operator=(const serviceHandle &) = delete;
    SC_HANDLE get() const { return m_handle; }

private:
    SC_HANDLE m_handle;
};

SC_HANDLE openServiceManager() {
    const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        throw std::runtime_error("openSCManager error");
    return manager;
}

BOOL SetTheServiceStatus(DWORD state, DWORD exitCode) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    status.dwWin32ExitCode = exitCode;
    return ::SetServiceStatus(statusHandle, &status);
}

void WINAPI serviceCtrlHandler(DWORD control) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        SetTheServiceStatus(SERVICE_STOP_PENDING, 0);
        requestServiceStop();
        return;
    }
    SetTheServiceStatus(SERVICE_RUNNING, 0);
}

// Ctrl+C, Ctrl+Break and closing the console stop the run; log-off and
// shut-down notices go on to the next handler.
BOOL WINAPI consoleCtrlHandler(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        requestServiceStop();
        return TRUE;
    }
    return FALSE;
}

void WINAPI service_main(DWORD argc, LPWSTR *argv) {
    const runBaselineScope baseline;
    try {
        if (serviceArguments.empty())
            throw std::runtime_error("service_main - no name");
        statusHandle = ::RegisterServiceCtrlHandlerW(argc > 0 && argv ? argv[0] : L"", serviceCtrlHandler);
        if (!statusHandle)
            throw std::runtime_error("RegisterServiceCtrlHandler returned NULL");
        SetTheServiceStatus(SERVICE_RUNNING, 0);
        const argumentList applicationArguments(serviceArguments.begin() + 1, serviceArguments.end());
        registerConsoleControlHandler();
        runInstalledService(applicationArguments);
        ::OutputDebugStringW(L"SetTheServiceStatus, SERVICE_STOPPED\n");
        SetTheServiceStatus(SERVICE_STOPPED, 0);
    } catch (...) {
        SetTheServiceStatus(SERVICE_STOPPED, ::GetLastError());
    }
}

} // namespace

void requestServiceStop() {
    // Counted before the event is set, as on POSIX.
    ++stopRequests;
    SetEvent(&serviceStopEvent);
}

uint64_t serviceStopRequests() { return stopRequests.load(); }

uint64_t serviceStopBaseline() { return runBaselineHeld ? runBaseline.load() : stopRequests.load(); }

// The service manager starts a service here, and waits for nobody's report.
bool startReportPending() { return false; }
void reportStartLine(const std::string &) {}
void reportRunStarted() {}
void reportRunEnded(int) {}

void setApplicationService(applicationService service) { installedService = service; }

int runInstalledService(const argumentList &args) {
    const applicationService service = installedService.load();
    return service != nullptr ? service(args) : -1;
}

void registerConsoleControlHandler() { ::SetConsoleCtrlHandler(consoleCtrlHandler, TRUE); }

int runConsole(const argumentList &args) {
    const runBaselineScope baseline;
    registerConsoleControlHandler();
    return runInstalledService(args);
}

int dispatchCommand(const argumentList &args) {
    const commandChoice choice = chooseCommand(args);
    switch (choice.command) {
    case serviceCommand::install:
        return installService(choice.rest);
    case serviceCommand::uninstall:
        return uninstallService(choice.rest);
    case serviceCommand::daemon:
        return startServiceDispatcher(choice.rest);
    case serviceCommand::console:
        break;
    }
    return runConsole(choice.rest);
}

int installService(const argumentList &args) {
    // The password goes to the service manager only: it is never logged or
    // shown, and no failure text carries it.
    try {
        const installRequest request = makeInstallRequest(args, modulePath());
        const serviceHandle manager(openServiceManager());
        const serviceHandle service(::CreateServiceW(
            manager.get(), request.name.c_str(), request.name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
            SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, request.imagePath.c_str(), nullptr, nullptr, nullptr,
            request.account.empty() ? nullptr : request.account.c_str(),
            request.password.empty() ? nullptr : request.password.c_str()));
        if (!service.get()) {
            char text[64];
            std::snprintf(text, sizeof text, "CreateService failed [Error code: %d]",
                          static_cast<int>(::GetLastError()));
            throw std::runtime_error(text);
        }
        std::wstring description = toWideString(ORVID_DESCRIPTION);
        SERVICE_DESCRIPTIONW info{&description[0]};
        ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &info);
        return 0;
    } catch (const std::exception &e) {
        ::MessageBoxW(nullptr, toWideString(e.what()).c_str(), L"Error", MB_OK);
    } catch (...) {
        ::MessageBoxW(nullptr, L"Unknown exception", L"Error", MB_OK);
    }
    return -1;
}

int uninstallService(const argumentList &args) {
    // Failures end with -1 and show nothing, so scripts can uninstall
    // whatever is there.
    try {
        if (args.empty())
            throw std::runtime_error("Bad argument count. provide the service name");
        const serviceHandle manager(openServiceManager());
        const serviceHandle service(::OpenServiceW(manager.get(), uniString::toWide(args[0]).c_str(), DELETE));
        if (!service.get())
            throw std::runtime_error("OpenService failed");
        if (!::DeleteService(service.get()))
            throw std::runtime_error("DeleteService failed");
        return 0;
    } catch (...) {
        return -1;
    }
}

int startServiceDispatcher(const argumentList &args) {
    runningAsDaemon = true;
    serviceArguments = args;
    ResetEvent(&serviceStopEvent);
    ::OutputDebugStringW(L"Entered service code\n");
    wchar_t emptyName[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{emptyName, service_main}, {nullptr, nullptr}};
    if (::StartServiceCtrlDispatcherW(table)) {
        ::OutputDebugStringW(L"StartServiceCtrlDispatcher returned!\n");
        return 0;
    }
    wchar_t text[128];
    ::wsprintfW(text, L"Error code for StartServiceCtrlDispatcher: %u.\n", static_cast<unsigned>(::GetLastError()));
    ::OutputDebugStringW(text);
    return -1;
}
