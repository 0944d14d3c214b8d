/*
 * Defines the two run flags declared in the header, both starting false.
 */
#include "config/runState.h"

std::atomic<bool> skipTrackFlag{false};
std::atomic<bool> restartNeededFlag{false};
