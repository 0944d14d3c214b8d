#pragma once
// The admin API's read-only operations: what is on air and how each
// sender is doing, the kept log messages, and an echo of the request's
// parameters. Main thread only.

#include "foundation/refCount.h"
#include "web/apiRequest.h"

#include <string>

// The live source that holds the air before the playlist, as getstatus
// names it: "capture", "dj" or "relay"; empty while the playlist plays.
std::string liveSourceOnAir();

// The active source (capture, then a DJ, then a relay, else the playlist)
// with its details, and every running sender under the name of the endpoint
// it was started for, with its bytes sent and status.
void API_getstatus(apiCall &call);
// Hands out and clears the kept log messages; its reply is never logged.
void API_logdata(apiCall &call);
// Every parameter, op and seq included, in name order.
void API_test(apiCall &call);
