/*
 * Defines the run-wide flags, false at start, and the three input ring pointers, null until a run
 * sets them. resetRunState also clears flags defined in the capture, stop-flag and playlist units
 * it includes.
 */
#include "app/runState.h"

#include "audio/capture/capture.h"
#include "audio/decoderEncoderLink.h"
#include "foundation/clock.h"
#include "foundation/stopFlag.h"
#include "sources/playlistManager.h"

std::atomic<bool> skipTrackFlag{false};
std::atomic<bool> restartNeededFlag{false};
std::atomic<inputRingType *> djInputRing{nullptr};
std::atomic<inputRingType *> captureInputRing{nullptr};
std::atomic<inputRingType *> relayInputRing{nullptr};

void resetRunState()
{
    restartNeededFlag = false;
    captureActiveFlag = false;
    setStopFlag(false);
    skipTrackFlag = false;
    reloadPlaylistFlag = false;
    timeMultiplier = 1;
    timeShiftSeconds = 0.0;
}
