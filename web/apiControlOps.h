#pragma once
// The admin API operations that steer the program. Main thread only.

#include "foundation/refCount.h"
#include "web/apiRequest.h"

#include <string>

// Sets the skip-track flag: the decode thread ends the current song; empty
// body. While a live source holds the air (liveSourceOnAir) there is no song
// to skip: an error element names the source, and the flag stays clear.
void API_nexttrack(apiCall &call);
// "state" "on" or "off" (exact case) posts the capture start or stop and
// sets the `capture` option; "mode", "duration", "volume" and
// "undervolume" only add their warnings.
void API_capture(apiCall &call);
// Sets the global stop flag after the reply; empty body.
void API_quit(apiCall &call);
// Reads and checks the configuration file as the start does
// (config::startRefusals, and endpoints of which none can start as their
// encoders refuse their settings) before anything of the run is torn down: empty
// when a restart may go ahead; otherwise the text saying why not, naming
// each refused line, which is also logged as one error line.
std::string restartRefusal();
// A restart the start would take: empty body, and handleApiRequest reports
// the restart. Otherwise the refusal as an error element; the run goes on.
void API_restart(apiCall &call);
