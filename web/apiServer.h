#pragma once
// The admin HTTP server: a runner thread with one listener on `adminport`
// (all local addresses, or 127.0.0.1 only while the admin password is the
// built-in one or empty), on which the queued routes, whose requests the main
// thread answers through the listener's request queue and its event, and
// "/crossdomain.xml" (the policy in the file named by `flashpolicyfile`, read
// when the server is made and again by reloadPolicy; only a file that is a
// cross-domain policy, see readPolicyFile, is served) are registered, and
// the VU-meter stream
// routes, which take over the client socket. Any other path gets the
// not-found page.
//
// Thread-safe: the queue and its event are guarded by the listener; the main
// thread pops, the runner thread queues.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/loginLimiter.h"
#include "foundation/refCount.h"
#include "foundation/syncObjects.h"
#include "web/httpServer_RequestEntry.h"
#include "web/httpServer_Runner.h"

class apiServer {
public:
    // The route ids of the queued routes.
    enum route {
        routeApi = 1,
        routeQuit = 2,
        routeRotateLogs = 3,
        routeNextSong = 4,
        routeLoadPlaylist = 5,
        routeToggleShuffle = 6,
        routeKickDJ = 7,
        routeRestart = 8,
        routeTimeShift = 9,
        routeWriteConfig = 10
    };

    // How long a stop waits for requests still being served.
    static constexpr uint32_t graceMicroseconds = 5000000;

    // Listens on port (0: a port the system picks) and logs where. Throws
    // std::runtime_error "API server startup error. " followed by the
    // failure's text.
    // loginAddresses is the size of the login limit's table (see logins()).
    explicit apiServer(int32_t port, std::size_t loginAddresses = loginLimiter::maxAddresses);
    // Refuses the queued requests and those still coming ("503 Service
    // Unavailable"), as no one will answer them, then stops the runner (see
    // httpServer_Runner).
    ~apiServer();
    apiServer(const apiServer &) = delete;
    apiServer &operator=(const apiServer &) = delete;

    // The route id of a queued path ("/api" 1 ... "/writeconfig" 10), or 0.
    static int queuedRouteId(const std::string &path);

    // Queues requests as a connection does (for tests and callers without
    // a socket): sets each entry's id from its path, appends them in order
    // in one step, so the main loop finds them all in the same pass, and sets
    // the request event. False (nothing queued) when a path is not a queued
    // route.
    bool queueRequests(const std::vector<refPtr<httpServer_RequestEntry>> &entries);
    bool queueRequest(const refPtr<httpServer_RequestEntry> &entry) { return queueRequests({entry}); }

    bool requestQueueEmpty() { return m_listener->requestQueueEmpty(); }
    // The first queued request, or null.
    refPtr<httpServer_RequestEntry> popRequest() { return m_listener->popRequest(); }

    // Automatic reset; set whenever a request is queued.
    event &requestEvent() { return m_listener->requestEvent(); }

    // The port the listener is bound to.
    int32_t port() const { return m_port; }

    // Moves the listener to port (0: a port the system picks) on the address
    // adminBindHost() gives now, and logs where; the connections being
    // served, the queued requests and the request event go on. The failure's
    // text, empty when the server listens there; on failure it listens where
    // it did.
    std::string moveTo(int32_t port);
    // Serves "/crossdomain.xml" from the file `flashpolicyfile` names now
    // (read now), or not at all when that is no policy, without touching the
    // listener.
    void reloadPolicy();

    // The limit on failed admin logins ("[ADMIN]"), kept as long as the server.
    loginLimiter &logins() { return m_logins; }

private:
    // "[API] Admin server listening on port <port> (address ...)".
    void logListening(const std::string &host) const;

    loginLimiter m_logins;  // "[ADMIN]"
    std::unique_ptr<httpServer_Runner> m_runner;
    refPtr<httpServer_Runner::listener_t> m_listener;
    std::atomic<int32_t> m_port{0};
};

// The socket hand-over routes (server thread): "/vumeterleft" and
// "/vumeterright" give the socket to the VU image pusher's channel, or close
// it when there is no pusher; "/vu.bin" starts a VU level stream with the
// query parameter "period" (ms, default 100).
void vuMeterLeftRoute(refPtr<httpServer_RequestEntry> entry, socketOps::ownedSocket socket);
void vuMeterRightRoute(refPtr<httpServer_RequestEntry> entry, socketOps::ownedSocket socket);
void vuBinRoute(refPtr<httpServer_RequestEntry> entry, socketOps::ownedSocket socket);

// True for an empty password and for the built-in one.
bool isWeakAdminPassword(const uniString::utf8 &password);
// True while `adminpassword` is weak (isWeakAdminPassword): the admin server
// made then listens on 127.0.0.1 only.
bool adminPasswordIsWeak();
// The address the admin server binds to: "127.0.0.1" while the password is
// weak, else "" (all local addresses).
std::string adminBindHost();
