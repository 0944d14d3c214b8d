#pragma once
// The admin API operations on the calendar's events. Main thread only.

#include "foundation/refCount.h"
#include "web/apiRequest.h"

void API_listevents(apiCall &call);
// Adds a "playlist", "dj" or "relay" event (exact case) and answers its id.
void API_addevent(apiCall &call);
void API_deleteevent(apiCall &call);
// Ends the event "id" in every window of it open now, or every event when
// there is no "id" parameter at all; the events are kept. Answers
// "<data>\n<aborted>\n", for each event it ended "<event>\n<id>..</id>\n
// <stopped>..</stopped>\n<windowend>..</windowend>\n</event>\n", and
// "</aborted>\n</data>\n".
void API_abortevent(apiCall &call);
