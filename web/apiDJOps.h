#pragma once
// The admin API operations on the DJ accounts. Main thread only. Passwords
// are listed as the configuration's mask; modifydj with the mask keeps the
// account's password.

#include <string>

#include "foundation/refCount.h"
#include "web/apiRequest.h"

// The accounts (or the one named), a ban shown as its end in local time.
void API_listdjs(const refPtr<httpServer_RequestEntry> &entry, apiForm &form);
void API_adddj(const refPtr<httpServer_RequestEntry> &entry, apiForm &form);
void API_modifydj(const refPtr<httpServer_RequestEntry> &entry, apiForm &form);
// Deletes an account and then its calendar DJ events; an unknown name
// changes nothing.
void API_deletedj(const refPtr<httpServer_RequestEntry> &entry, apiForm &form);
// Bans the named DJ, or the DJ on air, for "duration" (h:m:s, default
// 00:15:00).
void API_kickdj(const refPtr<httpServer_RequestEntry> &entry, apiForm &form);
void API_unkickdj(const refPtr<httpServer_RequestEntry> &entry, apiForm &form);

// Seconds of a duration of exactly three non-negative decimal numbers
// "h:m:s" (at most the int range); throws "Invalid duration <text>" for any
// other text.
int kickDuration(const std::string &text);
