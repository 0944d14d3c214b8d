/*
 * Starts, stops and moves the listeners of one run. Each listener keeps the option values it was
 * opened for, so a live option change is found by comparing them with gConfig. A start raises and
 * stops that kind of server again. A move, from moveListeners or a restart, first calls
 * makeRoomFor so that another due listener holding a wanted port moves ahead and is marked in
 * m_movedAhead, and alreadyMoved then skips that listener's own later restart. Move failures
 * gather in m_moveFailures, and the options go back to the recorded ports.
 */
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

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <type_traits>

// The constructor binds m_adminServer to this pointer, and the admin server reaches it through
// that wrapper.
std::atomic<apiServer *> adminServer{nullptr};

namespace {

// A null server is a no-op. Join is called only for a started thread, because a server whose start
// threw never ran.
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
    // The destructor clears this only while it still points at this object, so a later runServers
    // that replaced it stays published.
    processRunListeners = this;
}

runServers::~runServers()
{
    // Unpublished before any server stops, so processRunListeners does not point at an object that
    // is tearing its servers down.
    runListeners *self = this;
    (void)processRunListeners.compare_exchange_strong(self, nullptr);
    stopAdminServer();
    stopSpecialFileConverter();
    stopFlashPolicyServer();
    stopDJServers();
    deleteVUImagePusher();
}

void runServers::openDJListeners(bool web, bool zarn, std::vector<std::string> &failures)
{
    // d is djport: the title web server listens on d and the ranzel server on d + 1. d2 is
    // djport2, for the zarn server.
    const int32_t d = gConfig.djport();
    const int32_t d2 = gConfig.djport2();
    // Each listener is tried on its own: an exception becomes one entry in failures and the next
    // listener still opens.
    const auto attempt = [&](const std::function<void()> &open) {
        try {
            open();
        } catch (const std::exception &e) {
            failures.push_back(e.what());
        }
    };
    // A DJ server that runs already moves its listener and keeps its DJs.
    const auto listen = [&](auto &server, int32_t port, const char *starting) {
        using serverType = typename std::decay_t<decltype(server)>::element_type;
        // The element_type of the unique_ptr picks the right server class for either DJ protocol.
        if (server) {
            const std::string failure = server->moveListener(port);
            if (!failure.empty())
                throw std::runtime_error(failure);
            return;
        }
        // A port of 0 with no server makes nothing.
        if (port == 0)
            return;
        // The member is set only after start returns, so a start that throws leaves it null and
        // the temporary frees the server.
        auto made = std::make_unique<serverType>(port);
        logInfo(starting);
        made->start();
        server = std::move(made);
    };
    if (zarn) {
        // The port is recorded before the attempt, so a failed open still counts as taken for
        // dueToMove. djZarnDue still reports it, through not listening.
        m_djPortsOfServers.zarn = d2;
        attempt([&] { listen(m_zarnDJServer, d2, "[MAIN] Ranzel 2 receiver thread starting"); });
    }
    if (!web)
        return;
    m_djPortsOfServers.web = d;
    // For example, djport 8000 puts the ranzel listener on 8001. djport 0 passes 0, which moves an
    // existing server's listener nowhere.
    attempt([&] { listen(m_ranzelDJServer, d == 0 ? 0 : d + 1, "[MAIN] Broadcast Receiver thread starting"); });
    // The title web server needs djport itself, so djport 0 leaves it closed.
    if (d == 0)
        return;
    attempt([&] {
        // The title server checks the DJ's password too: its refusals count
        // against the DJ protocols' limit. The run's DJ manager outlives its
        // servers.
        djMgr *const dj = processDJManager.load();
        // Without a DJ manager the title server is created with no login list.
        m_djWebServer.reset(tamrinCreate(d, 16, "", "", 128000, dj != nullptr ? &dj->logins() : nullptr));
        // tamrinCreate signals failure by returning null, which is turned into a failure text
        // here.
        if (!m_djWebServer)
            throw std::runtime_error("Unable to create DJ web server for metadata updates! Port " + toString(d) +
                                     " cannot be opened");
        // Title updates arrive at /admin.cgi on djport and are handled by titleUpdatePage.
        tamrinAddPeerCallbackPage(m_djWebServer.get(), "/admin.cgi", "text/html", nullptr, &titleUpdatePage);
    });
}

void runServers::startDJServers()
{
    std::vector<std::string> failures;
    openDJListeners(true, true, failures);
    // Any failure stops every DJ server again, and only the first text is raised, so start-up ends
    // on one message.
    if (!failures.empty()) {
        stopDJServers();
        throw std::runtime_error("[MAIN] " + failures.front());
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
    // Skipped when makeRoomFor already moved the DJ listeners and their options have not changed
    // since.
    if (!alreadyMoved(listener::dj))
        moveDJServers();
}

bool runServers::djWebDue() const
{
    const int32_t d = gConfig.djport();
    // For example, djport moved from 8000 to 9000 is due because 8000 != 9000. djport still 8000
    // with the title server closed is due because nothing listens. djport 0 is due only on a
    // change.
    const bool listening = m_djWebServer && m_ranzelDJServer && m_ranzelDJServer->port() != 0;
    return m_djPortsOfServers.web != d || (d != 0 && !listening);
}

bool runServers::djZarnDue() const
{
    const int32_t d2 = gConfig.djport2();
    const bool listening = m_zarnDJServer && m_zarnDJServer->port() != 0;
    return m_djPortsOfServers.zarn != d2 || (d2 != 0 && !listening);
}

void runServers::moveDJServers()
{
    // Kept to tell whether openDJListeners recorded new ports and where to go back to.
    const djPorts before = m_djPortsOfServers;
    std::vector<std::string> failures = openDueDJListeners();
    if (failures.empty())
        return;
    for (const std::string &failure : failures) {
        logError("[MAIN] " + failure);
        m_moveFailures.push_back(failure);
    }
    // The options go back to the ports the listeners were opened for, and
    // those that closed open there again.
    if (before.web == m_djPortsOfServers.web && before.zarn == m_djPortsOfServers.zarn)
        return;
    // The recorded ports already hold the new values, so resetting both options makes
    // openDueDJListeners see the failed listeners as due again and reopen them on the old ports.
    gConfig.findOption("djport")->assign(0, toString(before.web));
    gConfig.findOption("djport2")->assign(0, toString(before.zarn));
    const std::vector<std::string> again = openDueDJListeners();
    if (again.empty()) {
        logError("[MAIN] The DJ servers stay on djport " + toString(before.web) + " and djport2 " +
                 toString(before.zarn));
        return;
    }
    // A listener that cannot open its old port either listens nowhere: the
    // answer says so rather than that it stayed.
    for (const std::string &failure : again)
        noteClosedListener(failure);
}

void runServers::noteClosedListener(const std::string &failure)
{
    const std::string text = "Going back to the old port failed too, so that listener is closed: " + failure;
    logError("[MAIN] " + text);
    m_moveFailures.push_back(text);
}

std::vector<std::string> runServers::openDueDJListeners()
{
    // Only the listeners whose port changed move (or those that could not
    // open before); the DJ servers keep their connections, so a DJ on the
    // air stays on. The listeners that move close first, so that the DJ
    // listeners may take each other's ports.
    const bool web = djWebDue(), zarn = djZarnDue();
    if (web) {
        m_djWebServer.reset();
        if (m_ranzelDJServer)
            (void)m_ranzelDJServer->moveListener(0);
    }
    if (zarn && m_zarnDJServer)
        (void)m_zarnDJServer->moveListener(0);
    // Room is made only after the DJ listeners have closed, so their old ports are free for
    // whichever listener wants them.
    makeRoomFor(wantedPorts(listener::dj), listener::dj);
    // A live change of the ports: each listener that cannot open its port is
    // logged, and the others run on, so that a title server that cannot
    // open leaves the DJ logins open.
    std::vector<std::string> failures;
    openDJListeners(web, zarn, failures);
    return failures;
}

void runServers::startFlashPolicyServer()
{
    const int32_t port = gConfig.flashpolicyserverport();
    // Recorded before any open, even for 0 or a refused file, so dueToMove treats the option as
    // taken. A refused file leaves the server off without raising.
    m_flashPortOfServer = port;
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
        // The member is set before start, so the catch can stop it. stopServer skips the join for
        // a thread that never started.
        m_flashServer = std::make_unique<Tthread<flashPolicyServer>>(port, std::move(policy));
        logInfo("[MAIN] Flash policy server receiver thread starting");
        m_flashServer->start();
    } catch (const std::exception &e) {
        stopFlashPolicyServer();
        // The [MAIN] tag is added here, and moveFlashPolicyServer strips it again for the failure
        // list.
        throw std::runtime_error(std::string("[MAIN] ") + e.what());
    }
}

void runServers::stopFlashPolicyServer()
{
    stopServer(m_flashServer);
}

void runServers::restartFlashPolicyServer()
{
    if (!alreadyMoved(listener::flashPolicy))
        moveFlashPolicyServer();
}

void runServers::moveFlashPolicyServer()
{
    const int32_t before = m_flashPortOfServer;
    // The server stops before making room, so another listener may take its old port.
    stopFlashPolicyServer();
    makeRoomFor(wantedPorts(listener::flashPolicy), listener::flashPolicy);
    try {
        startFlashPolicyServer();
    } catch (const std::exception &e) {
        logError(e.what());
        const std::string tag = "[MAIN] ";
        const std::string failure = e.what();
        // For example, "[MAIN] port busy" is listed as "port busy". A text without the tag is kept
        // whole.
        m_moveFailures.push_back(failure.rfind(tag, 0) == 0 ? failure.substr(tag.size()) : failure);
        // A failure on an unchanged port has nothing to go back to, so the server stays off.
        if (before == gConfig.flashpolicyserverport())
            return;
        // The option goes back, and the server listens where it did.
        gConfig.findOption("flashpolicyserverport")->assign(0, toString(before));
        try {
            startFlashPolicyServer();
            logError("[MAIN] The Flash policy server stays on port " + toString(before));
        } catch (const std::exception &again) {
            const std::string why = again.what();
            noteClosedListener(why.rfind(tag, 0) == 0 ? why.substr(tag.size()) : why);
        }
    }
}

void runServers::startAdminServerOn(int32_t port)
{
    apiServer &server = m_adminServer.create(port);
    // Reached only when create returned, so the loop waits only on the event of an existing
    // server.
    m_requests.watch(mainRequest::adminRoutes, server.requestEvent());
}

void runServers::startAdminServer()
{
    startAdminServerOn(gConfig.adminport());
    // Recorded after the start, so a start that raises leaves the previous value, and dueToMove
    // still sees the change.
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
    // The policy reloads on every restart, including one that moves nothing.
    if (apiServer *server = m_adminServer.get())
        server->reloadPolicy();
    if (!alreadyMoved(listener::admin))
        moveAdminServer();
}

void runServers::moveAdminServer()
{
    apiServer *server = m_adminServer.get();
    // Without a server there is nothing to move, so one is made on the current adminport; a
    // failure raises to the caller.
    if (server == nullptr) {
        makeRoomFor(wantedPorts(listener::admin), listener::admin);
        startAdminServer();
        return;
    }
    if (!dueToMove(listener::admin))
        return;
    makeRoomFor(wantedPorts(listener::admin), listener::admin);
    // Making room may have moved it already, for a listener that wanted its
    // old port.
    if (!dueToMove(listener::admin))
        return;
    // The listener moves and the requests it serves go on (the answer of
    // the request that moved it among them).
    const std::string failure = server->moveTo(gConfig.adminport());
    if (failure.empty()) {
        m_adminPortOfServer = gConfig.adminport();
        return;
    }
    // The operator must not lose the admin server: it stays on the port it
    // is on, and the option goes back.
    const std::string text = "Admin server could not move to port " + toString(gConfig.adminport()) +
                             ", staying on port " + toString(server->port()) + ": " + failure;
    logError("[MAIN] " + text);
    m_moveFailures.push_back(text);
    // For example, adminport changed to 9000 that cannot open goes back to the recorded 8080,
    // where the server still listens.
    gConfig.findOption("adminport")->assign(0, toString(m_adminPortOfServer));
}

std::vector<int32_t> runServers::heldPorts() const
{
    std::vector<int32_t> ports;
    for (const listener which : {listener::admin, listener::dj, listener::flashPolicy}) {
        const std::vector<int32_t> held = heldPorts(which);
        ports.insert(ports.end(), held.begin(), held.end());
    }
    return ports;
}

std::vector<std::string> runServers::moveListeners()
{
    // Cleared so that the list returned holds only this call's failures. The move at the end
    // leaves the member valid but unspecified until the next clear.
    m_moveFailures.clear();
    // A due admin restart reloads the policy itself; otherwise it is reloaded here, so each call
    // reloads it once.
    if (dueToMove(listener::admin))
        restartAdminServer();  // the policy too
    else if (apiServer *server = m_adminServer.get())
        server->reloadPolicy();
    if (dueToMove(listener::dj))
        restartDJServers();
    if (dueToMove(listener::flashPolicy))
        restartFlashPolicyServer();
    return std::move(m_moveFailures);
}

std::vector<int32_t> runServers::heldPorts(listener which) const
{
    std::vector<int32_t> ports;
    switch (which) {
    case listener::admin:
        if (const apiServer *server = m_adminServer.get())
            ports.push_back(server->port());
        break;
    case listener::dj:
        // The title server's port is taken from the recorded djport.
        if (m_djWebServer)
            ports.push_back(m_djPortsOfServers.web);
        // A DJ server on port 0 listens nowhere, so it holds nothing.
        if (m_ranzelDJServer && m_ranzelDJServer->port() != 0)
            ports.push_back(m_ranzelDJServer->port());
        if (m_zarnDJServer && m_zarnDJServer->port() != 0)
            ports.push_back(m_zarnDJServer->port());
        break;
    case listener::flashPolicy:
        if (m_flashServer)
            ports.push_back(m_flashPortOfServer);
        break;
    }
    return ports;
}

std::vector<int32_t> runServers::wantedPorts(listener which)
{
    std::vector<int32_t> ports;
    const auto add = [&](int32_t port) {
        if (port != 0)
            ports.push_back(port);
    };
    switch (which) {
    case listener::admin:
        add(gConfig.adminport());
        break;
    case listener::dj:
        // For example, djport 8000 and djport2 8002 want 8000, 8001 and 8002; djport 0 leaves only
        // djport2.
        if (gConfig.djport() != 0) {
            add(gConfig.djport());
            add(gConfig.djport() + 1);
        }
        add(gConfig.djport2());
        break;
    case listener::flashPolicy:
        add(gConfig.flashpolicyserverport());
        break;
    }
    return ports;
}

bool runServers::dueToMove(listener which) const
{
    switch (which) {
    case listener::admin:
        return m_adminPortOfServer != gConfig.adminport();
    case listener::dj:
        return m_djPortsOfServers.web != gConfig.djport() || m_djPortsOfServers.zarn != gConfig.djport2();
    case listener::flashPolicy:
        return m_flashPortOfServer != gConfig.flashpolicyserverport();
    }
    return false;
}

void runServers::makeRoomFor(const std::vector<int32_t> &ports, listener self)
{
    for (const listener other : {listener::admin, listener::dj, listener::flashPolicy}) {
        // Only listeners whose own options changed are moved ahead. One that is not due keeps its
        // port even when it is in the way.
        if (other == self || !dueToMove(other))
            continue;
        const std::vector<int32_t> held = heldPorts(other);
        const bool inTheWay = std::any_of(held.begin(), held.end(), [&](int32_t port) {
            return std::find(ports.begin(), ports.end(), port) != ports.end();
        });
        if (!inTheWay)
            continue;
        // The other listener moves now, before this one opens the port it
        // leaves; the restart its own change asked for then finds it moved.
        // Every listener on this path has stopped before it makes room, so
        // none is asked to move twice.
        m_movedAhead[static_cast<int>(other)] = true;
        try {
            switch (other) {
            case listener::admin:
                logInfo("[MAIN] Admin server restart");
                moveAdminServer();
                break;
            case listener::dj:
                logInfo("[MAIN] DJ server restart");
                moveDJServers();
                break;
            case listener::flashPolicy:
                logInfo("[MAIN] Flash policy server restart");
                moveFlashPolicyServer();
                break;
            }
        } catch (const std::exception &e) {
            logError(e.what());
        }
    }
}

bool runServers::alreadyMoved(listener which)
{
    bool &moved = m_movedAhead[static_cast<int>(which)];
    // The mark is cleared on every call, so it skips at most one restart. If the options changed
    // again since the move, the restart still runs.
    const bool skip = moved && !dueToMove(which);
    moved = false;
    return skip;
}

void runServers::startSpecialFileConverter(const std::list<endpointInfo> &endpoints)
{
    // The converter's outlets come from the run's DSP manager.
    m_converter = std::make_unique<Tthread<specialFileConverter>>(
        endpoints, converterOutlets::manager(processDspManager.load()));
    m_converter->start();
    // Posted after start; an empty option posts nothing.
    if (!gConfig.serverbackupfile().empty())
        postSpecialFile(gConfig.serverbackupfile(), converterMessage::backupFile);
    if (!gConfig.serverintrofile().empty())
        postSpecialFile(gConfig.serverintrofile(), converterMessage::introFile);
}

void runServers::stopSpecialFileConverter()
{
    if (!m_converter)
        return;
    // A stop message with an empty path ends the converter's thread, which is then joined if it
    // started.
    m_converter->postMessage(converterMessage(converterMessage::actionKind::stop, uniString::utf8(), 0));
    if (m_converter->started())
        m_converter->join();
    m_converter.reset();
}

void runServers::postSpecialFile(const uniString::utf8 &path, int kind)
{
    // Nothing is posted when no converter runs, for example before startSpecialFileConverter or
    // after the stop.
    if (m_converter)
        m_converter->postMessage(converterMessage(converterMessage::actionKind::convert, path, kind));
}

void runServers::createVUImagePusher()
{
    // Builds the pusher from the VU image directory, suffix and MIME type options.
    m_vuImagePusher.create(gConfig.vuimagedirectory(), gConfig.vuimagesuffix(), gConfig.vuimagemimetype());
}

void runServers::deleteVUImagePusher()
{
    m_vuImagePusher.reset();
}
