// The runner thread with its listeners over real TCP sockets on 127.0.0.1.

#include "foundation/clock.h"
#include "support/testSupport.h"
#include "web/httpReplies.h"
#include "web/httpServer_Runner.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

typedef refPtr<httpServer_Runner::listener_t> listenerRef;

const std::string request = "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n";

void addHello(const listenerRef &l)
{
    httpServer_Handler h;
    h.kind = httpServer_Handler::text;
    h.contentType = "text/plain";
    h.fileOrText = "hi";
    l->registerHandler("/hello", h);
}

// A client socket connected to 127.0.0.1:port; empty when the connect fails.
socketOps::ownedSocket connectTo(int32_t port)
{
    socketOps::ownedSocket s(socketOps::createTCPSocket());
    if (s && socketOps::connect(s.get(), "127.0.0.1", port) != 0)
        s.reset();
    return s;
}

} // namespace

TEST(httpRunner, listenersAreAddedToARunningRunnerAndServe)
{
    httpServer_Runner runner(5000000);
    const int32_t port = testsupport::freeTcpPort();
    listenerRef first = runner.createListenerAt(port, "127.0.0.1");
    addHello(first);
    EXPECT_EQ(first->boundPort(), port);
    EXPECT_EQ(testsupport::tcpExchange(port, request), okHead("text/plain", 2) + "hi");

    // The same endpoint again: refused, and the first one keeps serving.
    EXPECT_EQ(testsupport::thrownText([&] { runner.createListenerAt(port, "127.0.0.1"); }),
              "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)"
              " -  Listener for 127.0.0.1:" + std::to_string(port) + " already exists");
    // A port taken by another socket: the bind's failure.
    EXPECT_EQ(testsupport::thrownText([&] { runner.createListenerAt(port, ""); })
                  .rfind("Could not bind to :" + std::to_string(port), 0),
              0u);
    EXPECT_EQ(testsupport::tcpExchange(port, request), okHead("text/plain", 2) + "hi");

    // A second listener on another port serves too; a path without a route
    // gets the not-found page.
    listenerRef second = runner.createListenerAt(0, "127.0.0.1");
    EXPECT_EQ(testsupport::tcpExchange(second->boundPort(), "GET /x HTTP/1.0\r\n\r\n"), unknownPathReply());
}

TEST(httpRunner, aStopEndsIdleConnectionsAtOnceAndWaitsForQueuedOnesUpToItsGrace)
{
    socketOps::ownedSocket idle;
    {
        // A grace far longer than any test: the stop must not wait for it.
        auto runner = std::make_unique<httpServer_Runner>(600000000u);
        listenerRef l = runner->createListenerAt(0, "127.0.0.1");
        idle = connectTo(l->boundPort());
        ASSERT_TRUE(idle);
        ASSERT_TRUE(testsupport::waitUntil([&] { return l->connectionCount() == 1; }));
        l = listenerRef();
        runner.reset();
    }
    char c;
    EXPECT_EQ(socketOps::receiveBytes(idle.get(), &c, 1), 0);  // closed by the stop

    auto runner = std::make_unique<httpServer_Runner>(300000u);
    listenerRef l = runner->createListenerAt(0, "127.0.0.1");
    l->addQueuedHandler("/api", 1);
    const socketOps::ownedSocket waiting = connectTo(l->boundPort());
    ASSERT_TRUE(waiting);
    const std::string get = "GET /api HTTP/1.1\r\n\r\n";
    ASSERT_EQ(socketOps::sendBytes(waiting.get(), get.data(), get.size()), long(get.size()));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !l->requestQueueEmpty(); }));
    l = listenerRef();
    const int64_t before = steadyMilliseconds();
    runner.reset();
    EXPECT_GE(steadyMilliseconds() - before, 300);
    EXPECT_EQ(socketOps::receiveBytes(waiting.get(), &c, 1), 0);
}

TEST(httpRunner, aListenerShutDownBeforeItsFirstSliceIsDoneAtItsNextSlice)
{
    // The runner may stop before it gave a new listener its first slice; the
    // listener must then finish, not start accepting clients.
    std::vector<listenerRef> listeners{listenerRef(new httpServer_Runner::listener_t(socketOps::endpoint()))};
    listeners[0]->requestShutdown();
    trigger collected;
    slicePass(listeners, collected);
    EXPECT_TRUE(listeners.empty());
}
