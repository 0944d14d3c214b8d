// The admin HTTP server's connection, fed through a socket pair and driven
// slice by slice, with a listener whose queued route "/echo" is answered by
// the test (standing for the main thread) with a description of the request.

#include "foundation/clock.h"
#include "support/testSupport.h"
#include "web/httpReplies.h"
#include "web/httpServer_SocketListener.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

typedef refCountedTimeSlicer<httpServer_SocketListener, trigger> listener_t;
typedef httpServer_SocketListener::connection_t connection_t;

// What the echo route answers: method, path, [query], {body}, version.
std::string describe(const httpServer_RequestEntry &e)
{
    std::string query;
    for (const auto &p : e.queryParameters())
        query += p.first.toStdString() + "=" + p.second.toStdString() + ";";
    return e.method + " " + e.path + " [" + query + "] {" + e.body + "} " + e.version;
}

std::string ok(const std::string &description)
{
    return okHead("text/plain", description.size()) + description;
}

class httpConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener->addQueuedHandler("/echo", 1);
        listener->addQueuedHandler("/held", 2);
        listener->addFileHandler("/file", "text/xml", dir.file("policy.xml"));
    }

    void TearDown() override
    {
        connections.clear();
        clientEnd.reset();
    }

    void open()
    {
        connections.clear();
        socketOps::ownedSocket server;
        ASSERT_TRUE(testsupport::connectedSockets(clientEnd, server));
        client = clientEnd.get();
        serverEnd = server.get();
        socketOps::setNonblock(client, true);
        connections.push_back(new connection_t(std::move(server), *listener));
    }

    // A connection that has refused a request may be closed already. The
    // bytes are there for the connection's next read once this returns
    // (under wine they may take a moment).
    void send(const std::string &bytes)
    {
        if (socketOps::sendBytes(client, bytes.data(), bytes.size()) > 0 && !closed())
            socketOps::waitForSocket(serverEnd, true, false, 10000);
    }

    // Runs the connection and answers the echo route until nothing moves;
    // returns what the client received.
    std::string pump()
    {
        std::string got;
        for (int i = 0; i < 30; ++i) {
            trigger t;
            slicePass(connections, t);
            while (refPtr<httpServer_RequestEntry> e = listener->popRequest()) {
                last = e;
                if (e->id == 1)
                    e->respondText(describe(*e), "text/plain");
            }
            char block[65536];
            long n;
            while ((n = socketOps::receiveBytes(client, block, sizeof block)) > 0)
                got.append(block, size_t(n));
        }
        return got;
    }

    bool closed() const { return connections.empty(); }

    // Sends input split at `at` (whole when 0), and returns the reply.
    std::string exchange(const std::string &input, size_t at = 0)
    {
        open();
        std::string got;
        if (at != 0) {
            send(input.substr(0, at));
            got = pump();
        }
        send(input.substr(at));
        return got + pump();
    }

    testsupport::TempDir dir;
    refPtr<listener_t> listener{new listener_t(socketOps::endpoint())};
    std::vector<refPtr<connection_t>> connections;
    refPtr<httpServer_RequestEntry> last;
    socketOps::ownedSocket clientEnd;
    socketOps::tSOCKET client = socketOps::invalidSocket;
    socketOps::tSOCKET serverEnd = socketOps::invalidSocket; // owned by the connection
};

} // namespace

TEST_F(httpConnection, requestsAreAnsweredInEveryChunking)
{
    const std::string chunked = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "4\r\nabcd\r\n3;x=1\r\nefg\r\n0\r\nX-Trailer: t\r\n\r\n";
    const struct {
        std::string input;
        std::string reply;
        bool staysOpen;
    } cases[] = {
        {"GET /echo?x=1&y=a%20b HTTP/1.1\r\n\r\n", ok("GET /echo [x=1;y=a b;] {} HTTP/1.1"), true},
        {"GET http://example.org/echo?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", ok("GET /echo [a=1;] {} HTTP/1.1"), true},
        {"GET /echo? HTTP/1.1\r\n\r\n", ok("GET /echo [] {} HTTP/1.1"), true},
        {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", ok("POST /echo [] {hello} HTTP/1.1"), true},
        {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length:  5\r\n\r\nhello",
         ok("POST /echo [] {hello} HTTP/1.1"), true},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nhi",
         ok("POST /echo [] {hi} HTTP/1.1"), true},
        {chunked, ok("POST /echo [] {abcdefg} HTTP/1.1"), true},
        // Pipelining: the bytes after a body, or after a head, are the next request.
        {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /echo?n=2 HTTP/1.1\r\n\r\n",
         ok("POST /echo [] {abc} HTTP/1.1") + ok("GET /echo [n=2;] {} HTTP/1.1"), true},
        {"GET /echo?n=1 HTTP/1.1\r\n\r\nGET /echo?n=2 HTTP/1.1\r\n\r\n",
         ok("GET /echo [n=1;] {} HTTP/1.1") + ok("GET /echo [n=2;] {} HTTP/1.1"), true},
        {chunked + "GET /echo HTTP/1.1\r\n\r\n",
         ok("POST /echo [] {abcdefg} HTTP/1.1") + ok("GET /echo [] {} HTTP/1.1"), true},
        // One or two empty lines before a request line are skipped (an extra
        // CRLF after a body); a third is no request.
        {"\r\n\r\nGET /echo HTTP/1.1\r\n\r\n", ok("GET /echo [] {} HTTP/1.1"), true},
        {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc\r\nGET /echo?n=2 HTTP/1.1\r\n\r\n",
         ok("POST /echo [] {abc} HTTP/1.1") + ok("GET /echo [n=2;] {} HTTP/1.1"), true},
        {"\r\n\r\n\r\nGET /echo HTTP/1.1\r\n\r\n", refusalReply(400), false},
        {"GET /echo HTTP/1.1\r\n\r\n\r\n\r\n\r\nGET /echo HTTP/1.1\r\n\r\n",
         ok("GET /echo [] {} HTTP/1.1") + refusalReply(400), false},
        // Keep-alive, in its order of rules.
        {"GET /echo HTTP/1.0\r\n\r\n", ok("GET /echo [] {} HTTP/1.0"), false},
        {"GET /echo HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", ok("GET /echo [] {} HTTP/1.0"), true},
        {"GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n", ok("GET /echo [] {} HTTP/1.1"), false},
        {"GET /echo HTTP/1.1\r\nConnection: upgrade\r\n\r\n", ok("GET /echo [] {} HTTP/1.1"), true},
        // A path without a route.
        {"GET /nothing HTTP/1.1\r\n\r\n", unknownPathReply(), true},
        // Malformed requests, unsupported codings and bad chunks.
        {"GET /echo\r\n\r\n", refusalReply(400), false},
        {"GET  HTTP/1.1\r\n\r\n", refusalReply(400), false},
        {"GET echo HTTP/1.1\r\n\r\n", refusalReply(400), false},
        {"GET http://host HTTP/1.1\r\n\r\n", refusalReply(400), false},
        {"GET http:///echo HTTP/1.1\r\n\r\n", refusalReply(400), false},
        {"GET /echo HTTP/1.1\r\nNo colon here\r\n\r\n", refusalReply(400), false},
        {"POST /echo HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", refusalReply(400), false},
        {"POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", refusalReply(400), false},
        {"POST /echo HTTP/1.1\r\nContent-Length: +5\r\n\r\n", refusalReply(400), false},
        // Two lengths that differ: which one ends the body is not for the reader to guess.
        {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 30\r\n\r\nabcGET /echo HTTP/1.1\r\n\r\n",
         refusalReply(400), false},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", refusalReply(501), false},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-4\r\nabcd\r\n0\r\n\r\n", refusalReply(400), false},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n+4\r\nabcd\r\n0\r\n\r\n", refusalReply(400), false},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", refusalReply(400), false},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n000000004\r\nabcd\r\n", refusalReply(400), false},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcdXY0\r\n\r\n", refusalReply(400), false},
        {"POST /echo HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", refusalReply(413), false},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n", refusalReply(413), false},
        // Chunks whose sizes would wrap a 32-bit total back under the limit.
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\nffffffff\r\n", refusalReply(413), false},
    };
    for (const auto &c : cases) {
        const size_t step = c.input.size() > 200 ? 7 : 1;
        for (size_t at = 0; at < c.input.size(); at += step) {
            ASSERT_EQ(exchange(c.input, at), c.reply) << c.input << " split at " << at;
            ASSERT_EQ(closed(), !c.staysOpen) << c.input << " split at " << at;
        }
    }
}

TEST_F(httpConnection, sizeLimitsGetTheirStatus)
{
    const std::string longHeader = "X-Long: " + std::string(8200, 'a') + "\r\n";
    std::string manyLines, bigBlock;
    for (int i = 0; i < 101; ++i)
        manyLines += "X-" + std::to_string(i) + ": 1\r\n";
    for (int i = 0; i < 9; ++i)
        bigBlock += "X-" + std::to_string(i) + ": " + std::string(8000, 'b') + "\r\n";
    const std::string chunkedHead = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct {
        std::string input;
        int status;
    } cases[] = {
        {"GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"GET /" + std::string(9000, 'a'), 414},  // refused before the line ends
        {"GET /echo HTTP/1.1\r\n" + longHeader + "\r\n", 431},
        {"GET /echo HTTP/1.1\r\n" + manyLines + "\r\n", 431},
        {"GET /echo HTTP/1.1\r\n" + bigBlock + "\r\n", 431},
        // Trailers count toward the header block.
        {chunkedHead + "0\r\n" + bigBlock + "\r\n", 431},
        // Empty lines are no way around the bounds: a flood of them is
        // refused at once, not kept until a request line comes.
        {[] {
             std::string flood;
             for (int i = 0; i < 50000; ++i)
                 flood += "\r\n";
             return flood + "GET /echo HTTP/1.1\r\n\r\n";
         }(),
         400},
    };
    for (const auto &c : cases)
        for (size_t at : {size_t(0), size_t(100), c.input.size() / 2}) {
            EXPECT_EQ(exchange(c.input, at), refusalReply(c.status)) << c.input.substr(0, 60);
            EXPECT_TRUE(closed());
        }

    // Up to the limits everything is served.
    std::string hundred;
    for (int i = 0; i < 99; ++i)
        hundred += "X-" + std::to_string(i) + ": 1\r\n";
    EXPECT_EQ(exchange("GET /echo HTTP/1.1\r\n" + hundred + "\r\n"), ok("GET /echo [] {} HTTP/1.1"));
    const std::string body(1024 * 1024, 'z');
    open();
    send("POST /echo HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n");
    std::string got;
    for (size_t at = 0; at < body.size(); at += 65536) {
        send(body.substr(at, 65536));
        got += pump();
    }
    EXPECT_EQ(got, ok("POST /echo [] {" + body + "} HTTP/1.1"));
}

TEST_F(httpConnection, headersAreTrimmedLowerCasedAndTheLaterOneWins)
{
    exchange("GET /echo HTTP/1.1\r\nContent-Type :  text/xml \r\nCookie: a=1\r\nCOOKIE: b=2\r\n\r\n");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header("content-type"), "text/xml");
    EXPECT_EQ(last->header("cookie"), "b=2");
    EXPECT_EQ(last->header("absent"), "");
    exchange("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Sum: 7\r\n\r\n");
    EXPECT_EQ(last->header("x-sum"), "7");
}

TEST_F(httpConnection, aFileRouteReadsItsFileForEveryRequest)
{
    const std::string get = "GET /file HTTP/1.1\r\n\r\n";
    EXPECT_EQ(exchange(get), fileNotFoundReply());
    EXPECT_EQ(fileNotFoundReply(), "HTTP/1.0 404 Resource Not Found\r\nContent-Type:text/html\r\nContent-Length:90\r\n\r\n"
                                   "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Tamrin)</BODY></HTML>");
    dir.write("policy.xml", "");
    EXPECT_EQ(exchange(get), fileNotFoundReply());
    dir.write("policy.xml", "<a/>");
    EXPECT_EQ(exchange(get), "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:4\r\n\r\n<a/>");
    dir.write("policy.xml", "<b></b>");
    EXPECT_EQ(exchange(get), okHead("text/xml", 7) + "<b></b>");
}

TEST_F(httpConnection, timeOutsRunOnTheSteadyClock)
{
    manualClock clock;
    scopedClock useIt(clock);

    // The first request must be complete within 10 s of the accept.
    open();
    send("GET /echo HTTP/1.1\r\n");
    EXPECT_EQ(pump(), "");
    clock.advance(9999);
    EXPECT_EQ(pump(), "");
    clock.advance(1);
    EXPECT_EQ(pump(), refusalReply(408));
    EXPECT_TRUE(closed());

    // A kept-alive connection: idle for 60 s is closed without a reply; a
    // later request has 10 s from its first byte.
    open();
    send("GET /echo HTTP/1.1\r\n\r\n");
    EXPECT_EQ(pump(), ok("GET /echo [] {} HTTP/1.1"));
    clock.advance(59000);
    send("G");
    EXPECT_EQ(pump(), "");
    clock.advance(9999);
    send("ET /echo HTTP/1.1\r\n\r\n");
    EXPECT_EQ(pump(), ok("GET /echo [] {} HTTP/1.1"));
    clock.advance(60000);
    EXPECT_EQ(pump(), "");
    EXPECT_TRUE(closed());

    // A request waiting for the main thread is never timed out.
    open();
    send("GET /held HTTP/1.1\r\n\r\n");
    EXPECT_EQ(pump(), "");
    ASSERT_TRUE(last);
    clock.advance(600000);
    EXPECT_EQ(pump(), "");
    EXPECT_FALSE(closed());
    last->respondText("late", "text/plain");
    EXPECT_EQ(pump(), okHead("text/plain", 4) + "late");
}

TEST_F(httpConnection, aStopEndsIdleConnectionsAndServesStartedRequests)
{
    open();
    send("GET /ec");
    pump();
    connections[0]->setShutdown();
    EXPECT_EQ(pump(), "");
    EXPECT_TRUE(closed());

    open();
    send("GET /echo HTTP/1.1\r\nHost: x\r\n");
    pump();
    connections[0]->setShutdown();
    send("\r\n");
    EXPECT_EQ(pump(), ok("GET /echo [] {} HTTP/1.1"));
    EXPECT_TRUE(closed());
}

namespace {
socketOps::ownedSocket handedSocket;
int handedId = -1;
void takeSocket(refPtr<httpServer_RequestEntry> entry, socketOps::ownedSocket s)
{
    handedSocket = std::move(s);
    handedId = entry->id;
}
} // namespace

TEST_F(httpConnection, aSocketRouteTakesTheSocketOver)
{
    listener->addSocketHandler("/vu", &takeSocket, 7);
    handedId = -1;
    EXPECT_EQ(exchange("GET /vu HTTP/1.1\r\n\r\n"), "");
    EXPECT_TRUE(closed());
    ASSERT_TRUE(handedSocket);
    EXPECT_EQ(handedId, 7);
    // Still open: the server did not close it.
    EXPECT_EQ(socketOps::sendBytes(handedSocket.get(), "x", 1), 1);
    char c;
    EXPECT_EQ(socketOps::waitForSocket(client, true, false, 10000), 1);
    EXPECT_EQ(socketOps::receiveBytes(client, &c, 1), 1);
    handedSocket.reset();

    // A socket route without a function closes the connection.
    listener->addSocketHandler("/none", nullptr, 0);
    EXPECT_EQ(exchange("GET /none HTTP/1.1\r\n\r\n"), "");
    EXPECT_TRUE(closed());
}

// A refusal's quotes reach a client that shows the page as text as they
// are: only '&', '<' and '>' are entities in the page's body.
TEST(HttpReplies, ALinePageShowsItsQuotesAsTheyAre)
{
    const std::string reply = linePageReply(409, "file `a.conf' <b> & \"c\"");
    EXPECT_EQ(reply.rfind("HTTP/1.1 409 Conflict\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\n<html><body>file `a.conf' &lt;b&gt; &amp; \"c\"</body></html>"), std::string::npos)
        << reply;
}
