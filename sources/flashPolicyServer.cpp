#include "sources/flashPolicyServer.h"

flashPolicyProtocol::flashPolicyProtocol(const std::string &peerAddress, int peerPort)
    : m_peerAddress(peerAddress), m_peerPort(peerPort)
{
}

stateResult flashPolicyProtocol::run(int)
{
    return stateResult::closeConnection();
}
