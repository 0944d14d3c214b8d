// The descriptor table: a full table counts as full, the client servers'
// sockets are counted for the admin server's reserve, and a child about to
// run a command closes every inherited descriptor however far the limit was
// raised, by each of its ways.

#include "foundation/descriptorTable.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs body in a child process; its exit status (-1 when it did not exit).
int runInChild(const std::function<int()> &body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool descriptorIsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

} // namespace

TEST(descriptorTable, aFullTableCountsAsFull)
{
    // The child fills its table to a low limit: the listing of the open
    // descriptors cannot be opened then, and the answer is the limit, never
    // "unknown" (which would leave a server its fixed bounds).
    EXPECT_EQ(runInChild([] {
        const rlimit low{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            return 10;
        if (descriptorTable::openCount() >= 64 || descriptorTable::openCount() < 3)
            return 11;
        const int base = ::open("/dev/null", O_RDONLY);
        while (base >= 0 && ::dup(base) >= 0) {
        }
        if (errno != EMFILE)
            return 12;
        return descriptorTable::openCount() == 64 ? 0 : 13;
    }), 0);
}

TEST(descriptorTable, theClientServersSocketsAreCounted)
{
    const std::uint64_t before = descriptorTable::clientSocketsToCome();
    {
        descriptorTable::clientServerRoom dj(32), title(16);
        EXPECT_EQ(descriptorTable::clientSocketsToCome(), before + 48);
        std::vector<descriptorTable::heldClientSocket> held(5);
        EXPECT_EQ(descriptorTable::clientSocketsToCome(), before + 43);
        descriptorTable::heldClientSocket moved(std::move(held.back()));
        held.pop_back();
        EXPECT_EQ(descriptorTable::clientSocketsToCome(), before + 43);
        held.clear();
        EXPECT_EQ(descriptorTable::clientSocketsToCome(), before + 47);
    }
    EXPECT_EQ(descriptorTable::clientSocketsToCome(), before);
}

TEST(descriptorTable, aChildClosesEveryDescriptorUpToTheRaisedLimit)
{
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    const struct {
        const char *way;
        std::function<void(int)> close;
    } ways[] = {
        {"the system's range call or a fallback", [](int first) { descriptorTable::closeFrom(first); }},
        {"the listing", [](int first) {
             if (!descriptorTable::closeListedFrom(first))
                 ::_exit(20);
         }},
        {"one by one", [](int first) { descriptorTable::closeUpToLimitFrom(first); }},
    };
    for (const auto &w : ways) {
        EXPECT_EQ(runInChild([&] {
            // Past the 1,024 and 65,536 a small table has: 2^17 where the
            // hard limit may be raised (as root), else as high as it allows.
            rlimit raised{rlim_t(1) << 17, rlim_t(1) << 17};
            if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
                raised = own;
                raised.rlim_cur = own.rlim_max == RLIM_INFINITY || own.rlim_max > (rlim_t(1) << 17) ? rlim_t(1) << 17
                                                                                                  : own.rlim_max;
                if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
                    return 30;
            }
            int ends[2];
            if (::pipe(ends) != 0)
                return 31;
            std::vector<int> held;
            for (const int end : ends)
                if (end >= 3)
                    held.push_back(end);
            for (const rlim_t at : {rlim_t(1500), rlim_t(70000), raised.rlim_cur - 1})
                if (at < raised.rlim_cur && ::dup2(ends[0], static_cast<int>(at)) >= 0)
                    held.push_back(static_cast<int>(at));
            w.close(3);
            for (const int fd : held)
                if (descriptorIsOpen(fd))
                    return 40;
            // Standard output and error stay.
            return descriptorIsOpen(1) && descriptorIsOpen(2) ? 0 : 41;
        }), 0) << w.way;
    }
}
