#include "sources/djProtocolZarn.h"

djProtocolZarn::djProtocolZarn(const std::string &peerAddress, int peerPort)
    : m_peerAddress(peerAddress), m_peerPort(peerPort)
{
}

stateResult djProtocolZarn::run(int)
{
    return stateResult::closeConnection();
}
