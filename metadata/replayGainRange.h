#pragma once
// The range of track gains the program writes or applies. No real recording
// needs more than 30 dB up or down to reach the reference loudness; a figure
// outside it (a measurement of digital silence, a damaged or hostile tag such
// as "999" or "-99999 dB") is a fault, never a gain. No state; any thread.

#include <cmath>

namespace replayGainRange {

constexpr double limitDb = 30.0;

// True for a finite gain within -limitDb..+limitDb.
inline bool usable(double gainDb) { return std::isfinite(gainDb) && std::fabs(gainDb) <= limitDb; }

} // namespace replayGainRange
