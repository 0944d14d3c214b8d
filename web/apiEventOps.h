#pragma once
// The admin API operations on the calendar's events. Main thread only.

#include "foundation/refCount.h"
#include "web/apiRequest.h"

void API_listevents(const refPtr<httpServer_RequestEntry> &entry, apiForm &form);
// Adds a "playlist", "dj" or "relay" event (exact case) and answers its id.
void API_addevent(const refPtr<httpServer_RequestEntry> &entry, apiForm &form);
void API_deleteevent(const refPtr<httpServer_RequestEntry> &entry, apiForm &form);
// Stops the event "id", or every running event when there is no "id"
// parameter at all; the events are kept.
void API_abortevent(const refPtr<httpServer_RequestEntry> &entry, apiForm &form);
