#pragma once
// One listening TCP socket of the admin HTTP server with the connections it
// has accepted, its table of path handlers and the queue of requests handed
// to the main thread.
//
// A state machine run by the runner (web/fsm.h): it accepts on its socket
// and gives each connection a time slice in its own. At most
// connectionSlots() clients are served at once, at most
// perAddressConnections of them from one address, and the last keptSlots
// slots only for addresses that hold none yet (so an operator gets in
// beside a few addresses that hold every other slot), and knownAddressSlots
// more for an address that logged in recently; the next one gets
// "503 Service Unavailable" and is closed. When accept() runs
// out of descriptors the listener pauses accepting for acceptPauseMs and
// keeps its socket; any other accept error closes the socket and reopens it
// once a second (errorState).
//
// Thread-safety: the states, the socket and the connections belong to the
// runner thread. The handler table (handler mutex) is written by the thread
// that sets the server up; the request queue (queue mutex) and its event are
// shared with the main thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "foundation/loginLimiter.h"
#include "foundation/refCount.h"
#include "foundation/socketOps.h"
#include "foundation/syncObjects.h"
#include "foundation/uniString.h"
#include "web/fsm.h"
#include "web/httpServer_Connection.h"
#include "web/httpServer_Handler.h"
#include "web/httpServer_RequestEntry.h"

class httpServer_SocketListener : public fsmBase<httpServer_SocketListener> {
public:
    typedef refCountedTimeSlicer<httpServer_Connection, trigger> connection_t;

    static constexpr std::size_t maxConnections = 512;
    static constexpr std::size_t perAddressConnections = 64;
    static constexpr std::size_t keptSlots = 16;
    // Descriptors the connections never take, for the outputs, the relay,
    // files and title updates: this many, or an eighth of the limit when
    // that is more. The sockets the DJ ports, the DJ title server and the VU
    // level streams may still take are kept back on top of it.
    static constexpr std::uint64_t reservedDescriptors = 64;
    // Connections beyond the slots for an address that logged in with the
    // admin password within the last day (drawn from the reserve above), so
    // that the operator gets in beside a flood from many addresses.
    static constexpr std::size_t knownAddressSlots = 8;
    // However small the table, this many slots while the descriptors the
    // rest of the process leaves free, less floorMargin, allow them.
    static constexpr std::size_t minimumSlots = 4;
    static constexpr std::uint64_t floorMargin = 16;
    static constexpr int64_t acceptPauseMs = 100;
    static constexpr int64_t reopenIntervalMs = 1000;
    // Larger than the 10 a small server would take: a burst of clients
    // beyond the backlog has its connection attempts dropped and retried
    // seconds later.
    static constexpr int listenBacklog = 128;

    // Does not open the socket (createSocket/openSocket do).
    explicit httpServer_SocketListener(const socketOps::endpoint &ep);
    // Closes the listening socket and every connection's socket.
    ~httpServer_SocketListener();
    httpServer_SocketListener(const httpServer_SocketListener &) = delete;
    httpServer_SocketListener &operator=(const httpServer_SocketListener &) = delete;

    const socketOps::endpoint &endpoint() const { return m_endpoint; }
    // The port the socket is bound to (the system's choice for port 0); 0
    // before the first open.
    int32_t boundPort() const { return m_boundPort; }

    // Creates, configures (SO_REUSEADDR), binds, listens (listenBacklog) and
    // switches to non-blocking; on any failure closes what it made and
    // raises the failure again.
    void createSocket();
    // Switches back to blocking, shuts down and closes. Never fails.
    void closeSocket();
    // closeSocket, then createSocket.
    void openSocket();
    // Opens a socket on the endpoint, then closes the old one and listens on
    // the new one; the connections being served go on. On failure the old
    // socket and endpoint stay and the failure is raised. Only while the
    // runner is between passes (httpServer_Runner::moveListener).
    void moveSocket(const socketOps::endpoint &ep);
    void setNonblock(bool on);

    trigger initialState(const message_t &m);
    trigger acceptWaitState(const message_t &m);
    trigger errorState(const message_t &m);
    trigger shutdownState(const message_t &m);

    // The slice pass over the connections into collected: every one of
    // them, or (while accepting, once the runner has handed over its wait's
    // ready descriptors) only those the wake-up concerns.
    void runConnections(trigger &collected, bool all = true);
    // The ready descriptors of the driver's last wait (the runner's).
    void watchReadiness(const std::vector<socketOps::tSOCKET> *ready) { m_ready = ready; }
    // How many connections the listener holds (any thread).
    std::size_t connectionCount() const { return m_connectionCount.load(); }
    // How many connections may be held now: maxConnections, or fewer when
    // the descriptors the rest of the process leaves free, less the
    // reserve, do not give each one descriptorsAtMost (each connection
    // counted with what it holds now and may take). Runner thread.
    std::size_t connectionSlots() const;
    // The admin logins: an address that logged in recently gets the
    // knownAddressSlots. Any thread; the limiter outlives the listener.
    void knowLoginsFrom(loginLimiter *logins) { m_logins = logins; }

    // The request queue (any thread).
    void queueRequest(const refPtr<httpServer_RequestEntry> &entry) { queueRequests({entry}); }
    // Appends the entries in order under one lock, then sets the event once.
    void queueRequests(const std::vector<refPtr<httpServer_RequestEntry>> &entries);
    refPtr<httpServer_RequestEntry> popRequest();
    bool requestQueueEmpty();
    // No one will take requests from the queue any more (its owner stops):
    // the queued requests, and every one queued from now on, are answered
    // "503 Service Unavailable" at once, so that a stop waits for none of
    // them.
    void closeRequestQueue();
    // Automatic reset; set whenever a request is queued.
    event &requestEvent() { return m_requestEvent; }

    // The handler table (any thread).
    void registerHandler(const std::string &path, const httpServer_Handler &handler);
    // The path gets the default handler again.
    void removeHandler(const std::string &path);
    void addQueuedHandler(const std::string &path, int id);
    void addFileHandler(const std::string &path, const std::string &contentType, const uniString::utf8 &fileName);
    void addSocketHandler(const std::string &path, httpServer_HandOverFunction function, int value);
    // A copy of the path's record; kind none when the path has none.
    httpServer_Handler findHandler(const std::string &path);
    httpServer_Handler defaultHandler();

private:
    // Accepts one pending connection; the answer says whether to come again
    // at once.
    void acceptOne(trigger &t);

    ZEV_namespace::mutex m_handlerLock;  // guards m_handlers, m_default
    std::map<std::string, httpServer_Handler> m_handlers;
    httpServer_Handler m_default;
    socketOps::endpoint m_endpoint;
    socketOps::ownedSocket m_socket;
    std::atomic<int32_t> m_boundPort{0};
    ZEV_namespace::mutex m_queueLock;    // guards m_queue and m_queueClosed (and is held while the event is set)
    std::deque<refPtr<httpServer_RequestEntry>> m_queue;
    bool m_queueClosed = false;
    event m_requestEvent;
    addressShares m_shares{perAddressConnections};  // runner thread; outlives the connections, which hold shares
    std::vector<refPtr<connection_t>> m_connections;
    std::atomic<std::size_t> m_connectionCount{0};  // m_connections.size(), for other threads
    int64_t m_acceptPausedUntil = 0;     // steady ms
    int64_t m_reopenAt = 0;              // steady ms
    const std::vector<socketOps::tSOCKET> *m_ready = nullptr;
    std::atomic<loginLimiter *> m_logins{nullptr};
};
