// The socket layer over WinSock on loopback (run under wine): owners of the
// wide SOCKET handles, a non-blocking connect followed to its end, partial
// sends that resume, the would-block codes, socket polling and socket waits
// that the stop flag ends through its loopback socket pair.

#include "foundation/socketOps.h"
#include "foundation/socketSystem.h"
#include "foundation/stopFlag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using socketOps::ownedSocket;

// A loopback round trip: the listener binds to port 0 so that the system picks a free port, and
// the test reads that port back before any client connects.
TEST(windowsSockets, LoopbackConnectSendAndReceive) {
    ownedSocket listener(socketOps::createTCPSocketTHROW());
    ASSERT_TRUE(listener.valid());
    socketOps::bindTHROW(listener.get(), 0, "127.0.0.1");
    socketOps::listenTHROW(listener.get(), 4);
    sockaddr_in bound{};
    int length = sizeof bound;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&bound), &length), 0);
    // getsockname fills sin_port in network byte order, so ntohs turns it into the number that
    // connect and getPeerAddress use.
    const int port = ntohs(bound.sin_port);

    // Nothing waits yet: a non-blocking accept is quiet.
    socketOps::setNonblockTHROW(listener.get(), true);
    std::string host;
    int32_t peerPort = 0;
    // With no pending connection the non-blocking accept returns invalidSocket instead of
    // throwing, and it leaves a would-block code as the last error.
    EXPECT_EQ(socketOps::acceptTHROW(listener.get(), host, peerPort, true), socketOps::invalidSocket);
    EXPECT_TRUE(socketOps::wouldBlock(socketOps::lastErrorCode()));

    ownedSocket client(socketOps::createTCPSocketTHROW());
    socketOps::setNonblockTHROW(client.get(), true);
    // On loopback a non-blocking connect may finish at once and return 0, or it may report
    // would-block; the test accepts either.
    if (socketOps::connect(client.get(), "127.0.0.1", port) != 0) {
        EXPECT_TRUE(socketOps::wouldBlock(socketOps::lastErrorCode()));
    }
    // The client waits to become writable, which is how the finished connect shows itself; a
    // result of 1 means ready within the 30-second limit.
    ASSERT_EQ(socketOps::waitForSocket(client.get(), false, true, 30000), 1);
    std::string error;
    EXPECT_EQ(socketOps::connectStatus(client.get(), error), socketOps::connectState::connected) << error;

    ASSERT_EQ(socketOps::waitForSocket(listener.get(), true, false, 30000), 1);
    ownedSocket served(socketOps::acceptTHROW(listener.get(), host, peerPort, true));
    ASSERT_TRUE(served.valid());
    EXPECT_EQ(host, "127.0.0.1");
    std::string peerHost;
    int32_t clientPort = 0;
    ASSERT_EQ(socketOps::getPeerAddress(client.get(), peerHost, clientPort), 0);
    // The client's peer is the listener, so the reported port must equal the bound port.
    EXPECT_EQ(clientPort, port);

    // More than the socket buffers hold: the send stops when full and goes
    // on where it stopped once the other side reads.
    socketOps::sendBuffer out;
    // 8 MiB is more than the loopback buffers hold, so sendBufferTHROW returns false after a
    // partial write and keeps its progress in out.sent.
    out.bytes.assign(8 * 1024 * 1024, 'a');
    std::string received;
    char block[65536];
    // Each false return means the buffers filled. Reading one block of up to 64 KiB on the served
    // side frees room, and the next call resumes at out.sent; true ends the loop once every byte
    // is out.
    while (!socketOps::sendBufferTHROW(client.get(), out)) {
        ASSERT_GT(out.sent, 0);
        ASSERT_EQ(socketOps::waitForSocket(served.get(), true, false, 30000), 1);
        const long n = socketOps::receiveBytes(served.get(), block, sizeof block);
        ASSERT_GT(n, 0);
        received.append(block, static_cast<std::size_t>(n));
    }
    // Closing the client makes the served side drain the remaining data and then read 0, which
    // marks the end of the stream.
    client.reset();
    for (;;) {
        ASSERT_EQ(socketOps::waitForSocket(served.get(), true, false, 30000), 1);
        const long n = socketOps::receiveBytes(served.get(), block, sizeof block);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        received.append(block, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received.size(), out.bytes.size());
}

TEST(windowsSockets, RefusedConnectAndErrorCodes) {
    // A port that was free a moment ago: nothing listens there.
    int port = 0;
    {
        ownedSocket probe(socketOps::createTCPSocketTHROW());
        socketOps::bindTHROW(probe.get(), 0, "127.0.0.1");
        sockaddr_in bound{};
        int length = sizeof bound;
        ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr *>(&bound), &length), 0);
        // The probe closes at the end of this block and never listened, so a connect to its port
        // is refused.
        port = ntohs(bound.sin_port);
    }
    ownedSocket client(socketOps::createTCPSocketTHROW());
    socketOps::setNonblockTHROW(client.get(), true);
    socketOps::connect(client.get(), "127.0.0.1", port);
    std::string error;
    socketOps::connectState status = socketOps::connectState::connecting;
    // At most 30 one-second waits. Both readiness kinds end a wait, and connectStatus decides
    // whether the connect is still in progress.
    for (int waits = 0; status == socketOps::connectState::connecting && waits < 30; ++waits) {
        socketOps::waitForSocket(client.get(), true, true, 1000);
        status = socketOps::connectStatus(client.get(), error);
    }
    EXPECT_EQ(status, socketOps::connectState::failed);
    EXPECT_EQ(error, "Connection refused.");

    struct row {
        int code;
        bool wouldBlock, interrupted;
    };
    // The socket layer counts 10035 and 10036 as would-block, 10004 as interrupted and 10054 as
    // neither; retryLater must hold exactly when either of the first two does.
    for (const row &r : {row{10035, true, false}, row{10036, true, false}, row{10004, false, true},
                         row{10054, false, false}}) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(socketOps::wouldBlock(r.code), r.wouldBlock);
        EXPECT_EQ(socketOps::interrupted(r.code), r.interrupted);
        EXPECT_EQ(socketOps::retryLater(r.code), r.wouldBlock || r.interrupted);
    }
    // Setting the last error code and reading it back must give the same value.
    socketOps::setLastErrorCode(10054);
    EXPECT_EQ(socketOps::lastErrorCode(), 10054);
}

TEST(windowsSockets, ConnectWithinAndAStopThatEndsASocketWait) {
    // The stop flag is cleared first so that a flag left set elsewhere cannot end the waits below
    // early.
    setStopFlag(false);
    ownedSocket listener(socketOps::createTCPSocketTHROW());
    socketOps::bindTHROW(listener.get(), 0, "127.0.0.1");
    socketOps::listenTHROW(listener.get(), 4);
    sockaddr_in bound{};
    int length = sizeof bound;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&bound), &length), 0);
    ownedSocket client(socketOps::createTCPSocketTHROW());
    socketOps::setNonblockTHROW(client.get(), true);
    std::string error;
    ASSERT_EQ(socketOps::connectWithin(client.get(), "127.0.0.1", ntohs(bound.sin_port), 30000, error),
              socketOps::connectEnd::connected)
        << error;

    // Nothing comes to read: only the stop ends the wait.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        setStopFlag(true);
    });
    // A timeout of -1 means no limit, so only the stopper thread's setStopFlag, about 50 ms later,
    // can end this wait.
    EXPECT_EQ(socketOps::waitForSocketOrStop(client.get(), true, false, -1, [] { return false; }),
              socketOps::socketWait::stopped);
    stopper.join();
    // The flag is cleared again so that the following waits, and later tests, do not see the stop.
    setStopFlag(false);
    // Nothing is ever sent, so a 30 ms wait for reading runs out.
    EXPECT_EQ(socketOps::waitForSocketOrStop(client.get(), true, false, 30), socketOps::socketWait::timedOut);
    // A connected socket is writable at once, so the write wait reports ready.
    EXPECT_EQ(socketOps::waitForSocketOrStop(client.get(), false, true, 30000), socketOps::socketWait::ready);
}

} // namespace
