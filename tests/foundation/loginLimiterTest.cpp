// The brute-force limit on logins on a manual clock: ten failures within a
// minute hold an address for a minute, one line says so, other addresses go
// on, and the count starts afresh; a full table of addresses exempts none;
// and the per-address connection shares.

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

// Addresses apart from the tests' others, one per number.
std::string filler(std::size_t i)
{
    return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

TEST(loginLimiter, aFullTableNeverExemptsAnAddressAndSaysSoOnceAMinute)
{
    manualClock clock;
    scopedClock useIt(clock);
    testsupport::LogCapture log;
    loginLimiter limiter("[TEST]");
    const std::string fullLine = "W\tmsg:[TEST] Failed logins from more than 4096 addresses within a minute";
    // One held address, and every other record an address that failed once.
    for (int i = 0; i < loginLimiter::maxFailures; ++i)
        limiter.failed("192.0.2.1");
    for (std::size_t i = 1; i < loginLimiter::maxAddresses; ++i)
        limiter.failed(filler(i));
    EXPECT_EQ(limiter.trackedAddresses(), loginLimiter::maxAddresses);

    // A sender with many more addresses fails once from each: memory stays
    // bounded and the held address stays held.
    clock.advance(1000);
    for (std::size_t i = loginLimiter::maxAddresses; i < 3 * loginLimiter::maxAddresses; ++i)
        limiter.failed(filler(i));
    EXPECT_EQ(limiter.trackedAddresses(), loginLimiter::maxAddresses);
    EXPECT_TRUE(limiter.held("192.0.2.1"));

    // A new address is held after its tenth failure like any other; one that
    // has not failed is not held up.
    for (int i = 0; i < loginLimiter::maxFailures - 1; ++i)
        limiter.failed("192.0.2.9");
    EXPECT_FALSE(limiter.held("192.0.2.9"));
    limiter.failed("192.0.2.9");
    EXPECT_TRUE(limiter.held("192.0.2.9"));
    EXPECT_FALSE(limiter.held("198.51.100.1"));
    log.flush();
    EXPECT_EQ(linesWith(log, fullLine + ": the addresses that failed longest ago are counted afresh"), 1u);
    EXPECT_EQ(linesWith(log, "Too many failed logins from 192.0.2.9"), 1u);

    // A minute on every record has ended; a full table is told of again.
    clock.advance(loginLimiter::windowMs);
    EXPECT_FALSE(limiter.held("192.0.2.9"));
    for (std::size_t i = 0; i <= loginLimiter::maxAddresses; ++i)
        limiter.failed(filler(i));
    log.flush();
    EXPECT_EQ(linesWith(log, fullLine), 2u);
}

TEST(loginLimiter, aTableFullOfHeldAddressesStillHoldsANewOne)
{
    manualClock clock;
    scopedClock useIt(clock);
    loginLimiter limiter("[TEST]");
    for (std::size_t i = 0; i < loginLimiter::maxAddresses; ++i)
        for (int j = 0; j < loginLimiter::maxFailures; ++j)
            limiter.failed(filler(i));
    for (int i = 0; i < loginLimiter::maxFailures; ++i)
        limiter.failed("192.0.2.9");
    EXPECT_TRUE(limiter.held("192.0.2.9"));
    // Its record took the place of the address held longest; the others
    // stay held.
    EXPECT_FALSE(limiter.held(filler(0)));
    EXPECT_TRUE(limiter.held(filler(1)));
    EXPECT_TRUE(limiter.held(filler(loginLimiter::maxAddresses - 1)));
    EXPECT_EQ(limiter.trackedAddresses(), loginLimiter::maxAddresses);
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
