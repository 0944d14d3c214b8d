#pragma once
// The Zarnoph DJ source protocol, served on `djport2`.
//
// Logins are not served: a connection is closed at once (the README lists
// this among what the system does not do).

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
