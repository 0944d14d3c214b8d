#pragma once
// Helpers of the calendar tests: a pinned time zone, local times in seconds,
// and a manual clock set to them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/clock.h"

namespace calendartest {

// Sets TZ for the lifetime of the object, then puts the old value back.
class pinnedZone {
public:
    explicit pinnedZone(const char *zone)
    {
        const char *old = std::getenv("TZ");
        m_had = old != nullptr;
        if (old)
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~pinnedZone()
    {
        if (m_had)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    pinnedZone(const pinnedZone &) = delete;
    pinnedZone &operator=(const pinnedZone &) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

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
