// The descriptor owner closes exactly what it owns: on destruction, on reset
// and on move-assignment, never after a move or a release.

#include "foundation/descriptorOwner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The two ends of a fresh pipe.
struct pipeEnds {
    int read = -1;
    int write = -1;
    pipeEnds()
    {
        int fds[2];
        if (::pipe(fds) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
};

TEST(DescriptorOwnerTest, ClosesWhatItOwnsExactlyOnce)
{
    const pipeEnds p;
    ASSERT_TRUE(isOpen(p.read) && isOpen(p.write));
    {
        ownedFd a(p.read);
        ownedFd b(std::move(a));
        EXPECT_FALSE(a.valid()) << "a moved-from owner owns nothing";
        EXPECT_EQ(b.get(), p.read);
        EXPECT_TRUE(isOpen(p.read));
    }
    EXPECT_FALSE(isOpen(p.read)) << "closed when the last owner went";

    ownedFd w(p.write);
    const pipeEnds q;
    w = ownedFd(q.read);
    EXPECT_FALSE(isOpen(p.write)) << "move-assignment closes the old descriptor";
    EXPECT_TRUE(isOpen(q.read));
    const int given = w.release();
    EXPECT_EQ(given, q.read);
    EXPECT_FALSE(w.valid());
    w.reset();
    EXPECT_TRUE(isOpen(q.read)) << "a released descriptor is the caller's";
    w.reset(q.read);
    w.reset(q.write);
    EXPECT_FALSE(isOpen(q.read));
    EXPECT_TRUE(isOpen(q.write));
}

} // namespace
