#pragma once
// The ICY-style DJ source protocol, served on `djport` + 1, and the split of
// a "user:password" login shared with the DJ title update.
//
// The protocol's login and stream states come with the DJ protocols; until
// then a connection is closed at once.

#include <string>

#include "foundation/uniString.h"
#include "sources/microServer.h"

// Splits text at its first ":" into user and password; false (outputs
// unchanged) when it holds none.
bool splitUserPassword(const std::string &text, std::string &user, std::string &password);
bool splitUserPassword(const uniString::utf8 &text, uniString::utf8 &user, uniString::utf8 &password);

class djProtocolRanzel : public microProtocol {
public:
    djProtocolRanzel(const std::string &peerAddress, int peerPort);
    stateResult run(int socket) override;

private:
    std::string m_peerAddress;
    int m_peerPort;
};
