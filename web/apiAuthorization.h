#pragma once
// HTTP Basic authorization of the queued admin routes, and the 401 page.
// Main thread only.

#include "foundation/loginLimiter.h"
#include "foundation/refCount.h"
#include "foundation/uniString.h"
#include "web/httpServer_RequestEntry.h"

// True when `adminuser` and `adminpassword` are both empty, or when the
// request's "authorization" header is in the Basic scheme with the Base64
// form of adminuser ":" adminpassword. Otherwise answers the request with the
// 401 page, logs a refused login when credentials were sent, and returns
// false. With logins, refused credentials count as a failed login of the
// request's address, right ones as its login, and an address the limit
// holds (see loginLimiter::held) gets the 401 page without any check, to be
// sent loginLimiter::refusalDelayMs late (the entry's answerAtMs).
bool checkAdminAuthorization(const refPtr<httpServer_RequestEntry> &entry, loginLimiter *logins = nullptr);

// The same check against the given credentials (the option values).
bool checkBasicAuthorization(httpServer_RequestEntry &entry, const uniString::utf8 &user,
                             const uniString::utf8 &password, loginLimiter *logins = nullptr);

// Writes the whole "HTTP/1.1 401 Unauthorized" reply with its Basic challenge
// into the entry and signals it.
void sendUnauthorized(httpServer_RequestEntry &entry);
