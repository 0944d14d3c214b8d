// The linear send buffer: appends, overflow, moves from a ring and partial
// sends.

#include "foundation/buffer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <string>

#include "foundation/circularBuffer.h"
#include "support/testSupport.h"

namespace {

// The mutex-guarded buffer; the nullLock buffers below are used from one thread only.
typedef buffer<char, ZEV_namespace::mutex> lockedBuffer;

TEST(BufferTest, AppendsUntilFullThenRefusesWholeWrites) {
    lockedBuffer b(8);
    b.writeTHROW("abc", 3);
    b.writeStringTHROW("de");
    EXPECT_EQ(b.stored(), 5u);
    EXPECT_EQ(b.contents(), "abcde");
    try {
        // 5 stored plus 4 is 9, over the capacity of 8, so the write is refused as a whole and
        // nothing of it lands, as the next check shows.
        b.writeTHROW("xyzw", 4);
        FAIL() << "no overflow";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "writeTHROW overflow error.");
    }
    EXPECT_EQ(b.contents(), "abcde");
    b.writeTHROW("xyz", 3);
    // Nothing has been sent yet, so pending equals everything stored: 5 earlier plus 3 that
    // exactly fill the 8 places.
    EXPECT_EQ(b.pending(), 8u);
    b.clear();
    EXPECT_EQ(b.pending(), 0u);
    EXPECT_EQ(b.contents(), "");
}

// The ring holds 10; the first move asks for 4 with 6 free and takes 4; the second asks for 5 with
// only 2 free and takes 2, leaving 10 - 6 = 4 in the ring.
TEST(BufferTest, MovesFromARingOnlyWhatFits) {
    buffer<char, nullLock> b(6);
    circularBuffer<char, nullLock> ring(16);
    ring.write("0123456789", 10);
    EXPECT_EQ(b.appendFromRing(ring, 4), 4u);
    EXPECT_EQ(b.appendFromRing(ring, 5), 2u);
    EXPECT_EQ(b.contents(), "012345");
    EXPECT_EQ(ring.stored(), 4u);
}

TEST(BufferTest, SendAdvancesByWhatTheSocketTookAndResetReadRewinds) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    lockedBuffer b(64);
    // With nothing pending, send reports -1 and touches no socket data.
    EXPECT_EQ(b.send(fds[0]), -1);  // nothing pending
    b.writeTHROW("hello", 5);
    EXPECT_EQ(b.send(fds[0]), 5);
    // A full send empties pending while stored still counts the 5 bytes: sent data stays in the
    // buffer until a clear.
    EXPECT_EQ(b.pending(), 0u);
    EXPECT_EQ(b.stored(), 5u);
    char got[8] = {};
    EXPECT_EQ(read(fds[1], got, sizeof got), 5);
    // The true argument rewinds the read index along with the append: contents shows the sent
    // "hello" again and pending, unchanged by the failed send below, becomes 6.
    b.writeTHROW("!", 1, true);
    EXPECT_EQ(b.contents(), "hello!");
    close(fds[1]);
    EXPECT_EQ(b.send(fds[0]), -1);  // peer gone: fails, nothing consumed
    EXPECT_EQ(b.pending(), 6u);
    close(fds[0]);
}

TEST(BufferTest, EdgeCasesOfWritesAndClear) {
    buffer<char, nullLock> b(10);
    // Filling exactly the free space is allowed; only a write past it throws.
    b.writeTHROW("0123456789", 10);  // exactly the free space
    EXPECT_EQ(b.freeSpace(), 0u);
    // thrownText yields the message of what the lambda throws; the refused byte leaves the
    // contents as they were.
    EXPECT_EQ(testsupport::thrownText([&] { b.writeTHROW("x", 1); }), "writeTHROW overflow error.");
    EXPECT_EQ(b.contents(), "0123456789");

    b.clear();
    EXPECT_EQ(b.freeSpace(), 10u);
    b.writeTHROW("abc", 3);
    std::string out;
    b.contents(out);
    EXPECT_EQ(out, "abc");
    // write truncates: 100 elements into 7 free places copy 7.
    const std::string hundred(100, 'z');
    // Unlike writeTHROW, write copies what fits and returns that count, so a full buffer returns 0
    // rather than throwing.
    EXPECT_EQ(b.write(hundred.data(), hundred.size()), 7u);
    EXPECT_EQ(b.freeSpace(), 0u);
    EXPECT_EQ(b.write("q", 1), 0u);
    EXPECT_EQ(b.stored(), 10u);
}

// Small socket buffers and a non-blocking send end make the 262144-byte payload (1 << 18) too big
// for one send, so send must stop part way and later resume.
TEST(BufferTest, PartialSendsResumeAtTheReadIndexAndWouldBlockResendsTheSameBytes) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const int flags = fcntl(fds[0], F_GETFL);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, flags | O_NONBLOCK), 0);

    std::string data(1 << 18, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    buffer<char, nullLock> b(data.size());
    b.writeTHROW(data.data(), data.size());

    // Fill the socket until it would block: the read index stays where it is.
    std::size_t sent = 0;
    int n = 0;
    // Sends until one returns 0 or less; the errno check below requires that stop to be a
    // would-block, not an error.
    while ((n = b.send(fds[0])) > 0)
        sent += static_cast<std::size_t>(n);
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    ASSERT_GT(sent, 0u);
    ASSERT_LT(sent, data.size());
    EXPECT_EQ(b.pending(), data.size() - sent);
    EXPECT_EQ(b.contents(), data.substr(sent));
    // The buffer's capacity equals the payload size, and sent space is not reused before a clear,
    // so no space frees up.
    EXPECT_EQ(b.freeSpace(), 0u);  // sent space is not free before a clear

    // Drain while sending the rest: the peer gets every byte once, in order.
    std::string got;
    char chunk[8192];
    // Reading the peer end makes room in the socket, so each round's send moves more of the
    // pending bytes; the read end stays blocking and returns at least one byte per loop.
    while (got.size() < data.size()) {
        if (b.pending() > 0)
            (void)b.send(fds[0]);
        const ssize_t r = read(fds[1], chunk, sizeof chunk);
        ASSERT_GT(r, 0);
        got.append(chunk, static_cast<std::size_t>(r));
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(b.pending(), 0u);
    EXPECT_EQ(b.send(fds[0]), -1);  // nothing pending
    close(fds[0]);
    close(fds[1]);
}

} // namespace
