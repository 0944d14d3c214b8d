// The brute-force limit on logins on a manual clock: ten failures within a
// minute hold an address for a minute, one line says so, other addresses go
// on, and the count starts afresh; and the per-address connection shares.

#include "foundation/addressShares.h"
#include "foundation/clock.h"
#include "foundation/loginLimiter.h"

#include <gtest/gtest.h>

#include <string>

#include "support/logCapture.h"

namespace {

std::size_t linesWith(const testsupport::LogCapture &log, const std::string &text)
{
    std::size_t n = 0;
    for (const std::string &line : log.lines())
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST(loginLimiter, tenFailuresWithinAMinuteHoldTheAddressForTheNextMinute)
{
    manualClock clock;
    scopedClock useIt(clock);
    testsupport::LogCapture log;
    loginLimiter limiter("[TEST]");
    const std::string guesser = "192.0.2.7", other = "198.51.100.1";

    for (int i = 0; i < loginLimiter::maxFailures - 1; ++i) {
        limiter.failed(guesser);
        clock.advance(5000);
    }
    EXPECT_FALSE(limiter.held(guesser));
    limiter.failed(other);
    limiter.failed(guesser);
    EXPECT_TRUE(limiter.held(guesser));
    EXPECT_FALSE(limiter.held(other));

    // Failures while held are not counted; the hold ends a minute on.
    clock.advance(loginLimiter::holdMs - 1);
    limiter.failed(guesser);
    EXPECT_TRUE(limiter.held(guesser));
    clock.advance(1);
    EXPECT_FALSE(limiter.held(guesser));
    // The count starts afresh: nine more are not yet a hold.
    for (int i = 0; i < loginLimiter::maxFailures - 1; ++i)
        limiter.failed(guesser);
    EXPECT_FALSE(limiter.held(guesser));
    limiter.failed(guesser);
    EXPECT_TRUE(limiter.held(guesser));

    log.flush();
    EXPECT_EQ(linesWith(log, "W\tmsg:[TEST] Too many failed logins from 192.0.2.7: its logins are refused for 60 "
                             "seconds"),
              2u);
    EXPECT_EQ(linesWith(log, other), 0u);
}

TEST(loginLimiter, failuresSpreadOverMoreThanAMinuteNeverHold)
{
    manualClock clock;
    scopedClock useIt(clock);
    loginLimiter limiter("[TEST]");
    for (int i = 0; i < 5 * loginLimiter::maxFailures; ++i) {
        limiter.failed("192.0.2.1");
        EXPECT_FALSE(limiter.held("192.0.2.1")) << i;
        clock.advance(loginLimiter::windowMs / (loginLimiter::maxFailures - 1) + 1);
    }
}

TEST(loginLimiter, addressesThatNoLongerMatterMakeRoomForNewOnes)
{
    manualClock clock;
    scopedClock useIt(clock);
    loginLimiter limiter("[TEST]");
    for (std::size_t i = 0; i < loginLimiter::maxAddresses; ++i)
        limiter.failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    // Every record still counts: a new address is not tracked.
    for (int i = 0; i < loginLimiter::maxFailures; ++i)
        limiter.failed("192.0.2.9");
    EXPECT_FALSE(limiter.held("192.0.2.9"));
    clock.advance(loginLimiter::windowMs);
    for (int i = 0; i < loginLimiter::maxFailures; ++i)
        limiter.failed("192.0.2.9");
    EXPECT_TRUE(limiter.held("192.0.2.9"));
}

TEST(addressShares, eachAddressHoldsAtMostItsShare)
{
    addressShares shares(2);
    EXPECT_TRUE(shares.take("127.0.0.1"));
    EXPECT_TRUE(shares.take("127.0.0.1"));
    EXPECT_FALSE(shares.take("127.0.0.1"));
    EXPECT_TRUE(shares.take("127.0.0.2"));
    EXPECT_EQ(shares.held("127.0.0.1"), 2u);
    shares.release("127.0.0.1");
    EXPECT_TRUE(shares.take("127.0.0.1"));
    shares.release("192.0.2.1");  // holds none: nothing changes
    EXPECT_EQ(shares.held("192.0.2.1"), 0u);

    addressShares none(0);
    EXPECT_FALSE(none.take("127.0.0.1"));
    EXPECT_EQ(none.held("127.0.0.1"), 0u);
}

TEST(addressShares, aShareGoesBackWithItsOwnerAndMovesWithIt)
{
    addressShares shares(1);
    {
        ASSERT_TRUE(shares.take("127.0.0.3"));
        addressShare first(shares, "127.0.0.3");
        addressShare moved(std::move(first));
        EXPECT_FALSE(shares.take("127.0.0.3"));
        addressShare assigned;
        assigned = std::move(moved);
        EXPECT_EQ(shares.held("127.0.0.3"), 1u);
    }
    EXPECT_EQ(shares.held("127.0.0.3"), 0u);
    EXPECT_TRUE(shares.take("127.0.0.3"));
}

} // namespace
