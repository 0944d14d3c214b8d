/*
 * Tests parseHttpDate, which turns a date's text into seconds since 1970 and prints a message to
 * standard output when the text is wrong; parse captures both the value and that output. Named
 * zones and numeric offsets shift the result, full month names are taken, dates past the 32-bit
 * limit keep their value, and the day is not checked against the month's length. Rejected text
 * prints a fixed message and gives 0, while a trailing extra word prints another message but keeps
 * the date. The result is checked not to depend on the local time zone.
 */
#include "foundation/httpDate.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct parsed {
    std::int64_t value;
    std::string printed;
};

parsed parse(const char *text) {
    testing::internal::CaptureStdout();
    const std::int64_t value = parseHttpDate(text);
    // Flushing before collecting ensures any message still held in the stdout buffer is captured.
    std::fflush(stdout);
    return {value, testing::internal::GetCapturedStdout()};
}

const std::int64_t nov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

} // namespace

TEST(httpDate, AcceptedDates) {
    struct Case {
        const char *text;
        std::int64_t value;
    };
    const std::vector<Case> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov1994},
        {"Sun, 06 Nov 1994 08:49:37 UTC", nov1994},
        {"Sun, 06 Nov 1994 08:49:37 UT", nov1994},
        {"Sun, 06 Nov 1994 08:49:37 +0100", nov1994 - 3600},
        {"Sun, 06 Nov 1994 08:49:37 -0130", nov1994 + 5400},
        {"Sun, 06 Nov 1994 08:49:37 EST", nov1994 + 18000},
        {"Sun, 06 Nov 1994 08:49:37 PDT", nov1994 + 25200},
        {"Sun, 06 Nov 1994 08:49:37 CST", nov1994 + 21600},
        {"Sun, 06 Nov 1994 08:49:37 EDT", nov1994 + 14400},
        {"Sun, 06 Nov 1994 08:49:37 PST", nov1994 + 28800},
        {"Sun, 06 Nov 1994 08:49:37 GMT+1", nov1994},
        {"06 November 1994 08:49:37 GMT", nov1994},
        {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
        {"Tue, 19 Jan 2038 03:14:07 GMT", 2147483647},
        // Past the 32-bit limit.
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
        {"Sat, 06 Nov 2100 08:49:37 GMT", 4129174177},
        {"Sat, 29 Feb 2020 12:00:00 GMT", 1582977600},
        // The day is not compared with the month's length.
        {"31 Feb 2021 00:00:00 GMT", 1614729600},
    };
    for (const Case &c : cases) {
        const parsed p = parse(c.text);
        EXPECT_EQ(p.value, c.value) << c.text;
        EXPECT_EQ(p.printed, "") << c.text;
    }
}

TEST(httpDate, RejectedDatesPrintAndGiveZero) {
    const std::vector<const char *> cases = {
        "Sun, 06 Nov 1994 08:49:37 CET",
        "Sun, 06 Nov 1994 08:49:37",
        "Sun, 06 nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49 GMT",
        "Sun, 06 Nov 1994 0849:37 GMT",
        "Sun, 06 Nov 1994 08 GMT:10:10",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:00:60 GMT",
        "Sun, 32 Nov 1994 08:49:37 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1899 08:49:37 GMT",
        "Sun, 06 Nov 3901 08:49:37 GMT",
        "Sun, 06 Nov 99999999999999999999 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 +01",
        "",
        "no digits at all",
        "Sun, 06",
    };
    for (const char *text : cases) {
        const parsed p = parse(text);
        EXPECT_EQ(p.value, 0) << text;
        EXPECT_EQ(p.printed, "Invalid Date format!\n") << text;
    }
    // A null text gives 0; its output is not checked.
    EXPECT_EQ(parse(nullptr).value, 0);
}

TEST(httpDate, ExtraWordIsReportedButDateKept) {
    const parsed p = parse("Sun, 06 Nov 1994 08:49:37 GMT extra");
    EXPECT_EQ(p.value, nov1994);
    EXPECT_EQ(p.printed, "Parsing error converting Date !\n");
}

TEST(httpDate, SameResultInAnyLocalTimeZone) {
    for (const char *zone : {"UTC", "America/New_York", "Asia/Kolkata", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        // pinnedZone sets the local zone for this scope; the +0200 date is 7200 seconds earlier in
        // GMT in every zone.
        testsupport::pinnedZone pinned(zone);
        EXPECT_EQ(parse("Sun, 06 Nov 1994 08:49:37 GMT").value, nov1994) << zone;
        EXPECT_EQ(parse("Sun, 06 Jul 1994 08:49:37 +0200").value, 773477377) << zone;
    }
}
