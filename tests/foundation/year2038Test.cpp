// Times past 2038-01-19 03:14:07 UTC, where a 32-bit time_t wraps, and the
// widths that keep them (and files over 2 GiB) working on every build.

#include "foundation/clock.h"
#include "foundation/httpDate.h"
#include "foundation/logger.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <ctime>

namespace {

constexpr int64_t lastSecondOf32Bits = 2147483647;  // 2038-01-19 03:14:07 UTC

} // namespace

TEST(year2038, ClockStreamClockLogDateAndHttpDateKeepCounting) {
    testsupport::pinnedZone utc("UTC");
    manualClock clock((lastSecondOf32Bits - 5) * 1000000);
    scopedClock useIt(clock);
    timeMultiplier.store(1);

    // The stream clock is monotonic: the wall time's wrap does not touch it.
    const uint64_t before = nowMilliseconds();
    EXPECT_EQ(ZEV_logger::message::dateNow().toStdString(), "2038-01-19 03:14:02");

    clock.advance(10000);
    EXPECT_EQ(wallSeconds(), lastSecondOf32Bits + 5);
    EXPECT_EQ(nowMilliseconds(), before + 10000);
    EXPECT_EQ(ZEV_logger::message::dateNow().toStdString(), "2038-01-19 03:14:12");
    EXPECT_EQ(parseHttpDate("Tue, 19 Jan 2038 03:14:12 GMT"), wallSeconds());

    clock.setWallMicroseconds(int64_t{4102444800} * 1000000);  // 2100-01-01
    EXPECT_EQ(ZEV_logger::message::dateNow().toStdString(), "2100-01-01 00:00:00");
    EXPECT_EQ(parseHttpDate("Fri, 01 Jan 2100 00:00:00 GMT"), wallSeconds());
}

TEST(year2038, TimeAndFileOffsetsAre64BitsOnEveryBuild) {
    EXPECT_EQ(sizeof(std::time_t), 8u);
    EXPECT_EQ(sizeof(off_t), 8u);
#if defined(__i386__)
    EXPECT_EQ(sizeof(void *), 4u);  // really the 32-bit x86 build
#endif
}
