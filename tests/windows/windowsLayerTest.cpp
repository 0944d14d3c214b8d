// The Windows layers against the system (run under wine): the socket
// library's start-up and texts, the version resource, the executable's path,
// system error texts, the event-log sink and the front end's command words
// that end without the service manager.

#include "foundation/fileLogger.h"
#include "foundation/logger.h"
#include "foundation/serviceMain.h"
#include "foundation/socketOps.h"
#include "foundation/win32/stdServiceWin32.h"
#include "foundation/win32/systemLogger.h"
#include "foundation/win32/wideText.h"
#include "foundation/win32/winsockErrors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <windows.h>
#include <winsock2.h>

namespace {

TEST(windowsSockets, StartUpAndErrorTexts) {
    // The start-up before the program entry already made sockets usable.
    const SOCKET early = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(early, INVALID_SOCKET);
    ::closesocket(early);

    ASSERT_NO_THROW(winsockStartup());
    winsockCleanup();

    EXPECT_EQ(socketOps::errorText(10061), "Connection refused.");
    EXPECT_EQ(socketOps::errorText(10059), "error code 10059");
    ::WSASetLastError(10060);
    EXPECT_EQ(socketOps::lastErrorText(), "Connection timed out.");
}

TEST(windowsProcess, VersionPathAndErrorText) {
    EXPECT_EQ(readVersionResourceText(), "2.0.0.54");

    const std::wstring path = modulePath();
    ASSERT_GT(path.size(), 4u);
    EXPECT_EQ(path.substr(path.size() - 4), L".exe");

    ::SetLastError(ERROR_FILE_NOT_FOUND);
    const std::string text = lastErrorText();
    EXPECT_FALSE(text.empty());
    ::SetLastError(0x2FFFFFFF);
    EXPECT_EQ(lastErrorText(), "");
}

// The platform class with empty application slots.
class emptyService : public stdServiceWin32generic {
public:
    void addConsoleLogger() override {}
    void setupLogElements(bool) override {}
    void initialise() override {}
    int main(const argumentList &) override { return 0; }
};

// The current folder as UTF-8, ending in a backslash.
std::string currentFolder() {
    wchar_t current[MAX_PATH + 1];
    const DWORD length = ::GetCurrentDirectoryW(MAX_PATH + 1, current);
    EXPECT_GT(length, 0u);
    return uniString::fromWide(std::wstring(current, length)).toStdString() + "\\";
}

// A console run works in the folder it was started in, as on POSIX; a
// service run (started by the service manager in the system folder) in the
// executable's folder, which it makes the current one.
TEST(windowsProcess, WorkingFolderIsTheStartFolderInAConsoleAndTheExecutablesInAService) {
    const std::filesystem::path before = std::filesystem::current_path();
    std::random_device seed;
    const std::filesystem::path started =
        std::filesystem::temp_directory_path() / ("orvid-start-" + std::to_string(seed()));
    std::filesystem::create_directories(started);
    struct folderCase {
        bool service;
        const char *what;
    };
    for (const folderCase &c : {folderCase{false, "console"}, folderCase{true, "service"}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::current_path(started);
        const std::string startFolder = currentFolder();
        runningAsDaemon = c.service;
        emptyService service;
        service.setWorkingDirectory();
        runningAsDaemon = false;
        const std::string folder = workingDirectory.toStdString();
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(folder.back(), '\\');
        EXPECT_EQ(currentFolder(), folder);
        if (c.service) {
            EXPECT_EQ(executablePath.toStdString().rfind(folder, 0), 0u);
            EXPECT_EQ(executablePath.toStdString().find('\\', folder.size()), std::string::npos);
        } else {
            EXPECT_EQ(folder, startFolder);
        }
    }
    std::filesystem::current_path(before);
    std::error_code ignored;
    std::filesystem::remove_all(started, ignored);

    emptyService service;
    // COM starts and ends on the calling thread.
    EXPECT_NO_THROW(service.threadInit());
    service.threadEnd();
}

// The Windows default log file, "%temp%\\orvid.log", is in the user's
// temporary folder.
TEST(windowsLogFile, EnvironmentVariablesInThePathAreExpanded) {
    std::random_device seed;
    const std::string name = "orvid-test-" + std::to_string(seed()) + ".log";
    {
        ZEV_logger::fileLogger_element file("orvid", "%temp%\\" + name, 86400000, 5);
        file.log(ZEV_logger::infoMsg("in the temporary folder"));
    }
    const std::filesystem::path written = std::filesystem::temp_directory_path() / name;
    std::ifstream in(written, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    EXPECT_NE(text.find("in the temporary folder"), std::string::npos) << written;
    std::error_code ignored;
    std::filesystem::remove(written, ignored);
}

TEST(windowsEventLog, SinkWritesAndSkipsByTypeMap) {
    executablePath = uniString::fromWide(modulePath());
    ZEV_logger::systemLogger_element sink("orvid", "orvid-test", "EEW  Z");
    EXPECT_NO_THROW(sink.log(ZEV_logger::errorMsg("[TEST] an error")));
    EXPECT_NO_THROW(sink.log(ZEV_logger::warningMsg("[TEST] a warning")));
    EXPECT_NO_THROW(sink.log(ZEV_logger::infoMsg("[TEST] not written")));
    EXPECT_NO_THROW(sink.log(ZEV_logger::errorMsg("not UTF-8: \xff\xfe")));
}

TEST(windowsFrontEnd, CommandsThatEndWithoutAService) {
    // Started from a console, not by the service manager: the dispatcher
    // refuses and the run ends with -1.
    EXPECT_EQ(dispatchCommand({"daemon", "orvid-test"}), -1);
    EXPECT_EQ(dispatchCommand({"UNINSTALL"}), -1);
    EXPECT_EQ(dispatchCommand({"uninstall", "orvid-no-such-service"}), -1);
    // Without an application service installed a console run fails.
    EXPECT_EQ(dispatchCommand({"run", "orvid.conf"}), -1);
    // Refused arguments show a message box (which returns at once without a
    // display) and give -1.
    EXPECT_EQ(dispatchCommand({"install", "orvid-test"}), -1);
    EXPECT_EQ(dispatchCommand({"install", "orvid-test", "0", "0", "a\"b"}), -1);
}

} // namespace

namespace {

// Puts a standard handle back when the test is done with it.
class savedStdHandle {
public:
    explicit savedStdHandle(DWORD which) : m_which(which), m_handle(::GetStdHandle(which)) {}
    ~savedStdHandle() { ::SetStdHandle(m_which, m_handle); }
    savedStdHandle(const savedStdHandle &) = delete;
    savedStdHandle &operator=(const savedStdHandle &) = delete;

private:
    DWORD m_which;
    HANDLE m_handle;
};

TEST(windowsConsole, CodePagesAreUtf8AndAMissingHandleFailsTheElement) {
    {
        ZEV_logger::consoleLogger_element console("orvid");
        // Where the process has a console, both of its code pages are UTF-8.
        if (::GetConsoleOutputCP() != 0) {
            EXPECT_EQ(::GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
            EXPECT_EQ(::GetConsoleCP(), static_cast<UINT>(CP_UTF8));
        }
    }
    // Standard output leads somewhere, so no console is allocated, but
    // standard error is gone.
    const savedStdHandle keep(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_ERROR_HANDLE, INVALID_HANDLE_VALUE);
    try {
        ZEV_logger::consoleLogger_element console("orvid");
        ADD_FAILURE() << "no failure without standard error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "logger could not open console");
    }
}

} // namespace
