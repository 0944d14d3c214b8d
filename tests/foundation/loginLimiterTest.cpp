// The brute-force limit on logins on a manual clock: ten failures within a
// minute hold an address for a minute, one line says so, other addresses go
// on, and the count starts afresh; no number of addresses failing in turn
// escapes it; and the per-address connection shares.

#include "foundation/addressShares.h"
#include "foundation/clock.h"
#include "foundation/loginLimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

TEST(loginLimiter, checksRunningAtOnceCountSoNoMixPassesTheLimit)
{
    manualClock clock;
    scopedClock useIt(clock);
    loginLimiter limiter("[TEST]");
    const std::string guesser = "192.0.2.9";
    for (int i = 0; i < loginLimiter::maxFailures - 1; ++i) {
        ASSERT_FALSE(limiter.held(guesser)) << i;
        limiter.failed(guesser);
    }
    // After nine failures, three servers check a guess each at once: one
    // check begins, the other two are refused unchecked.
    EXPECT_FALSE(limiter.held(guesser));
    EXPECT_TRUE(limiter.held(guesser));
    EXPECT_TRUE(limiter.held(guesser));
    limiter.failed(guesser);  // the tenth: the hold starts
    EXPECT_TRUE(limiter.held(guesser));

    // Checks that end otherwise give their place back: a right password,
    // or a request whose password was not checked after all.
    const std::string dj = "192.0.2.10";
    for (int i = 0; i < loginLimiter::maxFailures - 1; ++i) {
        ASSERT_FALSE(limiter.held(dj));
        limiter.failed(dj);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(limiter.held(dj)) << i;
        if (i % 2 == 0)
            limiter.succeeded(dj);
        else
            limiter.unchecked(dj);
    }
    // A check never ended stops counting after the window, as a failure.
    EXPECT_FALSE(limiter.held(dj));
    EXPECT_TRUE(limiter.held(dj));
    clock.advance(loginLimiter::windowMs);
    EXPECT_FALSE(limiter.held(dj));
    limiter.unchecked(dj);
    // Only the failures within the window count beside the running checks.
    const std::string earlier = "192.0.2.12";
    for (int i = 0; i < loginLimiter::maxFailures - 2; ++i) {
        ASSERT_FALSE(limiter.held(earlier));
        limiter.failed(earlier);
    }
    clock.advance(loginLimiter::windowMs - 10000);
    ASSERT_FALSE(limiter.held(earlier));
    limiter.failed(earlier);
    clock.advance(15000);  // one failure left within the minute
    for (int i = 0; i < loginLimiter::maxFailures - 1; ++i)
        EXPECT_FALSE(limiter.held(earlier)) << i;
    EXPECT_TRUE(limiter.held(earlier));
    for (int i = 0; i < loginLimiter::maxFailures - 1; ++i)
        limiter.unchecked(earlier);

    // Many checks at once from many addresses each leave the others theirs.
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(limiter.held("198.51.100." + std::to_string(i))) << i;

    // Three server threads guessing for one address as fast as they can.
    const std::string racer = "192.0.2.11";
    std::atomic<int> checks{0};
    std::vector<std::thread> servers;
    for (int t = 0; t < 3; ++t)
        servers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                if (limiter.held(racer))
                    continue;
                ++checks;
                limiter.failed(racer);
            }
        });
    for (std::thread &t : servers)
        t.join();
    EXPECT_LE(checks.load(), loginLimiter::maxFailures);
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

// A login as the servers take it: refused unchecked while held, else
// checked (here always a wrong password) and counted. True when checked.
bool guess(loginLimiter &limiter, const std::string &address)
{
    if (limiter.held(address))
        return false;
    limiter.failed(address);
    return true;
}

TEST(loginLimiter, addressesFailingInTurnAreHeldHoweverManyTakePart)
{
    manualClock clock;
    scopedClock useIt(clock);
    testsupport::LogCapture log;
    loginLimiter limiter("[TEST]");
    const std::string fullLine = "W\tmsg:[TEST] Failed logins from more than 4096 addresses within a minute";
    const std::string regular = "192.0.2.1", newcomer = "192.0.2.9";
    limiter.succeeded(regular);

    // Ten laps in 50 s over more addresses than the table holds, one wrong
    // password from each address a lap.
    const std::size_t addresses = loginLimiter::maxAddresses + 904;
    std::vector<int> checks(addresses, 0);
    for (int lap = 0; lap < 10; ++lap) {
        for (std::size_t i = 0; i < addresses; ++i)
            checks[i] += guess(limiter, filler(i)) ? 1 : 0;
        clock.advance(5000);
    }
    // No address was checked more than ten times, and none is checked now:
    // those with a record are held, the others refused unchecked.
    std::size_t total = 0, overTen = 0, stillChecked = 0;
    for (std::size_t i = 0; i < addresses; ++i) {
        overTen += checks[i] > loginLimiter::maxFailures ? 1 : 0;
        stillChecked += limiter.held(filler(i)) ? 0 : 1;
        total += static_cast<std::size_t>(checks[i]);
    }
    EXPECT_EQ(overTen, 0u);
    EXPECT_EQ(stillChecked, 0u);
    EXPECT_EQ(total, loginLimiter::maxAddresses * loginLimiter::maxFailures);
    EXPECT_EQ(limiter.trackedAddresses(), loginLimiter::maxAddresses);
    EXPECT_TRUE(limiter.held(newcomer));

    // An address that logged in before is still checked, and its own
    // failures still hold it.
    for (int i = 0; i < loginLimiter::maxFailures; ++i)
        EXPECT_TRUE(guess(limiter, regular)) << i;
    EXPECT_TRUE(limiter.held(regular));
    EXPECT_EQ(limiter.trackedAddresses(), loginLimiter::maxAddresses + 1);

    log.flush();
    EXPECT_EQ(linesWith(log, fullLine + ": while that lasts, logins from further addresses are refused unchecked, "
                                        "except from addresses that logged in within the last day"),
              1u);
    EXPECT_EQ(linesWith(log, newcomer), 0u);

    // Once the holds have ended every address is checked again; a full
    // table a minute after the first is told of again.
    clock.advance(loginLimiter::holdMs);
    EXPECT_FALSE(limiter.held(newcomer));
    EXPECT_FALSE(limiter.held(regular));
    for (std::size_t i = 0; i <= loginLimiter::maxAddresses; ++i)
        guess(limiter, filler(i));
    EXPECT_FALSE(limiter.held(filler(0)));
    EXPECT_TRUE(limiter.held(filler(loginLimiter::maxAddresses)));
    log.flush();
    EXPECT_EQ(linesWith(log, fullLine), 2u);
}

TEST(loginLimiter, aTableFullOfHeldAddressesRefusesNewOnesUntilAHoldEnds)
{
    manualClock clock;
    scopedClock useIt(clock);
    loginLimiter limiter("[TEST]", 3);
    limiter.succeeded("192.0.2.1");
    for (std::size_t i = 0; i < 3; ++i) {
        for (int j = 0; j < loginLimiter::maxFailures; ++j)
            guess(limiter, filler(i));
        clock.advance(1000);
    }
    EXPECT_TRUE(limiter.held("192.0.2.9"));
    EXPECT_FALSE(limiter.held("192.0.2.1"));

    // The hold taken first ends first and frees its room. Two logins are
    // checked at once for it: the failure of the one that comes second
    // counts too, and ten of them hold it like any other.
    clock.advance(loginLimiter::holdMs - 3000);
    EXPECT_TRUE(limiter.held(filler(1)));
    ASSERT_FALSE(limiter.held("192.0.2.8"));
    ASSERT_FALSE(limiter.held("192.0.2.9"));
    limiter.failed("192.0.2.8");
    limiter.failed("192.0.2.9");
    EXPECT_TRUE(limiter.held(filler(0)));
    for (int i = 1; i < loginLimiter::maxFailures; ++i)
        EXPECT_TRUE(guess(limiter, "192.0.2.9")) << i;
    EXPECT_TRUE(limiter.held("192.0.2.9"));
}

TEST(loginLimiter, anAddressThatLoggedInIsKnownForADay)
{
    manualClock clock;
    scopedClock useIt(clock);
    loginLimiter limiter("[TEST]", 2);
    const std::string op = "192.0.2.1";
    EXPECT_FALSE(limiter.loggedInRecently(op));
    ASSERT_FALSE(limiter.held(op));
    limiter.failed(op);
    EXPECT_FALSE(limiter.loggedInRecently(op));  // a failure is no login
    ASSERT_FALSE(limiter.held(op));
    limiter.succeeded(op);
    EXPECT_TRUE(limiter.loggedInRecently(op));
    EXPECT_FALSE(limiter.loggedInRecently("192.0.2.2"));
    clock.advance(loginLimiter::knownMs - 1);
    EXPECT_TRUE(limiter.loggedInRecently(op));
    clock.advance(1);
    EXPECT_FALSE(limiter.loggedInRecently(op));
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
