#include "audio/replayGainCalculator.h"

#include <stdexcept>

#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "audio/playlistSource.h"

int replayGainCalculator::operator()()
{
    logInfo("[RGCALC] Thread running");
    while (!stopFlag()) {
        if (!gConfig.calculatereplaygain()) {
            m_playlists.headStartDone();
            stoppableSleep(5);
            continue;
        }
        try {
            processNextFile();
            stoppableSleep(1);
        } catch (const std::exception &e) {
            logError(std::string("[RGCALC] ") + e.what());
        } catch (...) {
            logError("[RGCALC] Unknown exception");
        }
    }
    logInfo("[RGCALC] Thread exiting");
    m_playlists.headStartDone();
    return 0;
}

void replayGainCalculator::processNextFile()
{
    const songFile file = m_playlists.nextReplayGainFile();
    if (file.path.empty()) {
        m_playlists.headStartDone();
        if (gConfig.rgcalcdebug()) {
            logDebug("[RGCALC] No file");
        }
        stoppableSleep(5);
        return;
    }
    if (gConfig.rgcalcdebug()) {
        logDebug("[RGCALC] Looking at file " + file.path.toStdString());
    }
}
