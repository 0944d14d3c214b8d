#pragma once
// The servers of one run and their lifecycles: the DJ servers and the DJ
// web server, the Flash policy server, the admin server, the special-file
// converter and the VU image pusher. One object, owned by the run, starts
// and stops them on the main thread; the admin server and the image pusher
// are published (adminServer, vuImagePusher) while they exist.

#include "config/endpointInfo.h"
#include "foundation/threads.h"
#include "foundation/publishedObject.h"
#include "foundation/uniString.h"
#include "sources/djConnection.h"
#include "sources/djProtocolRanzel.h"
#include "sources/djProtocolZarn.h"
#include "sources/flashPolicyServer.h"
#include "web/apiOptionOps.h"
#include "web/tamrin.h"

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <vector>

class apiServer;
class mainRequests;
class specialFileConverter;
class VUPush;

// The run's admin server; null when it does not exist. Atomic so that tests
// may hand it requests from another thread.
extern std::atomic<apiServer *> adminServer;

class runServers : public runListeners {
public:
    // The admin server's request event becomes the source of
    // mainRequest::adminRoutes in `requests` while the server exists.
    explicit runServers(mainRequests &requests);
    // Publishes itself as processRunListeners while it exists.
    // Stops whatever still runs.
    ~runServers() override;
    runServers(const runServers &) = delete;
    runServers &operator=(const runServers &) = delete;

    // The DJ servers on `djport2`, `djport` + 1 and `djport` (each when its
    // port is set), and the Flash policy server on `flashpolicyserverport`.
    // A start raises, with every server of the kind stopped again, when one
    // cannot open its port: at start-up that ends the start. A restart (a
    // live change of the options) moves only the listeners whose port
    // changed and logs each failure; when one cannot open its new port, the
    // kind's port options go back to the ports its listeners were opened
    // for, where those that closed open again (a DJ web server that cannot
    // open its port leaves every DJ listener where it was). The DJ servers
    // move their listeners and keep their connections, so a DJ on the air
    // stays on through any move.
    //
    // Every restart (admin server included) first moves each other listener
    // that holds one of its new ports and whose own port options have
    // changed too, so that options that hand a port from one listener to
    // another (djport to the old adminport, or two listeners swapping ports)
    // find it free; the restart that the moved listener's change asked for
    // is then left out.
    void startDJServers();
    void stopDJServers();
    void restartDJServers();
    void startFlashPolicyServer();
    void stopFlashPolicyServer();
    void restartFlashPolicyServer();

    // Creates the admin server on `adminport`. Raises when the server cannot
    // be created.
    void startAdminServer();
    void stopAdminServer();
    // Takes the admin settings: the server serves the policy file that
    // `flashpolicyfile` names now, and a new `adminport` moves its listener,
    // keeping the connections and requests it serves. When the listener
    // cannot open the new port it stays where it was and the option goes
    // back (the failure is logged). Without a server, one is made.
    void restartAdminServer();

    // runListeners: the ports the listeners hold, and the moves of those
    // whose port options changed, as their restarts do them (a listener
    // that cannot open its new port stays or opens again where it was, and
    // its options go back). The restarts that the options' change actions
    // post then find nothing left to move.
    std::vector<int32_t> heldPorts() const override;
    std::vector<std::string> moveListeners() override;

    // Starts the converter for the endpoints, then posts the backup and intro
    // files that are set.
    void startSpecialFileConverter(const std::list<endpointInfo> &endpoints);
    void stopSpecialFileConverter();
    // Posts a convert message (kind 0 backup, 1 intro) when the converter
    // exists.
    void postSpecialFile(const uniString::utf8 &path, int kind);

    void createVUImagePusher();
    void deleteVUImagePusher();

private:
    // The listeners that get their ports from the options.
    enum class listener { admin, dj, flashPolicy };

    void startAdminServerOn(int32_t port);
    // Opens the DJ listeners of the current options, each on its own: those
    // on `djport` and `djport` + 1 when web is set, the one on `djport2`
    // when zarn is set. A DJ server that exists moves its listener and keeps
    // its connections (a port of 0: it listens nowhere and serves on until
    // the run ends). The text of each one that cannot open is added to
    // failures.
    void openDJListeners(bool web, bool zarn, std::vector<std::string> &failures);
    // True when the listeners on `djport` and `djport` + 1, or the one on
    // `djport2`, are due to move: the option differs from the port they were
    // opened for, or one of them does not listen though its port is set.
    bool djWebDue() const;
    bool djZarnDue() const;
    // The restarts without the check of alreadyMoved. A DJ listener that
    // cannot open its new port makes the DJ options go back to the ports
    // the listeners were opened for, where those that closed open again.
    void moveDJServers();
    // Moves the DJ listeners that are due; the failures.
    std::vector<std::string> openDueDJListeners();
    void moveFlashPolicyServer();
    void moveAdminServer();
    // A listener that could not open its new port and then not its old one
    // either: logged, and a failure of the change (it listens nowhere).
    void noteClosedListener(const std::string &failure);
    // The ports the listener holds now; none while it does not run.
    std::vector<int32_t> heldPorts(listener which) const;
    // The ports the listener's options give it (0, off or picked by the
    // system, left out).
    static std::vector<int32_t> wantedPorts(listener which);
    // True when the listener's port options differ from those it was opened
    // for: their change action has asked for its restart.
    bool dueToMove(listener which) const;
    // Moves each other listener that is due to move and holds one of the
    // ports, before `self` opens them; a failure is logged.
    void makeRoomFor(const std::vector<int32_t> &ports, listener self);
    // True when the listener was moved ahead by makeRoomFor and still runs
    // for its options, so its own restart has nothing left to do; clears
    // the mark either way.
    bool alreadyMoved(listener which);

    mainRequests &m_requests;
    std::unique_ptr<Tthread<djConnection<djProtocolZarn>>> m_zarnDJServer;
    std::unique_ptr<Tthread<djConnection<djProtocolRanzel>>> m_ranzelDJServer;
    tamrinOwner m_djWebServer;
    std::unique_ptr<Tthread<flashPolicyServer>> m_flashServer;
    publishedObject<apiServer> m_adminServer;
    // The `adminport` value the running admin server was made for.
    int32_t m_adminPortOfServer = 0;
    // The `djport` and `djport2` values the DJ listeners were opened for.
    struct djPorts {
        int32_t web = 0;
        int32_t zarn = 0;
    } m_djPortsOfServers;
    // The `flashpolicyserverport` value the Flash policy server was opened for.
    int32_t m_flashPortOfServer = 0;
    // Per listener: moved ahead of its own restart (indexed by listener).
    bool m_movedAhead[3] = {};
    // The failures of the moves since moveListeners began.
    std::vector<std::string> m_moveFailures;
    std::unique_ptr<Tthread<specialFileConverter>> m_converter;
    publishedObject<VUPush> m_vuImagePusher;
};
