#pragma once
// HTTP Basic authorization of the queued admin routes, and the 401 page.
// Main thread only.

#include "foundation/refCount.h"
#include "foundation/uniString.h"
#include "web/httpServer_RequestEntry.h"

// True when `adminuser` and `adminpassword` are both empty, or when the
// request's "authorization" header is in the Basic scheme with the Base64
// form of adminuser ":" adminpassword. Otherwise answers the request with the
// 401 page, logs a refused login when credentials were sent, and returns
// false.
bool checkAdminAuthorization(const refPtr<httpServer_RequestEntry> &entry);

// The same check against the given credentials (the option values).
bool checkBasicAuthorization(httpServer_RequestEntry &entry, const uniString::utf8 &user,
                             const uniString::utf8 &password);

// Writes the whole "HTTP/1.1 401 Unauthorized" reply with its Basic challenge
// into the entry and signals it.
void sendUnauthorized(httpServer_RequestEntry &entry);
