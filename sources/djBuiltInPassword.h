#pragma once
// The built-in DJ password (the default of `djpassword`, which an account
// without a password of its own has): it lets a DJ in only from a loopback
// address, so an account nobody gave a password cannot be taken over from
// the network. From any other address a login with it is refused as a wrong
// password would be. The operator is warned at the start about every account
// still on it.
//
// Thread-safe: reads the configuration's option table only.

#include <map>
#include <string>

#include "config/djInfo.h"
#include "foundation/uniString.h"

// Whether the password is the built-in one.
bool isBuiltInDJPassword(const uniString::utf8 &password);

// Whether a login with that (right) password may come from the peer address:
// false only for the built-in password from an address that is not loopback
// (foundation/loopbackAddress.h).
bool djPasswordTakenFrom(const uniString::utf8 &password, const std::string &peerAddress);

// One warning for each account on the built-in password ("[DJMGR] DJ
// account `<name>' still has the built-in password: ...").
void warnAboutBuiltInDJPasswords(const std::map<uniString::utf8, djInfo> &accounts);
