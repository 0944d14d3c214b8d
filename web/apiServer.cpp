#include "web/apiServer.h"

#include "config/config.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "sources/flashPolicyServer.h"

#include "web/apiRequest.h"
#include "web/vuMeterStream.h"
#include "web/vuPush.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// In the order they are registered.
const std::vector<std::pair<std::string, int>> &queuedRoutes()
{
    static const std::vector<std::pair<std::string, int>> routes = {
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

void warnAboutAdminCredentials()
{
    const uniString::utf8 user = gConfig.adminuser();
    const uniString::utf8 password = gConfig.adminpassword();
    const optionEntry *row = gConfig.findOption("adminpassword");
    if (user.empty() && password.empty())
        logWarning("[API] adminuser and adminpassword are empty: anyone who reaches the admin port can steer the "
                   "program");
    else if (row != nullptr && password == row->defaultAsText())
        logWarning("[API] adminpassword still has its built-in default; set your own");
}

// "/crossdomain.xml" answers the policy file as it was read now, when it is
// one (readPolicyFile); a file that is there but is no policy is refused with
// a log line, and the path stays unknown.
void servePolicy(httpServer_SocketListener &listener)
{
    // The handler is replaced in one step: a request at the same moment
    // gets the old policy or the new one, never the not-found page.
    const std::string file = gConfig.flashpolicyfile().toStdString();
    std::string policy, why;
    if (!file.empty() && readPolicyFile(file, policy, why)) {
        httpServer_Handler h;
        h.kind = httpServer_Handler::text;
        h.contentType = "text/xml";
        h.fileOrText = std::move(policy);
        listener.registerHandler("/crossdomain.xml", h);
        return;
    }
    listener.removeHandler("/crossdomain.xml");
    if (!file.empty() && fileExists(file))
        logError("[API] Flash policy file " + ZEV_logger::cleanLogText(file) + " refused: it " + why +
                 "; /crossdomain.xml stays off");
}

} // namespace

bool isWeakAdminPassword(const uniString::utf8 &password)
{
    const optionEntry *row = gConfig.findOption("adminpassword");
    return password.empty() || (row != nullptr && password == row->defaultAsText());
}

bool adminPasswordIsWeak()
{
    return isWeakAdminPassword(gConfig.adminpassword());
}

std::string adminBindHost()
{
    return adminPasswordIsWeak() ? "127.0.0.1" : "";
}

apiServer::apiServer(int32_t port, std::size_t loginAddresses) : m_logins("[ADMIN]", loginAddresses)
{
    try {
        const std::string host = adminBindHost();
        m_runner.reset(new httpServer_Runner(graceMicroseconds));
        m_listener = m_runner->createListenerAt(port, host);
        m_listener->knowLoginsFrom(&m_logins);
        for (const auto &queued : queuedRoutes())
            m_listener->addQueuedHandler(queued.first, queued.second);
        m_listener->addSocketHandler("/vumeterleft", vuMeterLeftRoute, 0);
        m_listener->addSocketHandler("/vumeterright", vuMeterRightRoute, 0);
        m_listener->addSocketHandler("/vu.bin", vuBinRoute, 0);
        servePolicy(*m_listener);
        m_port = m_listener->boundPort();
        warnAboutAdminCredentials();
        if (!host.empty())
            logWarning("[API] The admin password is the built-in one or empty: the admin server listens on " + host +
                       " only; set adminpassword to reach it from other hosts");
        logListening(host);
    } catch (const std::exception &e) {
        m_listener = refPtr<httpServer_Runner::listener_t>();
        m_runner.reset();
        throw std::runtime_error(std::string("API server startup error. ") + e.what());
    }
}

apiServer::~apiServer()
{
    // The main thread, which answers the queued requests, is here: those
    // queued and those still coming are refused at once, so the runner's
    // stop waits for none of them.
    if (m_listener)
        m_listener->closeRequestQueue();
    // The runner's list may hold the last reference once this one is gone.
    m_listener = refPtr<httpServer_Runner::listener_t>();
    m_runner.reset();
}

std::string apiServer::moveTo(int32_t port)
{
    socketOps::endpoint ep;
    ep.host = adminBindHost();
    ep.port = port;
    try {
        m_runner->moveListener(m_listener, ep);
    } catch (const std::exception &e) {
        return e.what();
    }
    m_port = m_listener->boundPort();
    logListening(ep.host);
    return std::string();
}

void apiServer::reloadPolicy()
{
    servePolicy(*m_listener);
}

void apiServer::logListening(const std::string &host) const
{
    logInfo("[API] Admin server listening on port " + std::to_string(m_port) + " (address " +
            (host.empty() ? std::string("all local addresses") : host) + ")");
}

int apiServer::queuedRouteId(const std::string &path)
{
    for (const auto &route : queuedRoutes())
        if (route.first == path)
            return route.second;
    return 0;
}

// Without a pusher the socket closes as the route returns. The routes take
// their arguments as every socket route does.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void vuMeterLeftRoute(refPtr<httpServer_RequestEntry> /*entry*/, socketOps::ownedSocket socket)
{
    if (VUPush *pusher = vuImagePusher.load())
        pusher->attachLeft(std::move(socket));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param)
void vuMeterRightRoute(refPtr<httpServer_RequestEntry> /*entry*/, socketOps::ownedSocket socket)
{
    if (VUPush *pusher = vuImagePusher.load())
        pusher->attachRight(std::move(socket));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param)
void vuBinRoute(refPtr<httpServer_RequestEntry> entry, socketOps::ownedSocket socket)
{
    vuMeterStream::start(intQueryParameter(entry->queryParameters(), "period", 100), std::move(socket),
                         entry->peerAddress);
}

bool apiServer::queueRequests(const std::vector<refPtr<httpServer_RequestEntry>> &entries)
{
    for (const auto &entry : entries) {
        if (!entry || queuedRouteId(entry->path) == 0)
            return false;
    }
    for (const auto &entry : entries) {
        entry->id = queuedRouteId(entry->path);
        entry->queued = true;
    }
    m_listener->queueRequests(entries);
    return true;
}
