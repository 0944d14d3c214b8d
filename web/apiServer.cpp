#include "web/apiServer.h"

#include "config/config.h"
#include "foundation/logger.h"

#include <map>
#include <stdexcept>

namespace {

const std::map<std::string, int> &queuedRoutes()
{
    static const std::map<std::string, int> routes = {
        {"/quit", apiServer::routeQuit},
        {"/api", apiServer::routeApi},
        {"/rotatelogs", apiServer::routeRotateLogs},
        {"/nextsong", apiServer::routeNextSong},
        {"/loadplaylist", apiServer::routeLoadPlaylist},
        {"/toggleshuffle", apiServer::routeToggleShuffle},
        {"/kickdj", apiServer::routeKickDJ},
        {"/restart", apiServer::routeRestart},
        {"/timeshift", apiServer::routeTimeShift},
        {"/writeconfig", apiServer::routeWriteConfig}};
    return routes;
}

} // namespace

bool adminPasswordIsWeak()
{
    const uniString::utf8 password = gConfig.adminpassword();
    const optionEntry *row = gConfig.findOption("adminpassword");
    return password.empty() || (row != nullptr && password == row->defaultAsText());
}

std::string adminBindHost()
{
    return adminPasswordIsWeak() ? "127.0.0.1" : "";
}

apiServer::apiServer(int32_t port)
{
    try {
        const std::string host = adminBindHost();
        m_runner.reset(new httpServer_Runner(graceMicroseconds));
        m_listener = m_runner->createListenerAt(port, host);
        for (const auto &route : queuedRoutes())
            m_listener->addQueuedHandler(route.first, route.second);
        m_listener->addFileHandler("/crossdomain.xml", "text/xml", gConfig.flashpolicyfile());
        m_port = m_listener->boundPort();
        if (!host.empty())
            logWarning("[API] The admin password is the built-in one or empty: the admin server listens on " + host +
                       " only; set adminpassword to reach it from other hosts");
        logInfo("[API] Admin server listening on port " + std::to_string(m_port) + " (address " +
                (host.empty() ? std::string("all local addresses") : host) + ")");
    } catch (const std::exception &e) {
        m_listener = refPtr<httpServer_Runner::listener_t>();
        m_runner.reset();
        throw std::runtime_error(std::string("API server startup error. ") + e.what());
    }
}

apiServer::~apiServer()
{
    // The runner's list may hold the last reference once this one is gone.
    m_listener = refPtr<httpServer_Runner::listener_t>();
    m_runner.reset();
}

int apiServer::queuedRouteId(const std::string &path)
{
    const auto it = queuedRoutes().find(path);
    return it == queuedRoutes().end() ? 0 : it->second;
}

bool apiServer::queueRequest(const refPtr<httpServer_RequestEntry> &entry)
{
    const int id = entry ? queuedRouteId(entry->path) : 0;
    if (id == 0)
        return false;
    entry->id = id;
    entry->queued = true;
    m_listener->queueRequest(entry);
    return true;
}
