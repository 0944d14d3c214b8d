/*
 * Listens on one endpoint and serves the connections it accepts. A state machine gives the ready
 * connections their slices and accepts at most one client per slice. The number of clients is held
 * under a limit worked out from the free descriptors of the process. On an accept error the
 * listener closes its socket and reopens it on a timer. It also keeps the path-to-handler table
 * and the queue that carries requests to the main thread, which takes them with popRequest. Each
 * of these has its own mutex. After closeRequestQueue, every entry still queued or queued later is
 * answered at once with a 503 refusal.
 */
#include "web/httpServer_SocketListener.h"

#include "foundation/clock.h"
#include "foundation/descriptorTable.h"
#include "web/vuMeterStream.h"
#include "foundation/socketSystem.h"
#include "web/httpReplies.h"

#include <algorithm>
#include <stdexcept>

namespace {

const char createSocketName[] = "void httpServer_SocketListener::createSocket()";

// A client over the limit: one try to send the refusal, then the close
// (after taking what it has sent already, so the close does not reset the
// connection before the client reads the refusal).
void refuseClient(socketOps::ownedSocket s)
{
    // A single send on a non-blocking socket, so a client that reads nothing cannot hold up the
    // server thread. A short send is not retried.
    const std::string reply = refusalReply(503);
    (void)socketOps::setNonblock(s.get(), true);
    (void)socketOps::sendBytes(s.get(), reply.data(), reply.size());
    // One receive of at most 4096 bytes takes what the client has already sent. The socket closes
    // when s goes out of scope.
    char block[4096];
    (void)socketOps::receiveBytes(s.get(), block, sizeof block);
}

// A queued request that no one will answer gets the refusal now.
void refuseQueued(httpServer_RequestEntry &entry)
{
    // The refusal goes into the entry's response and is signalled like any other answer, so the
    // connection waiting on this entry sends it.
    entry.response = refusalReply(503);
    entry.signalResponse();
}

} // namespace

httpServer_SocketListener::httpServer_SocketListener(const socketOps::endpoint &ep)
    : m_endpoint(ep), m_requestEvent(false)
{
    // The default handler is a fixed not-found page sent as text/html.
    m_default.kind = httpServer_Handler::text;
    m_default.contentType = "text/html";
    m_default.fileOrText = notFoundPage;
}

httpServer_SocketListener::~httpServer_SocketListener()
{
    closeSocket();
    for (auto &c : m_connections)
        c->closeSocket();
}

void httpServer_SocketListener::createSocket()
{
    // Creating a second socket without closeSocket is a logic error, so an open socket is never
    // silently replaced.
    if (m_socket)
        throw std::logic_error(std::string(createSocketName) + " -  socket already exists");
    try {
        // Any failure from here on closes the half-made socket and rethrows, so m_socket is empty
        // after a failed create.
        m_socket.reset(socketOps::createTCPSocketTHROW());
        // SO_REUSEADDR lets a new socket bind the port while older connections on it are still in
        // TIME_WAIT.
        if (socketOps::setIntOption(m_socket.get(), SOL_SOCKET, SO_REUSEADDR, 1) != 0)
            throw std::runtime_error(std::string(createSocketName) +
                                     " -  could not set socket address reuse becase " + socketOps::lastErrorText());
        socketOps::bindEndpointTHROW(m_socket.get(), m_endpoint);
        socketOps::listenTHROW(m_socket.get(), listenBacklog);
        setNonblock(true);
        // The bound port is read back, so with port 0 m_boundPort holds the port the system chose.
        // It stays unchanged if getsockname fails.
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(m_socket.get(), reinterpret_cast<sockaddr *>(&bound), &length) == 0)
            m_boundPort = ntohs(bound.sin_port);
    } catch (...) {
        closeSocket();
        throw;
    }
}

void httpServer_SocketListener::closeSocket()
{
    if (!m_socket)
        return;
    (void)socketOps::setNonblock(m_socket.get(), false);
    m_socket.reset();
}

void httpServer_SocketListener::openSocket()
{
    // Unlike createSocket, this also works on a listener that already has a socket, because
    // closeSocket comes first.
    closeSocket();
    createSocket();
}

void httpServer_SocketListener::moveSocket(const socketOps::endpoint &ep)
{
    // The old socket, endpoint and bound port are kept until the new socket exists. On failure all
    // three are restored and the listener keeps accepting where it was. On success the old socket
    // goes when old leaves scope.
    const socketOps::endpoint oldEndpoint = m_endpoint;
    const int32_t oldPort = m_boundPort;
    socketOps::ownedSocket old = std::move(m_socket);
    m_endpoint = ep;
    try {
        createSocket();
    } catch (...) {
        m_endpoint = oldEndpoint;
        m_socket = std::move(old);
        m_boundPort = oldPort;
        throw;
    }
    if (old)
        (void)socketOps::setNonblock(old.get(), false);
}

void httpServer_SocketListener::setNonblock(bool on)
{
    if (!m_socket)
        throw std::logic_error(
            "httpServer_SocketListener::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket.get(), on);
}

void httpServer_SocketListener::runConnections(trigger &collected, bool all)
{
    // With all false, slicePass gets m_ready as its filter. The count is refreshed after the pass
    // so that m_connectionCount follows the list.
    slicePass(m_connections, collected, all ? nullptr : m_ready);
    m_connectionCount = m_connections.size();
}

std::size_t httpServer_SocketListener::connectionSlots() const
{
    const std::uint64_t limit = descriptorTable::limit();
    const std::int64_t open = descriptorTable::openCount();
    // Without a known limit or open count, the fixed maxConnections is the answer.
    if (limit == 0 || open < 0)
        return maxConnections;
    // Descriptors held by this listener's connections are taken out of the open count, so others
    // counts only the descriptors used elsewhere.
    std::int64_t ours = 0;
    for (const auto &c : m_connections)
        ours += static_cast<std::int64_t>(c->descriptorsHeld());
    // What the other client servers may still take is kept back too: the
    // DJ ports and the title server count theirs, the VU streams are here.
    const std::uint64_t vuToCome =
        vuMeterStream::maxStreams - std::min(vuMeterStream::maxStreams, vuMeterStream::streamCount());
    const std::int64_t reserve = static_cast<std::int64_t>(std::max(reservedDescriptors, limit / 8) +
                                                           descriptorTable::clientSocketsToCome() + vuToCome);
    const std::int64_t others = open - ours;
    const std::int64_t each = static_cast<std::int64_t>(httpServer_Connection::descriptorsAtMost);
    // Every slot is counted at descriptorsAtMost (3) descriptors. For example, a limit of 1024, a
    // reserve of 150 and 100 descriptors used elsewhere give (1024 - 150 - 100) / 3 = 258 slots.
    std::int64_t slots = (static_cast<std::int64_t>(limit) - reserve - others) / each;
    // On a table too small for the whole reserve the operator still gets
    // a few slots, while the descriptors really free allow them.
    const std::int64_t floor = (static_cast<std::int64_t>(limit) - static_cast<std::int64_t>(floorMargin) - others) / each;
    // The floor can raise slots only as far as minimumSlots and only as far as the floor allows. A
    // negative result becomes 0 below, and the result never goes over maxConnections.
    slots = std::max(slots, std::min(static_cast<std::int64_t>(minimumSlots), floor));
    return static_cast<std::size_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(slots, maxConnections)));
}

trigger httpServer_SocketListener::initialState(const message_t &m)
{
    trigger t;
    t.noWait = true;
    if (m.kind == message_t::run)
        changeState(&httpServer_SocketListener::acceptWaitState);
    // A runner stopped before the listener's first slice: it must not go on
    // to accept clients while the runner waits for it to finish.
    if (m.kind == message_t::shutDown)
        changeState(&httpServer_SocketListener::shutdownState);
    return t;
}

void httpServer_SocketListener::acceptOne(trigger &t)
{
    socketOps::endpoint peer;
    socketOps::ownedSocket s(socketOps::accept(m_socket.get(), peer.host, peer.port));
    if (!s) {
        const int code = socketOps::lastErrorCode();
        // Nothing is pending, so the listener waits for its socket to become readable.
        if (socketOps::nothingToAccept(code)) {
            t.readFds.push_back(m_socket.get());
        } else if (socketOps::outOfResources(code)) {
            // The process is out of resources, so accepting pauses for acceptPauseMs instead of
            // spinning. acceptWaitState checks m_acceptPausedUntil before each accept.
            m_acceptPausedUntil = steadyMilliseconds() + acceptPauseMs;
            t.wakeNoLaterThan(m_acceptPausedUntil);
        } else {
            // Any other accept error moves the listener to errorState, which closes and reopens
            // the socket.
            changeState(&httpServer_SocketListener::errorState);
            t.noWait = true;
        }
        return;
    }
    const std::size_t slots = connectionSlots();
    const std::size_t held = m_connections.size();
    // An address that logged in recently may take a few slots beyond the
    // others, from the reserve: the operator gets in whoever holds the rest.
    loginLimiter *const logins = m_logins.load();
    // The peer is checked against the login limiter only within keptSlots of the limit. Example
    // with slots 20, keptSlots 2 and 18 held: a recently logged-in address is refused only from 20
    // + knownAddressSlots held. Any other address is refused if it already holds a share, and from
    // 20 held it is refused in any case.
    const bool known = held + keptSlots >= slots && logins != nullptr && logins->loggedInRecently(peer.host);
    const bool refused = known ? held >= slots + knownAddressSlots
                               : held >= slots || (held + keptSlots >= slots && m_shares.held(peer.host) > 0);
    // A failed m_shares.take also refuses the client. Each refusal gets one try at a 503, and then
    // the socket closes.
    if (refused || !m_shares.take(peer.host)) {
        refuseClient(std::move(s));
        t.noWait = true;
        return;
    }
    // The share taken above is kept by the connection and given back as the connection goes.
    addressShare share(m_shares, peer.host);
    try {
        // A connection that cannot be made closes the socket it was given.
        refPtr<connection_t> c(new connection_t(std::move(s), *this));
        c->holdShare(std::move(share));
        m_connections.push_back(c);
        m_connectionCount = m_connections.size();
    } catch (...) {
    }
    // noWait asks for the next slice at once, so a backlog of clients is accepted one per slice
    // with no wait between them.
    t.noWait = true;
}

trigger httpServer_SocketListener::acceptWaitState(const message_t &m)
{
    trigger t;
    t.noWait = true;
    if (m.kind == message_t::shutDown) {
        changeState(&httpServer_SocketListener::shutdownState);
        return t;
    }
    if (m.kind != message_t::run)
        return t;
    // The listener waits from here on. The connections' pass and the accept add the descriptors
    // and times to wait for.
    t.noWait = false;
    try {
        runConnections(t, false);
        // While accepting is paused, the connections are still served and the listener wakes when
        // the pause ends.
        if (steadyMilliseconds() < m_acceptPausedUntil)
            t.wakeNoLaterThan(m_acceptPausedUntil);
        else
            acceptOne(t);
    } catch (...) {
        // A throw from the connection pass or from the accept moves the listener to errorState.
        changeState(&httpServer_SocketListener::errorState);
        t.noWait = true;
    }
    return t;
}

trigger httpServer_SocketListener::errorState(const message_t &m)
{
    trigger t;
    t.noWait = true;
    if (m.kind == message_t::enter) {
        closeSocket();
        // The first reopen is due at once.
        m_reopenAt = steadyMilliseconds();
        return t;
    }
    if (m.kind == message_t::shutDown) {
        changeState(&httpServer_SocketListener::shutdownState);
        return t;
    }
    if (m.kind != message_t::run)
        return t;
    t.noWait = false;
    try {
        runConnections(t, false);
        if (steadyMilliseconds() >= m_reopenAt) {
            // The next try is scheduled before openSocket, so after a failed open the listener
            // waits reopenIntervalMs before trying again.
            m_reopenAt = steadyMilliseconds() + reopenIntervalMs;
            openSocket();
            changeState(&httpServer_SocketListener::acceptWaitState);
            t.noWait = true;
            return t;
        }
    } catch (...) {
        // Tried again at m_reopenAt.
    }
    t.wakeNoLaterThan(m_reopenAt);
    return t;
}

trigger httpServer_SocketListener::shutdownState(const message_t &m)
{
    trigger t;
    t.noWait = true;
    if (m.kind == message_t::enter) {
        // Each connection is told once, on entry to this state. done is reported to the runner
        // only when no connection is left.
        for (auto &c : m_connections)
            c->setShutdown();
        return t;
    }
    if (m.kind != message_t::run)
        return t;
    t.noWait = false;
    runConnections(t);
    t.done = m_connections.empty();
    return t;
}

void httpServer_SocketListener::queueRequests(const std::vector<refPtr<httpServer_RequestEntry>> &entries)
{
    scopedLock<ZEV_namespace::mutex> sl(m_queueLock);
    // Once the queue is closed, a new entry gets its 503 at once instead of waiting for an answer
    // from the main thread.
    if (m_queueClosed) {
        for (const auto &entry : entries)
            refuseQueued(*entry);
        return;
    }
    m_queue.insert(m_queue.end(), entries.begin(), entries.end());
    // The event is set only after the whole batch is in the queue.
    m_requestEvent.setEvent();
}

void httpServer_SocketListener::closeRequestQueue()
{
    scopedLock<ZEV_namespace::mutex> sl(m_queueLock);
    m_queueClosed = true;
    // Entries still waiting get the refusal as the queue closes, so no connection is left waiting
    // on one of them.
    for (const auto &entry : m_queue)
        refuseQueued(*entry);
    m_queue.clear();
}

refPtr<httpServer_RequestEntry> httpServer_SocketListener::popRequest()
{
    scopedLock<ZEV_namespace::mutex> sl(m_queueLock);
    // An empty refPtr means no request is waiting.
    if (m_queue.empty())
        return refPtr<httpServer_RequestEntry>();
    refPtr<httpServer_RequestEntry> entry = m_queue.front();
    m_queue.pop_front();
    return entry;
}

bool httpServer_SocketListener::requestQueueEmpty()
{
    scopedLock<ZEV_namespace::mutex> sl(m_queueLock);
    return m_queue.empty();
}

void httpServer_SocketListener::registerHandler(const std::string &path, const httpServer_Handler &handler)
{
    scopedLock<ZEV_namespace::mutex> sl(m_handlerLock);
    // operator[] replaces any handler already set for the same path.
    m_handlers[path] = handler;
}

void httpServer_SocketListener::removeHandler(const std::string &path)
{
    scopedLock<ZEV_namespace::mutex> sl(m_handlerLock);
    m_handlers.erase(path);
}

void httpServer_SocketListener::addQueuedHandler(const std::string &path, int id)
{
    httpServer_Handler h;
    h.kind = httpServer_Handler::queued;
    h.value = id;
    registerHandler(path, h);
}

void httpServer_SocketListener::addFileHandler(const std::string &path, const std::string &contentType,
                                               const uniString::utf8 &fileName)
{
    httpServer_Handler h;
    h.kind = httpServer_Handler::file;
    h.contentType = contentType;
    h.fileOrText = fileName.toStdString();
    registerHandler(path, h);
}

void httpServer_SocketListener::addSocketHandler(const std::string &path, httpServer_HandOverFunction function,
                                                 int value)
{
    httpServer_Handler h;
    h.kind = httpServer_Handler::socketHandOver;
    h.handOver = function;
    h.value = value;
    registerHandler(path, h);
}

httpServer_Handler httpServer_SocketListener::findHandler(const std::string &path)
{
    scopedLock<ZEV_namespace::mutex> sl(m_handlerLock);
    const auto it = m_handlers.find(path);
    // An unknown path gives a handler of kind none, not the default one. defaultHandler is a
    // separate call.
    return it == m_handlers.end() ? httpServer_Handler() : it->second;
}

httpServer_Handler httpServer_SocketListener::defaultHandler()
{
    scopedLock<ZEV_namespace::mutex> sl(m_handlerLock);
    // Returned by value under the lock, so the caller can use it without holding the lock.
    return m_default;
}
