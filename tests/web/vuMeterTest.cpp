// The VU-meter streams: level packets over "/vu.bin" and image parts over
// "/vumeterleft"/"/vumeterright", served on one end of a socket pair while
// the test reads the other.

#include "foundation/clock.h"
#include "support/logCapture.h"
#include "support/testSupport.h"
#include "web/vuMeterStream.h"
#include "web/vuPush.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <filesystem>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string levelHead = "HTTP/1.1 200 OK\r\nContent-Type: misc/rz-vu\r\n\r\n";
const std::string imageHead = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=tolmerakind\r\n";

// A connected pair: the stream's end (non-blocking, as the admin server hands
// it over; the stream takes it) and the test's end.
struct clientPair {
    socketOps::ownedSocket serverEnd;
    socketOps::ownedSocket clientEnd;
    clientPair()
    {
        if (testsupport::connectedSockets(serverEnd, clientEnd))
            socketOps::setNonblock(serverEnd.get(), true);
    }
    // The stream's end, for the stream to own.
    socketOps::ownedSocket server() { return std::move(serverEnd); }
    void closeClient() { clientEnd.reset(); }

    // Reads into received until done(received) holds, the peer closes or
    // limit passes; true when done held.
    bool readUntil(const std::function<bool(const std::string &)> &done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done(received)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            if (socketOps::waitForSocket(clientEnd.get(), true, false, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[65536];
            const long n = socketOps::receiveBytes(clientEnd.get(), chunk, sizeof chunk);
            if (n <= 0) {
                closed = true;
                return done(received);
            }
            received.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }
    bool readBytes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return readUntil([count](const std::string &r) { return r.size() >= count; }, limit);
    }
    // True when the peer closes within the limit (what arrives is kept).
    bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        readUntil([this](const std::string &) { return closed; }, limit);
        return closed;
    }

    std::string received;
    bool closed = false;
};

// The sockets and pipes this process holds: what the streams own. Files are
// not counted: other threads open and close them at any time (the logger's
// reads the zone file as it dates its first line). On Windows, every handle.
int streamDescriptors()
{
#ifdef _WIN32
    return testsupport::openDescriptors();
#else
    int n = 0;
    for (const std::string &name : testsupport::openFilesOf())
        n += name.rfind("socket:", 0) == 0 || name.rfind("pipe:", 0) == 0;
    return n;
#endif
}

// Starts a level stream on a new pair, as if from the client address, and
// reads its head.
void startLevelStream(clientPair &pair, int period, const std::string &address = "192.0.2.1")
{
    vuMeterStream::start(period, pair.server(), address);
    ASSERT_TRUE(pair.readBytes(levelHead.size()));
    EXPECT_EQ(pair.received.substr(0, levelHead.size()), levelHead);
    pair.received.erase(0, levelHead.size());
}

// The milliseconds count packets of size bytes take to arrive.
int64_t millisecondsForPackets(clientPair &pair, int count, std::size_t size)
{
    pair.received.clear();
    EXPECT_TRUE(pair.readBytes(size));  // the next packet boundary
    pair.received.clear();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(pair.readBytes(size * count, std::chrono::seconds(60)));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
}

class vuMeterStreamTest : public ::testing::Test {
protected:
    void SetUp() override { vuMeterStream::enable(); }
    void TearDown() override { vuMeterStream::stopAll(); }
};

} // namespace

TEST_F(vuMeterStreamTest, packetsCarryTheLevelsAtThePeriod)
{
    clientPair stereo;
    startLevelStream(stereo, 100);
    vuMeterStream::setLevels(37, 102);
    // Ten packets at 100 ms take at least 0.9 s, and come at all.
    EXPECT_GE(millisecondsForPackets(stereo, 10, 3), 900);
    EXPECT_EQ(stereo.received.substr(0, 3), "\xA5\x25\x66");

    clientPair slow, fast;
    startLevelStream(slow, 500);
    startLevelStream(fast, 0);  // clamped to 10 ms: no spinning
    vuMeterStream::setLevels(50, -1);
    EXPECT_GE(millisecondsForPackets(slow, 3, 2), 1400);
    EXPECT_EQ(slow.received.substr(0, 2), "\xA5\x32");  // mono: two bytes
    // However many packets a late reader finds waiting, they came no faster
    // than one each 10 ms.
    const int64_t fastMs = millisecondsForPackets(fast, 30, 2);
    const auto fastPackets = static_cast<int64_t>(fast.received.size() / 2);
    EXPECT_GE(fastMs, (fastPackets - 3) * 10) << fastPackets << " packets";

    EXPECT_EQ(vuMeterStream::clampedPeriod(0), 10);
    EXPECT_EQ(vuMeterStream::clampedPeriod(-5), 10);
    EXPECT_EQ(vuMeterStream::clampedPeriod(1000), 1000);
    EXPECT_EQ(vuMeterStream::clampedPeriod(100000), 60000);
}

TEST_F(vuMeterStreamTest, noPacketBeforeTheFirstLevelsOfTheStream)
{
    vuMeterStream::setLevels(-1, -1);
    clientPair pair;
    startLevelStream(pair, 10);
    EXPECT_FALSE(pair.readBytes(1, std::chrono::milliseconds(500)));
    vuMeterStream::setLevels(3, 4);
    ASSERT_TRUE(pair.readBytes(3));
    EXPECT_EQ(pair.received.substr(0, 3), "\xA5\x03\x04");
}

TEST_F(vuMeterStreamTest, disabledStreamsCloseTheSocket)
{
    vuMeterStream::stopAll();
    clientPair pair;
    vuMeterStream::start(100, pair.server(), "192.0.2.1");
    EXPECT_TRUE(pair.waitClosed());
    EXPECT_EQ(pair.received, "");
    EXPECT_EQ(vuMeterStream::streamCount(), 0u);
}

TEST_F(vuMeterStreamTest, aClientsCloseEndsItsStream)
{
    testsupport::LogCapture log;
#ifndef _WIN32
    const int before = streamDescriptors();
#endif
    clientPair pair;
    startLevelStream(pair, 10);
    vuMeterStream::setLevels(-1, -1);  // nothing to send: the close is still noticed
    pair.closeClient();
    // A client that closes is no fault: a debug line, no warning.
    EXPECT_TRUE(log.waitFor("D\tmsg:[VUMETERSTREAM] The client closed its stream"));
    log.flush();
    EXPECT_FALSE(log.contains("W\tmsg:"));
#ifndef _WIN32
    // Its socket and wake-up pipe are closed as it ends, before any other
    // request comes to free the stream.
    EXPECT_TRUE(testsupport::waitUntil([before] { return streamDescriptors() == before; }))
        << streamDescriptors() << " open, " << before << " before";
    EXPECT_EQ(vuMeterStream::streamCount(), 1u);
#endif
    // The next start frees the ended stream.
    EXPECT_TRUE(testsupport::waitUntil([] {
        vuMeterStream::start(100, socketOps::ownedSocket(), "");
        return vuMeterStream::streamCount() == 0;
    }));
}

TEST_F(vuMeterStreamTest, theThirtyThirdClientGets503AndStopAllEndsEveryStream)
{
    const int before = streamDescriptors();
    {
        std::vector<std::unique_ptr<clientPair>> pairs;
        for (std::size_t i = 0; i < vuMeterStream::maxStreams; ++i) {
            pairs.emplace_back(new clientPair());
            startLevelStream(*pairs.back(), 60000, "192.0.2." + std::to_string(i / vuMeterStream::perAddressStreams));
        }
        clientPair refused;
        vuMeterStream::start(100, refused.server(), "192.0.2.100");
        EXPECT_TRUE(refused.waitClosed());
        EXPECT_EQ(refused.received.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused.received;
        EXPECT_EQ(vuMeterStream::streamCount(), vuMeterStream::maxStreams);
        vuMeterStream::stopAll();  // wakes the 60 s waits
        EXPECT_EQ(vuMeterStream::streamCount(), 0u);
        for (auto &p : pairs)
            EXPECT_TRUE(p->waitClosed());
    }
    EXPECT_EQ(streamDescriptors(), before);
}

TEST_F(vuMeterStreamTest, oneAddressHoldsItsShareOfTheStreamsAndNoMore)
{
    std::vector<std::unique_ptr<clientPair>> pairs;
    for (std::size_t i = 0; i < vuMeterStream::perAddressStreams; ++i) {
        pairs.emplace_back(new clientPair());
        startLevelStream(*pairs.back(), 100, "192.0.2.7");
    }
    clientPair refused;
    vuMeterStream::start(100, refused.server(), "192.0.2.7");
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_EQ(refused.received.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused.received;
    // Other addresses keep theirs.
    clientPair other;
    startLevelStream(other, 100, "192.0.2.8");
    // A stream that ends gives its share back.
    pairs.back()->closeClient();
    EXPECT_TRUE(testsupport::waitUntil([] {
        vuMeterStream::start(100, socketOps::ownedSocket(), "");
        return vuMeterStream::streamCount() == vuMeterStream::perAddressStreams;
    }));
    clientPair again;
    startLevelStream(again, 100, "192.0.2.7");
}

TEST_F(vuMeterStreamTest, aClientThatTakesNothingEndsAfterThirtySecondsHoweverMuchItsSocketQueues)
{
#ifdef _WIN32
    GTEST_SKIP() << "WinSock does not tell how many bytes the peer has not taken";
#else
    // Time stands but when moved: only the test ends a stalled client.
    manualClock clock;
    scopedClock useIt(clock);
    testsupport::LogCapture log;
    // A TCP client that never reads, with a small receive buffer: its window
    // closes after a few packets, while the station's side of the
    // connection would queue them for minutes before a send blocked.
    const socketOps::ownedSocket listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length), 0);
    socketOps::ownedSocket client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(socketOps::setIntOption(client.get(), SOL_SOCKET, SO_RCVBUF, 1024), 0);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    socketOps::ownedSocket served(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(served.valid());
    socketOps::setNonblock(served.get(), true);
    vuMeterStream::start(10, std::move(served), "127.0.0.1");
    vuMeterStream::setLevels(1, 2);
    EXPECT_TRUE(testsupport::waitUntil([&] {
        clock.advance(1000);
        return log.contains("W\tmsg:[VUMETERSTREAM] The client took nothing for 30 seconds; its stream ends");
    }));
    // The next start frees the ended stream, closing its socket.
    EXPECT_TRUE(testsupport::waitUntil([] {
        vuMeterStream::start(100, socketOps::ownedSocket(), "");
        return vuMeterStream::streamCount() == 0;
    }));
#endif
}

TEST_F(vuMeterStreamTest, aStreamWaitingForRoomEndsOnTheStop)
{
    clientPair pair;
    // The socket is full before the stream has sent a byte: its head waits
    // for room, for a whole period of 60 s unless the stop ends the wait.
    const std::string block(4096, 'x');
    while (socketOps::sendBytes(pair.serverEnd.get(), block.data(), block.size()) > 0) {
    }
    const socketOps::tSOCKET streamEnd = pair.serverEnd.get();
    vuMeterStream::start(60000, pair.server(), "192.0.2.1");
#ifndef _WIN32
    // The stream has made its send buffer small: its thread runs and waits.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        int size = 0;
        socklen_t length = sizeof size;
        return ::getsockopt(streamEnd, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 &&
               size <= 2 * vuMeterStream::sendBufferBytes;
    }));
#else
    (void)streamEnd;
#endif
    auto stopped = std::async(std::launch::async, [] { vuMeterStream::stopAll(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    stopped.wait();
    EXPECT_EQ(vuMeterStream::streamCount(), 0u);
}

namespace {

// Images of 16 bytes each: "IMAGE-<n>" padded with '.'.
std::string imageBytes(int n)
{
    std::string text = "IMAGE-" + std::to_string(n);
    return text + std::string(16 - text.size(), '.');
}

void writeImages(const testsupport::TempDir &dir, int count, const std::string &suffix = "png")
{
    for (int n = 0; n < count; ++n)
        dir.write("vuimage_" + std::to_string(n) + "." + suffix, imageBytes(n));
}

std::string part(const std::string &mime, int n)
{
    return "\r\n--tolmerakind\r\nContent-Type: " + mime + "\r\n\r\n" + imageBytes(n);
}

// Reads until a whole part showing image n has arrived.
bool waitForPart(clientPair &pair, const std::string &mime, int n)
{
    const std::string wanted = part(mime, n);
    return pair.readUntil([&](const std::string &r) { return r.find(wanted) != std::string::npos; });
}

} // namespace

TEST(vuPush, eachChannelShowsTheImageOfItsLevel)
{
    testsupport::TempDir dir;
    writeImages(dir, 101);
    testsupport::LogCapture log;
    VUPush pusher(dir.path() + "/", "png", "image/png");
    EXPECT_TRUE(log.waitFor("[VUPUSH] 101 VU images loaded for left channel"));
    EXPECT_TRUE(log.waitFor("[VUPUSH] 101 VU images loaded for right channel"));
    clientPair left, right;
    pusher.attachLeft(left.server());
    pusher.attachRight(right.server());
    pusher.setLevels(37, 102);
    EXPECT_TRUE(waitForPart(left, "image/png", 37));
    EXPECT_TRUE(waitForPart(right, "image/png", 100));
    EXPECT_EQ(left.received.rfind(imageHead + "\r\n--tolmerakind\r\n", 0), 0u);
    pusher.setLevels(-5, 0);
    EXPECT_TRUE(waitForPart(left, "image/png", 0));

    // A second client closes the first.
    clientPair second;
    pusher.attachLeft(second.server());
    EXPECT_TRUE(left.waitClosed());
    EXPECT_TRUE(waitForPart(second, "image/png", 0));

    // A reload closes the clients; later parts carry the new type, here one
    // longer than the old +200 bytes of room, without being cut.
    const std::string longType = "image/x-" + std::string(292, 'q');
    writeImages(dir, 3, "gif");
    pusher.reload(dir.path() + "/", "gif", longType);
    EXPECT_TRUE(second.waitClosed());
    EXPECT_TRUE(right.waitClosed());
    clientPair third;
    pusher.attachRight(third.server());
    pusher.setLevels(1, 50);
    EXPECT_TRUE(waitForPart(third, longType, 2));

    pusher.detachAll();
    EXPECT_TRUE(third.waitClosed());
}

TEST(vuPush, aChannelWithoutImagesKeepsItsClientAndSendsNothing)
{
    testsupport::TempDir dir;
    dir.write("vuimage_1.png", imageBytes(1));  // no vuimage_0
    VUPush pusher(dir.path() + "/", "png", "image/png");
    clientPair pair;
    pusher.attachLeft(pair.server());
    pusher.setLevels(1, 1);
    EXPECT_FALSE(pair.readBytes(1, std::chrono::milliseconds(1500)));
    EXPECT_FALSE(pair.closed);
}

TEST(vuPush, aSlowClientIsWaitedForAndOneThatTakesNothingEnds)
{
    // Time stands but when moved: only the test ends a stalled client.
    manualClock clock;
    scopedClock useIt(clock);
    testsupport::TempDir dir;
    // A part far larger than the sockets hold: its sends would block.
    const std::string big(8u << 20, 'v');
    dir.write("vuimage_0.png", big);
    testsupport::LogCapture log;
    VUPush pusher(dir.path() + "/", "png", "image/png");
    clientPair pair;
    pusher.attachLeft(pair.server());
    // The client takes it all, slower than the pusher sends it.
    EXPECT_TRUE(pair.readUntil([&](const std::string &r) { return r.find(big) != std::string::npos; },
                               std::chrono::seconds(60)));
    EXPECT_FALSE(pair.closed);
    // Then it takes nothing: once that has lasted the limit, its stream ends.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        clock.advance(1000);
        return log.contains("W\tmsg:[VUPUSH] The client took nothing for 30 seconds; its stream ends");
    }));
    EXPECT_TRUE(pair.waitClosed(std::chrono::seconds(60)));
    log.flush();
    EXPECT_FALSE(log.contains("Socket error"));
}

TEST(vuPush, anUnreadableImageIsSkipped)
{
    // The image is a pipe no one writes, a device (through a link), a folder
    // or a file over the limit: it is skipped at once with a line that says
    // why, the others load.
    testsupport::TempDir files;
    for (const testsupport::refusedFile &f : testsupport::makeRefusedFiles(files, 64u << 20, "", ".png")) {
        SCOPED_TRACE(f.label);
        testsupport::TempDir dir;
        writeImages(dir, 3);
        const std::filesystem::path image = std::filesystem::u8path(dir.file("vuimage_1.png"));
        std::filesystem::remove(image);
        if (f.label == "device")
            std::filesystem::create_symlink(std::filesystem::u8path(f.path), image);
        else
            std::filesystem::rename(std::filesystem::u8path(f.path), image);
        testsupport::LogCapture log;
        VUPush pusher(dir.path() + "/", "png", "image/png");
        EXPECT_TRUE(log.waitFor("[VUPUSH] Bad file " + dir.file("vuimage_1.png") + ": the file " + f.why +
                                "; it is skipped"));
        EXPECT_TRUE(log.waitFor("[VUPUSH] 2 VU images loaded for left channel"));
    }
}
