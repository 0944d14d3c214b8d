#pragma once
// The admin API operations that steer the program. Main thread only.

#include "foundation/refCount.h"
#include "web/apiRequest.h"

#include <cstddef>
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
// each refused line, which is also logged as one error line. When it may go
// ahead, it keeps the texts it checked for the start after the restart
// (config::keepCheckedTexts), unless the run writes the file back as it ends
// (`configrewrite`): that start then reads the file and checks it again
// (takeOverRefusalAtStart).
std::string restartRefusal();
// For the start after a restart, on the configuration it loaded: why it
// cannot take over from a station that streamed to `streamed` endpoints as
// a restart's check says it (it sets no option, names no endpoint while the
// station streamed, names a main playlist file that does not exist, or none
// of its endpoints can start); empty when it can.
// The ports are left to the start's own listeners.
std::string takeOverRefusalAtStart(std::size_t streamed);
// A restart the start would take: empty body, and handleApiRequest reports
// the restart. Otherwise the refusal as an error element; the run goes on.
void API_restart(apiCall &call);
