#include "app/runServers.h"

#include "app/mainHandlers.h"
#include "app/mainRequests.h"
#include "app/titleUpdate.h"
#include "broadcast/specialFileConverter.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "sources/djMgr.h"
#include "web/apiServer.h"
#include "web/vuPush.h"

#include <stdexcept>

std::atomic<apiServer *> adminServer{nullptr};

namespace {

template <class SERVER>
void stopServer(std::unique_ptr<SERVER> &server)
{
    if (!server)
        return;
    server->stop();
    if (server->started())
        server->join();
    server.reset();
}

} // namespace

runServers::runServers(mainRequests &requests)
    : m_requests(requests), m_adminServer(adminServer), m_vuImagePusher(vuImagePusher)
{
}

runServers::~runServers()
{
    stopAdminServer();
    stopSpecialFileConverter();
    stopFlashPolicyServer();
    stopDJServers();
    deleteVUImagePusher();
}

void runServers::startDJServers()
{
    const int32_t d = gConfig.djport();
    const int32_t d2 = gConfig.djport2();
    try {
        if (d2 != 0) {
            m_zarnDJServer = std::make_unique<Tthread<djConnection<djProtocolZarn>>>(d2);
            logInfo("[MAIN] Ranzel 2 receiver thread starting");
            m_zarnDJServer->start();
        }
        if (d != 0) {
            m_ranzelDJServer = std::make_unique<Tthread<djConnection<djProtocolRanzel>>>(d + 1);
            logInfo("[MAIN] Broadcast Receiver thread starting");
            m_ranzelDJServer->start();
            // The title server checks the DJ's password too: its refusals
            // count against the DJ protocols' limit. The run's DJ manager
            // outlives its servers.
            djMgr *const dj = processDJManager.load();
            m_djWebServer.reset(tamrinCreate(d, 16, "", "", 128000, dj != nullptr ? &dj->logins() : nullptr));
            if (!m_djWebServer)
                throw std::runtime_error("Unable to create DJ web server for metadata updates!");
            tamrinAddCallbackPage(m_djWebServer.get(), "/admin.cgi", "text/html", nullptr, &titleUpdatePage);
        }
    } catch (const std::exception &e) {
        stopDJServers();
        throw std::runtime_error(std::string("[MAIN] ") + e.what());
    }
}

void runServers::stopDJServers()
{
    m_djWebServer.reset();
    stopServer(m_ranzelDJServer);
    stopServer(m_zarnDJServer);
}

void runServers::restartDJServers()
{
    stopDJServers();
    try {
        startDJServers();
    } catch (const std::exception &e) {
        // A live change of the ports: the run goes on without DJ servers.
        logError(e.what());
    }
}

void runServers::startFlashPolicyServer()
{
    const int32_t port = gConfig.flashpolicyserverport();
    if (port == 0)
        return;
    const std::string file = gConfig.flashpolicyfile().toStdString();
    std::string policy, why;
    if (!readPolicyFile(file, policy, why)) {
        logError("[FLASHPOLICYSERVER] Flash policy file " + ZEV_logger::cleanLogText(file) + " refused: it " + why +
                 "; the flash policy server stays off");
        return;
    }
    try {
        m_flashServer = std::make_unique<Tthread<flashPolicyServer>>(port, std::move(policy));
        logInfo("[MAIN] Flash policy server receiver thread starting");
        m_flashServer->start();
    } catch (const std::exception &e) {
        stopFlashPolicyServer();
        throw std::runtime_error(std::string("[MAIN] ") + e.what());
    }
}

void runServers::stopFlashPolicyServer()
{
    stopServer(m_flashServer);
}

void runServers::restartFlashPolicyServer()
{
    stopFlashPolicyServer();
    try {
        startFlashPolicyServer();
    } catch (const std::exception &e) {
        logError(e.what());
    }
}

void runServers::startAdminServerOn(int32_t port)
{
    apiServer &server = m_adminServer.create(port);
    m_requests.watch(mainRequest::adminRoutes, server.requestEvent());
}

void runServers::startAdminServer()
{
    startAdminServerOn(gConfig.adminport());
    m_adminPortOfServer = gConfig.adminport();
}

void runServers::stopAdminServer()
{
    // The loop must never look at the event of a deleted server.
    m_requests.forget(mainRequest::adminRoutes);
    m_adminServer.reset();
}

void runServers::restartAdminServer()
{
    const apiServer *old = m_adminServer.get();
    const int32_t oldPort = old != nullptr ? old->port() : -1;
    stopAdminServer();
    try {
        startAdminServer();
    } catch (const std::exception &e) {
        if (oldPort < 0)
            throw;
        // The operator must not lose the admin server: it goes back to the
        // port it was on, and so does the option.
        logError("[MAIN] Admin server could not move to port " + toString(gConfig.adminport()) + ", staying on port " +
                 toString(oldPort) + ": " + e.what());
        gConfig.findOption("adminport")->assign(0, toString(m_adminPortOfServer));
        startAdminServerOn(oldPort);
    }
}

void runServers::startSpecialFileConverter(const std::list<endpointInfo> &endpoints)
{
    m_converter = std::make_unique<Tthread<specialFileConverter>>(
        endpoints, converterOutlets::manager(processDspManager.load()));
    m_converter->start();
    if (!gConfig.serverbackupfile().empty())
        postSpecialFile(gConfig.serverbackupfile(), converterMessage::backupFile);
    if (!gConfig.serverintrofile().empty())
        postSpecialFile(gConfig.serverintrofile(), converterMessage::introFile);
}

void runServers::stopSpecialFileConverter()
{
    if (!m_converter)
        return;
    m_converter->postMessage(converterMessage(converterMessage::actionKind::stop, uniString::utf8(), 0));
    if (m_converter->started())
        m_converter->join();
    m_converter.reset();
}

void runServers::postSpecialFile(const uniString::utf8 &path, int kind)
{
    if (m_converter)
        m_converter->postMessage(converterMessage(converterMessage::actionKind::convert, path, kind));
}

void runServers::createVUImagePusher()
{
    m_vuImagePusher.create(gConfig.vuimagedirectory(), gConfig.vuimagesuffix(), gConfig.vuimagemimetype());
}

void runServers::deleteVUImagePusher()
{
    m_vuImagePusher.reset();
}
