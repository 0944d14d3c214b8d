#pragma once
// The admin XML API request: POST /api with a form-encoded body naming the
// operation ("op") and a sequence text ("seq"). Main thread only.
//
// This form checks the content type and the body, and knows the control
// operations "restart" and "quit"; the other operations of the API come with
// the admin interface and are answered as unknown until then.

#include "foundation/refCount.h"
#include "web/httpServer_RequestEntry.h"

// Answers the request and returns true when its operation asked for a
// restart of the program.
bool handleApiRequest(const refPtr<httpServer_RequestEntry> &entry);
