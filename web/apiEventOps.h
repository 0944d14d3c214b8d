#pragma once
// The admin API operations on the calendar's events. Main thread only.

#include "foundation/refCount.h"
#include "web/apiRequest.h"

void API_listevents(apiCall &call);
// Adds a "playlist", "dj" or "relay" event (exact case) and answers its id.
void API_addevent(apiCall &call);
void API_deleteevent(apiCall &call);
// Stops the event "id", or every running event when there is no "id"
// parameter at all; the events are kept.
void API_abortevent(apiCall &call);
