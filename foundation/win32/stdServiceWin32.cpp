#include "foundation/win32/stdServiceWin32.h"

#include <stdexcept>

#include <objbase.h>
#include <windows.h>

#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "foundation/serviceMain.h"
#include "foundation/win32/wideText.h"

uniString::utf8 executablePath;

void stdServiceWin32generic::threadInit() {
    if (FAILED(::CoInitialize(nullptr)))
        throw std::runtime_error("CoInitialize failure");
}

void stdServiceWin32generic::threadEnd() { ::CoUninitialize(); }

void stdServiceWin32generic::panic(const uniString::utf8 &text) noexcept {
    if (!runningAsDaemon)
        ::MessageBoxW(nullptr, wideOrBytes(text.toStdString()).c_str(), L"Panic", MB_OK);
    if (FAILED(::CoInitialize(nullptr)))
        return;
    try {
        setWorkingDirectory();
        consoleLoggerStartup();
        if (processLogger)
            processLogger->log(ZEV_logger::errorMsg("<***> " + text));
        loggerShutdown();
    } catch (...) {
    }
    ::CoUninitialize();
}

void stdServiceWin32generic::setWorkingDirectory() noexcept {
    try {
        const std::wstring path = modulePath();
        executablePath = uniString::fromWide(path);
        if (!runningAsDaemon) {
            // A console run works in the folder it was started in, as on
            // POSIX: a relative configuration path and the relative paths
            // in it are found there.
            workingDirectory = currentWorkingDirectory();
            return;
        }
        // The service manager starts a service in the system folder: the
        // service works in the program's own.
        const std::wstring folder = directoryOfWidePath(path);
        workingDirectory = uniString::fromWide(folder);
        if (!folder.empty())
            ::SetCurrentDirectoryW(folder.c_str());
    } catch (...) {
        // Keep the last values rather than end the process.
    }
}
