#pragma once
// The admin HTTP server: a listener on `adminport` whose queued routes are
// handed to the main thread through a request queue and its event.
//
// This form binds and listens on the port (so a taken port fails the start
// as the full server will) and keeps the queue through which the listener
// hands requests to the main thread; the HTTP connections that fill the
// queue come with the HTTP server. Until then queueRequest() is how requests
// reach the queue.
//
// Thread-safe: the queue and its event are guarded by the server's lock; the
// main thread pops, the server thread queues.

#include <cstdint>
#include <deque>
#include <string>

#include "foundation/refCount.h"
#include "foundation/syncObjects.h"
#include "web/httpServer_RequestEntry.h"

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

    // Listens on all local addresses on port (0: a port the system picks).
    // Throws std::runtime_error "API server startup error. " followed by the
    // failure's text.
    explicit apiServer(int32_t port);
    // Closes the listening socket and drops the queued requests.
    ~apiServer();
    apiServer(const apiServer &) = delete;
    apiServer &operator=(const apiServer &) = delete;

    // The route id of a queued path ("/api" 1 ... "/writeconfig" 10), or 0.
    static int queuedRouteId(const std::string &path);

    // What the listener does with a request for a queued route: sets the
    // entry's id from its path, appends it and sets the request event. False
    // (nothing queued) when the path is not a queued route.
    bool queueRequest(const refPtr<httpServer_RequestEntry> &entry);

    bool requestQueueEmpty() const;
    // The first queued request, or null.
    refPtr<httpServer_RequestEntry> popRequest();

    // Automatic reset; set whenever a request is queued.
    event &requestEvent() { return m_requestEvent; }

    // The port the listener is bound to.
    int32_t port() const { return m_port; }

private:
    event m_requestEvent;
    mutable ZEV_namespace::mutex m_lock;  // guards m_queue
    std::deque<refPtr<httpServer_RequestEntry>> m_queue;
    int m_socket = -1;
    int32_t m_port = 0;
};
