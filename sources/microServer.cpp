#include "sources/microServer.h"

#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/socketOps.h"
#include "foundation/stopFlag.h"

#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

microServer::microServer(int32_t port, int32_t longestWaitSeconds, std::size_t maxConnections)
    : m_port(port), m_longestWait(longestWaitSeconds), m_maxConnections(maxConnections)
{
    logInfo("[MICROSERVER] Listening for connection on port " + std::to_string(port));
    try {
        m_listenSocket = socketOps::createTCPSocketTHROW();
        const int on = 1;
        ::setsockopt(m_listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        socketOps::bindTHROW(m_listenSocket, port, "");
        socketOps::listenTHROW(m_listenSocket, 4);
        socketOps::setNonblockTHROW(m_listenSocket, true);
    } catch (const std::exception &e) {
        if (m_listenSocket != -1)
            socketOps::closeTCPSocket(m_listenSocket);
        m_listenSocket = -1;
        throw std::runtime_error("Error opening port " + std::to_string(port) + " because " + e.what());
    }
    if (::pipe(m_stopPipe) != 0) {
        m_stopPipe[0] = m_stopPipe[1] = -1;
        socketOps::closeTCPSocket(m_listenSocket);
        m_listenSocket = -1;
        throw std::runtime_error("microServer error creating stop signal pipe");
    }
}

microServer::~microServer()
{
    stop();
    for (auto &entry : m_registry) {
        delete entry.first;
        socketOps::closeTCPSocket(entry.second);
    }
    m_registry.clear();
    if (m_listenSocket != -1)
        socketOps::closeTCPSocket(m_listenSocket);
    m_listenSocket = -1;
    for (int &fd : m_stopPipe)
        if (fd != -1) {
            ::close(fd);
            fd = -1;
        }
}

void microServer::stop()
{
    m_stop = true;
    const char wake = 19;
    if (m_stopPipe[1] != -1)
        (void)!::write(m_stopPipe[1], &wake, 1);
}

int microServer::operator()()
{
    while (!stopFlag() && !m_stop) {
        try {
            pass();
        } catch (const std::exception &e) {
            logError(std::string("[MICROSERVER] ") + e.what());
        } catch (...) {
            logError("[MICROSERVER] Unknown exception.");
        }
    }
    return 0;
}

void microServer::pass()
{
    int64_t waitMicroseconds = 0;
    std::vector<pollfd> waits;
    std::vector<microProtocol *> finished;
    for (auto &entry : m_registry) {
        const stateResult r = entry.first->run(entry.second);
        if (r.close) {
            finished.push_back(entry.first);
            socketOps::closeTCPSocket(entry.second);
            entry.second = -1;
            continue;
        }
        short events = 0;
        if (r.waitReadable)
            events |= POLLIN;
        if (r.waitWritable)
            events |= POLLOUT;
        if (events != 0)
            waits.push_back(pollfd{entry.second, events, 0});
        waitMicroseconds = std::max<int64_t>(waitMicroseconds, int64_t(r.seconds) * 1000000 + r.microseconds);
    }
    for (microProtocol *p : finished) {
        if (m_registry.erase(p) == 0)
            throw std::runtime_error("Internal error. Could not delete protocol from main list.");
        delete p;
    }
    waits.push_back(pollfd{m_listenSocket, POLLIN, 0});
    waits.push_back(pollfd{m_stopPipe[0], POLLIN, 0});

    // The largest time any protocol asked for, capped at the longest wait;
    // no time asked for waits the longest wait.
    int timeoutMs = -1;
    if (m_longestWait != -1) {
        const int64_t cap = int64_t(m_longestWait) * 1000000;
        if (waitMicroseconds == 0 || waitMicroseconds > cap)
            waitMicroseconds = cap + (waitMicroseconds == 0 ? 1 : 0);
    }
    if (waitMicroseconds != 0)
        timeoutMs = static_cast<int>((waitMicroseconds + 999) / 1000);
    ::poll(waits.data(), waits.size(), timeoutMs);
    checkForNewConnections();
}

void microServer::checkForNewConnections()
{
    std::string host;
    int32_t peerPort = 0;
    const int s = socketOps::acceptTHROW(m_listenSocket, host, peerPort, true);
    if (s == socketOps::invalidSocket)
        return;
    if (m_registry.size() >= m_maxConnections) {
        // A flood costs its own connections, never the ones being served.
        socketOps::closeTCPSocket(s);
        const int64_t now = wallSeconds();
        if (m_lastTooManyLogged == -1 || now - m_lastTooManyLogged >= 60) {
            m_lastTooManyLogged = now;
            logWarning("[MICROSERVER] Too many connections on port " + std::to_string(m_port));
        }
        return;
    }
    std::unique_ptr<microProtocol> protocol;
    try {
        socketOps::setNonblockTHROW(s, true);
        protocol.reset(createProtocol(host, peerPort));
        if (!protocol)
            throw std::runtime_error("checkForNewConnections protocol object creation failure");
        if (m_registry.count(protocol.get()) != 0)
            throw std::logic_error("checkForNewConnections internal error. protocol object already exists.");
        m_registry[protocol.get()] = s;
        protocol.release();
    } catch (...) {
        socketOps::closeTCPSocket(s);
        throw;
    }
}
