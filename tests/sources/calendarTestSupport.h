#pragma once
// Helpers of the calendar tests: a pinned time zone, local times in seconds,
// and a manual clock set to them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/clock.h"
#include "support/testSupport.h"

namespace calendartest {

using testsupport::pinnedZone;

// The local time "yyyy/mm/dd hh:mm:ss" in seconds (daylight saving left to
// mktime).
inline std::time_t localAt(const std::string &text)
{
    std::tm t{};
    if (std::sscanf(text.c_str(), "%d/%d/%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &t.tm_sec) != 6) {
        ADD_FAILURE() << "bad time " << text;
        return 0;
    }
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Sets the manual clock's wall time to the local time text.
inline void setClock(manualClock &clock, const std::string &text)
{
    clock.setWallMicroseconds(static_cast<int64_t>(localAt(text)) * 1000000);
}

} // namespace calendartest
