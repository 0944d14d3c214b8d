#pragma once
// A DJ source port: a microServer whose connections speak the DJ protocol P.
// Run as Tthread<djConnection<P>>; the owner stops it with
// microServer::stop, joins the thread and deletes it.

#include <cstdint>
#include <string>

#include "sources/djMgr.h"
#include "sources/microServer.h"

template <class P>
class djConnection : public microServer {
public:
    // The most connections of one address at once, of the 32 served.
    static constexpr std::size_t perAddressConnections = 8;

    // Of the 32, the last ones kept for an address that logged in as a DJ
    // within the last day.
    static constexpr std::size_t knownClientRoom = 4;

    // Listens on port at once (see microServer); while a DJ is connected the
    // loop wakes at least once a second.
    explicit djConnection(int32_t port) : microServer(port, 1, defaultMaxConnections, perAddressConnections)
    {
        keepRoomForKnownClients(knownClientRoom);
    }

    // The loop, so that Tthread<djConnection<P>> runs it as its body.
    int operator()() { return microServer::operator()(); }

protected:
    microProtocol *createProtocol(const std::string &peerAddress, int peerPort) override
    {
        return new P(peerAddress, peerPort);
    }
    bool loggedInRecently(const std::string &address) override
    {
        djMgr *const dj = processDJManager.load();
        return dj != nullptr && dj->logins().loggedInRecently(address);
    }
};
