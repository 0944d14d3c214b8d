#include "app/mainHandlers.h"

#include "foundation/logger.h"
#include "foundation/stopFlag.h"

// The skip-track and reload-playlist flags, the shuffle option and the
// playlists they act on come with the playlist manager and the option store;
// until then the handlers report the request.

void nextSong()
{
    logMessage(ZEV_logger::infoMsg("[MAIN] SIGWINCH; Next Song"));
}

void rotateLog()
{
    logMessage(ZEV_logger::infoMsg("[MAIN] SIGHUP; Rotating Log File"));
    logMessage(ZEV_logger::makeRotateMessage());
}

void reloadPlaylist()
{
    logMessage(ZEV_logger::infoMsg("[MAIN] SIGUSR1; Reload Playlist"));
}

void toggleShuffle()
{
    logMessage(ZEV_logger::infoMsg("[MAIN] SIGUSR2; Toggle Shuffle"));
}

void requestQuit()
{
    setStopFlag(true);
}
