// The Windows body of sources/remoteApp.h: the command line runs through
// "cmd.exe /c" in a job object of its own (so a time-out ends every process
// it started), with standard input from NUL, standard output into a pipe and
// standard error inherited; only the pipe's write end is handed to it. A
// thread reads the pipe while the caller waits for the command's end.

#include "sources/remoteApp.h"

#include <windows.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/win32/wideText.h"

namespace {

std::string bracketed(const std::string &command) { return " [" + command + "]"; }

// Closes a system handle when it goes.
class ownedHandle {
public:
    explicit ownedHandle(HANDLE h = nullptr) : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~ownedHandle() { reset(); }
    ownedHandle(const ownedHandle &) = delete;
    ownedHandle &operator=(const ownedHandle &) = delete;
    HANDLE get() const { return m_h; }
    HANDLE *out() {
        reset();
        return &m_h;
    }
    void reset() {
        if (m_h)
            ::CloseHandle(m_h);
        m_h = nullptr;
    }

private:
    HANDLE m_h;
};

} // namespace

remoteAppAbort::remoteAppAbort() : m_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

remoteAppAbort::~remoteAppAbort()
{
    if (m_event)
        ::CloseHandle(m_event);
}

void remoteAppAbort::abort()
{
    if (!m_aborted.exchange(true) && m_event)
        ::SetEvent(m_event);
}

std::string runRemoteApp(const std::string &command, int32_t timeoutMilliseconds, std::size_t maxBytes,
                         const remoteAppAbort *abortRun)
{
    if (gConfig.playlistdebug()) {
        logDebug("[PLAYLISTMGR] Attempting to run [" + ZEV_logger::cleanLogText(command) + "]");
    }
    const std::runtime_error cannotStart("popen() failed" + bracketed(command));

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ownedHandle readEnd, writeEnd;
    if (!::CreatePipe(readEnd.out(), writeEnd.out(), &inheritable, 0) ||
        !::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0))
        throw cannotStart;
    ownedHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_EXISTING, 0, nullptr));
    ownedHandle job(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!nul.get() || !job.get() ||
        !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        throw cannotStart;

    // Only the three standard handles are inherited.
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.get();
    startup.StartupInfo.hStdOutput = writeEnd.get();
    startup.StartupInfo.hStdError = nul.get();
    std::vector<HANDLE> handed{nul.get(), writeEnd.get()};
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (error && error != INVALID_HANDLE_VALUE &&
        ::SetHandleInformation(error, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        startup.StartupInfo.hStdError = error;
        handed.push_back(error);
    }
    SIZE_T listSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> listBytes(listSize);
    auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &listSize))
        throw cannotStart;
    const bool listed = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed.data(),
                                                    handed.size() * sizeof(HANDLE), nullptr, nullptr);
    startup.lpAttributeList = list;
    std::wstring line = L"cmd.exe /c " + wideOrBytes(command);
    PROCESS_INFORMATION process{};
    const bool started = listed && ::CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE,
                                                    CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                                                        CREATE_NO_WINDOW,
                                                    nullptr, nullptr, &startup.StartupInfo, &process);
    ::DeleteProcThreadAttributeList(list);
    if (!started)
        throw cannotStart;
    ownedHandle processHandle(process.hProcess);
    ownedHandle threadHandle(process.hThread);
    if (!::AssignProcessToJobObject(job.get(), processHandle.get())) {
        ::TerminateProcess(processHandle.get(), 1);
        throw cannotStart;
    }
    ::ResumeThread(threadHandle.get());
    writeEnd.reset();  // the pipe ends once every process of the job let go of it

    std::string output;
    bool readFailed = false;
    bool capWarned = false;
    bool cut = false;  // more came than is kept: the last line kept may be only its start
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(readEnd.get(), buf, sizeof buf, &got, nullptr)) {
                readFailed = ::GetLastError() != ERROR_BROKEN_PIPE;
                return;
            }
            if (got == 0)
                return;
            const std::size_t room = output.size() < maxBytes ? maxBytes - output.size() : 0;
            output.append(buf, got < room ? got : room);
            cut = cut || got > room;
            if (got > room && !capWarned) {
                capWarned = true;
                logWarning("[PLAYLISTMGR] Output of [" + ZEV_logger::cleanLogText(command) + "] cut at " +
                           std::to_string(maxBytes) + " bytes");
            }
        }
    });
    const DWORD waitMs = static_cast<DWORD>(timeoutMilliseconds < 0 ? 0 : timeoutMilliseconds);
    // The process's end, or the abort: the first handle wins when both are set.
    const HANDLE waits[2] = {processHandle.get(),
                             abortRun != nullptr ? static_cast<HANDLE>(abortRun->handle()) : nullptr};
    const DWORD waited = ::WaitForMultipleObjects(waits[1] != nullptr ? 2 : 1, waits, FALSE, waitMs);
    const bool aborted = waited == WAIT_OBJECT_0 + 1;
    const bool timedOut = waited != WAIT_OBJECT_0;
    if (timedOut) {
        ::TerminateJobObject(job.get(), 1);
        ::WaitForSingleObject(processHandle.get(), INFINITE);
    }
    // Processes the command left running keep the pipe open; they go with the job.
    job.reset();
    reader.join();

    if (aborted) {
        throw std::runtime_error("runRemoteApp aborted" + bracketed(command));
    }
    if (timedOut) {
        throw std::runtime_error("runRemoteApp timed out after " + std::to_string(timeoutMilliseconds / 1000) +
                                 " seconds" + bracketed(command));
    }
    if (readFailed) {
        throw std::runtime_error("runRemoteApp ferror() indicated a failure" + bracketed(command));
    }
    DWORD status = 0;
    if (!::GetExitCodeProcess(processHandle.get(), &status)) {
        throw std::runtime_error("runRemoteApp pclose() indicated a failure (-1)" + bracketed(command));
    }
    if (status != 0) {
        throw std::runtime_error("the command exited with status " + std::to_string(status) + bracketed(command));
    }
    // Cut at the limit: only whole lines count (a song's name cut short
    // would be another file's, or none).
    if (cut && !output.empty() && output.back() != '\n') {
        output.erase(output.rfind('\n') == std::string::npos ? 0 : output.rfind('\n') + 1);
    }
    if (gConfig.playlistdebug()) {
        logDebug("[PLAYLISTMGR] Return string is " + ZEV_logger::cleanLogText(output));
    }
    return output;
}
