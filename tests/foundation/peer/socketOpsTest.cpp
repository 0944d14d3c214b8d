// Socket operations against real sockets on 127.0.0.1.

#include "foundation/fileUtils.h"
#include "foundation/socketOps.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using socketOps::ownedSocket;
using socketOps::tSOCKET;

namespace {

// Returns the socket's bound port in host byte order, or -1 if getsockname fails. For a listener
// bound to port 0, this is how a test learns the port the system chose.
int32_t localPort(tSOCKET s)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // A sockaddr_in buffer is enough because the sockets here are IPv4 TCP sockets.
    if (::getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
}

// A listening socket on 127.0.0.1 and a port the system picks.
tSOCKET makeListener()
{
    // Port 0 lets the system choose a free port, so tests never depend on a fixed number being
    // free. The backlog of 4 covers the single connection a test queues on a listener.
    tSOCKET s = socketOps::createTCPSocketTHROW();
    socketOps::bindTHROW(s, 0, "127.0.0.1");
    socketOps::listenTHROW(s, 4);
    return s;
}

// Polls connectStatus until it is no longer connecting, for at most ten
// seconds.
socketOps::connectState settleConnect(tSOCKET s, std::string &error)
{
    // The status starts as connecting, so if waitUntil gives up, the caller gets connecting back
    // and the assertion shows a connect that never settled.
    socketOps::connectState status = socketOps::connectState::connecting;
    testsupport::waitUntil([&] {
        // connectStatus writes into the caller's error string, so after the wait it holds whatever
        // the last poll left there.
        status = socketOps::connectStatus(s, error);
        return status != socketOps::connectState::connecting;
    });
    return status;
}

// Runs f and returns the message of a std::runtime_error it throws, or the fixed text "<no
// exception>" if it returns normally, so tests can compare exact messages with EXPECT_EQ.
// Exceptions of other types propagate.
std::string exceptionText(const std::function<void()> &f)
{
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "<no exception>";
}

} // namespace

TEST(socketOps, bindClashNamesHostPortAndReason)
{
    // The listener keeps the port taken for the whole test, so each later bind to it fails with
    // EADDRINUSE.
    ownedSocket taken(makeListener());
    const int32_t port = localPort(taken.get());
    ASSERT_GT(port, 0);

    // The message has the form "Could not bind to host:port because reason". With an empty host,
    // it starts straight at the colon: port 40000 gives "Could not bind to :40000 because Address
    // already in use".
    const struct {
        std::string host;
        std::string prefix;
    } cases[] = {
        {"127.0.0.1", "Could not bind to 127.0.0.1:" + std::to_string(port) + " because "},
        {"", "Could not bind to :" + std::to_string(port) + " because "},
    };
    for (const auto &c : cases) {
        // Three bind entry points are checked against the same taken port, each on a fresh socket:
        // bindTHROW, bindEndpointTHROW with a host and port pair, and the plain bind.
        ownedSocket s(socketOps::createTCPSocketTHROW());
        EXPECT_EQ(exceptionText([&] { socketOps::bindTHROW(s.get(), port, c.host); }),
                  c.prefix + "Address already in use")
            << c.host;
        ownedSocket s2(socketOps::createTCPSocketTHROW());
        EXPECT_EQ(exceptionText([&] { socketOps::bindEndpointTHROW(s2.get(), {c.host, port}); }),
                  c.prefix + "Address already in use")
            << c.host;
        ownedSocket s3(socketOps::createTCPSocketTHROW());
        // The non-throwing bind reports failure as -1 and leaves the cause for lastErrorCode.
        EXPECT_EQ(socketOps::bind(s3.get(), port, c.host), -1);
        EXPECT_EQ(socketOps::lastErrorCode(), EADDRINUSE);
    }
}

TEST(socketOps, bindWithEmptyHostAndPortZeroTakesAnyAddressAndAFreePort)
{
    ownedSocket s(socketOps::createTCPSocketTHROW());
    // An empty host binds the wildcard address, and port 0 still yields a nonzero port chosen by
    // the system.
    ASSERT_EQ(socketOps::bind(s.get(), 0, ""), 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr *>(&addr), &len), 0);
    EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_GT(ntohs(addr.sin_port), 0);
}

TEST(socketOps, nonBlockingConnectAcceptAndPeerAddresses)
{
    ownedSocket listener(makeListener());
    const int32_t port = localPort(listener.get());

    ownedSocket client(socketOps::createTCPSocketTHROW());
    // Because the client is non-blocking, connect may return before the handshake ends. Its result
    // is therefore ignored, and settleConnect polls for the outcome.
    ASSERT_EQ(socketOps::setNonblockTHROW(client.get(), true), 0);
    socketOps::connect(client.get(), "127.0.0.1", port);
    // The marker text shows in the failure message whatever connectStatus left in error.
    std::string error = "untouched";
    ASSERT_EQ(settleConnect(client.get(), error), socketOps::connectState::connected) << error;

    // The host and port start at values no accept produces, so the checks prove that
    // acceptEndpointTHROW overwrote both fields.
    socketOps::endpoint peer{"before", -5};
    // Waiting for the listener to become readable ensures a connection is queued before accepting
    // it.
    ASSERT_EQ(socketOps::waitForSocket(listener.get(), true, false, 10000), 1);
    ownedSocket served(socketOps::acceptEndpointTHROW(listener.get(), peer, true));
    ASSERT_NE(served.get(), -1);
    EXPECT_EQ(peer.host, "127.0.0.1");
    // The accepted peer is the client, so its port is the client's ephemeral local port, read back
    // with getsockname.
    EXPECT_EQ(peer.port, localPort(client.get()));

    std::string host;
    int32_t peerPort = 0;
    // From the client side the peer is the listener, so getPeerAddress must return the listening
    // port.
    ASSERT_EQ(socketOps::getPeerAddress(client.get(), host, peerPort), 0);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(peerPort, port);
}

TEST(socketOps, refusedConnectReportsThePendingError)
{
    // A port held by a socket that does not listen: nobody else can take it
    // while the test runs, and a connect to it is refused.
    ownedSocket holder(socketOps::createTCPSocketTHROW());
    // The socket is bound but never listens, so a connect to its port is answered with a reset
    // rather than queued.
    ASSERT_EQ(socketOps::bind(holder.get(), 0, "127.0.0.1"), 0);
    const int32_t port = localPort(holder.get());
    ownedSocket client(socketOps::createTCPSocketTHROW());
    ASSERT_EQ(socketOps::setNonblock(client.get(), true), 0);
    socketOps::connect(client.get(), "127.0.0.1", port);
    std::string error;
    // connectStatus reports failed and puts the text of the socket's pending error into error.
    EXPECT_EQ(settleConnect(client.get(), error), socketOps::connectState::failed);
    EXPECT_EQ(error, "Connection refused");
}

TEST(socketOps, connectWithinConnectsOrNamesTheFailure)
{
    ownedSocket listener(makeListener());
    ownedSocket client(socketOps::createTCPSocketTHROW());
    ASSERT_EQ(socketOps::setNonblock(client.get(), true), 0);
    std::string error;
    // connectWithin starts the connect on a non-blocking socket and waits for the result in one
    // call. error is only printed when the outcome is not connected.
    EXPECT_EQ(socketOps::connectWithin(client.get(), "127.0.0.1", localPort(listener.get()), 10000, error),
              socketOps::connectEnd::connected)
        << error;

    // This uses the same bound-but-not-listening setup as the refused-connect test.
    ownedSocket holder(socketOps::createTCPSocketTHROW());
    ASSERT_EQ(socketOps::bind(holder.get(), 0, "127.0.0.1"), 0);
    ownedSocket refused(socketOps::createTCPSocketTHROW());
    ASSERT_EQ(socketOps::setNonblock(refused.get(), true), 0);
    EXPECT_EQ(socketOps::connectWithin(refused.get(), "127.0.0.1", localPort(holder.get()), 10000, error),
              socketOps::connectEnd::failed);
    EXPECT_EQ(error, "Connection refused");

    // A stop test that holds ends the attempt before it waits.
    ownedSocket stopped(socketOps::createTCPSocketTHROW());
    ASSERT_EQ(socketOps::setNonblock(stopped.get(), true), 0);
    ownedSocket other(makeListener());
    // The stop test returns true every time it is asked. A loopback connect can complete before
    // any wait begins, so connected is accepted alongside stopped.
    const socketOps::connectEnd end = socketOps::connectWithin(stopped.get(), "127.0.0.1", localPort(other.get()),
                                                               10000, error, [] { return true; });
    EXPECT_TRUE(end == socketOps::connectEnd::stopped || end == socketOps::connectEnd::connected);
}

// The stop flag ends a socket wait without limit at once; once the flag is
// cleared for a new run, waits time out and see their socket again instead
// of waking for the stop that is over.
TEST(socketOps, socketWaitEndsAtTheStopAndOnlyThen)
{
    // Clearing the flag first means the waits below begin from a known state, whatever ran before.
    setStopFlag(false);
    ownedSocket listener(makeListener());
    ownedSocket client(socketOps::createTCPSocketTHROW());
    std::string error;
    ASSERT_EQ(socketOps::setNonblock(client.get(), true), 0);
    ASSERT_EQ(socketOps::connectWithin(client.get(), "127.0.0.1", localPort(listener.get()), 10000, error),
              socketOps::connectEnd::connected);
    // accept is called only once the listener is readable, so a connection is already queued.
    ASSERT_EQ(socketOps::waitForSocket(listener.get(), true, false, 10000), 1);
    std::string host;
    int32_t port = 0;
    // served is the server end of the connection. It later sends the byte that makes client
    // readable.
    ownedSocket served(socketOps::accept(listener.get(), host, port));
    ASSERT_TRUE(served);

    // Two runs show that raising, seeing and clearing the flag can repeat. If clearing left a
    // wakeup from the first stop pending, the second run's timedOut check would fail.
    for (int run = 0; run < 2; ++run) {
        // The thread raises the flag 50 ms in, while the main thread is already blocked in a wait
        // with no time limit, so only the stop can end that wait.
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            setStopFlag(true);
        });
        const auto start = std::chrono::steady_clock::now();
        // A timeout of -1 means no limit, and the extra predicate always returns false. With no
        // data on client, only the stop flag can return stopped.
        EXPECT_EQ(socketOps::waitForSocketOrStop(client.get(), true, false, -1, [] { return false; }),
                  socketOps::socketWait::stopped);
        stopper.join();
        // The 30-second bound only catches a wait that never noticed the stop.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        // While the flag is still raised, a wait with a limit and no predicate also reports
        // stopped instead of waiting.
        EXPECT_EQ(socketOps::waitForSocketOrStop(client.get(), true, false, 10000), socketOps::socketWait::stopped);

        setStopFlag(false);
        // After the flag is cleared, a 30 ms wait for data on an idle socket must time out rather
        // than report the old stop.
        EXPECT_EQ(socketOps::waitForSocketOrStop(client.get(), true, false, 30), socketOps::socketWait::timedOut);
        // Write interest on a connected socket with room in its send buffer is satisfied at once.
        EXPECT_EQ(socketOps::waitForSocketOrStop(client.get(), false, true, 10000), socketOps::socketWait::ready);
        // One byte from the server makes client readable. Receiving it afterwards drains the
        // socket, so the next run's timedOut check again sees nothing pending.
        ASSERT_EQ(socketOps::sendBytes(served.get(), "x", 1), 1);
        EXPECT_EQ(socketOps::waitForSocketOrStop(client.get(), true, false, 10000), socketOps::socketWait::ready);
        char byte;
        ASSERT_EQ(socketOps::receiveBytes(client.get(), &byte, 1), 1);
    }
}

TEST(socketOps, connectStatusWorksOnDescriptorsAbove1023)
{
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // A soft descriptor limit of 2100 leaves room for descriptor 2000. That descriptor is above
    // 1023, the last one a default 1024-entry select fd_set holds.
    const rlim_t wanted = 2100;
    if (lim.rlim_cur < wanted) {
        // The test is skipped only when the hard limit is finite and below 2100. Otherwise the
        // soft limit can be raised up to the hard limit.
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < wanted)
            GTEST_SKIP() << "descriptor limit too low to test a descriptor above 1023";
        rlimit raised = lim;
        raised.rlim_cur = wanted;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    ownedSocket listener(makeListener());
    ownedSocket first(socketOps::createTCPSocketTHROW());
    // dup2 places a copy of the socket at descriptor 2000. Resetting first closes the original,
    // leaving client as the only owner of the socket.
    ownedSocket client(::dup2(first.get(), 2000));
    ASSERT_EQ(client.get(), 2000);
    first.reset();
    ASSERT_EQ(socketOps::setNonblock(client.get(), true), 0);
    socketOps::connect(client.get(), "127.0.0.1", localPort(listener.get()));
    std::string error;
    EXPECT_EQ(settleConnect(client.get(), error), socketOps::connectState::connected) << error;
    // A connected socket with an empty send buffer is writable, so waitForSocket returns 1 for
    // descriptor 2000 as well.
    EXPECT_EQ(socketOps::waitForSocket(client.get(), false, true, 10000), 1);
}

TEST(socketOps, everySocketAndFileIsClosedAtExec)
{
    // A command the program runs inherits none of them: the listener, a
    // connection it makes, one it accepts, a file it opens.
    ownedSocket listener(makeListener());
    ownedSocket client(socketOps::createTCPSocketTHROW());
    // The client is left blocking here, so the connect has completed and accept finds it queued.
    socketOps::connect(client.get(), "127.0.0.1", localPort(listener.get()));
    std::string host;
    int32_t port = 0;
    ownedSocket served(socketOps::accept(listener.get(), host, port));
    ASSERT_TRUE(served.valid());
    testsupport::TempDir dir;
    // A file opened through openFile is checked alongside the sockets. dir.write returns the path
    // of the file it created.
    const filePtr file = openFile(uniString::utf8(dir.write("song.txt", "x")), "rb");
    ASSERT_TRUE(file);
    const struct {
        const char *what;
        int fd;
    } descriptors[] = {
        {"listener", static_cast<int>(listener.get())},
        {"client", static_cast<int>(client.get())},
        {"accepted", static_cast<int>(served.get())},
        {"file", ::fileno(file.get())},
    };
    for (const auto &d : descriptors) {
        // F_GETFD reads the descriptor flags. FD_CLOEXEC set means exec closes the descriptor in
        // the new program.
        const int flags = ::fcntl(d.fd, F_GETFD);
        ASSERT_NE(flags, -1) << d.what;
        EXPECT_NE(flags & FD_CLOEXEC, 0) << d.what;
    }
}

TEST(socketOps, acceptWithNothingPending)
{
    ownedSocket listener(makeListener());
    // With the listener non-blocking and nothing queued, acceptTHROW with its non-blocking
    // argument true returns -1 without throwing, and leaves host and port untouched.
    ASSERT_EQ(socketOps::setNonblock(listener.get(), true), 0);
    std::string host = "kept";
    int32_t port = 77;
    EXPECT_EQ(socketOps::acceptTHROW(listener.get(), host, port, true), -1);
    EXPECT_EQ(host, "kept");
    EXPECT_EQ(port, 77);

    // A real failure is reported: with the non-blocking flag the text has the
    // fixed words in front, without it the error text stands alone.
    EXPECT_EQ(exceptionText([&] { socketOps::acceptTHROW(-1, host, port, true); }),
              "Could not call accept() on socket because Bad file descriptor");
    EXPECT_EQ(exceptionText([&] { socketOps::acceptTHROW(-1, host, port, false); }),
              "Bad file descriptor");
}

TEST(socketOps, sendBufferStopsAtAFullSocketAndResumes)
{
    ownedSocket listener(makeListener());
    ownedSocket client(socketOps::createTCPSocketTHROW());
    socketOps::connect(client.get(), "127.0.0.1", localPort(listener.get()));
    std::string host;
    int32_t port = 0;
    ownedSocket served(socketOps::acceptTHROW(listener.get(), host, port, false));
    // The client becomes non-blocking only after connect and accept complete as blocking calls, so
    // that sendBufferTHROW can stop early once the socket is full.
    ASSERT_EQ(socketOps::setNonblock(client.get(), true), 0);

    // Far more than the kernel buffers of one loopback connection hold.
    socketOps::sendBuffer buf;
    buf.bytes.resize(16 * 1024 * 1024);
    // Each byte depends on its position, so a chunk delivered twice or out of order would make the
    // final comparison fail.
    for (size_t i = 0; i < buf.bytes.size(); ++i)
        buf.bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);

    // With bytes left and the socket full, sendBufferTHROW returns false. buf.sent keeps how many
    // bytes have gone out so far.
    ASSERT_FALSE(socketOps::sendBufferTHROW(client.get(), buf));
    EXPECT_GT(buf.sent, 0);
    EXPECT_LT(buf.sent, static_cast<int32_t>(buf.bytes.size()));
    // Asked again, it keeps its place: the kernel may meanwhile have moved
    // queued bytes on to the peer's growing buffer and taken a few more.
    const int32_t stalledAt = buf.sent;
    EXPECT_FALSE(socketOps::sendBufferTHROW(client.get(), buf));
    EXPECT_GE(buf.sent, stalledAt);
    EXPECT_LT(buf.sent, static_cast<int32_t>(buf.bytes.size()));

    // The peer now reads everything; the sender goes on from where it stopped.
    std::vector<uint8_t> received;
    received.reserve(buf.bytes.size());
    // The reader runs on its own thread because the main thread keeps sending. It stops once it
    // has every byte, or at end of stream or an error (n <= 0).
    std::thread reader([&] {
        std::vector<uint8_t> chunk(65536);
        while (received.size() < buf.bytes.size()) {
            const ssize_t n = ::recv(served.get(), chunk.data(), chunk.size(), 0);
            if (n <= 0)
                break;
            received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        }
    });
    // Between attempts, the loop waits up to 1000 ms for the socket to become writable instead of
    // spinning. The 30-second deadline bounds the whole transfer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        done = socketOps::sendBufferTHROW(client.get(), buf);
        if (!done)
            socketOps::waitForSocket(client.get(), false, true, 1000);
    }
    if (!done)
        socketOps::closeTCPSocket(served.get()); // unblock the reader before joining
    reader.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(buf.sent, static_cast<int32_t>(buf.bytes.size()));
    // Comparing the whole buffer checks that resuming from buf.sent neither skipped nor repeated
    // any byte.
    EXPECT_TRUE(received == buf.bytes);
}

TEST(socketOps, sendBufferWithNothingLeftMakesNoCall)
{
    // With nothing left to send, sendBufferTHROW returns true even on descriptor -1, which shows
    // it made no send call.
    socketOps::sendBuffer empty;
    EXPECT_TRUE(socketOps::sendBufferTHROW(-1, empty));
    socketOps::sendBuffer done;
    done.bytes = {1, 2, 3};
    done.sent = 3;
    EXPECT_TRUE(socketOps::sendBufferTHROW(-1, done));
    // One unsent byte forces a send on -1. The resulting EBADF is reported as "Socket error "
    // followed by numberAndText's rendering of the code.
    socketOps::sendBuffer pending;
    pending.bytes = {1};
    EXPECT_EQ(exceptionText([&] { socketOps::sendBufferTHROW(-1, pending); }),
              "Socket error " + socketOps::numberAndText(EBADF));
}

TEST(socketOps, sendToAClosedPeerRaisesInsteadOfKillingTheProcess)
{
    ownedSocket listener(makeListener());
    ownedSocket client(socketOps::createTCPSocketTHROW());
    socketOps::connect(client.get(), "127.0.0.1", localPort(listener.get()));
    std::string host;
    int32_t port = 0;
    ownedSocket served(socketOps::acceptTHROW(listener.get(), host, port, false));
    // Closing the server end leaves the client writing to a peer that has gone.
    served.reset();

    // The first sends may still be taken before the reset arrives; a later
    // one fails with EPIPE or ECONNRESET, never with a SIGPIPE.
    socketOps::sendBuffer buf;
    buf.bytes.assign(1024, 'x');
    std::string text;
    // There are up to 1000 tries, 1 ms apart. Resetting buf.sent to 0 makes each try send all 1024
    // bytes again.
    for (int i = 0; i < 1000 && text.empty(); ++i) {
        buf.sent = 0;
        try {
            socketOps::sendBufferTHROW(client.get(), buf);
        } catch (const std::runtime_error &e) {
            text = e.what();
        }
        if (text.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Any of three messages is accepted, since which failure appears depends on when the peer's
    // reset arrives.
    EXPECT_TRUE(text == "Socket error " + socketOps::numberAndText(EPIPE) ||
                text == "Socket error " + socketOps::numberAndText(ECONNRESET) ||
                text == "Connection closed by peer")
        << text;
}

TEST(socketOps, resolve)
{
    const struct {
        std::string name;
        int32_t port;
        std::string address;
    } good[] = {
        {"localhost", 0, "127.0.0.1"},
        {"localhost", 8000, "127.0.0.1"},
        {"127.0.0.1", 0, "127.0.0.1"},
        {"10.1.2.3", 80, "10.1.2.3"},
    };
    for (const auto &c : good) {
        // The stale value shows that resolve overwrites address on success.
        std::string address = "stale";
        EXPECT_EQ(socketOps::resolve(address, c.name, c.port), 0) << c.name;
        EXPECT_EQ(address, c.address) << c.name;
        // resolveTHROW returns the same address directly. The port given does not change the
        // address returned.
        EXPECT_EQ(socketOps::resolveTHROW(c.name, c.port), c.address) << c.name;
    }

    // A name the resolver refuses without asking any server.
    std::string address = "stale";
    // On failure resolve returns nonzero and empties address rather than leaving the old text.
    EXPECT_NE(socketOps::resolve(address, "bad..name", 0), 0);
    EXPECT_EQ(address, "");
    const std::string text = exceptionText([] { socketOps::resolveTHROW("bad..name", 80); });
    // Only the presence of a message is checked, because resolver error texts differ between
    // systems.
    EXPECT_NE(text, "<no exception>");
    EXPECT_FALSE(text.empty());
}

TEST(socketOps, peerAddressOfAnUnconnectedSocket)
{
    ownedSocket s(socketOps::createTCPSocketTHROW());
    std::string host = "stale";
    int32_t port = 99;
    // On an unconnected socket, getPeerAddress returns -1 and also resets host to empty and port
    // to 0.
    EXPECT_EQ(socketOps::getPeerAddress(s.get(), host, port), -1);
    EXPECT_EQ(host, "");
    EXPECT_EQ(port, 0);
}

TEST(socketOps, setNonblockTogglesOnlyThatFlag)
{
    ownedSocket s(socketOps::createTCPSocketTHROW());
    // The saved flags show that only O_NONBLOCK changes: setting it and then clearing it must
    // restore exactly the original value.
    const int before = ::fcntl(s.get(), F_GETFL);
    ASSERT_EQ(socketOps::setNonblock(s.get(), true), 0);
    EXPECT_EQ(::fcntl(s.get(), F_GETFL), before | O_NONBLOCK);
    ASSERT_EQ(socketOps::setNonblock(s.get(), false), 0);
    EXPECT_EQ(::fcntl(s.get(), F_GETFL), before);
    EXPECT_EQ(socketOps::setNonblock(-1, true), -1);
    // The throwing variant names itself and the failed step ahead of the system's error text.
    EXPECT_EQ(exceptionText([] { socketOps::setNonblockTHROW(-1, true); }),
              "socketOps::setNonblockTHROW() - Could not get socket flags because Bad file descriptor");
}


TEST(socketOps, shutdownSendingEndsOneDirectionAndThePeerSeesTheClose)
{
    ownedSocket listener(makeListener());
    ownedSocket client(socketOps::createTCPSocketTHROW());
    // A blocking connect returns 0 once the listener's backlog has queued the connection, before
    // accept runs.
    ASSERT_EQ(socketOps::connect(client.get(), "127.0.0.1", localPort(listener.get())), 0);
    std::string host;
    int32_t port = 0;
    ownedSocket served(socketOps::acceptTHROW(listener.get(), host, port, false));
    ASSERT_TRUE(served.valid());
    // peerHasClosed stays false while the client keeps its sending side open.
    EXPECT_FALSE(socketOps::peerHasClosed(served.get()));

    // shutdownSending closes only the client's sending direction, so the server sees end of stream
    // while the reverse direction stays usable.
    ASSERT_EQ(socketOps::shutdownSending(client.get()), 0);
    // The close arrives asynchronously, so the check is polled rather than made once.
    EXPECT_TRUE(testsupport::waitUntil([&] { return socketOps::peerHasClosed(served.get()); }));
    char byte = 0;
    // receiveBytes returns 0 at end of stream.
    EXPECT_EQ(socketOps::receiveBytes(served.get(), &byte, 1), 0);
    // The other direction still carries bytes.
    ASSERT_EQ(socketOps::sendBytes(served.get(), "x", 1), 1);
    ASSERT_EQ(socketOps::waitForSocket(client.get(), true, false, 10000), 1);
    EXPECT_EQ(socketOps::receiveBytes(client.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    // The server never shut down its side, so the client's peerHasClosed stays false even after it
    // has read the byte.
    EXPECT_FALSE(socketOps::peerHasClosed(client.get()));
}
