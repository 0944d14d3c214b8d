#pragma once
// The admin API operations on the DJ accounts. Main thread only. Passwords
// are listed as the configuration's mask; modifydj with the mask keeps the
// account's password.

#include <string>

#include "foundation/refCount.h"
#include "web/apiRequest.h"

// The accounts (or the one named), a ban shown as its end in local time.
void API_listdjs(apiCall &call);
void API_adddj(apiCall &call);
void API_modifydj(apiCall &call);
// Deletes an account and then its calendar DJ events; an unknown name
// changes nothing.
void API_deletedj(apiCall &call);
// Bans the named DJ, or the DJ on air, for "duration" (h:m:s, default
// 00:15:00).
void API_kickdj(apiCall &call);
void API_unkickdj(apiCall &call);

// Seconds of a duration of exactly three non-negative decimal numbers
// "h:m:s" (at most the int range); throws "Invalid duration <text>" for any
// other text.
int kickDuration(const std::string &text);
