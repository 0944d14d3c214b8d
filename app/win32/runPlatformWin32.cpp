// The Windows body of app/runPlatform.h.

#include "app/runPlatform.h"

#include "config/optionList.h"
#include "foundation/fileUtils.h"
#include "foundation/serviceMain.h"
#include "foundation/win32/wideText.h"
#include "foundation/win32/winsockErrors.h"

#include <windows.h>

#include <mmsystem.h>

std::string platformBannerName()
{
    return "Halvern/win32";
}

bool raiseTimerResolution()
{
    return ::timeBeginPeriod(1) == TIMERR_NOERROR;
}

void restoreTimerResolution()
{
    ::timeEndPeriod(1);
}

runSocketLibrary::runSocketLibrary()
{
    winsockStartup();
}

runSocketLibrary::~runSocketLibrary()
{
    winsockCleanup();
}

namespace {

// The text with every %NAME% of a set environment variable replaced by its
// value; the text itself when that cannot be done.
std::string expandEnvironmentText(const std::string &text)
{
    const std::wstring wide = wideOrBytes(text);
    const DWORD needed = ::ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0);
    if (needed == 0)
        return text;
    std::wstring expanded(needed, L'\0');
    const DWORD written = ::ExpandEnvironmentStringsW(wide.c_str(), &expanded[0], needed);
    if (written == 0 || written > needed)
        return text;
    expanded.resize(written - 1);
    return utf8OfWide(expanded);
}

} // namespace

std::string writableChosenLogFile(const std::string &chosen)
{
    if (openFile(chosen, "ab"))
        return chosen;
    return expandEnvironmentText(ORVID_DEFAULT_LOGFILE);
}

std::vector<Win32SyncObject *> mainServiceEvents()
{
    return {&serviceStopEvent};
}
