// The watch on a stream's server: from the windows the server advertises it
// tells how long the server has read nothing, the same at any bit rate, and
// never takes a server that reads for one that stalls.

#include "broadcast/serverReadWatch.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <vector>

#include "foundation/descriptorOwner.h"
#include "support/testSupport.h"

namespace {

constexpr int64_t limitMs = 15000;

// Looks every third of a second at a server whose window starts at `window`
// and changes by `perLook` bytes at each look (negative: it closes), never
// below 0; returns the time of the look at which the watch says the server
// has read nothing for limitMs, or -1 when it never does within `seconds`.
int64_t stalledAt(uint32_t window, int64_t perLook, uint64_t bytesPerSecond, int seconds) {
    serverReadWatch watch;
    int64_t w = window;
    for (int64_t t = 0; t <= seconds * 1000; t += 333) {
        watch.observe(t, static_cast<uint32_t>(w), bytesPerSecond);
        if (watch.millisecondsLeft(t, limitMs) == 0)
            return t;
        w = std::max<int64_t>(w + perLook, 0);
    }
    return -1;
}

// A server that reads nothing closes its window by what it is sent: the
// watch sees it a second of the stream later and counts the limit from its
// last open window, at a slow and at a fast rate alike, where the server's
// buffer (80 KiB here) would hold 20 s of the slow stream and 2 s of the fast.
// A server with a small buffer, whose whole window is less than a second of
// the stream, is seen once its window is shut.
TEST(serverReadWatchTest, AServerThatReadsNothingIsSeenAfterTheLimitAtAnyRate)
{
    struct Case {
        uint32_t window;
        uint64_t bytesPerSecond;
        int64_t closedPerLook;  // the window shrinks by less than the audio sent
    };
    const Case cases[] = {
        {81920, 4000, -800}, {81920, 16000, -3200}, {81920, 40000, -8000}, {8192, 16000, -3200}, {12000, 40000, -8000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.window);
        const int64_t at = stalledAt(c.window, c.closedPerLook, c.bytesPerSecond, 60);
        EXPECT_GE(at, limitMs) << c.bytesPerSecond;
        EXPECT_LE(at, limitMs + 3000) << c.bytesPerSecond << " bytes a second";
    }
}

TEST(serverReadWatchTest, AServerThatReadsIsNeverTakenForOneThatStalls)
{
    // Its window stays open, or closes and opens again within the limit.
    EXPECT_EQ(stalledAt(81920, 0, 4000, 120), -1) << "open all along";
    serverReadWatch watch;
    uint32_t window = 81920;
    for (int64_t t = 0; t <= 120000; t += 500) {
        // Closes by 10 KB over 5 s, then reads all it holds at once.
        window = (t % 5000 == 0) ? 81920 : window - 1000;
        watch.observe(t, window, 1000);
        EXPECT_NE(watch.millisecondsLeft(t, limitMs), 0) << t;
    }
    // Reading less than the rate: it closes, and opens a little now and then.
    serverReadWatch slow;
    window = 81920;
    for (int64_t t = 0; t <= 120000; t += 500) {
        window = (t % 4000 == 0) ? window + 500 : (window > 1000 ? window - 1000 : 0);
        slow.observe(t, window, 4000);
        EXPECT_NE(slow.millisecondsLeft(t, limitMs), 0) << t;
    }
}

TEST(serverReadWatchTest, ANewConnectionStartsAsReading)
{
    serverReadWatch watch;
    EXPECT_EQ(watch.millisecondsLeft(0, limitMs), -1) << "nothing known";
    watch.observe(0, 65536, 16000);
    watch.observe(1000, 20000, 16000);
    EXPECT_EQ(watch.millisecondsLeft(1000, limitMs), 14000);
    EXPECT_EQ(watch.millisecondsLeft(20000, limitMs), 0);
    watch.restart();
    EXPECT_EQ(watch.millisecondsLeft(20000, limitMs), -1);
    watch.observe(20000, 0, 16000);
    EXPECT_EQ(watch.millisecondsLeft(40000, limitMs), -1) << "a first look tells nothing yet";
}

// After a spell with nothing to send the server had nothing new to read, and
// the first window seen may still be the one from before the spell: the
// count starts again rather than dropping the server at its first look.
TEST(serverReadWatchTest, APauseInSendingStartsTheCountAgain)
{
    serverReadWatch watch;
    watch.sent(0);
    watch.observe(0, 65536, 16000);
    watch.sent(300);
    watch.observe(300, 40000, 16000);
    ASSERT_EQ(watch.millisecondsLeft(300, limitMs), 14700);
    // Thirty seconds without audio; then the sender goes on.
    watch.sent(30300);
    watch.observe(30300, 40000, 16000);
    EXPECT_EQ(watch.millisecondsLeft(30300, limitMs), 15000);
    for (int64_t t = 30600; t < 45300; t += 300) {
        watch.sent(t);
        watch.observe(t, 40000, 16000);
        ASSERT_GT(watch.millisecondsLeft(t, limitMs), 0) << t;
    }
    // Sends a third of a second apart are no pause: the limit runs out.
    watch.sent(45300);
    watch.observe(45300, 40000, 16000);
    EXPECT_EQ(watch.millisecondsLeft(45300, limitMs), 0);
}

#ifdef __linux__
// The window is read from the system on a real connection, where the answer
// holds it: a server on loopback that has taken some bytes and read none
// still shows a window. An emulator that hands on only the start of the
// answer (qemu gives four bytes of TCP_INFO) tells no window: the short
// answer is not read as a shut window, which would drop every server after
// the limit, the ones that read too.
TEST(serverReadWatchTest, TheWindowIsToldWhereTheSystemsAnswerHoldsIt) {
    const ownedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.valid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length), 0);
    const ownedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client.valid());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const ownedFd server(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(server.valid());
    const std::vector<char> bytes(1000, 'x');
    ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));

    uint32_t window = 12345;
    const bool told = serverReadWatch::serverWindow(static_cast<socketOps::tSOCKET>(client.get()), window);
    if (testsupport::emulated()) {
        EXPECT_FALSE(told) << "a window of " << window << " bytes";
    } else {
        ASSERT_TRUE(told);
        EXPECT_GT(window, 0u);
    }
}
#endif

} // namespace
