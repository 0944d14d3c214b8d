#pragma once
// The admin API operations that steer the program. Main thread only.

#include "foundation/refCount.h"
#include "web/apiRequest.h"

// Sets the skip-track flag: the decode thread ends the current track.
void API_nexttrack(apiCall &call);
// "state" "on" or "off" (exact case) posts the capture start or stop and
// sets the `capture` option; "mode", "duration", "volume" and
// "undervolume" only add their warnings.
void API_capture(apiCall &call);
// Sets the global stop flag after the reply; empty body.
void API_quit(apiCall &call);
// No action of its own: handleApiRequest reports the restart; empty body.
void API_restart(apiCall &call);
