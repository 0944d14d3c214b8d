// Clients without a password cannot make the log grow faster than its rate
// limit: on each listener of a run (the admin port's open routes, the Flash
// policy server, both DJ ports and the DJ title server) a burst of clients
// that close at once, send bad requests or wrong passwords adds at most the
// limit's lines of each kind, with every debug line switched on, while the
// clock stands; the rest is summed up once the second is over. A client that
// only closes is a debug line, never a warning or an error.

#include "app/appTestSupport.h"
#include "app/mainHandlers.h"
#include "app/titleUpdate.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "sources/djConnection.h"
#include "sources/djMgr.h"
#include "sources/djProtocolRanzel.h"
#include "sources/djProtocolZarn.h"
#include "sources/flashPolicyServer.h"
#include "support/djClientPeer.h"
#include "support/logCapture.h"
#include "support/testSupport.h"
#include "support/zarnophDjClient.h"
#include "web/apiServer.h"
#include "web/tamrin.h"
#include "web/vuMeterStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using testsupport::DjClient;

// Clients per listener in a burst.
constexpr int burstClients = 100;

// One listener's burst: its client number i (of one of a few sorts, by i),
// ended once the server is through with it, and the number of kinds of
// limited line (each with its own count) that such clients can cause.
struct listenerBurst {
    const char *name;
    int kinds;
    std::function<void(int i)> client;
    // Waits until the server has logged all it will of the burst; none when
    // each client's end already says so.
    std::function<void()> settle;
};

// A client that sends bytes (nothing: it only closes), then ends its
// sending, and reads until the server closes.
void burstExchange(int port, const std::string &from, const std::string &bytes)
{
    DjClient c(port, 0, from);
    ASSERT_TRUE(c.connected());
    if (!bytes.empty()) {
        ASSERT_TRUE(c.send(bytes));
    }
    c.finishSending();
    c.readUntilClosed();
}

std::string floodLog(const testsupport::LogCapture &log)
{
    std::string text;
    for (const std::string &line : log.lines())
        text += line + "\n";
    return text;
}

} // namespace

TEST(clientFlood, noClientWithoutAPasswordMakesTheLogOutgrowTheRateLimit)
{
    // The clock stands: every line of a burst falls into one window of the
    // limit, however long the burst takes.
    manualClock clock;
    scopedClock useIt(clock);
    for (const char *option : {"djdebug", "flashpolicyserverdebug", "apidebug"})
        gConfig.findOption(option)->assign(0, "1");
    testsupport::LogCapture log;

    djMgr dj;
    djMgr::accountMap accounts;
    accounts["dj"] = djInfo(1, "dj", "secret");
    dj.setDJs(accounts);
    dj.enableDJ("dj", false);
    processDJManager = &dj;
    bool archive = false;
    ASSERT_EQ(dj.requestRunPermission("dj", "secret", "127.0.0.1", 1, archive), djMgr::answer::granted);

    // The admin port and the run's main loop, as far as admin requests go.
    vuMeterStream::enable();
    apiServer admin(0);
    std::atomic<bool> stop{false};
    std::thread mainLoop([&] {
        while (!stop) {
            admin.requestEvent().wait();
            handleWebEvent(&admin);
        }
    });
    const int policyPort = testsupport::freeTcpPort();
    Tthread<flashPolicyServer> policy(policyPort, "<?xml version=\"1.0\"?>\n<cross-domain-policy/>\n");
    policy.start();
    const int ranzelPort = testsupport::freeTcpPort();
    Tthread<djConnection<djProtocolRanzel>> ranzel(ranzelPort);
    ranzel.start();
    const int zarnPort = testsupport::freeTcpPort();
    Tthread<djConnection<djProtocolZarn>> zarn(zarnPort);
    zarn.start();
    const int titlePort = testsupport::freeTcpPort();
    tamrinOwner title(tamrinCreate(titlePort, 16, "", "", 128000, &dj.logins()));
    ASSERT_TRUE(title);
    tamrinAddPeerCallbackPage(title.get(), "/admin.cgi", "text/html", nullptr, &titleUpdatePage);

    // Each address guesses fewer times than the login limit holds it for, so
    // that every guess is checked (a held one would wait for the clock).
    const auto from = [](int listener, int i) { return testsupport::loopbackAddress(200 + 60 * listener + i % 60); };
    using zarnoph = testsupport::zarnophDjClient;
    static const char policyRequest[] = "<policy-file-request/>\0";
    static const char wrongRequest[] = "<policy-file-request>\0";
    const listenerBurst bursts[] = {
        {"admin port", 3,  // the VU streams' ends and failures, failed admin logins
         [&](int i) {
             const std::string address = from(0, i);
             switch (i % 5) {
             case 0:
             case 1: {
                 // A VU meter whose page closes.
                 DjClient c(admin.port(), 0, address);
                 ASSERT_TRUE(c.send("GET /vu.bin?period=10 HTTP/1.1\r\nHost: x\r\n\r\n"));
                 ASSERT_NE(c.readAtLeast(20), "");
                 break;
             }
             case 2:
                 burstExchange(admin.port(), address, "GET /nothing HTTP/1.0\r\n\r\n");
                 break;
             case 3:
                 burstExchange(admin.port(), address, "NOT HTTP\r\n\r\n");
                 break;
             default:
                 burstExchange(admin.port(), address,
                          "GET /restart HTTP/1.0\r\nAuthorization: " + apptest::basic("admin", "guess") + "\r\n\r\n");
             }
         },
         [] {
             // Every stream has noticed its client's close: the ended ones
             // are freed by the next start.
             EXPECT_TRUE(testsupport::waitUntil([] {
                 vuMeterStream::start(100, socketOps::ownedSocket(), "");
                 return vuMeterStream::streamCount() == 0;
             }));
         }},
        {"Flash policy server", 3,  // debug lines, closes, refusals
         [&](int i) {
             const std::string address = from(1, i);
             switch (i % 4) {
             case 0:
                 burstExchange(policyPort, address, "");
                 break;
             case 1:
                 burstExchange(policyPort, address, std::string(wrongRequest, sizeof wrongRequest - 1));
                 break;
             case 2:
                 burstExchange(policyPort, address, std::string(2000, 'x'));
                 break;
             default:
                 burstExchange(policyPort, address, std::string(policyRequest, sizeof policyRequest - 1));
             }
         },
         nullptr},
        {"ICY-style DJ port", 4,  // the protocol's debug lines, refusals, closes, the DJ manager's debug lines
         [&](int i) {
             const std::string address = from(2, i);
             switch (i % 4) {
             case 0:
                 burstExchange(ranzelPort, address, "");
                 break;
             case 1:
                 burstExchange(ranzelPort, address, "no colon here\n");
                 break;
             case 2:
                 burstExchange(ranzelPort, address, "SOURCE /live HTTP/1.0\r\n");
                 break;
             default:
                 burstExchange(ranzelPort, address, "dj:guess\n");
             }
         },
         nullptr},
        {"Zarnoph DJ port", 5,  // debug lines, refusals, closes, framing errors, the DJ manager's debug lines
         [&](int i) {
             const std::string address = from(3, i);
             switch (i % 5) {
             case 0:
                 burstExchange(zarnPort, address, "");
                 break;
             case 1:
                 burstExchange(zarnPort, address, zarnoph::frame(0x1001, std::string("2.1:dj") + '\0'));
                 break;
             case 2:
                 burstExchange(zarnPort, address, zarnoph::frame(0x1234, std::string("x") + '\0'));
                 break;
             case 3:
                 burstExchange(zarnPort, address, zarnoph::frame(0x1002, std::string("3.0") + '\0'));
                 break;
             default:
                 burstExchange(zarnPort, address, zarnoph::frame(0x1001, std::string("2.1:1:dj:guess") + '\0'));
             }
         },
         nullptr},
        {"DJ title server", 1,  // its title lines
         [&](int i) {
             const std::string address = from(4, i);
             switch (i % 4) {
             case 0:
                 burstExchange(titlePort, address, "");
                 break;
             case 1:
                 burstExchange(titlePort, address, "GARBAGE\r\n\r\n");
                 break;
             case 2:
                 burstExchange(titlePort, address, "GET /admin.cgi?mode=updinfo&pass=dj:guess&song=x HTTP/1.0\r\n\r\n");
                 break;
             default:
                 burstExchange(titlePort, address, "GET /admin.cgi?pass=nocolon&song=x HTTP/1.0\r\n\r\n");
             }
         },
         nullptr},
    };

    for (const listenerBurst &burst : bursts) {
        // A new window, with the last one's summaries written.
        clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
        log.flush();
        log.clear();
        for (int i = 0; i < burstClients; ++i)
            burst.client(i);
        if (burst.settle)
            burst.settle();
        log.flush();
        const std::vector<std::string> lines = log.lines();
        EXPECT_LE(lines.size(), static_cast<std::size_t>(burst.kinds * ZEV_logger::rateLimiter::defaultLinesPerWindow))
            << burst.name << ":\n"
            << floodLog(log);
        for (const std::string &line : lines) {
            const bool fault = line.compare(0, 2, "E\t") == 0 || line.compare(0, 2, "W\t") == 0;
            EXPECT_FALSE(fault && line.find("closed") != std::string::npos) << burst.name << ": " << line;
        }
        // The rest is summed up once the second is over.
        clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
        EXPECT_TRUE(log.waitFor("similar lines suppressed")) << burst.name << ":\n" << floodLog(log);
    }

    title.reset();
    for (microServer *server : std::initializer_list<microServer *>{&policy, &ranzel, &zarn})
        server->stop();
    policy.join();
    ranzel.join();
    zarn.join();
    stop = true;
    admin.requestEvent().setEvent();
    mainLoop.join();
    processDJManager = nullptr;
    gConfig.resetAll();
}
