#include "sources/djProtocolRanzel.h"

bool splitUserPassword(const std::string &text, std::string &user, std::string &password)
{
    const std::string::size_type colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    user = text.substr(0, colon);
    password = text.substr(colon + 1);
    return true;
}

bool splitUserPassword(const uniString::utf8 &text, uniString::utf8 &user, uniString::utf8 &password)
{
    std::string u, p;
    if (!splitUserPassword(text.toStdString(), u, p))
        return false;
    user = uniString::utf8(u);
    password = uniString::utf8(p);
    return true;
}

djProtocolRanzel::djProtocolRanzel(const std::string &peerAddress, int peerPort)
    : m_peerAddress(peerAddress), m_peerPort(peerPort)
{
}

stateResult djProtocolRanzel::run(int)
{
    return stateResult::closeConnection();
}
