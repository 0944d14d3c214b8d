// The servers of a run on real sockets on 127.0.0.1: port clashes, the
// stop of a select server, the one login limit of the DJ servers, and the
// login limits of the admin port and a DJ port under failures from more
// addresses than they keep records of.

#include "app/appTestSupport.h"
#include "app/mainHandlers.h"
#include "app/mainRequests.h"
#include "app/runServers.h"
#include "app/titleUpdate.h"
#include "config/config.h"
#include "config/controlMsgQueue.h"
#include "config/runState.h"
#include "foundation/clock.h"
#include "foundation/loginLimiter.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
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

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

TEST(servers, aTakenPortFailsEveryServerKind)
{
    apiServer holder(0);
    const int32_t port = holder.port();
    ASSERT_GT(port, 0);
    testsupport::LogCapture log;
    try {
        apiServer second(port);
        FAIL() << "bound twice";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("API server startup error. Could not bind to 127.0.0.1:" + std::to_string(port), 0), 0u)
            << e.what();
    }
    try {
        Tthread<djConnection<djProtocolZarn>> dj(port);
        FAIL() << "bound twice";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error opening port " + std::to_string(port) + " because Could not bind", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(tamrinCreate(port, 16, "", "", 128000), nullptr);
}

TEST(servers, theFlashPolicyServerAnswersPolicyRequestsOnly)
{
    const std::string policy = "<?xml version=\"1.0\"?>\n<cross-domain-policy/>\n";
    const int port = testsupport::freeTcpPort();
    testsupport::LogCapture log;
    Tthread<flashPolicyServer> server(port, policy);
    server.start();
    ASSERT_TRUE(log.waitFor("[MICROSERVER] Listening for connection on port " + std::to_string(port)));

    // Literals with their zero byte: the length is the array's, less its end.
    static const char plain[] = "<policy-file-request/>\0";
    static const char mixed[] = "<policy-\r\nfile-\xC3\xA9request/>\0";
    static const char wrong[] = "<policy-file-request>\0";
    const std::string request(plain, sizeof plain - 1);
    EXPECT_EQ(testsupport::tcpExchange(port, request), policy);
    // Bytes outside 32-126 do not count.
    EXPECT_EQ(testsupport::tcpExchange(port, std::string(mixed, sizeof mixed - 1)), policy);
    EXPECT_EQ(testsupport::tcpExchange(port, std::string(wrong, sizeof wrong - 1)), "");
    EXPECT_TRUE(log.waitFor("E\tmsg:[FLASHPOLICYSERVER] Unknown request <policy-file-request>"));
    EXPECT_EQ(testsupport::tcpExchange(port, std::string(1100, 'x')), "");
    EXPECT_TRUE(log.waitFor("E\tmsg:[FLASHPOLICYSERVER] Request length has been exceeded"));

    const auto before = std::chrono::steady_clock::now();
    server.stop();
    server.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST(servers, theFlashPolicyServersLimitsHoldThroughStepsOfTheSystemClock)
{
    const int port = testsupport::freeTcpPort();
    testsupport::LogCapture log;
    manualClock clock;  // stands still unless told
    scopedClock useClock(clock);
    flashPolicyServer server(port, "<cross-domain-policy/>");
    std::thread loop([&] { server(); });
    static const char request[] = "<policy-file-request/>\0";
    const std::string whole(request, sizeof request - 1);
    const int64_t hour = int64_t{3600} * 1000000;

    // Two hours forward half-way through the request, once the server has
    // taken it (its state lines say so), and 9 s of real time: within the
    // request's 10 s.
    gConfig.findOption("flashpolicyserverdebug")->assign(0, "1");
    testsupport::DjClient forward(port);
    ASSERT_TRUE(forward.send(whole.substr(0, 10)));
    ASSERT_TRUE(log.waitFor("[FLASHPOLICYSERVER] State NEEDREQ"));
    gConfig.findOption("flashpolicyserverdebug")->assign(0, "0");
    clock.setWallMicroseconds(clock.wallMicroseconds() + 2 * hour);
    clock.advance(9000);
    ASSERT_TRUE(forward.send(whole.substr(10)));
    EXPECT_EQ(forward.readUntilClosed(), "<cross-domain-policy/>");

    // Three hours back: a client that sends nothing is still closed 10 s
    // after its accept.
    testsupport::DjClient silent(port);
    ASSERT_TRUE(silent.connected());
    EXPECT_EQ(testsupport::tcpExchange(port, whole), "<cross-domain-policy/>");  // accepted after silent
    clock.setWallMicroseconds(clock.wallMicroseconds() - 3 * hour);
    clock.advance(11000);
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_TRUE(log.waitFor("[FLASHPOLICYSERVER] Timeout while waiting for request"));

    server.stop();
    loop.join();
}

TEST(servers, anIdleServerLoopEndsWhenTheStopFlagIsSet)
{
    const int port = testsupport::freeTcpPort();
    testsupport::LogCapture log;
    flashPolicyServer server(port, "<cross-domain-policy/>");
    std::promise<int> result;
    std::future<int> ended = result.get_future();
    std::thread loop([&] { result.set_value(server()); });
    // A served client leaves the loop with no connection: its wait has no
    // time-out, so only the flag's wake-up can end it.
    static const char request[] = "<policy-file-request/>\0";
    EXPECT_EQ(testsupport::tcpExchange(port, std::string(request, sizeof request - 1)), "<cross-domain-policy/>");
    setStopFlag(true);
    const bool endedByFlag = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    server.stop();  // ends a loop that missed the flag, so the test does not hang
    loop.join();
    setStopFlag(false);
    EXPECT_TRUE(endedByFlag);
}

TEST(servers, aListenerMovesAndTheConnectionsBeingServedGoOn)
{
    const int port = testsupport::freeTcpPort();
    const int newPort = testsupport::freeTcpPort();
    testsupport::LogCapture log;
    flashPolicyServer server(port, "<cross-domain-policy/>");
    // Another program's listener: a server whose loop never runs.
    const flashPolicyServer holder(testsupport::freeTcpPort(), "");
    std::thread loop([&] { server(); });
    static const char request[] = "<policy-file-request/>\0";
    const std::string whole(request, sizeof request - 1);

    // A client half-way through its request when the listener moves, once
    // the server has taken it (its state lines say so).
    gConfig.findOption("flashpolicyserverdebug")->assign(0, "1");
    testsupport::DjClient served(port);
    ASSERT_TRUE(served.send(whole.substr(0, 10)));
    ASSERT_TRUE(log.waitFor("[FLASHPOLICYSERVER] State NEEDREQ"));
    gConfig.findOption("flashpolicyserverdebug")->assign(0, "0");
    EXPECT_EQ(server.moveListener(newPort), "");
    EXPECT_EQ(server.port(), newPort);
    EXPECT_FALSE(testsupport::DjClient(port).connected());
    EXPECT_EQ(testsupport::tcpExchange(newPort, whole), "<cross-domain-policy/>");
    ASSERT_TRUE(served.send(whole.substr(10)));
    EXPECT_EQ(served.readUntilClosed(), "<cross-domain-policy/>");

    // A port another program holds: the failure is told, and the server
    // listens nowhere.
    const std::string failure = server.moveListener(holder.port());
    EXPECT_EQ(failure.rfind("Error opening port " + std::to_string(holder.port()) + " because ", 0), 0u) << failure;
    EXPECT_EQ(server.port(), 0);
    EXPECT_FALSE(testsupport::DjClient(newPort).connected());

    // Once the loop has ended, the owner moves the listener itself.
    server.stop();
    loop.join();
    EXPECT_EQ(server.moveListener(port), "");
    EXPECT_EQ(server.port(), port);
}

TEST(servers, anAddressHeldOnOneDJServerIsHeldOnEveryOther)
{
    // Time moves only when told to: a held refusal cannot come early.
    manualClock clock;
    scopedClock useIt(clock);
    const int titlePort = testsupport::freeTcpPortPair();  // the DJ title server; the ICY-style DJ port after it
    const int zarnPort = testsupport::freeTcpPort();
    gConfig.findOption("djport")->assign(0, std::to_string(titlePort));
    gConfig.findOption("djport2")->assign(0, std::to_string(zarnPort));
    djMgr dj;
    djMgr::accountMap accounts;
    accounts["dj"] = djInfo(1, "dj", "secret");
    dj.setDJs(accounts);
    dj.enableDJ("dj", false);
    processDJManager = &dj;
    testsupport::LogCapture log;
    mainRequests requests;
    auto servers = std::make_unique<runServers>(requests);
    servers->startDJServers();

    const std::string refusal = "invalid password\r\n";
    const auto titleRequest = [&](const std::string &from, const std::string &password) {
        auto c = std::make_unique<testsupport::DjClient>(titlePort, 0, from);
        c->send("GET /admin.cgi?mode=updinfo&pass=dj:" + password + "&song=Live HTTP/1.0\r\n\r\n");
        return c;
    };
    // A held login's refusal is not there while the clock stands, and comes
    // once the refusal delay has passed.
    const auto refusedLate = [&](const std::function<std::string(std::chrono::milliseconds)> &read,
                                 const std::string &expected) {
        if (!read(std::chrono::milliseconds(200)).empty())
            return false;
        std::string got;
        testsupport::waitUntil([&] {
            clock.advance(500);
            got += read(std::chrono::milliseconds(100));
            return got.find(expected) != std::string::npos;
        });
        return got.find(expected) != std::string::npos;
    };

    // The DJ is on air; an address guesses its password on the title server.
    bool archive = false;
    ASSERT_EQ(dj.requestRunPermission("dj", "secret", "127.0.0.1", 1, archive), djMgr::answer::granted);
    const std::string titleGuesser = testsupport::loopbackAddress(5);
    for (int i = 0; i < loginLimiter::maxFailures; ++i)
        EXPECT_NE(titleRequest(titleGuesser, "guess")->readUntilClosed().find("404 Not Found"), std::string::npos) << i;
    // Held on both DJ protocols: the right password is refused unchecked
    // and late.
    testsupport::zarnophDjClient zarn(zarnPort, titleGuesser);
    ASSERT_TRUE(zarn.sendText(0x1001, "2.1:1:dj:secret"));
    EXPECT_TRUE(refusedLate([&](std::chrono::milliseconds wait) { return zarn.readReply(wait).text; },
                            "NAK:2.1:Deny"));
    testsupport::DjClient ranzel(titlePort + 1, 0, titleGuesser);
    ASSERT_TRUE(ranzel.login("dj", "secret"));
    EXPECT_TRUE(refusedLate([&](std::chrono::milliseconds wait) { return ranzel.readAtLeast(1, wait); }, refusal));
    EXPECT_TRUE(dj.isDJActive());
    EXPECT_FALSE(dj.stopRequested());

    // An address that guesses on the ICY-style DJ port is held on the title
    // server; the DJ's own updates are answered meanwhile.
    const std::string djGuesser = testsupport::loopbackAddress(6);
    for (int i = 0; i < loginLimiter::maxFailures; ++i) {
        testsupport::DjClient c(titlePort + 1, 0, djGuesser);
        ASSERT_TRUE(c.login("dj", "guess"));
        EXPECT_EQ(c.readUntilClosed(), refusal) << i;
    }
    auto held = titleRequest(djGuesser, "secret");
    EXPECT_NE(titleRequest("127.0.0.1", "secret")->readUntilClosed().find("Title Updated"), std::string::npos);
    EXPECT_TRUE(refusedLate([&](std::chrono::milliseconds wait) { return held->readAtLeast(1, wait); },
                            "404 Not Found"));

    log.flush();
    for (const std::string &guesser : {titleGuesser, djGuesser})
        EXPECT_TRUE(log.contains("W\tmsg:[DJMGR] Too many failed logins from " + guesser)) << guesser;
    EXPECT_FALSE(log.contains("[TAMRIN]"));
    servers.reset();
    processDJManager = nullptr;
    gConfig.resetAll();
}

namespace {

// The size of the login limit's table in the flood tests: a few addresses
// more than it are a flood.
constexpr std::size_t floodTable = 3;

// A connection from the address with a login sent, with the right password
// or a wrong one.
using loginFrom = std::function<std::unique_ptr<testsupport::DjClient>(const std::string &address, bool right)>;

// Reads every client's answer: atOnce of them come while the clock stands;
// then the clock moves past the refusal delay, and on in small steps, until
// every answer is in (a refusal held back by the limit waits for the
// clock). True when every answer starts with expected.
bool answeredWith(manualClock &clock, std::vector<std::unique_ptr<testsupport::DjClient>> &clients,
                  const std::string &expected, std::size_t atOnce)
{
    std::vector<std::string> got(clients.size());
    const auto readAll = [&](std::chrono::milliseconds wait) {
        std::size_t in = 0;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (got[i].size() < expected.size())
                got[i] += clients[i]->readAtLeast(expected.size() - got[i].size(), wait);
            in += got[i].size() >= expected.size() ? 1 : 0;
        }
        return in;
    };
    bool all = testsupport::waitUntil([&] { return readAll(std::chrono::milliseconds(20)) >= atOnce; });
    clock.advance(loginLimiter::refusalDelayMs);
    all = all && testsupport::waitUntil(
                     [&] {
                         if (readAll(std::chrono::milliseconds(100)) == clients.size())
                             return true;
                         clock.advance(100);
                         return false;
                     },
                     std::chrono::seconds(120));
    for (const std::string &answer : got)
        if (answer.compare(0, expected.size(), expected) != 0)
            return false;
    return all;
}

// Ten laps of wrong passwords, a lap every few seconds, each from more
// addresses than the table holds: afterwards the right password from any of
// them is refused unchecked and late, and an address that logged in before
// the flood (and left, see leave) is still let in.
void floodInLaps(manualClock &clock, const loginFrom &login, const std::string &refusal, const std::string &welcome,
                 const std::function<void()> &leave)
{
    const std::string regular = testsupport::loopbackAddress(30);
    std::vector<std::string> flooders;
    for (std::size_t i = 0; i < floodTable + 2; ++i)
        flooders.push_back(testsupport::loopbackAddress(31 + static_cast<int>(i)));
    ASSERT_EQ(login(regular, true)->readAtLeast(welcome.size()).substr(0, welcome.size()), welcome);
    leave();

    for (int lap = 0; lap < 10; ++lap) {
        std::vector<std::unique_ptr<testsupport::DjClient>> guesses;
        for (const std::string &address : flooders)
            guesses.push_back(login(address, false));
        // The addresses with a record are checked at once, the others
        // refused late.
        ASSERT_TRUE(answeredWith(clock, guesses, refusal, floodTable)) << lap;
    }

    std::vector<std::unique_ptr<testsupport::DjClient>> rights;
    for (const std::string &address : flooders)
        rights.push_back(login(address, true));
    for (std::size_t i = 0; i < rights.size(); ++i)
        EXPECT_EQ(rights[i]->readAtLeast(1, std::chrono::milliseconds(200)), "") << flooders[i];
    EXPECT_TRUE(answeredWith(clock, rights, refusal, 0));
    EXPECT_EQ(login(regular, true)->readAtLeast(welcome.size()).substr(0, welcome.size()), welcome);
}

// True when something on 127.0.0.1 accepts a connection on the port.
bool listening(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(s);
    return connected;
}

std::string allLines(const testsupport::LogCapture &log)
{
    std::string text;
    for (const std::string &line : log.lines())
        text += line + "\n";
    return text;
}

// Applies the options as the admin API's setoptions does, then hands the
// main loop's control messages that the change posted to the handler, in
// their order.
void changeLive(runServers &servers, const config::optionValues &pairs,
                const std::function<void()> &beforeTheRestarts = [] {})
{
    controlMsgQueue queue;
    gControlMsgQueue = &queue;
    gConfig.setOptions(pairs);
    gControlMsgQueue = nullptr;
    beforeTheRestarts();
    for (controlMsg m = queue.pop(); m.id() != 0; m = queue.pop())
        handleMsg(servers, m);
}

} // namespace

TEST(servers, theAdminLoginLimitHoldsFailuresFromMoreAddressesThanItsTable)
{
    manualClock clock;
    scopedClock useIt(clock);
    testsupport::LogCapture log;
    apiServer server(0, floodTable);  // the built-in password: on 127.0.0.1 only
    // The run's main loop, as far as admin requests go.
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) {
            server.requestEvent().wait();
            handleWebEvent(&server);
        }
    });
    const loginFrom login = [&](const std::string &address, bool right) {
        auto c = std::make_unique<testsupport::DjClient>(server.port(), 0, address);
        c->send("GET /restart HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " +
                apptest::basic("admin", right ? "tembro" : "guess") + "\r\n\r\n");
        return c;
    };
    floodInLaps(clock, login, "HTTP/1.1 401 Unauthorized\r\n", "HTTP/1.1 200 OK\r\n", [] {});
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[ADMIN] Failed logins from more than 3 addresses within a minute: while that "
                             "lasts, logins from further addresses are refused unchecked, except from addresses "
                             "that logged in within the last day"));
    stop = true;
    server.requestEvent().setEvent();
    loop.join();
}

TEST(servers, theDJLoginLimitHoldsFailuresFromMoreAddressesThanItsTable)
{
    manualClock clock;
    scopedClock useIt(clock);
    testsupport::LogCapture log;
    djMgr dj(floodTable);
    djMgr::accountMap accounts;
    accounts["dj"] = djInfo(1, "dj", "secret");
    dj.setDJs(accounts);
    dj.enableDJ("dj", false);
    processDJManager = &dj;
    const int port = testsupport::freeTcpPort();
    {
        Tthread<djConnection<djProtocolRanzel>> server(port);
        server.start();
        const loginFrom login = [&](const std::string &address, bool right) {
            auto c = std::make_unique<testsupport::DjClient>(port, 0, address);
            c->login("dj", right ? "secret" : "guess");
            return c;
        };
        floodInLaps(clock, login, "invalid password\r\n", "OK2\r\n",
                    [&] { ASSERT_TRUE(testsupport::waitUntil([&] { return !dj.isDJActive(); })); });
        server.stop();
        server.join();
    }
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[DJMGR] Failed logins from more than 3 addresses within a minute"));
    processDJManager = nullptr;
}

TEST(servers, theDJTitleServerCountsARightPasswordAsALoginOfItsAddress)
{
    manualClock clock;
    scopedClock useIt(clock);
    testsupport::LogCapture log;
    djMgr dj(floodTable);
    djMgr::accountMap accounts;
    accounts["dj"] = djInfo(1, "dj", "secret");
    dj.setDJs(accounts);
    dj.enableDJ("dj", false);
    processDJManager = &dj;
    bool archive = false;
    ASSERT_EQ(dj.requestRunPermission("dj", "secret", "127.0.0.1", 1, archive), djMgr::answer::granted);
    const int port = testsupport::freeTcpPort();
    {
        tamrinOwner title(tamrinCreate(port, 16, "", "", 128000, &dj.logins()));
        ASSERT_TRUE(title);
        tamrinAddPeerCallbackPage(title.get(), "/admin.cgi", "text/html", nullptr, &titleUpdatePage);
        // The DJ on the air sends titles from its address before and after
        // a flood of guesses from more addresses than the table holds.
        const loginFrom login = [&](const std::string &address, bool right) {
            auto c = std::make_unique<testsupport::DjClient>(port, 0, address);
            c->send(std::string("GET /admin.cgi?mode=updinfo&pass=dj:") + (right ? "secret" : "guess") +
                    "&song=Live HTTP/1.0\r\n\r\n");
            return c;
        };
        floodInLaps(clock, login, "HTTP/1.0 404", "HTTP/1.0 200 OK", [] {});
    }
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[DJMGR] Failed logins from more than 3 addresses within a minute"));
    processDJManager = nullptr;
}

TEST(servers, listenersThatHandPortsOnInOneChangeAllOpenWhereTheOptionsSay)
{
    testsupport::TempDir dir;
    const std::string policy = "<cross-domain-policy/>";
    const std::string policyFile = dir.write("crossdomain.xml", policy);
    // Who answers on a port: the admin server (HTTP/1.1), the DJ title
    // server (HTTP/1.0), the Flash policy server (the policy), or a DJ login
    // (a listener, checked by a connection).
    enum class who { admin, djWeb, djLogin, flash };
    const auto answers = [&](int port, who expected) {
        switch (expected) {
        case who::admin:
            return adminServer.load() != nullptr && adminServer.load()->port() == port;
        case who::djWeb:
            return testsupport::tcpExchange(port, "GET /admin.cgi HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 ", 0) == 0;
        case who::djLogin:
            return listening(port);
        case who::flash:
            return testsupport::tcpExchange(port, std::string("<policy-file-request/>\0", 23)) == policy;
        }
        return false;
    };
    // Each case starts the admin server on A, the DJ servers on D and D + 1
    // and the policy server on F, then changes them in one request.
    const struct {
        const char *what;
        std::function<config::optionValues(int A, int D, int F, int N)> change;
        std::function<std::map<int, who>(int A, int D, int F, int N)> after;
    } cases[] = {
        {"djport to the old admin port, the admin server to a new one",
         [](int A, int, int, int N) { return config::optionValues{{"djport", toString(A)}, {"adminport", toString(N)}}; },
         [](int A, int, int, int N) { return std::map<int, who>{{A, who::djWeb}, {A + 1, who::djLogin}, {N, who::admin}}; }},
        {"the admin and DJ servers swap their ports",
         [](int A, int D, int, int) { return config::optionValues{{"djport", toString(A)}, {"adminport", toString(D)}}; },
         [](int A, int D, int, int) { return std::map<int, who>{{A, who::djWeb}, {A + 1, who::djLogin}, {D, who::admin}}; }},
        {"the admin server to the policy port, the policy server to a new one",
         [](int, int, int F, int N) {
             return config::optionValues{{"adminport", toString(F)}, {"flashpolicyserverport", toString(N)}};
         },
         [](int, int, int F, int N) { return std::map<int, who>{{F, who::admin}, {N, who::flash}}; }},
        {"the policy server to the DJ login's port, the DJ servers to new ones",
         [](int, int D, int, int N) {
             return config::optionValues{{"flashpolicyserverport", toString(D + 1)}, {"djport", toString(N)}};
         },
         [](int, int D, int, int N) {
             return std::map<int, who>{{D + 1, who::flash}, {N, who::djWeb}, {N + 1, who::djLogin}};
         }},
    };
    // The listeners move as the change's restarts come, or at once, as
    // setoptions moves them before it answers (the restarts then find
    // nothing to do).
    for (const bool atOnce : {false, true})
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + (atOnce ? ", at once" : ", by the restarts"));
        const int A = testsupport::freeTcpPortPair(), D = testsupport::freeTcpPortPair(),
                  F = testsupport::freeTcpPort(), N = testsupport::freeTcpPortPair();
        gConfig.findOption("adminport")->assign(0, toString(A));
        gConfig.findOption("djport")->assign(0, toString(D));
        gConfig.findOption("flashpolicyserverport")->assign(0, toString(F));
        gConfig.findOption("flashpolicyfile")->assign(0, policyFile);
        testsupport::LogCapture log;
        mainRequests requests;
        {
            runServers servers(requests);
            servers.startDJServers();
            servers.startFlashPolicyServer();
            servers.startAdminServer();
            ASSERT_TRUE(answers(A, who::admin) && answers(D, who::djWeb) && answers(F, who::flash));

            if (atOnce)
                changeLive(servers, c.change(A, D, F, N), [&] { EXPECT_TRUE(servers.moveListeners().empty()); });
            else
                changeLive(servers, c.change(A, D, F, N));
            for (const auto &expected : c.after(A, D, F, N))
                EXPECT_TRUE(answers(expected.first, expected.second))
                    << "port " << expected.first << " kind " << static_cast<int>(expected.second);
            log.flush();
            EXPECT_FALSE(log.contains("\tE\t")) << allLines(log);
        }
        gConfig.resetAll();
        restartNeededFlag = false;
    }
}

TEST(servers, aDJListenerThatCannotOpenItsPortLeavesEveryDJListenerWhereItWas)
{
    const int D = testsupport::freeTcpPortPair(), Z = testsupport::freeTcpPort();
    gConfig.findOption("djport")->assign(0, toString(D));
    gConfig.findOption("djport2")->assign(0, toString(Z));
    testsupport::LogCapture log;
    mainRequests requests;
    {
        runServers servers(requests);
        servers.startDJServers();
        // Another program holds the port the title server is to move to.
        apiServer holder(0);
        const int B = holder.port();
        // As setoptions moves it, before its answer: the failure is the answer.
        std::vector<std::string> failures;
        changeLive(servers, {{"djport", toString(B)}}, [&] { failures = servers.moveListeners(); });
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0], "Unable to create DJ web server for metadata updates! Port " + toString(B) +
                                   " cannot be opened");
        log.flush();
        EXPECT_TRUE(log.contains("E\tmsg:[MAIN] Unable to create DJ web server for metadata updates! Port " +
                                 toString(B) + " cannot be opened"))
            << allLines(log);
        // The option goes back, and the listeners are where it says.
        EXPECT_EQ(gConfig.djport(), D);
        EXPECT_TRUE(listening(D));
        EXPECT_TRUE(listening(D + 1));
        EXPECT_TRUE(listening(Z));
        EXPECT_FALSE(listening(B + 1));
    }
    gConfig.resetAll();
    restartNeededFlag = false;
}

// A listener whose move fails goes back to its old port; when that port is
// taken too (here by the policy server, which made room for the DJ servers
// and moved onto the DJ title server's old port), the answer says that the
// listener is closed, not that it stayed.
TEST(servers, aListenerThatCannotGoBackToItsOldPortIsAnsweredAsClosed)
{
    testsupport::TempDir dir;
    const std::string policyFile = dir.write("crossdomain.xml", "<cross-domain-policy/>");
    const int D = testsupport::freeTcpPortPair(), B = testsupport::freeTcpPortPair();
    gConfig.findOption("djport")->assign(0, toString(D));
    gConfig.findOption("flashpolicyserverport")->assign(0, toString(B));
    gConfig.findOption("flashpolicyfile")->assign(0, policyFile);
    testsupport::LogCapture log;
    mainRequests requests;
    {
        runServers servers(requests);
        servers.startDJServers();
        servers.startFlashPolicyServer();
        // Another program holds the port the DJ login is to move to.
        const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(B + 1));
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(holder, 1), 0);
        std::vector<std::string> failures;
        changeLive(servers, {{"djport", toString(B)}, {"flashpolicyserverport", toString(D)}},
                   [&] { failures = servers.moveListeners(); });
        ::close(holder);
        ASSERT_EQ(failures.size(), 2u) << allLines(log);
        EXPECT_EQ(failures[1], "Going back to the old port failed too, so that listener is closed: Unable to create "
                               "DJ web server for metadata updates! Port " +
                                   toString(D) + " cannot be opened");
        log.flush();
        EXPECT_FALSE(log.contains("The DJ servers stay on")) << allLines(log);
        EXPECT_TRUE(log.contains("E\tmsg:[MAIN] " + failures[1])) << allLines(log);
        // The policy server holds the title server's old port.
        EXPECT_EQ(testsupport::tcpExchange(D, std::string("<policy-file-request/>\0", 23)), "<cross-domain-policy/>");
    }
    gConfig.resetAll();
    restartNeededFlag = false;
}
