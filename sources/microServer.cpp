#include "sources/microServer.h"

#include "foundation/clock.h"
#include "foundation/functionName.h"
#include "foundation/logger.h"
#include "foundation/socketOps.h"
#include "foundation/stopFlag.h"

#include "foundation/socketSystem.h"
#include <algorithm>
#include <stdexcept>
#include <unistd.h>
#include <vector>

microServer::microServer(int32_t port, int32_t longestWaitSeconds, std::size_t maxConnections,
                         std::size_t perAddress)
    : m_longestWait(longestWaitSeconds), m_maxConnections(maxConnections),
      m_shares(perAddress == 0 ? maxConnections : perAddress)
{
    openListener(port);
    if (!m_stopPipe.open(ownedPipe::wakeFlags)) {
        m_listenSocket.reset();
        throw std::runtime_error(std::string(failureFunctionName("microServer", "microServer::microServer")) +
                                 " error creating stop signal pipe");
    }
}

microServer::~microServer()
{
    stop();
}

void microServer::keepRoomForKnownClients(std::size_t room)
{
    m_keptForKnown = std::min(room, m_maxConnections);
    m_room = std::make_unique<descriptorTable::clientServerRoom>(m_maxConnections);
}

void microServer::openListener(int32_t port)
{
    logInfo("[MICROSERVER] Listening for connection on port " + std::to_string(port));
    try {
        socketOps::ownedSocket listener(socketOps::createTCPSocketTHROW());
        const int on = 1;
        ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on);
        socketOps::bindTHROW(listener.get(), port, "");
        socketOps::listenTHROW(listener.get(), 4);
        socketOps::setNonblockTHROW(listener.get(), true);
        m_listenSocket = std::move(listener);
        m_port = port;
    } catch (const std::exception &e) {
        throw std::runtime_error("Error opening port " + std::to_string(port) + " because " + e.what());
    }
}

std::string microServer::moveListener(int32_t port)
{
    std::unique_lock<std::mutex> lock(m_moveLock);
    m_move.asked = true;
    m_move.port = port;
    m_move.failure.clear();
    if (!m_move.loopEnded) {
        (void)m_stopPipe.wake();
        m_moveDone.wait(lock, [this] { return !m_move.asked || m_move.loopEnded; });
    }
    lock.unlock();
    // A loop that has ended no longer looks at the socket.
    takeMove();
    lock.lock();
    return m_move.failure;
}

void microServer::takeMove()
{
    const std::lock_guard<std::mutex> lock(m_moveLock);
    if (!m_move.asked)
        return;
    m_listenSocket.reset();
    m_port = 0;
    if (m_move.port != 0) {
        try {
            openListener(m_move.port);
        } catch (const std::exception &e) {
            m_move.failure = e.what();
        }
    }
    m_move.asked = false;
    m_moveDone.notify_all();
}

void microServer::stop()
{
    m_stop = true;
    (void)m_stopPipe.wake();
}

int microServer::operator()()
{
    while (!stopFlag() && !m_stop) {
        try {
            takeMove();
            pass();
        } catch (const std::exception &e) {
            // Mostly clients' doing (an accept that fails while they flood
            // the port): limited.
            logLimited("[MICROSERVER]", ZEV_logger::errorMsg(std::string("[MICROSERVER] ") + e.what()));
        } catch (...) {
            logLimited("[MICROSERVER]", ZEV_logger::errorMsg("[MICROSERVER] Unknown exception."));
        }
    }
    const std::lock_guard<std::mutex> lock(m_moveLock);
    m_move.loopEnded = true;
    m_moveDone.notify_all();
    return 0;
}

void microServer::pass()
{
    int64_t waitMicroseconds = 0;
    std::vector<pollfd> waits;
    std::vector<microProtocol *> finished;
    for (auto &entry : m_registry) {
        const socketOps::tSOCKET socket = entry.second.socket.get();
        const stateResult r = entry.first->run(socket);
        if (r.close) {
            finished.push_back(entry.first);
            continue;
        }
        short events = 0;
        if (r.waitReadable)
            events |= POLLIN;
        if (r.waitWritable)
            events |= POLLOUT;
        if (events != 0)
            waits.push_back(pollfd{socket, events, 0});
        waitMicroseconds = std::max<int64_t>(waitMicroseconds, int64_t(r.seconds) * 1000000 + r.microseconds);
    }
    for (microProtocol *p : finished)
        m_registry.erase(p);  // deletes the protocol object, then closes its socket
    if (m_listenSocket.valid())
        waits.push_back(pollfd{m_listenSocket.get(), POLLIN, 0});
    const std::size_t stopWait = waits.size();
    waits.push_back(pollfd{m_stopPipe.readEnd.get(), POLLIN, 0});

    // With connections: the largest time any protocol asked for, capped at
    // the longest wait; no time asked for waits the longest wait (a protocol
    // tests its time-outs each time it runs). Without connections nothing is
    // due before a client or the stop comes, so the wait has no time-out.
    int timeoutMs = -1;
    if (m_registry.empty())
        waitMicroseconds = 0;
    else if (m_longestWait != -1) {
        const int64_t cap = int64_t(m_longestWait) * 1000000;
        if (waitMicroseconds == 0 || waitMicroseconds > cap)
            waitMicroseconds = cap + (waitMicroseconds == 0 ? 1 : 0);
    }
    // A clock that a test moves by hand may pass a protocol's time at any
    // moment: the wait is cut into its slices, and the next pass looks again.
    if (waitMicroseconds != 0)
        timeoutMs = static_cast<int>(processClock().realWaitSlice((waitMicroseconds + 999) / 1000));
    socketOps::pollSockets(waits.data(), waits.size(), timeoutMs);
    // A move's wake-up is taken, so the next wait waits again; a stop ends
    // the loop before it.
    if (waits[stopWait].revents != 0)
        m_stopPipe.takeWake();
    checkForNewConnections();
}

void microServer::checkForNewConnections()
{
    if (!m_listenSocket.valid())
        return;
    std::string host;
    int32_t peerPort = 0;
    socketOps::ownedSocket s(socketOps::acceptTHROW(m_listenSocket.get(), host, peerPort, true));
    if (!s.valid())
        return;
    // The last m_keptForKnown connections are only for an address that
    // logged in recently.
    const bool keptOut = m_keptForKnown != 0 && m_registry.size() + m_keptForKnown >= m_maxConnections &&
                         !loggedInRecently(host);
    if (m_registry.size() >= m_maxConnections || keptOut) {
        // A flood costs its own connections, never the ones being served;
        // this one is closed as its owner goes.
        const int64_t now = steadySeconds();
        if (m_lastTooManyLogged == -1 || now - m_lastTooManyLogged >= 60) {
            m_lastTooManyLogged = now;
            logWarning("[MICROSERVER] Too many connections on port " + std::to_string(m_port));
        }
        return;
    }
    if (!m_shares.take(host)) {
        logLimited("[MICROSERVER] Too many connections from",
                   ZEV_logger::warningMsg("[MICROSERVER] Too many connections from " + ZEV_logger::cleanLogText(host) +
                                          " on port " + std::to_string(m_port)));
        return;
    }
    addressShare share(m_shares, host);
    socketOps::setNonblockTHROW(s.get(), true);
    std::unique_ptr<microProtocol> protocol(createProtocol(host, peerPort));
    if (!protocol)
        throw std::runtime_error(
            std::string(failureFunctionName("checkForNewConnections", "microServer::checkForNewConnections")) +
            " protocol object creation failure");
    microProtocol *const key = protocol.get();
    std::optional<descriptorTable::heldClientSocket> held;
    if (m_room)
        held.emplace();
    m_registry.emplace(key, connection{std::move(held), std::move(share), std::move(s), std::move(protocol)});
}
