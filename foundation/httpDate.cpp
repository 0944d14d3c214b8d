#include "foundation/httpDate.h"

#include "foundation/textUtils.h"

#include <cstdio>
#include <cstring>

namespace {

const int noZone = 1;  // the zone offset that means "no zone was read"

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool startsWith(const char *begin, const char *end, const char *prefix) {
    const std::size_t n = std::strlen(prefix);
    return static_cast<std::size_t>(end - begin) >= n && std::memcmp(begin, prefix, n) == 0;
}

// Reads a number as atoi would (optional sign, then digits up to the first
// non-digit, 0 without digits), but never past end and without overflow: long
// digit runs saturate far outside every valid field range.
int readNumber(const char *p, const char *end) {
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    int value = 0;
    for (; p < end && isDigit(*p); ++p) {
        if (value < 100000000)
            value = value * 10 + (*p - '0');
    }
    return negative ? -value : value;
}

int monthIndex(const char *begin, const char *end) {
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (startsWith(begin, end, months[i]))
            return i;
    }
    return -1;
}

// Seconds east of UTC for a zone token, or noZone when it is not recognised.
int zoneOffset(const char *begin, const char *end) {
    struct named {
        const char *prefix;
        int offset;
    };
    static const named zones[] = {
        {"UT", 0},          {"GMT", 0},         {"EDT", -14400},    {"PST", -28800},
        {"EST", -18000},    {"CDT", -18000},    {"MST", -25200},    {"PDT", -25200},
        {"CST", -21600},    {"MDT", -21600},
    };
    for (const named &z : zones) {
        if (startsWith(begin, end, z.prefix))
            return z.offset;
    }
    if (end - begin >= 5 && (*begin == '+' || *begin == '-') && isDigit(begin[1]) && isDigit(begin[2]) &&
        isDigit(begin[3]) && isDigit(begin[4])) {
        const int hours = (begin[1] - '0') * 10 + (begin[2] - '0');
        const int minutes = (begin[3] - '0') * 10 + (begin[4] - '0');
        const int offset = hours * 3600 + minutes * 60;
        return *begin == '-' ? -offset : offset;
    }
    return noZone;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian); a day
// past the month's end simply runs on into the next month.
std::int64_t daysFromCivil(std::int64_t year, int month /* 1-12 */, int day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

std::int64_t invalid() {
    std::fputs("Invalid Date format!\n", stdout);
    return 0;
}

} // namespace

std::int64_t parseHttpDate(const char *text) {
    if (!text)
        return invalid();
    const char *p = text;
    while (*p && !isDigit(*p))
        ++p;
    const int day = readNumber(p, p + std::strlen(p));
    int month = -1, year = -1, hour = -1, minute = -1, second = -1;
    int zone = noZone;

    for (int index = 1;; ++index) {
        while (*p && !isSpaceASCII(static_cast<unsigned char>(*p)))
            ++p;
        while (*p && isSpaceASCII(static_cast<unsigned char>(*p)))
            ++p;
        if (!*p)
            break;
        const char *end = p;
        while (*end && !isSpaceASCII(static_cast<unsigned char>(*end)))
            ++end;
        if (index == 1) {
            month = monthIndex(p, end);
        } else if (index == 2) {
            year = readNumber(p, end) - 1900;
        } else if (index == 3) {
            // Both colons must lie inside the time token; a time without
            // them leaves the fields out of range and the date is rejected.
            hour = readNumber(p, end);
            const char *colon = static_cast<const char *>(std::memchr(p, ':', end - p));
            if (colon) {
                minute = readNumber(colon + 1, end);
                const char *next = static_cast<const char *>(std::memchr(colon + 1, ':', end - colon - 1));
                if (next)
                    second = readNumber(next + 1, end);
                else
                    minute = -1;
            }
        } else if (index == 4) {
            zone = zoneOffset(p, end);
        } else {
            std::fputs("Parsing error converting Date !\n", stdout);
            break;
        }
    }

    if (day < 1 || day > 31 || month < 0 || month > 11 || year < 0 || year > 2000 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59 || zone == noZone)
        return invalid();

    return daysFromCivil(1900 + year, month + 1, day) * 86400 + hour * 3600 + minute * 60 + second - zone;
}
