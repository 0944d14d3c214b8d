#pragma once
// The admin API's read-only operations: what is on air and how each
// sender is doing, the kept log messages, and an echo of the request's
// parameters. Main thread only.

#include "foundation/refCount.h"
#include "web/apiRequest.h"

#include <string>

// The live source the listeners hear, as the source and endpoint manager
// answers it (activeSource) and getstatus names it: "capture", "dj" or
// "relay"; empty while the playlist plays, also while a DJ only holds its
// slot or waits to earn the air.
std::string liveSourceOnAir();

// The source the listeners hear (the source and endpoint manager's
// activeSource: capture, a DJ by name, a relay, else the playlist) with its
// details; a DJ that holds the slot without being on the air as the djslot
// element, state "holding" (the playlist or another source plays) or
// "waiting" (another DJ keeps the air until its audio earns it); and every
// running sender under the name of the endpoint it was started for, with
// its bytes sent and status.
void API_getstatus(apiCall &call);
// Hands out and clears the kept log messages; its reply is never logged.
void API_logdata(apiCall &call);
// Every parameter, op and seq included, in name order.
void API_test(apiCall &call);
