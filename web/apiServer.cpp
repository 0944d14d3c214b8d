#include "web/apiServer.h"

#include "foundation/socketOps.h"

#include <map>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

apiServer::apiServer(int32_t port) : m_requestEvent(false)
{
    try {
        m_socket = socketOps::createTCPSocketTHROW();
        const int on = 1;
        ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        socketOps::bindTHROW(m_socket, port, "");
        socketOps::listenTHROW(m_socket, 16);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        m_port = ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&bound), &length) == 0
                     ? ntohs(bound.sin_port)
                     : port;
    } catch (const std::exception &e) {
        if (m_socket != -1)
            socketOps::closeTCPSocket(m_socket);
        m_socket = -1;
        throw std::runtime_error(std::string("API server startup error. ") + e.what());
    }
}

apiServer::~apiServer()
{
    if (m_socket != -1)
        socketOps::closeTCPSocket(m_socket);
}

int apiServer::queuedRouteId(const std::string &path)
{
    static const std::map<std::string, int> routes = {
        {"/api", routeApi},           {"/quit", routeQuit},
        {"/rotatelogs", routeRotateLogs}, {"/nextsong", routeNextSong},
        {"/loadplaylist", routeLoadPlaylist}, {"/toggleshuffle", routeToggleShuffle},
        {"/kickdj", routeKickDJ},     {"/restart", routeRestart},
        {"/timeshift", routeTimeShift}, {"/writeconfig", routeWriteConfig}};
    auto it = routes.find(path);
    return it == routes.end() ? 0 : it->second;
}

bool apiServer::queueRequest(const refPtr<httpServer_RequestEntry> &entry)
{
    const int id = entry ? queuedRouteId(entry->path) : 0;
    if (id == 0)
        return false;
    entry->id = id;
    entry->queued = true;
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_queue.push_back(entry);
    m_requestEvent.setEvent();
    return true;
}

bool apiServer::requestQueueEmpty() const
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_queue.empty();
}

refPtr<httpServer_RequestEntry> apiServer::popRequest()
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (m_queue.empty())
        return refPtr<httpServer_RequestEntry>();
    refPtr<httpServer_RequestEntry> entry = m_queue.front();
    m_queue.pop_front();
    return entry;
}
