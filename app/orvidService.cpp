#include "app/orvidService.h"

#include "app/mainHandlers.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"

#include <exception>
#include <unistd.h>

std::vector<Win32SyncObject *> mainEventArray;

namespace {

// One pass of the main loop over the result of the wait.
void actOn(int r)
{
    switch (r) {
    case 1:
        setStopFlag(true);
        break;
    case 2:
        nextSong();
        break;
    case 3:
        rotateLog();
        break;
    case 4:
        reloadPlaylist();
        break;
    case 5:
        toggleShuffle();
        break;
    default:
        // 0 (time-out), -1 (failure): nothing.
        break;
    }
}

} // namespace

int orvid_service::run(stdServiceBase &)
{
    setStopFlag(false);
    int result = 0;
    try {
        logMessage(ZEV_logger::infoMsg("[MAIN] PID: " + toString(::getpid())));
        mainEventArray.push_back(&serviceStopEvent);
        mainEventArray.push_back(&nextSongEvent);
        mainEventArray.push_back(&rotateLogEvent);
        mainEventArray.push_back(&reloadPlaylistEvent);
        mainEventArray.push_back(&toggleShuffleEvent);

        while (!stopFlag())
            actOn(WaitForMultipleObjects(static_cast<int>(mainEventArray.size()), mainEventArray.data(),
                                         false, 1000));
        logMessage(ZEV_logger::infoMsg("[MAIN] Exiting threads..."));
    } catch (const std::exception &e) {
        logMessage(ZEV_logger::errorMsg(e.what()));
        result = -2;
    } catch (...) {
        logMessage(ZEV_logger::errorMsg("[MAIN] Unknown exception caught"));
        result = -1;
    }
    setStopFlag(true);
    SetEvent(&serviceStopEvent);
    mainEventArray.clear();
    return result;
}

template <class APP, class CONFIG>
void stdServiceUnix<APP, CONFIG>::addConsoleLogger()
{
    processLogger->elements.push_back(new ZEV_logger::consoleLogger_element(CONFIG::programName()));
}

template <class APP, class CONFIG>
void stdServiceUnix<APP, CONFIG>::setupLogElements(bool reopen)
{
    // No file or memory element yet: a foreground run logs to the console, a
    // daemon has no log until the configuration names a log file.
    if (!reopen && !runningAsDaemon)
        addConsoleLogger();
}

template <class APP, class CONFIG>
int stdServiceUnix<APP, CONFIG>::main(const argumentList &)
{
    int r = -1;
    for (;;) {
        ResetEvent(&serviceStopEvent);
        loggerStartup(false);
        bool failed = false;
        try {
            logMessage(ZEV_logger::debugMsg("<***> " + CONFIG::startupNote()));
        } catch (const std::exception &e) {
            logMessage(ZEV_logger::errorMsg(std::string("<***> Exception in main: ") + e.what()));
            failed = true;
        } catch (...) {
            logMessage(ZEV_logger::errorMsg("<***> Unknown exception in main()"));
            failed = true;
        }
        if (!failed) {
            APP app;
            r = app.run(*this);
        }
        emptyServiceHook();
        loggerShutdown();
        if (r != 45 || failed)
            return r;
    }
}

template class stdServiceUnix<orvid_service, config>;

int runApplicationService(const argumentList &args)
{
    stdServiceUnix<orvid_service, config> service;
    return service.run(args);
}
