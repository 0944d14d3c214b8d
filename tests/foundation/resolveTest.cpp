// Name lookups: a stop ends the wait for a lookup that never answers, and
// the lookup given up ends later on its own without harm.

#include "foundation/socketOps.h"
#include "foundation/socketSystem.h"
#include "foundation/stopFlag.h"

#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A lookup that answers only once its gate is opened, as name servers that
// are down never do.
struct gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    bool left = false;
};

socketOps::resolverFunction heldLookup(const std::shared_ptr<gate> &g)
{
    return [g](std::string &address, const std::string &, int32_t) {
        std::unique_lock<std::mutex> held(g->lock);
        g->entered = true;
        g->changed.notify_all();
        g->changed.wait(held, [&] { return g->open; });
        address = "192.0.2.7";
        g->left = true;
        g->changed.notify_all();
        return 0;
    };
}

struct stopFlagReset {
    ~stopFlagReset() { setStopFlag(false); }
};

TEST(resolve, AStopEndsTheWaitForALookupThatNeverAnswers)
{
    stopFlagReset reset;
    const auto g = std::make_shared<gate>();
    std::atomic<bool> returned{false};
    int code = 0;
    std::string address = "stale";
    std::thread asker([&] {
        code = socketOps::resolveWith(heldLookup(g), address, "radio.example", 8000);
        returned = true;
    });
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const std::lock_guard<std::mutex> held(g->lock);
        return g->entered;
    }));
    EXPECT_FALSE(returned.load());
    setStopFlag(true);
    EXPECT_TRUE(testsupport::waitUntil([&] { return returned.load(); }));
    asker.join();
    EXPECT_EQ(code, EAI_AGAIN);
    EXPECT_EQ(address, "");

    // The lookup given up ends when its name server answers, into state it
    // shares with no one any more.
    {
        const std::lock_guard<std::mutex> held(g->lock);
        g->open = true;
        g->changed.notify_all();
    }
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const std::lock_guard<std::mutex> held(g->lock);
        return g->left;
    }));

    // A stop already under way asks nothing.
    const auto unused = std::make_shared<gate>();
    EXPECT_EQ(socketOps::resolveWith(heldLookup(unused), address, "radio.example", 0), EAI_AGAIN);
    EXPECT_FALSE(unused->entered);
}

TEST(resolve, ALookupThatAnswersGivesItsAddress)
{
    const auto g = std::make_shared<gate>();
    g->open = true;
    std::string address;
    EXPECT_EQ(socketOps::resolveWith(heldLookup(g), address, "radio.example", 0), 0);
    EXPECT_EQ(address, "192.0.2.7");
    EXPECT_EQ(socketOps::resolve(address, "127.0.0.1", 80), 0);
    EXPECT_EQ(address, "127.0.0.1");
}

} // namespace
