// The POSIX body of app/runPlatform.h (the Windows one is in win32/).

#include "app/runPlatform.h"

#include "foundation/serviceMain.h"

std::string platformBannerName()
{
    return "Halvern/posix(linux x86)";
}

bool raiseTimerResolution()
{
    return false;
}

void restoreTimerResolution() {}

runSocketLibrary::runSocketLibrary() {}

runSocketLibrary::~runSocketLibrary() {}

std::string writableChosenLogFile(const std::string &chosen)
{
    return chosen;
}

std::vector<Win32SyncObject *> mainServiceEvents()
{
    return {&serviceStopEvent, &nextSongEvent, &rotateLogEvent, &reloadPlaylistEvent, &toggleShuffleEvent};
}
