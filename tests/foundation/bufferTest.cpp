// The linear send buffer: appends, overflow, moves from a ring and partial
// sends.

#include "foundation/buffer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "foundation/circularBuffer.h"

namespace {

typedef buffer<char, ZEV_namespace::mutex> lockedBuffer;

TEST(BufferTest, AppendsUntilFullThenRefusesWholeWrites) {
    lockedBuffer b(8);
    b.writeTHROW("abc", 3);
    b.writeStringTHROW("de");
    EXPECT_EQ(b.stored(), 5u);
    EXPECT_EQ(b.contents(), "abcde");
    try {
        b.writeTHROW("xyzw", 4);
        FAIL() << "no overflow";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "writeTHROW overflow error.");
    }
    EXPECT_EQ(b.contents(), "abcde");
    b.writeTHROW("xyz", 3);
    EXPECT_EQ(b.pending(), 8u);
    b.clear();
    EXPECT_EQ(b.pending(), 0u);
    EXPECT_EQ(b.contents(), "");
}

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
    EXPECT_EQ(b.send(fds[0]), -1);  // nothing pending
    b.writeTHROW("hello", 5);
    EXPECT_EQ(b.send(fds[0]), 5);
    EXPECT_EQ(b.pending(), 0u);
    EXPECT_EQ(b.stored(), 5u);
    char got[8] = {};
    EXPECT_EQ(read(fds[1], got, sizeof got), 5);
    b.writeTHROW("!", 1, true);
    EXPECT_EQ(b.contents(), "hello!");
    close(fds[1]);
    EXPECT_EQ(b.send(fds[0]), -1);  // peer gone: fails, nothing consumed
    EXPECT_EQ(b.pending(), 6u);
    close(fds[0]);
}

} // namespace
