#pragma once
// The Flash cross-domain policy service on `flashpolicyserverport`: a
// microServer run as Tthread<flashPolicyServer>, stopped like the DJ
// servers.
//
// The policy exchange comes with the Flash policy protocol; until then a
// connection is closed at once.

#include <cstdint>
#include <string>

#include "sources/microServer.h"

class flashPolicyProtocol : public microProtocol {
public:
    flashPolicyProtocol(const std::string &peerAddress, int peerPort);
    stateResult run(int socket) override;

private:
    std::string m_peerAddress;
    int m_peerPort;
};

class flashPolicyServer : public microServer {
public:
    explicit flashPolicyServer(int32_t port) : microServer(port, 1) {}
    int operator()() { return microServer::operator()(); }

protected:
    microProtocol *createProtocol(const std::string &peerAddress, int peerPort) override
    {
        return new flashPolicyProtocol(peerAddress, peerPort);
    }
};
