#pragma once
// The admin API operations that steer the program. Main thread only.

#include "foundation/refCount.h"
#include "web/apiRequest.h"

// Sets the global stop flag; empty body.
void API_quit(const refPtr<httpServer_RequestEntry> &entry, apiForm &form);
// No action of its own: handleApiRequest reports the restart; empty body.
void API_restart(const refPtr<httpServer_RequestEntry> &entry, apiForm &form);
