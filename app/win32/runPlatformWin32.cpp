// The Windows body of app/runPlatform.h.

#include "app/runPlatform.h"

#include "app/mainRequests.h"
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
    // Asks for 1 ms timer resolution and gives true only on success; each success needs a matching
    // timeEndPeriod.
    return ::timeBeginPeriod(1) == TIMERR_NOERROR;
}

void restoreTimerResolution()
{
    ::timeEndPeriod(1);
}

runSocketLibrary::runSocketLibrary()
{
    // Winsock is started here and cleaned up in the destructor, so sockets work for this object's
    // lifetime.
    winsockStartup();
}

runSocketLibrary::~runSocketLibrary()
{
    winsockCleanup();
}

std::string writableChosenLogFile(const std::string &chosen)
{
    // A chosen file that opens for appending is kept; otherwise the default path, with environment
    // variables expanded.
    if (openFile(chosen, "ab"))
        return chosen;
    return expandEnvironmentText(ORVID_DEFAULT_LOGFILE);
}

void watchServiceEvents(mainRequests &requests)
{
    // The service's stop event becomes a stop request.
    requests.watch(mainRequest::stop, serviceStopEvent);
}
