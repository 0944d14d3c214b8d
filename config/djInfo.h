#pragma once
// One DJ account: built from the configuration's DJ options and held by the
// DJ manager.

#include <cstdint>

#include "foundation/uniString.h"

struct djInfo {
    // The default account: the default login "dj" with the default DJ password.
    djInfo() : name("dj"), password("vardo") {}
    djInfo(int32_t p, const uniString::utf8 &n, const uniString::utf8 &pw) : priority(p), name(n), password(pw) {}

    int32_t priority = 1;        // higher wins when a DJ asks for the air over another
    int64_t bannedUntil = 0;     // the date a ban ends, seconds since the epoch (64-bit: no 2038 wrap); 0 none
    uniString::utf8 name;        // login name
    uniString::utf8 password;
    bool enabled = false;        // may go on air (set by a calendar DJ event)
    bool reservedFlag = false;   // set by nothing; the DJ listing shows it after "C:"
    bool archive = false;        // record the stream while this account is on air
};
