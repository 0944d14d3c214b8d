// The POSIX body of app/runPlatform.h (the Windows one is in win32/).

#include "app/runPlatform.h"

#include "app/mainRequests.h"
#include "foundation/serviceMain.h"

// POSIX keeps one banner name and no timer setting.
std::string platformBannerName()
{
    return "Halvern/posix(linux x86)";
}

bool raiseTimerResolution()
{
    // Returning false means runTimerResolution's destructor never calls restoreTimerResolution
    // here.
    return false;
}

void restoreTimerResolution() {}

runSocketLibrary::runSocketLibrary() {}

runSocketLibrary::~runSocketLibrary() {}

std::string writableChosenLogFile(const std::string &chosen)
{
    // No fallback on POSIX: `chosen` comes back unchanged even when it cannot be opened.
    return chosen;
}

void watchServiceEvents(mainRequests &requests)
{
    // Stop plus the four signal events, each feeding its own main-loop request.
    requests.watch(mainRequest::stop, serviceStopEvent);
    requests.watch(mainRequest::nextSong, nextSongEvent);
    requests.watch(mainRequest::rotateLog, rotateLogEvent);
    requests.watch(mainRequest::reloadPlaylist, reloadPlaylistEvent);
    requests.watch(mainRequest::toggleShuffle, toggleShuffleEvent);
}
