// The watch on a stream's server: from the windows the server advertises and
// the bytes it acknowledges it tells how long the server has read nothing,
// the same at any bit rate, and never takes a server that reads for one that
// stalls, whatever its window does meanwhile.

#include "broadcast/serverReadWatch.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <functional>
#include <vector>

#include "foundation/descriptorOwner.h"
#include "support/testSupport.h"

namespace {

constexpr int64_t limitMs = 15000;
constexpr int64_t lookMs = 333;   // the sender sends, and looks, every third of a second
constexpr int64_t runMs = 120000;

// What the server's side shows at a look.
using side = serverReadWatch::side;

// The audio sent up to and with the look at t, in thirds of a second.
uint64_t sentAt(int64_t t, uint64_t bytesPerSecond) {
    return (static_cast<uint64_t>(t / lookMs) + 1) * (bytesPerSecond / 3);
}

// A window as a server's system advertises it: in whole units of its scale
// (512 bytes, the scale of a server whose buffer may grow to 32 MiB).
uint32_t scaled(int64_t window) {
    return static_cast<uint32_t>(std::max<int64_t>(window, 0) / 512 * 512);
}

// A server with a window of `widest` bytes that reads all it is sent as it
// comes until stopMs, then nothing: what it takes stays in its buffer and
// closes the window by closingQuarters quarters of it (4: by all of it, as
// the edge it advertised stays; 3: by three quarters, as a system that grows
// its buffer while data comes, seen at 32 kbit/s on a loopback), down to a
// shut window, after which nothing more is acknowledged.
side stopsReadingAt(int64_t t, int64_t stopMs, int64_t widest, uint64_t bytesPerSecond, int64_t closingQuarters) {
    const uint64_t sent = sentAt(t, bytesPerSecond);
    if (t < stopMs)
        return {scaled(widest), sent};
    const uint64_t readUpTo = stopMs <= 0 ? 0 : sentAt(stopMs - 1, bytesPerSecond);
    const int64_t room = widest * 4 / closingQuarters;  // what the buffer takes before the window shuts
    const int64_t held = std::min<int64_t>(static_cast<int64_t>(sent - readUpTo), room);
    return {scaled(widest - held * closingQuarters / 4), readUpTo + static_cast<uint64_t>(held)};
}

// A server with a buffer of `widest` bytes that takes perSecond bytes a
// second out of it, as steadily as its system shows it: its window closes by
// what stays, never opening, and once it is shut only what the server takes
// is acknowledged.
side readsAtMost(int64_t t, int64_t widest, uint64_t bytesPerSecond, uint64_t perSecond) {
    const uint64_t sent = sentAt(t, bytesPerSecond);
    const uint64_t read = std::min<uint64_t>(static_cast<uint64_t>(t) * perSecond / 1000, sent);
    const uint64_t held = std::min<uint64_t>(sent - read, static_cast<uint64_t>(widest));
    return {scaled(widest - static_cast<int64_t>(held)), read + held};
}

struct trace {
    const char *name;
    uint64_t bytesPerSecond;
    std::function<side(int64_t t)> at;
};

// The server of `base`, whose system from fromMs for forMs (for ever when
// forMs < 0) throws away what arrives, its memory for the connection being
// full: the sender retransmits with back-off, nothing more is acknowledged
// and the window stays as it last showed. What the server read meanwhile
// shows with the first acknowledgement after.
std::function<side(int64_t t)> retransmittingInto(std::function<side(int64_t t)> base, int64_t fromMs,
                                                  int64_t forMs) {
    return [=](int64_t t) {
        if (t < fromMs || (forMs >= 0 && t >= fromMs + forMs))
            return base(t);
        side s = base(fromMs - 1);
        s.retransmitting = true;
        return s;
    };
}

// Looks at the trace every third of a second, the sender having sent its
// audio just before; returns the time of the look at which the watch says
// the server has read nothing for limitMs, or -1 when it never does.
int64_t stalledAt(const trace &tr) {
    serverReadWatch watch;
    for (int64_t t = 0; t <= runMs; t += lookMs) {
        watch.sent(t);
        watch.observe(t, tr.at(t), tr.bytesPerSecond);
        if (watch.millisecondsLeft(t, limitMs) == 0)
            return t;
    }
    return -1;
}

// Servers that read: at the stream's rate, with windows that stay, wander
// or step to a narrower width and stay there, that read in bursts or more
// slowly than the stream comes. None is ever taken for one that stalls.
TEST(serverReadWatchTest, AServerThatReadsIsNeverTakenForOneThatStalls)
{
    const trace traces[] = {
        {"32 kbit/s, the window open all along", 4000,
         [](int64_t t) { return side{79872, sentAt(t, 4000)}; }},
        // Seen on a healthy server on a busy machine: the window wanders by
        // a few KiB, and stays 4 KiB below the widest it showed for longer
        // than the limit.
        {"32 kbit/s, the window wandering a few KiB below its widest", 4000,
         [](int64_t t) {
             const int64_t phase = (t / 1000) % 40;
             const uint32_t window = phase < 2 ? 83968 : phase < 22 ? 79872 : 79872 + 1024 * (phase % 3);
             return side{window, sentAt(t, 4000)};
         }},
        // The server makes its buffer smaller 10 s into the connection: its
        // system keeps the edge it advertised, so the window closes by what
        // arrives, then stays at its new width.
        {"32 kbit/s, a buffer made smaller while reading", 4000,
         [](int64_t t) {
             const int64_t sinceShrink = std::max<int64_t>(t - 10000, 0);
             return side{scaled(std::max<int64_t>(80896 - sinceShrink * 4000 * 3 / 4 / 1000, 73728)),
                         sentAt(t, 4000)};
         }},
        // A server starved of its cores for 5 s in every 12 reads nothing
        // then, and all it holds once it runs again.
        {"32 kbit/s, reading in bursts", 4000,
         [](int64_t t) {
             const int64_t cycle = t % 12000;
             const int64_t held = cycle < 5000 ? (cycle + lookMs) * 4000 / 1000 : 0;
             return side{scaled(81920 - held * 3 / 4), sentAt(t, 4000)};
         }},
        // Reading less than the rate: the window closes, and opens a little
        // now and then.
        {"32 kbit/s, reading more slowly than the stream", 4000,
         [](int64_t t) {
             const int64_t n = t / lookMs;
             return side{scaled(std::max<int64_t>(81920 - n * 600 + (n / 12) * 6000, 0)), sentAt(t, 4000)};
         }},
        // Half the stream: the window closes by the half it does not take,
        // at every look, then stays shut but for what it takes.
        {"32 kbit/s, reading half the stream", 4000,
         [](int64_t t) { return readsAtMost(t, 81920, 4000, 2000); }},
        {"128 kbit/s, reading half the stream", 16000,
         [](int64_t t) { return readsAtMost(t, 131072, 16000, 8000); }},
        // Taking everything while the window closes a few hundred bytes a
        // second (a system that counts more against the buffer over time).
        {"32 kbit/s, the window closing 600 bytes a second", 4000,
         [](int64_t t) { return side{scaled(81920 - t * 600 / 1000), sentAt(t, 4000)}; }},
        // A full-speed server slowed by a busy machine: it falls behind by a
        // twentieth of the stream, so its window closes a little at every
        // comparison while it takes nearly all.
        {"32 kbit/s, a full-speed reader slowed", 4000,
         [](int64_t t) {
             const uint64_t sent = sentAt(t, 4000);
             const uint64_t read = static_cast<uint64_t>(t - std::min<int64_t>(t / 20, 20000)) * 4000 / 1000;
             return side{scaled(81920 - static_cast<int64_t>(sent - read)), sent};
         }},
        {"320 kbit/s, the window wandering by a third of a second", 40000,
         [](int64_t t) { return side{scaled(131072 - (t / lookMs % 3) * 13333), sentAt(t, 40000)}; }},
    };
    for (const trace &tr : traces) {
        SCOPED_TRACE(tr.name);
        EXPECT_EQ(stalledAt(tr), -1);
    }
}

// A server that reads nothing is seen after the limit at a slow and at a
// fast rate alike, where its buffer (80 KiB here) would take 27 s of the
// slow stream before its window shut, and 3 s of the fast. The count runs
// from the last comparison that showed the server reading, which may be up
// to a step of the stream (a second of it) before it stopped.
TEST(serverReadWatchTest, AServerThatReadsNothingIsSeenAfterTheLimitAtAnyRate)
{
    struct stopCase {
        trace tr;
        int64_t stopMs;
    };
    const auto stopping = [](const char *name, int64_t stopMs, int64_t widest, uint64_t bytesPerSecond,
                             int64_t closingQuarters) {
        return stopCase{{name, bytesPerSecond,
                         [=](int64_t t) {
                             return stopsReadingAt(t, stopMs, widest, bytesPerSecond, closingQuarters);
                         }},
                        stopMs};
    };
    const stopCase cases[] = {
        stopping("32 kbit/s from the start", 0, 81920, 4000, 3),
        stopping("32 kbit/s after 20 s of reading", 20000, 81920, 4000, 3),
        stopping("32 kbit/s after 20 s, the window closing by all", 20000, 81920, 4000, 4),
        stopping("128 kbit/s from the start", 0, 81920, 16000, 3),
        stopping("128 kbit/s after 20 s of reading", 20000, 81920, 16000, 3),
        stopping("128 kbit/s after 20 s, the window closing by all", 20000, 131072, 16000, 4),
        stopping("320 kbit/s after 20 s of reading", 20000, 81920, 40000, 3),
        stopping("320 kbit/s after 20 s, the window closing by all", 20000, 262144, 40000, 4),
        // A small buffer's whole window is less than a second of the stream.
        stopping("128 kbit/s, an 8 KiB window", 0, 8192, 16000, 3),
        stopping("32 kbit/s, a window shut from the start", 0, 0, 4000, 4),
    };
    for (const stopCase &c : cases) {
        SCOPED_TRACE(c.tr.name);
        const int64_t at = stalledAt(c.tr);
        EXPECT_GE(at, c.stopMs + limitMs - 1500);
        EXPECT_LE(at, c.stopMs + limitMs + 3000);
    }
}

// While the sender retransmits into a server whose system throws away what
// arrives, nothing is known of what the server reads: a server that reads
// half the stream acknowledges nothing for 9 to 14 s at a time, and is not
// taken for a stopped one. A stopped server into which the sender
// retransmits is seen after the longer limit, and one whose window has shut
// (the sender probing it, no retransmission) after the usual one, also when
// the sender retransmitted into it before.
TEST(serverReadWatchTest, ARetransmittingServerIsGivenTheLongerLimitAndAShutWindowTheUsualOne)
{
    constexpr int64_t longMs = serverReadWatch::retransmittingLimitMs;
    const auto halfReader = [](int64_t t) { return readsAtMost(t, 81920, 4000, 2000); };
    const trace readers[] = {
        {"32 kbit/s, half the stream, 14 s of back-off", 4000, retransmittingInto(halfReader, 20000, 14000)},
        {"32 kbit/s, half the stream, back-off of 9, 14 and 14 s", 4000,
         retransmittingInto(retransmittingInto(retransmittingInto(halfReader, 20000, 9000), 45000, 14000), 70000,
                            14000)},
        {"32 kbit/s, half the stream, 14 s of back-off once the window is shut", 4000,
         retransmittingInto(halfReader, 60000, 14000)},
        {"128 kbit/s, half the stream, 14 s of back-off", 16000,
         retransmittingInto([](int64_t t) { return readsAtMost(t, 131072, 16000, 8000); }, 5000, 14000)},
    };
    for (const trace &tr : readers) {
        SCOPED_TRACE(tr.name);
        EXPECT_EQ(stalledAt(tr), -1);
    }

    struct stopCase {
        trace tr;
        int64_t earliestMs;
        int64_t latestMs;
    };
    const auto stopped = [](int64_t stopMs, uint64_t bytesPerSecond) {
        return [=](int64_t t) { return stopsReadingAt(t, stopMs, 81920, bytesPerSecond, 3); };
    };
    const stopCase stops[] = {
        // Stopped at 20 s; its system's memory full 2 s later, for good.
        {{"32 kbit/s, back-off from 2 s after the stop", 4000, retransmittingInto(stopped(20000, 4000), 22000, -1)},
         20000 + longMs - 1500, 20000 + longMs + 3000},
        {{"128 kbit/s, back-off from the stop", 16000, retransmittingInto(stopped(20000, 16000), 20000, -1)},
         20000 + longMs - 1500, 20000 + longMs + 3000},
        {{"320 kbit/s, back-off from the stop", 40000, retransmittingInto(stopped(20000, 40000), 20000, -1)},
         20000 + longMs - 1500, 20000 + longMs + 3000},
        // The back-off ends 25 s after the stop, the window shut: the usual
        // limit has long run out.
        {{"32 kbit/s, back-off ending in a shut window", 4000, retransmittingInto(stopped(20000, 4000), 22000, 23000)},
         45000, 45000 + lookMs},
        // A reader that went through a back-off and then stopped: its window
        // shuts, and the usual limit holds.
        {{"32 kbit/s, back-off while reading, then stopped", 4000,
          retransmittingInto(stopped(40000, 4000), 20000, 14000)},
         40000 + limitMs - 1500, 40000 + limitMs + 3000},
        {{"32 kbit/s, a window shut from the start", 4000,
          [](int64_t t) { return stopsReadingAt(t, 0, 0, 4000, 4); }},
         limitMs - 1500, limitMs + 3000},
    };
    for (const stopCase &c : stops) {
        SCOPED_TRACE(c.tr.name);
        const int64_t at = stalledAt(c.tr);
        EXPECT_GE(at, c.earliestMs);
        EXPECT_LE(at, c.latestMs);
    }
}

TEST(serverReadWatchTest, ANewConnectionStartsAsReading)
{
    serverReadWatch watch;
    EXPECT_EQ(watch.millisecondsLeft(0, limitMs), -1) << "nothing known";
    watch.observe(0, {65536, 0}, 16000);
    // A step of the stream went into the buffer and stayed there.
    watch.observe(1000, {40000, 16000}, 16000);
    EXPECT_EQ(watch.millisecondsLeft(1000, limitMs), 14000);
    EXPECT_EQ(watch.millisecondsLeft(20000, limitMs), 0);
    watch.restart();
    EXPECT_EQ(watch.millisecondsLeft(20000, limitMs), -1);
    watch.observe(20000, {0, 0}, 16000);
    EXPECT_EQ(watch.millisecondsLeft(20000, limitMs), 15000) << "the count starts with the first look";
}

// After a spell with nothing to send the server had nothing new to read: the
// count starts again rather than dropping the server at its first look.
TEST(serverReadWatchTest, APauseInSendingStartsTheCountAgain)
{
    // The window is shut and nothing is acknowledged, but audio goes on.
    serverReadWatch watch;
    watch.sent(0);
    watch.observe(0, {0, 5000}, 16000);
    watch.sent(300);
    watch.observe(300, {0, 5000}, 16000);
    ASSERT_EQ(watch.millisecondsLeft(300, limitMs), 14700);
    // Thirty seconds without audio; then the sender goes on.
    watch.sent(30300);
    watch.observe(30300, {0, 5000}, 16000);
    EXPECT_EQ(watch.millisecondsLeft(30300, limitMs), 15000);
    for (int64_t t = 30600; t < 45300; t += 300) {
        watch.sent(t);
        watch.observe(t, {0, 5000}, 16000);
        ASSERT_GT(watch.millisecondsLeft(t, limitMs), 0) << t;
    }
    // Sends a third of a second apart are no pause: the limit runs out.
    watch.sent(45300);
    watch.observe(45300, {0, 5000}, 16000);
    EXPECT_EQ(watch.millisecondsLeft(45300, limitMs), 0);
}

#ifdef __linux__
// The window and the bytes acknowledged are read from the system on a real
// connection, where the answer holds them: a server on loopback that has
// taken some bytes and read none still shows a window, and acknowledges
// them. An emulator that hands on only the start of the answer (qemu gives
// four bytes of TCP_INFO) tells nothing: the short answer is not read as a
// shut window, which would drop every server after the limit, the ones that
// read too.
// A connection on loopback: the client sends, the server reads only if the
// test does. receiveBuffer > 0 sets the server's buffer.
struct loopbackPair {
    ownedFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ownedFd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ownedFd server;

    bool open(int receiveBuffer = 0) {
        if (!listener.valid() || !client.valid())
            return false;
        if (receiveBuffer > 0 &&
            ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener.get(), 1) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
            ::connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return false;
        server = ownedFd(::accept(listener.get(), nullptr, nullptr));
        return server.valid();
    }
};

TEST(serverReadWatchTest, TheServersSideIsToldWhereTheSystemsAnswerHoldsIt) {
    loopbackPair pair;
    ASSERT_TRUE(pair.open());
    const std::vector<char> bytes(1000, 'x');
    ASSERT_EQ(::send(pair.client.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));

    const auto s = static_cast<socketOps::tSOCKET>(pair.client.get());
    side seen{12345, 0, true};
    const bool told = serverReadWatch::serverSide(s, seen);
    if (testsupport::emulated()) {
        EXPECT_FALSE(told) << "a window of " << seen.window << " bytes";
        return;
    }
    ASSERT_TRUE(told);
    EXPECT_GT(seen.window, 0u);
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return serverReadWatch::serverSide(s, seen) && seen.acknowledged >= bytes.size();
    })) << seen.acknowledged << " bytes acknowledged";
    EXPECT_FALSE(seen.retransmitting) << "everything was acknowledged";
}

// A server that reads nothing shuts its window; the sender then probes it
// with a back-off of its own, which the system counts as it counts a
// retransmission's. That is no retransmission: the server keeps the usual
// limit.
TEST(serverReadWatchTest, AShutWindowThatTheSenderProbesIsNoRetransmission) {
    if (testsupport::emulated())
        GTEST_SKIP() << "the system's answer is not passed on whole";
    loopbackPair pair;
    ASSERT_TRUE(pair.open(4096));
    const std::vector<char> bytes(4096, 'x');
    const auto probing = [&] {
        while (::send(pair.client.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
        struct tcp_info info {};
        socklen_t length = sizeof info;
        return ::getsockopt(pair.client.get(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
               info.tcpi_snd_wnd == 0 && info.tcpi_backoff > 0;
    };
    ASSERT_TRUE(testsupport::waitUntil(probing)) << "the window never shut";
    serverReadWatch::side seen;
    ASSERT_TRUE(serverReadWatch::serverSide(static_cast<socketOps::tSOCKET>(pair.client.get()), seen));
    EXPECT_EQ(seen.window, 0u);
    EXPECT_FALSE(seen.retransmitting);
}
#endif

} // namespace
