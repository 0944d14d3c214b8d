/*
 * Recognises the default djpassword, limits it to loopback peers, and warns once for each account
 * still using it.
 */
#include "sources/djBuiltInPassword.h"

#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/loopbackAddress.h"

bool isBuiltInDJPassword(const uniString::utf8 &password)
{
    // Without a djpassword option no password counts as built-in, so every one is taken from any
    // address.
    const optionEntry *row = gConfig.findOption("djpassword");
    return row != nullptr && password == row->defaultAsText();
}

bool djPasswordTakenFrom(const uniString::utf8 &password, const std::string &peerAddress)
{
    return !isBuiltInDJPassword(password) || isLoopbackAddress(peerAddress);
}

void warnAboutBuiltInDJPasswords(const std::map<uniString::utf8, djInfo> &accounts)
{
    for (const auto &entry : accounts) {
        if (isBuiltInDJPassword(entry.second.password))
            logWarning("[DJMGR] DJ account `" + ZEV_logger::cleanLogText(entry.first.toStdString()) +
                       "' still has the built-in password: it logs in only from this machine (a loopback "
                       "address); set its djpassword to take it from other hosts");
    }
}
