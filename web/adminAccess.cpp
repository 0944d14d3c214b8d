/*
 * Records failed administrator logins through a rate-limited warning and pulls the user name out
 * of a Basic authorization header; basicCredential yields the encoded credential that basicUser
 * then decodes.
 */
#include "web/adminAccess.h"

#include "foundation/logger.h"
#include "foundation/textUtils.h"

#include <sstream>

void logFailedAdminLogin(const std::string &peerAddress, const std::string &user)
{
    logLimited("[ADMIN]", ZEV_logger::warningMsg("[ADMIN] Failed login from " + ZEV_logger::cleanLogText(peerAddress) +
                                                 " as user \"" + ZEV_logger::cleanLogText(user) + "\""));
}

bool basicCredential(const std::string &header, std::string &credential)
{
    std::istringstream words(header);
    std::string scheme, rest;
    // The header must hold exactly two words: "Basic abc" passes, while a lone scheme or a third
    // word returns false. The scheme is compared without regard to case.
    if (!(words >> scheme >> credential) || (words >> rest))
        return false;
    return toLower(scheme) == "basic";
}

std::string basicUser(const std::string &credential)
{
    std::string plain;
    if (!base64Decode(credential, plain))
        return std::string();
    // The user is the decoded text before the first colon; with no colon the whole text is taken,
    // so "user:pw" gives "user".
    return plain.substr(0, plain.find(':'));
}
