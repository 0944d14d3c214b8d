#pragma once
// The Zarnoph DJ source protocol, served on `djport2`.
//
// The protocol's login and stream states come with the DJ protocols; until
// then a connection is closed at once.

#include <string>

#include "sources/microServer.h"

class djProtocolZarn : public microProtocol {
public:
    djProtocolZarn(const std::string &peerAddress, int peerPort);
    stateResult run(int socket) override;

private:
    std::string m_peerAddress;
    int m_peerPort;
};
