#pragma once
// The running program as the lower folders see it. They reach the objects
// above them (the DJ and playlist managers, the relay, the VU meters) only
// through small interfaces; this is where the application fills them in.

#include "audio/decode.h"

class broadcastStallManager;
class decoderEncoderLink;

// Installs the upward calls of the lower folders: the DJ on air and the
// head start for broadcast/, the running playlist and DJ lists for the
// configuration writer, the VU-level listener for the link. Idempotent; the
// run calls it before it starts any thread.
void installProcessServices();

// The decode thread's objects for the current run: the process's source and
// endpoint manager, the run's playlist and DSP managers (which must be set),
// link and stall manager, the DJ manager and relay as live sources and the
// skip-track flag; the real-time consumer is "at least one sender is
// registered with the stall manager".
// levels: what the run's replay-gain calculator measured.
decodeServices processDecodeServices(decoderEncoderLink &link, broadcastStallManager &stall, measuredLevels &levels);
