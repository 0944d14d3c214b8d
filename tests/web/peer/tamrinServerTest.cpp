// The embedded web server on loopback with test pages: the exact bytes of
// its answers to raw requests, its line and connection limits, its deadline
// on the process clock, and a stop that gives every descriptor back.

#include "foundation/clock.h"
#include "foundation/loginLimiter.h"
#include "support/djClientPeer.h"
#include "support/logCapture.h"
#include "support/peerSockets.h"
#include "support/testSupport.h"
#include "web/tamrin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using testsupport::DjClient;

namespace {

// What the pages' callbacks were given.
struct pageCalls {
    std::mutex lock;  // guards queries
    std::vector<std::string> queries;

    void add(const char *query)
    {
        std::lock_guard<std::mutex> guard(lock);
        queries.push_back(query ? query : "(none)");
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(queries);
        return out;
    }
};

// Answers "query=<query>", or "no query".
int echoPage(const char *query, char *buffer, std::size_t *length, void *calls)
{
    static_cast<pageCalls *>(calls)->add(query);
    const std::string text = query ? std::string("query=") + query : "no query";
    std::memcpy(buffer, text.data(), text.size());
    *length = text.size();
    return 1;
}

int refusingPage(const char *query, char *, std::size_t *, void *calls)
{
    static_cast<pageCalls *>(calls)->add(query);
    return 0;
}

// Refuses the login in its query unless it is "pass=right".
int loginPage(const char *query, char *buffer, std::size_t *length, void *calls)
{
    static_cast<pageCalls *>(calls)->add(query);
    if (query == nullptr || std::string(query) != "pass=right")
        return -1;
    buffer[0] = 'y';
    *length = 1;
    return 1;
}

// Claims more than the buffer holds.
int overlongPage(const char *, char *buffer, std::size_t *length, void *)
{
    buffer[0] = 'x';
    *length += 100;
    return 1;
}

const std::size_t bufferSize = 64;

const std::string notFound = "HTTP/1.0 404 Not Found: Tamrin\r\nWWW-authenticate: basic realm=\"Tamrin\"\r\n"
                             "Content-type: text/html\r\n\r\n";
const std::string notFoundBody =
    "<HTML><HEAD><title>Request Not Found</title></HEAD><BODY>Request Not Found</BODY></HTML>";
const std::string badRequest = "HTTP/1.0 400 Bad Request\r\n\r\n"
                               "<HTML><HEAD><title>Bad Request</title></HEAD><BODY>Bad Request</BODY></HTML>";
const std::string uriTooLong = "HTTP/1.0 414 URI Too Long\r\nContent-type: text/html\r\n\r\n"
                               "<HTML><HEAD><title>URI Too Long</title></HEAD><BODY>URI Too Long</BODY></HTML>";
const std::string unauthorized = "HTTP/1.0 401 Unauthorized\r\nServer: Tamrin\r\nWWW-authenticate: basic "
                                 "realm=\"Tamrin\"\r\nContent-type: text/html\r\n\r\n"
                                 "<HTML><HEAD><title>Unauthorized</title></HEAD><BODY>Unauthorized</BODY></HTML>";

std::string ok(const std::string &type, const std::string &body, std::size_t length)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n" + body;
}

std::string ok(const std::string &body) { return ok("text/plain", body, body.size()); }

// A request line, header lines ("H<i>: v") up to lines in all, the end.
std::string requestOfLines(const std::string &requestLine, int lines, const std::string &firstHeader = "")
{
    std::string r = requestLine + "\r\n";
    int count = 1;
    if (!firstHeader.empty()) {
        r += firstHeader + "\r\n";
        count += static_cast<int>((firstHeader.size() + 511) / 512);
    }
    for (int i = 0; count < lines; ++i, ++count)
        r += "H" + std::to_string(i) + ": v\r\n";
    return r + "\r\n";
}

struct serverDeleter {
    void operator()(tamrinServer *s) const { tamrinDestroy(s); }
};
using serverPtr = std::unique_ptr<tamrinServer, serverDeleter>;

// A server on a free port with the test pages; port is set.
serverPtr startServer(int &port, pageCalls &calls, int32_t maxConnections = 16, const char *user = "",
                      const char *password = "")
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = testsupport::freeTcpPort();
        serverPtr s(tamrinCreate(port, maxConnections, user, password, bufferSize));
        if (!s)
            continue;  // another process took the port meanwhile
        EXPECT_EQ(tamrinAddCallbackPage(s.get(), "/page", "text/plain", &calls, echoPage), 1);
        EXPECT_EQ(tamrinAddCallbackPage(s.get(), "/refusing", "text/plain", &calls, refusingPage), 1);
        EXPECT_EQ(tamrinAddCallbackPage(s.get(), "/login", "text/plain", &calls, loginPage), 1);
        EXPECT_EQ(tamrinAddCallbackPage(s.get(), "/overlong", "application/x-test", nullptr, overlongPage), 1);
        return s;
    }
    ADD_FAILURE() << "no free port";
    return nullptr;
}

} // namespace

TEST(tamrinServer, answersRawRequestsWithTheExactBytes)
{
    pageCalls calls;
    int port = 0;
    serverPtr server = startServer(port, calls);
    ASSERT_TRUE(server);
    const std::string longHeader = "X-Long: " + std::string(592, 'y');  // 600 characters: two lines
    const struct {
        const char *what;
        std::string request;
        std::string answer;
        std::vector<std::string> queries;  // what the callbacks got
    } cases[] = {
        {"a page with a query", "GET /page?mode=x&song=y HTTP/1.0\r\n\r\n", ok("query=mode=x&song=y"),
         {"mode=x&song=y"}},
        {"no query, LF only, a lower-case method", "get /page HTTP/1.1\nHost: x\n\n", ok("no query"), {"(none)"}},
        {"the query starts after the first ?", "GET /page?a?b=c HTTP/1.0\r\n\r\n", ok("query=a?b=c"), {"a?b=c"}},
        {"no version", "GET /page?v\r\n\r\n", ok("query=v"), {"v"}},
        {"paths are case-sensitive", "GET /PAGE HTTP/1.0\r\n\r\n", notFound + notFoundBody, {}},
        {"an unknown path", "GET /nosuch?x HTTP/1.0\r\n\r\n", notFound + notFoundBody, {}},
        {"a callback result of 0", "GET /refusing?q HTTP/1.0\r\n\r\n", notFound + notFoundBody, {"q"}},
        {"HEAD of an unknown path", "HEAD /nosuch HTTP/1.0\r\n\r\n", notFound, {}},
        {"HEAD of a refusing page", "HEAD /refusing HTTP/1.0\r\n\r\n", notFound, {"(none)"}},
        {"HEAD runs the page but sends no body", "HEAD /page?h HTTP/1.0\r\n\r\n",
         ok("text/plain", "", std::strlen("query=h")), {"h"}},
        {"a length beyond the buffer is cut", "GET /overlong HTTP/1.0\r\n\r\n",
         ok("application/x-test", "x" + std::string(bufferSize - 1, '\0'), bufferSize), {}},
        {"an unknown method", "PUT /page HTTP/1.0\r\n\r\n", badRequest, {}},
        {"a method without its blank", "GET\r\n\r\n", badRequest, {}},
        {"an empty first line", "\r\nGET /page HTTP/1.0\r\n\r\n", badRequest, {}},
        {"24 lines", requestOfLines("GET /page?24 HTTP/1.0", 24), ok("query=24"), {"24"}},
        {"25 lines", requestOfLines("GET /page?25 HTTP/1.0", 25), badRequest, {}},
        {"a 600-character header in 24 lines", requestOfLines("GET /page?long HTTP/1.0", 24, longHeader),
         ok("query=long"), {"long"}},
        {"a 600-character header in 25 lines", requestOfLines("GET /page?long HTTP/1.0", 25, longHeader),
         badRequest, {}},
        // The request line is read whole up to 4096 characters, however its
        // query is laid out; a longer one is refused, never taken cut.
        {"a request line of 4096 characters", "GET /refusing?" + std::string(4096 - 14 - 9, 'q') + " HTTP/1.0\r\n\r\n",
         notFound + notFoundBody, {std::string(4073, 'q')}},
        {"a request line of 4097 characters", "GET /refusing?" + std::string(4097 - 14 - 9, 'q') + " HTTP/1.0\r\n\r\n",
         uriTooLong, {}},
        {"a request line of 5000 characters", "GET /refusing?" + std::string(5000, 'q') + "\r\n\r\n", uriTooLong,
         {}},
        {"a POST body is not read as a request", "POST /page?p HTTP/1.0\r\nContent-Length: 5000\r\n\r\n" +
                                                     std::string(5000, 'b'), ok("query=p"), {"p"}},
        {"a POST body of request lines", "POST /page?p HTTP/1.0\r\n\r\nGET /nosuch HTTP/1.0\r\n\r\n",
         ok("query=p"), {"p"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(testsupport::tcpExchange(port, c.request), c.answer) << c.what;
        EXPECT_EQ(calls.taken(), c.queries) << c.what;
    }
    EXPECT_EQ(tamrinAddCallbackPage(server.get(), "/page", "text/html", &calls, echoPage), -1);
    EXPECT_EQ(testsupport::tcpExchange(port, "GET /page HTTP/1.0\r\n\r\n"), ok("no query"));
}

// An encoder that speaks HTTP, pointed at this port, gets its 400 and a line
// in the log saying where and how DJs stream, with none of its login.
TEST(tamrinServer, anHttpSourceClientIsToldWhereDJsStream)
{
    pageCalls calls;
    int port = 0;
    serverPtr server = startServer(port, calls);
    ASSERT_TRUE(server);
    testsupport::LogCapture log;
    // Two lines of a kind of their own: within the log's limit.
    const struct {
        std::string request;
        const char *shown;  // the method and address as logged; null: no line
    } cases[] = {
        {"SOURCE /live?pass=topsecret HTTP/1.0\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\n\r\n",
         "SOURCE request for `/live'"},
        {"PUT http://source:topsecret@127.0.0.1/live HTTP/1.1\r\n\r\n", "PUT request for `http://127.0.0.1/live'"},
        {"DELETE /page HTTP/1.0\r\n\r\n", nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(testsupport::tcpExchange(port, c.request), badRequest) << c.request;
        if (c.shown != nullptr) {
            EXPECT_TRUE(log.waitFor(std::string("W\tmsg:[TAMRIN] Received an HTTP ") + c.shown +
                                    " from 127.0.0.1: answered 400; this port (djport) takes DJ title updates, not "
                                    "streams: DJs stream to djport + 1, which takes ICY-style encoders, whose first "
                                    "line is the password line name:password, and no HTTP source clients"))
                << c.request;
        }
    }
    EXPECT_TRUE(calls.taken().empty());
    log.flush();
    EXPECT_EQ(log.count("[TAMRIN] Received an HTTP"), 2u);
    EXPECT_FALSE(log.contains("topsecret"));
    EXPECT_FALSE(log.contains("c291cmNl"));
}

TEST(tamrinServer, aBurstOfOverlongRequestLinesAddsAtMostTheLimitsLines)
{
    pageCalls calls;
    int port = 0;
    serverPtr server = startServer(port, calls);
    ASSERT_TRUE(server);
    testsupport::LogCapture log;
    const std::string request = "GET /refusing?pass=dj:secret&song=" + std::string(5000, 's') + " HTTP/1.0\r\n\r\n";
    // Each window of the limit lasts a second from its first line: a burst
    // that took ms milliseconds spans at most ms / 1000 + 2 of them, and
    // the limit lets at most this many of its lines through.
    const auto allowed = [](int64_t ms) {
        return (ms / ZEV_logger::rateLimiter::windowMilliseconds + 2) * ZEV_logger::rateLimiter::defaultLinesPerWindow;
    };
    // The burst goes on until it is twice what the limit lets through in
    // the time it has taken, so that a slow burst on a loaded machine still
    // shows a missing limit; it ends after a minute or 5000 requests, and a
    // machine that cannot send faster than the limit's rate fails it then.
    const int64_t began = steadyMilliseconds();
    int64_t took = 0;
    int64_t sent = 0;
    while (sent < 2 * allowed(took) && sent < 5000 && took < 60000) {
        ASSERT_EQ(testsupport::tcpExchange(port, request), uriTooLong) << "request " << sent;
        ++sent;
        took = steadyMilliseconds() - began;
    }
    ASSERT_GE(sent, 2 * allowed(took)) << "the burst could not outrun the limit: " << sent << " requests in " << took
                                       << " ms";
    EXPECT_TRUE(calls.taken().empty());
    log.flush();
    int lines = 0;
    for (const std::string &line : log.lines()) {
        if (line.find("[TAMRIN] Request line too long (more than 4096 bytes) from 127.0.0.1: answered 414") !=
            std::string::npos)
            ++lines;
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, allowed(took)) << sent << " requests in " << took << " ms";
}

TEST(tamrinServer, credentialsGuardEveryPath)
{
    pageCalls calls;
    int port = 0;
    serverPtr server = startServer(port, calls, 16, "dj", "s3cret");
    ASSERT_TRUE(server);
    const std::string token = "ZGo6czNjcmV0";  // Base64 of "dj:s3cret"
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {"GET /page HTTP/1.0\r\n\r\n", unauthorized},
        {"GET /nosuch HTTP/1.0\r\n\r\n", unauthorized},
        {"GET /page HTTP/1.0\r\nAuthorization: Basic ZGo6d3Jvbmc=\r\n\r\n", unauthorized},
        {"GET /page HTTP/1.0\r\nAuthorization: Bearer " + token + "\r\n\r\n", unauthorized},
        {"GET /page HTTP/1.0\r\nAuthorization: Basic " + token + "x\r\n\r\n", unauthorized},
        {"GET /page?in HTTP/1.0\r\nauthorization: basic   " + token + "\r\n\r\n", ok("query=in")},
        {"GET /nosuch HTTP/1.0\r\nAuthorization: Basic " + token + "\r\n\r\n", notFound + notFoundBody},
    };
    for (const auto &c : cases)
        EXPECT_EQ(testsupport::tcpExchange(port, c.request), c.answer) << c.request;
    EXPECT_EQ(calls.taken(), std::vector<std::string>{"in"});
    // 253 characters of credentials are the most.
    EXPECT_EQ(tamrinCreate(testsupport::freeTcpPort(), 16, std::string(200, 'u').c_str(),
                           std::string(54, 'p').c_str(), bufferSize),
              nullptr);
}

TEST(tamrinServer, idleClientsHoldTheirSlotsOnlyUntilTheDeadline)
{
    manualClock clock;
    scopedClock useIt(clock);
    pageCalls calls;
    int port = 0;
    serverPtr server = startServer(port, calls, 16);
    ASSERT_TRUE(server);

    // Four from each of four addresses, as one address holds at most four.
    std::vector<std::unique_ptr<DjClient>> idle;
    for (int i = 0; i < 16; ++i) {
        idle.emplace_back(new DjClient(port, 0, testsupport::loopbackAddress(i / tamrinConnectionsPerAddress)));
        ASSERT_TRUE(idle.back()->connected());
    }
    idle[0]->send("GET /page?hal");  // half a line
    // The server takes clients in order, so the first 16 hold the slots and
    // one more is closed at once without a reply, until the deadline.
    const auto refused = [&] {
        DjClient c(port);
        return c.readUntilClosed() == "" && c.closedByServer();
    };
    EXPECT_TRUE(refused());
    clock.advance(tamrinConnectionDeadlineMs - 1);
    EXPECT_TRUE(refused());
    clock.advance(1);
    for (auto &c : idle) {
        EXPECT_EQ(c->readUntilClosed(), "");
        EXPECT_TRUE(c->closedByServer());
    }
    EXPECT_EQ(testsupport::tcpExchange(port, "GET /page?after HTTP/1.0\r\n\r\n"), ok("query=after"));
    EXPECT_EQ(calls.taken(), std::vector<std::string>{"after"});
    server.reset();
}

TEST(tamrinServer, oneAddressHoldsFourConnectionsAndTheOthersAreServed)
{
    pageCalls calls;
    int port = 0;
    serverPtr server = startServer(port, calls, 16);
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<DjClient>> idle;
    for (int i = 0; i < tamrinConnectionsPerAddress; ++i)
        idle.emplace_back(new DjClient(port));
    idle.back()->send("GET /page?hal");  // the server holds the four once it reads this
    const auto refused = [&] {
        DjClient c(port);
        return c.send("GET /page?fifth HTTP/1.0\r\n\r\n") && c.readUntilClosed() == "";
    };
    EXPECT_TRUE(testsupport::waitUntil(refused));
    DjClient other(port, 0, testsupport::loopbackAddress(0));
    ASSERT_TRUE(other.send("GET /page?other HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(other.readUntilClosed(), ok("query=other"));
    // A closed connection gives its share back.
    idle.pop_back();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::tcpExchange(port, "GET /page?again HTTP/1.0\r\n\r\n") == ok("query=again"); }));
    server.reset();
}

TEST(tamrinServer, tenRefusedLoginsHoldTheAddressWhileOthersAreAnswered)
{
    manualClock clock;
    scopedClock useIt(clock);
    pageCalls calls;
    int port = 0;
    serverPtr server = startServer(port, calls, 16);
    ASSERT_TRUE(server);
    const std::string guesser = testsupport::loopbackAddress(2);
    const auto ask = [&](const std::string &from, const std::string &query) {
        DjClient c(port, 0, from);
        c.send("GET /login?" + query + " HTTP/1.0\r\n\r\n");
        return c.readUntilClosed();
    };
    for (int i = 0; i < loginLimiter::maxFailures; ++i)
        EXPECT_EQ(ask(guesser, "pass=wrong"), notFound + notFoundBody);
    EXPECT_EQ(calls.taken().size(), static_cast<std::size_t>(loginLimiter::maxFailures));

    // Held: the right login is refused unchecked, and only once the delay
    // is over; another address is answered meanwhile.
    DjClient held(port, 0, guesser);
    ASSERT_TRUE(held.send("GET /login?pass=right HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(ask("127.0.0.1", "pass=right"), ok("y"));
    // (The server takes clients and their lines in order: the held request
    // was read before the other one was answered.)
    EXPECT_EQ(held.readAtLeast(1, std::chrono::milliseconds(200)), "");
    clock.advance(loginLimiter::refusalDelayMs);
    EXPECT_EQ(held.readUntilClosed(), notFound + notFoundBody);
    EXPECT_EQ(calls.taken(), std::vector<std::string>{"pass=right"});  // only the other address's
    clock.advance(loginLimiter::holdMs);
    EXPECT_EQ(ask(guesser, "pass=right"), ok("y"));
    server.reset();
}

TEST(tamrinServer, destroyClosesOpenConnectionsAndGivesEveryDescriptorBack)
{
    const int before = testsupport::openDescriptors();
    pageCalls calls;
    int port = 0;
    serverPtr server = startServer(port, calls);
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<DjClient>> clients;
    for (const char *bytes : {"", "GET /page?x HTTP/1.0\r\n", "POST /page?x HTTP/1.0\r\n\r\nunread body"}) {
        clients.emplace_back(new DjClient(port));
        clients.back()->send(bytes);
    }
    // Taken in order: once this one is answered, the others are accepted.
    EXPECT_EQ(testsupport::tcpExchange(port, "GET /page?last HTTP/1.0\r\n\r\n"), ok("query=last"));
    server.reset();
    for (auto &c : clients)
        EXPECT_TRUE(c->closedByServer());
    clients.clear();
    EXPECT_EQ(testsupport::openDescriptors(), before);
}

// A page registered with the client's address gets the address of the
// connection it answers.
TEST(tamrinServer, aPeerPageIsToldTheClientsAddress)
{
    const tamrinPeerPageCallback peerPage = [](const char *query, const char *peerAddress, char *buffer,
                                               std::size_t *length, void *) {
        const std::string text = std::string(query ? query : "") + " from " + peerAddress;
        std::memcpy(buffer, text.data(), text.size());
        *length = text.size();
        return 1;
    };
    pageCalls calls;
    int port = 0;
    serverPtr server = startServer(port, calls);
    ASSERT_TRUE(server);
    ASSERT_EQ(tamrinAddPeerCallbackPage(server.get(), "/peer", "text/plain", nullptr, peerPage), 1);
    EXPECT_EQ(tamrinAddPeerCallbackPage(server.get(), "/page", "text/plain", nullptr, peerPage), -1);
    for (const std::string &from : {testsupport::loopbackAddress(0), testsupport::loopbackAddress(1)}) {
        DjClient client(port, 0, from);
        ASSERT_TRUE(client.connected()) << from;
        ASSERT_TRUE(client.send("GET /peer?q HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(client.readUntilClosed(), ok("q from " + from)) << from;
    }
    EXPECT_EQ(tamrinAnswerTo(*server, "GET /peer?q HTTP/1.0\r\n\r\n", "192.0.2.7"), ok("q from 192.0.2.7"));
}
