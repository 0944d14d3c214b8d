/*
 * Reads, checks and writes the date and time texts of calendar events. The lenient readers
 * (parseDate, parseTimeOfDay) split with tokenize and read each field with calendarNumber, so
 * stray text becomes numbers that mktime later normalises. The strict checkers (checkDateText,
 * checkedTimeText) go through threeDigitFields and throw on anything else. The writers zero-fill
 * their fields.
 */
#include "sources/calendarTimeText.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "foundation/textUtils.h"

namespace {

// Saturates instead of wrapping: strtoll already caps at the long long range, so a huge text ends
// at INT_MAX or INT_MIN.
int clampToInt(long long value)
{
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// The three fields of "a<sep>b<sep>c" with empty fields dropped; false when
// not exactly three remain.
bool threeFields(const std::string &text, char separator, int (&out)[3])
{
    const std::vector<std::string> fields = tokenize(text, separator);
    if (fields.size() != 3) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        out[i] = calendarNumber(fields[i]);
    }
    return true;
}

std::string twoDigits(long long value)
{
    // Wide enough for any long long; values over two digits are written in full, so 100 stays 100.
    char text[32];
    std::snprintf(text, sizeof text, "%02lld", value);
    return text;
}

// The three fields of "a<sep>b<sep>c", each 1 to 9 digits; false for any
// other text.
bool threeDigitFields(const std::string &text, char separator, int64_t (&out)[3])
{
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != separator) {
                return false;
            }
            ++at;
        }
        const std::size_t start = at;
        int64_t value = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            value = value * 10 + (text[at] - '0');
            // Checked after the digit is added: at - start reaches 9 only on the tenth digit, so
            // at most nine digits pass and every value stays below 10^9 with no overflow.
            if (at - start >= 9) {
                return false;
            }
        }
        // No digits here: an empty field, a sign or a space is refused.
        if (at == start) {
            return false;
        }
        out[i] = value;
    }
    // Text after the third field, such as a trailing space, is refused.
    return at == text.size();
}

bool leapYear(int64_t year)
{
    // Gregorian rule: 2000 is a leap year, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

} // namespace

void checkDateText(const std::string &text, const char *what)
{
    int64_t v[3];
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (text.empty()) {
        return;
    }
    // Short-circuit order range-checks the month before it indexes days. Example: 2024/02/29
    // allows 28 + 1 days and passes; 1900/02/29 allows 28 and throws.
    if (!threeDigitFields(text, '/', v) || v[0] < 1900 || v[0] > 9999 || v[1] < 1 || v[1] > 12 || v[2] < 1 ||
        v[2] > days[v[1] - 1] + (v[1] == 2 && leapYear(v[0]) ? 1 : 0)) {
        throw std::runtime_error(std::string("Invalid ") + what + " " + text);
    }
}

int64_t checkedTimeText(const std::string &text, const char *what, int64_t maxHours)
{
    int64_t v[3];
    if (text.empty()) {
        // -1 keeps an empty text apart from a valid 0:00:00.
        return -1;
    }
    // Nine-digit hours times 3600 still fit int64, so the INT_MAX bound is checked without
    // overflow; 1:02:03 gives 3723.
    if (!threeDigitFields(text, ':', v) || v[0] > maxHours || v[1] > 59 || v[2] > 59 ||
        v[0] * 3600 + v[1] * 60 + v[2] > INT_MAX) {
        throw std::runtime_error(std::string("Invalid ") + what + " " + text);
    }
    return v[0] * 3600 + v[1] * 60 + v[2];
}

int32_t calendarNumber(const std::string &text)
{
    return clampToInt(std::strtoll(text.c_str(), nullptr, 10));
}

bool parseTimeOfDay(const std::string &text, std::tm &out)
{
    int v[3];
    if (!threeFields(text, ':', v)) {
        return false;
    }
    out.tm_hour = v[0];
    out.tm_min = v[1];
    out.tm_sec = v[2];
    return true;
}

bool parseDate(const std::string &text, std::tm &out)
{
    out = std::tm{};
    int v[3];
    if (!threeFields(text, '/', v)) {
        return false;
    }
    // Widened first so a year near INT_MIN does not overflow when 1900 is subtracted.
    out.tm_year = clampToInt(static_cast<long long>(v[0]) - 1900);
    out.tm_mon = clampToInt(static_cast<long long>(v[1]) - 1);
    out.tm_mday = v[2];
    out.tm_isdst = -1;
    return true;
}

std::string timeOfDayText(const std::tm &t)
{
    return twoDigits(t.tm_hour) + ":" + twoDigits(t.tm_min) + ":" + twoDigits(t.tm_sec);
}

std::string secondsToHMS(int64_t seconds)
{
    // 3725 gives 01:02:05; only the hours may run past two digits.
    return twoDigits(seconds / 3600) + ":" + twoDigits(seconds % 3600 / 60) + ":" + twoDigits(seconds % 60);
}

std::string dateText(const std::tm &t)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04lld/%02d/%02d", static_cast<long long>(t.tm_year) + 1900,
                  t.tm_mon + 1, t.tm_mday);
    return text;
}

std::string tmDebugText(const std::tm &t)
{
    return "year:" + std::to_string(t.tm_year) + ",mon:" + std::to_string(t.tm_mon) +
           ",mday:" + std::to_string(t.tm_mday) + ",hour:" + std::to_string(t.tm_hour) +
           ",min:" + std::to_string(t.tm_min) + ",sec:" + std::to_string(t.tm_sec) +
           ",isdst:" + std::to_string(t.tm_isdst) + ",wday:" + std::to_string(t.tm_wday) +
           ",yday:" + std::to_string(t.tm_yday);
}

bool dateAfter(const std::tm &a, const std::tm &b)
{
    // Year, then month, then day decide, so fields mktime has not normalised compare as they
    // stand.
    if (a.tm_year != b.tm_year) {
        return a.tm_year > b.tm_year;
    }
    if (a.tm_mon != b.tm_mon) {
        return a.tm_mon > b.tm_mon;
    }
    return a.tm_mday > b.tm_mday;
}

bool sameDate(const std::tm &a, const std::tm &b)
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}
