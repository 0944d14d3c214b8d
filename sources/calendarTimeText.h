#pragma once
// The time texts of calendar events: reading the "y/m/d" dates and "h:m:s"
// times of the calendar file and the admin interface, checking the ones that
// come from outside, and writing them back.
//
// All times are local wall-clock times. Broken-down times are the C
// library's struct tm; mktime normalises out-of-range fields. Every function
// is pure and thread-safe.

#include <cstdint>
#include <ctime>
#include <string>

// Reads "h:m:s" into the hours, minutes and seconds of out (the other fields
// stay): the text is split at every ":", empty fields are dropped, and
// exactly three must remain, each read like atoi (clamped to int). False,
// with out unchanged, otherwise. "10::30:00" reads as 10:30:00; "10:30" is
// refused. Values may be out of range (hour 25); mktime normalises them.
bool parseTimeOfDay(const std::string &text, std::tm &out);

// Clears out, then reads "y/m/d" as parseTimeOfDay reads its fields: year
// minus 1900, month minus 1, day, daylight-saving flag -1. False when the
// text does not give three fields (out stays cleared).
bool parseDate(const std::string &text, std::tm &out);

// An integer read like atoi (leading white space, a sign, the digits up to
// the first other character, 0 when there are none), clamped to the 32-bit
// range instead of overflowing.
int32_t calendarNumber(const std::string &text);

// "hh:mm:ss" of a record's time of day, each zero-filled to two digits.
std::string timeOfDayText(const std::tm &t);
// Seconds as "h:mm:ss" with at least two hour digits: 360000 gives "100:00:00".
std::string secondsToHMS(int64_t seconds);
// "yyyy/mm/dd" of a record's date.
std::string dateText(const std::tm &t);
// The raw fields of a record:
// "year:111,mon:0,mday:5,hour:10,min:0,sec:0,isdst:-1,wday:0,yday:0".
std::string tmDebugText(const std::tm &t);

// Whether a's date (year, month, day of month) is later than b's; whether
// both dates are equal. Times of day play no part.
bool dateAfter(const std::tm &a, const std::tm &b);
bool sameDate(const std::tm &a, const std::tm &b);

// Refuses, with std::runtime_error "Invalid <what> <text>", a date that is
// not "y/m/d" of a day that exists (years 1900 to 9999), each field digits
// only. An empty text passes.
void checkDateText(const std::string &text, const char *what);
// The seconds of an "h:m:s" text with hours up to maxHours and minutes and
// seconds below 60, at most 2^31-1 in all, each field digits only; -1 for an
// empty text. Refuses any other text as checkDateText does.
int64_t checkedTimeText(const std::string &text, const char *what, int64_t maxHours);
