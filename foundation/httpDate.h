#pragma once
// The HTTP date parser of the embedded web server.

#include <cstdint>

// Parses an RFC 1123 date such as "Sun, 06 Nov 1994 08:49:37 GMT" into
// seconds since the epoch (UTC, whatever the machine's time zone). The
// tokens after the day of the month are read by position: month ("Jan".."Dec",
// case-sensitive, first three characters), year, time "hh:mm:ss", zone ("UT",
// "GMT", "EDT", "PST", "EST", "CDT", "MST", "PDT", "CST", "MDT" by their first
// characters, or +hhmm / -hhmm). A fifth token prints
// "Parsing error converting Date !" and the date is still taken. A date with a
// field out of range, no known zone, a time without both colons, or a result
// that does not fit 32 bits prints "Invalid Date format!" and gives 0, which
// callers treat as no date. Never raises; text is read only up to its NUL.
std::int32_t parseHttpDate(const char *text);
