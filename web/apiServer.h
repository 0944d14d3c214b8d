#pragma once
// The admin HTTP server: a listener on `adminport` whose queued routes are
// handed to the main thread through a request queue and its event.
//
// This form listens on the port (so a taken port fails the start as the full
// server will) and serves one connection at a time on its own thread: it
// reads one request (head and Content-Length body, bounded in size and
// time), queues it when its path is a queued route and sends the answer the
// main thread writes; "/crossdomain.xml" is answered with the Flash policy
// file named by `flashpolicyfile` when the server was made; any other path
// gets a 404 page. The VU, file and
// concurrent connections come with the full HTTP server. queueRequest() is
// also how tests hand requests over.
//
// Thread-safe: the queue and its event are guarded by the server's lock; the
// main thread pops, the server thread queues.

#include <atomic>
#include <cstdint>
#include <thread>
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
    // Ends the server thread, closes the listening socket and drops the
    // queued requests.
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

    // The longest request head plus body read, and the wait for a client or
    // for the main thread's answer.
    static constexpr std::size_t maxRequestBytes = 65536;
    static constexpr int clientTimeoutMs = 15000;

private:
    void serve();
    void handleConnection(int s);

    event m_requestEvent;
    mutable ZEV_namespace::mutex m_lock;  // guards m_queue
    std::deque<refPtr<httpServer_RequestEntry>> m_queue;
    int m_socket = -1;
    int32_t m_port = 0;
    std::string m_policyFile;  // read for every request of /crossdomain.xml
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
